// SPDX-License-Identifier: MIT
// Socket: a plain handle to one operating-system socket and its
// operations; the protocol constants they take come with it.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "brantle/address.hpp"
#include "brantle/constants.hpp"
#include "brantle/error.hpp"
#include "brantle/socket_addr.hpp"

/// Sockets for Linux: plain and owning handles, addresses, name lookup,
/// readiness waits and the protocol constants, with every failure as a
/// `Result` value.
namespace brantle {

class Accepted;
struct Datagram;

namespace detail {

// The calls that run once per message are defined inline below, down to the
// system call; their errors are built out of line, on a cold path that reads
// errno first.
[[nodiscard, gnu::cold]] MessageError failed_call();
[[gnu::cold]] void fail_datagram(Result<Datagram>& received);

// Asking for or offering no more than INT_MAX bytes keeps a count exact in
// 32 bits.
[[nodiscard]] constexpr std::size_t capped(std::size_t size) noexcept {
  return size < INT_MAX ? size : INT_MAX;
}

}  // namespace detail

/// A plain handle to one operating-system socket descriptor.
///
/// Copies share the descriptor and nothing closes it but `close()`. Every
/// operation makes its one system call once: no retry, also not after EINTR,
/// and no change to the descriptor's flags, so calls block as the system's
/// do. A failed call comes back as the system's error (errno as the code).
class Socket {
 public:
  /// A handle that holds no socket (descriptor -1).
  constexpr Socket() noexcept = default;

  /// A handle for an existing descriptor.
  constexpr explicit Socket(std::int32_t descriptor) noexcept : descriptor_(descriptor) {}

  /// The descriptor this handle holds, -1 for none.
  [[nodiscard]] constexpr std::int32_t descriptor() const noexcept { return descriptor_; }

  /// Opens a new socket (socket(2)); `new` is a keyword, hence the name.
  /// Fails with the system's error, and then no socket exists.
  [[nodiscard]] static Result<Socket> create(std::int32_t family, std::int32_t sock_type,
                                             std::int32_t protocol);

  /// Opens a pair of connected sockets (socketpair(2)), such as
  /// `create_pair(af_unix, sock_stream, 0)`; what one sends the other
  /// receives. Fails with the system's error, such as "Operation not
  /// supported; code: 95" for af_inet, and then no socket exists.
  [[nodiscard]] static Result<std::array<Socket, 2>> create_pair(std::int32_t family,
                                                                 std::int32_t sock_type,
                                                                 std::int32_t protocol);

  /// Binds the socket to `addr` (bind(2)). Fails with the system's error,
  /// such as "Address already in use; code: 98"; the socket stays open.
  [[nodiscard]] Result<void> bind(SocketAddr addr) const;

  /// Marks the socket as listening with the given backlog (listen(2)).
  /// Fails with the system's error.
  [[nodiscard]] Result<void> listen(std::int32_t backlog) const;

  /// Waits for a connection (accept(2)); gives its socket and the peer's
  /// address. Fails with the system's error; then no socket exists and
  /// nothing is kept.
  [[nodiscard]] Result<Accepted> accept() const;

  /// Waits for a connection as `accept()` does, with flags for the new
  /// descriptor such as `sock_cloexec` and `sock_nonblock` (accept4(2)).
  /// Fails with the system's error.
  [[nodiscard]] Result<Accepted> accept(std::int32_t flags) const;

  /// Connects to `addr` (connect(2)). Fails with the system's error, such
  /// as "Connection refused; code: 111".
  [[nodiscard]] Result<void> connect(SocketAddr addr) const;

  /// Sends once from `bytes` (send(2)); gives the number of bytes taken,
  /// which may be fewer. At most 2^31 - 1 bytes are offered. Pass
  /// `msg_nosignal` to get EPIPE instead of SIGPIPE from a closed peer.
  /// Fails with the system's error, such as "Broken pipe; code: 32".
  [[nodiscard]] Result<std::int32_t> send(std::span<const std::byte> bytes,
                                          std::int32_t flags) const;

  /// Shuts down one side or both: `shut_rd`, `shut_wr` or `shut_rdwr`
  /// (shutdown(2)). The descriptor stays open. Fails with the system's
  /// error, such as "Transport endpoint is not connected; code: 107".
  [[nodiscard]] Result<void> shutdown(std::int32_t how) const;

  /// Sends one datagram from `bytes` to `to` (sendto(2)); gives the number
  /// of bytes sent. At most 2^31 - 1 bytes are offered. Fails with the
  /// system's error, such as "Message too long; code: 90".
  [[nodiscard]] Result<std::int32_t> send_to(std::span<const std::byte> bytes, std::int32_t flags,
                                             SocketAddr to) const;

  /// Receives one datagram into `buffer` (recvfrom(2)); gives its size and
  /// its sender, an empty address where the system names none (a connected
  /// stream). At most 2^31 - 1 bytes are asked for. A datagram longer than
  /// the buffer is cut short and the rest dropped; with `msg_trunc` the size
  /// is the datagram's real length. Fails with the system's error.
  [[nodiscard]] Result<Datagram> recv_from(std::span<std::byte> buffer, std::int32_t flags) const;

  /// The address the socket is bound to (getsockname(2)). Fails with the
  /// system's error.
  [[nodiscard]] Result<Address> local_addr() const;

  /// The address of the connected peer (getpeername(2)). Fails with the
  /// system's error, such as "Transport endpoint is not connected; code: 107".
  [[nodiscard]] Result<Address> peer_addr() const;

  /// Sets a socket option to `value`, passed to the system as its bytes
  /// (setsockopt(2)). Fails with the system's error.
  template <typename T>
  [[nodiscard]] Result<void> set_option(std::int32_t level, std::int32_t name,
                                        const T& value) const {
    static_assert(std::is_trivially_copyable_v<T>, "an option value is passed as raw bytes");
    const T held = value;
    return set_option_raw(level, name, &held, static_cast<std::uint32_t>(sizeof held));
  }

  /// Reads a socket option as a `T` (getsockopt(2)), such as
  /// `get_option<std::int32_t>(sol_socket, so_error)`. Fails with the
  /// system's error, and with "Socket.get_option: the system gave N bytes
  /// for a value of M" (code 0) when the option is not the size of `T`.
  template <typename T>
  [[nodiscard]] Result<T> get_option(std::int32_t level, std::int32_t name) const {
    static_assert(std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>,
                  "an option value is read as raw bytes");
    T value{};
    std::uint32_t length = sizeof value;
    if (auto read = get_option_raw(level, name, &value, &length); !read) {
      return std::unexpected(std::move(read.error()));
    }
    if (length != sizeof value) {
      return std::unexpected(option_size_error(length, sizeof value));
    }
    return value;
  }

  /// Sets the receive time-out (SO_RCVTIMEO): a blocking receive or accept
  /// that waits longer fails with "Resource temporarily unavailable; code:
  /// 11". Zero means no time-out; the kernel rounds others up to its clock
  /// tick. Fails with the system's error, and with "Socket.set_read_timeout:
  /// negative time-out; code: 22" for a negative one, which reaches no
  /// system call.
  [[nodiscard]] Result<void> set_read_timeout(std::chrono::microseconds timeout) const;

  /// Sets the send time-out (SO_SNDTIMEO), as `set_read_timeout` does for
  /// receiving. Fails likewise, with "Socket.set_write_timeout: ..." for a
  /// negative one.
  [[nodiscard]] Result<void> set_write_timeout(std::chrono::microseconds timeout) const;

  /// The receive time-out as the kernel keeps it, rounded up to its tick;
  /// zero for none. Fails with the system's error.
  [[nodiscard]] Result<std::chrono::microseconds> read_timeout() const;

  /// The send time-out; zero for none. Fails with the system's error.
  [[nodiscard]] Result<std::chrono::microseconds> write_timeout() const;

  /// Switches the descriptor to non-blocking mode or back (O_NONBLOCK
  /// through fcntl(2)), leaving its other status flags as they are and
  /// making no second call when the mode is already the one asked for.
  /// A non-blocking call that would wait fails with "Resource temporarily
  /// unavailable; code: 11" instead. Fails with the system's error.
  [[nodiscard]] Result<void> set_nonblocking(bool nonblocking) const;

  /// Whether the descriptor is in non-blocking mode (fcntl(2)). Fails with
  /// the system's error.
  [[nodiscard]] Result<bool> is_nonblocking() const;

  /// Receives once into `buffer` (recv(2)); gives the number of bytes
  /// stored at its start, 0 when the peer has shut down its sending side.
  /// At most 2^31 - 1 bytes are asked for, so the count always fits.
  /// Fails with the system's error, such as "Connection reset by peer;
  /// code: 104".
  [[nodiscard]] Result<std::int32_t> recv(std::span<std::byte> buffer, std::int32_t flags) const;

  /// Closes the descriptor (close(2)). No copy of this handle may be used
  /// after a successful close, since the number can be handed out again.
  /// Fails with the system's error, such as "Bad file descriptor; code: 9".
  [[nodiscard]] Result<void> close() const;

  /// Handles are equal when they hold the same descriptor.
  friend bool operator==(Socket, Socket) = default;

 private:
  [[nodiscard]] Result<void> set_option_raw(std::int32_t level, std::int32_t name,
                                            const void* value, std::uint32_t length) const;
  [[nodiscard]] Result<void> get_option_raw(std::int32_t level, std::int32_t name, void* value,
                                            std::uint32_t* length) const;
  [[nodiscard]] static MessageError option_size_error(std::uint32_t given, std::size_t wanted);

  // getsockname or getpeername, written straight into the result.
  enum class End : std::uint8_t { local, peer };
  [[nodiscard]] Result<Address> address_of(End end) const;

  std::int32_t descriptor_ = -1;
};

/// An accepted connection: its socket and the peer's address.
///
/// This value owns the peer address's bytes: `addr` and its copies stay
/// valid while it lives, moves included.
class Accepted {
 public:
  /// Room for an address of any family (sizeof(sockaddr_storage)).
  static constexpr std::uint32_t storage_size = 128;

  /// The connection's socket; the caller closes it.
  Socket socket;
  /// The peer's address, as long as the system reported (28 for an IPv6 peer).
  SocketAddr addr;

 private:
  friend class Socket;

  Accepted(Socket connection, std::unique_ptr<std::byte[]> storage, std::uint32_t length);

  std::unique_ptr<std::byte[]> storage_;
};

/// One received datagram: how many bytes it brought and who sent it.
struct Datagram {
  /// Bytes stored at the buffer's start; with `msg_trunc`, the datagram's
  /// real length, which may exceed the buffer.
  std::int32_t size = 0;
  /// The sender's address, an owning copy.
  Address from;
};

inline Result<std::int32_t> Socket::send(std::span<const std::byte> bytes,
                                         std::int32_t flags) const {
  const ssize_t sent = ::send(descriptor_, bytes.data(), detail::capped(bytes.size()), flags);
  if (sent < 0) [[unlikely]] {
    return std::unexpected(detail::failed_call());
  }
  return static_cast<std::int32_t>(sent);
}

inline Result<std::int32_t> Socket::recv(std::span<std::byte> buffer, std::int32_t flags) const {
  const ssize_t got = ::recv(descriptor_, buffer.data(), detail::capped(buffer.size()), flags);
  if (got < 0) [[unlikely]] {
    return std::unexpected(detail::failed_call());
  }
  return static_cast<std::int32_t>(got);
}

inline Result<std::int32_t> Socket::send_to(std::span<const std::byte> bytes, std::int32_t flags,
                                            SocketAddr to) const {
  const ssize_t sent = ::sendto(descriptor_, bytes.data(), detail::capped(bytes.size()), flags,
                                reinterpret_cast<const sockaddr*>(to.ptr()), to.size());
  if (sent < 0) [[unlikely]] {
    return std::unexpected(detail::failed_call());
  }
  return static_cast<std::int32_t>(sent);
}

// The system writes the sender's address straight into the result's
// storage, and nothing reads past the length it reports; one return of one
// variable builds the result in the caller's slot.
inline Result<Datagram> Socket::recv_from(std::span<std::byte> buffer, std::int32_t flags) const {
  Result<Datagram> received(std::in_place, 0, detail::AddressAccess::unfilled());
  socklen_t length = Address::capacity;
  const ssize_t got =
      ::recvfrom(descriptor_, buffer.data(), detail::capped(buffer.size()), flags,
                 static_cast<sockaddr*>(detail::AddressAccess::storage(received->from)), &length);
  if (got < 0) [[unlikely]] {
    detail::fail_datagram(received);
  } else {
    received->size = static_cast<std::int32_t>(got);
    detail::AddressAccess::set_size(received->from, length);
  }
  return received;
}

}  // namespace brantle
