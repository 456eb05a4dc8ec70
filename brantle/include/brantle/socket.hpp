// SPDX-License-Identifier: MIT
// Socket: a plain handle to one operating-system socket and its
// operations; the protocol constants they take come with it.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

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
[[nodiscard, gnu::cold]] Result<std::int32_t> failed_count();
[[gnu::cold]] void fail_datagram(Result<Datagram>& received);

// The owning layer's forms, whose errors name `operation`. EAGAIN from a
// blocking socket, asked to wait (no MSG_DONTWAIT among `flags`), can only
// be its own receive or send time-out running out: ETIMEDOUT then.
[[nodiscard, gnu::cold]] Result<std::int32_t> failed_count(const char* operation,
                                                           std::int32_t descriptor,
                                                           std::int32_t flags);
[[gnu::cold]] void fail_datagram(Result<Datagram>& received, const char* operation,
                                 std::int32_t descriptor, std::int32_t flags);

// Asking for or offering no more than INT_MAX bytes keeps a count exact in
// 32 bits.
[[nodiscard]] constexpr std::size_t capped(std::size_t size) noexcept {
  return size < INT_MAX ? size : INT_MAX;
}

// The system calls that the owning layer makes inline, once per message or
// per connection: what the system returns, errno as it left it. The rest
// are made in the library's sources. Linux caps the length of a send,
// receive, sendto or recvfrom at INT_MAX or less itself, so those four
// pass the size as it is: their counts fit 32 bits all the same.
[[nodiscard]] inline int socket_call(std::int32_t family, std::int32_t type,
                                     std::int32_t protocol) noexcept {
  return ::socket(family, type, protocol);
}

[[nodiscard]] inline int connect_call(std::int32_t descriptor, SocketAddr to) noexcept {
  return ::connect(descriptor, reinterpret_cast<const sockaddr*>(to.ptr()), to.size());
}

[[nodiscard]] inline int accept_call(std::int32_t descriptor, void* peer, std::uint32_t* length,
                                     std::int32_t flags) noexcept {
  return ::accept4(descriptor, static_cast<sockaddr*>(peer), length, flags);
}

inline int close_call(std::int32_t descriptor) noexcept { return ::close(descriptor); }

[[nodiscard]] inline ssize_t send_call(std::int32_t descriptor, std::span<const std::byte> bytes,
                                       std::int32_t flags) noexcept {
  return ::send(descriptor, bytes.data(), bytes.size(), flags);
}

[[nodiscard]] inline ssize_t recv_call(std::int32_t descriptor, std::span<std::byte> buffer,
                                       std::int32_t flags) noexcept {
  return ::recv(descriptor, buffer.data(), buffer.size(), flags);
}

[[nodiscard]] inline ssize_t send_to_call(std::int32_t descriptor, std::span<const std::byte> bytes,
                                          std::int32_t flags, SocketAddr to) noexcept {
  return ::sendto(descriptor, bytes.data(), bytes.size(), flags,
                  reinterpret_cast<const sockaddr*>(to.ptr()), to.size());
}

[[nodiscard]] inline ssize_t recv_from_call(std::int32_t descriptor, std::span<std::byte> buffer,
                                            std::int32_t flags, void* sender,
                                            std::uint32_t* length) noexcept {
  return ::recvfrom(descriptor, buffer.data(), buffer.size(), flags, static_cast<sockaddr*>(sender),
                    length);
}

template <typename Failed>
[[nodiscard]] Result<Datagram> receive_datagram(std::int32_t descriptor,
                                                std::span<std::byte> buffer, std::int32_t flags,
                                                Failed failed);

}  // namespace detail

/// \addtogroup handle
/// @{

/// A plain handle to one operating-system socket descriptor.
///
/// Copies share the descriptor, and nothing closes it but `close()`. Each
/// operation is the one system call named beside it, made once: no retry,
/// also not after EINTR, and no change to the descriptor's flags, so calls
/// block as the system's do. A failed call gives the system's error (errno
/// as the code) and leaves no new socket behind. Byte counts are capped at
/// 2^31 - 1, so they fit the result. Only `accept` allocates when it
/// succeeds (the peer address's bytes); the others allocate only for an
/// error's message.
class Socket {
 public:
  /// A handle that holds no socket (descriptor -1).
  constexpr Socket() noexcept = default;

  /// A handle for an existing descriptor.
  constexpr explicit Socket(std::int32_t descriptor) noexcept : descriptor_(descriptor) {}

  /// The descriptor this handle holds, -1 for none.
  [[nodiscard]] constexpr std::int32_t descriptor() const noexcept { return descriptor_; }

  /// Opens a new socket (socket(2)); `new` is a keyword, hence the name.
  [[nodiscard]] static Result<Socket> create(std::int32_t family, std::int32_t sock_type,
                                             std::int32_t protocol);

  /// Opens a pair of connected sockets (socketpair(2)), such as
  /// `create_pair(af_unix, sock_stream, 0)`.
  [[nodiscard]] static Result<std::array<Socket, 2>> create_pair(std::int32_t family,
                                                                 std::int32_t sock_type,
                                                                 std::int32_t protocol);

  /// Binds the socket to `addr` (bind(2)).
  [[nodiscard]] Result<void> bind(SocketAddr addr) const;

  /// Marks the socket as listening with the given backlog (listen(2)).
  [[nodiscard]] Result<void> listen(std::int32_t backlog) const;

  /// Waits for a connection (accept(2)); gives its socket and the peer's address.
  [[nodiscard]] Result<Accepted> accept() const;

  /// As `accept()`, with flags for the new descriptor such as `sock_cloexec`
  /// and `sock_nonblock` (accept4(2)).
  [[nodiscard]] Result<Accepted> accept(std::int32_t flags) const;

  /// Connects to `addr` (connect(2)).
  [[nodiscard]] Result<void> connect(SocketAddr addr) const;

  /// Sends once from `bytes` (send(2)); gives the number of bytes taken,
  /// which may be fewer. `msg_nosignal` turns SIGPIPE into EPIPE.
  [[nodiscard]] Result<std::int32_t> send(std::span<const std::byte> bytes,
                                          std::int32_t flags) const;

  /// Shuts down `shut_rd`, `shut_wr` or `shut_rdwr` (shutdown(2)); the
  /// descriptor stays open.
  [[nodiscard]] Result<void> shutdown(std::int32_t how) const;

  /// Sends one datagram from `bytes` to `to` (sendto(2)); gives its size.
  [[nodiscard]] Result<std::int32_t> send_to(std::span<const std::byte> bytes, std::int32_t flags,
                                             SocketAddr to) const;

  /// Receives one datagram into `buffer` (recvfrom(2)); gives its size and
  /// its sender, empty where the system names none (a connected stream).
  /// A longer datagram is cut short, the rest dropped; with `msg_trunc` the
  /// size is its real length.
  [[nodiscard]] Result<Datagram> recv_from(std::span<std::byte> buffer, std::int32_t flags) const;

  /// The address the socket is bound to (getsockname(2)).
  [[nodiscard]] Result<Address> local_addr() const;

  /// The address of the connected peer (getpeername(2)).
  [[nodiscard]] Result<Address> peer_addr() const;

  /// Sets a socket option to `value`, passed as its bytes (setsockopt(2)).
  template <typename T>
  [[nodiscard]] Result<void> set_option(std::int32_t level, std::int32_t name,
                                        const T& value) const {
    static_assert(std::is_trivially_copyable_v<T>, "an option value is passed as raw bytes");
    const T held = value;
    return set_option_raw(level, name, &held, static_cast<std::uint32_t>(sizeof held));
  }

  /// Reads a socket option as a `T` (getsockopt(2)), such as
  /// `get_option<std::int32_t>(sol_socket, so_error)`; an option of another
  /// size than `T` fails with code 0.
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
  /// that waits longer fails with EAGAIN. Zero is none, the kernel rounds
  /// others up to its tick, and a negative one fails with EINVAL at once.
  [[nodiscard]] Result<void> set_read_timeout(std::chrono::microseconds timeout) const;

  /// Sets the send time-out (SO_SNDTIMEO), as `set_read_timeout` does.
  [[nodiscard]] Result<void> set_write_timeout(std::chrono::microseconds timeout) const;

  /// The receive time-out as the kernel keeps it; zero for none.
  [[nodiscard]] Result<std::chrono::microseconds> read_timeout() const;

  /// The send time-out as the kernel keeps it; zero for none.
  [[nodiscard]] Result<std::chrono::microseconds> write_timeout() const;

  /// Switches O_NONBLOCK on or off (fcntl(2): a read of the flags, and a
  /// write only when the mode changes); a call that would wait then fails
  /// with EAGAIN.
  [[nodiscard]] Result<void> set_nonblocking(bool nonblocking) const;

  /// Whether O_NONBLOCK is set (fcntl(2)).
  [[nodiscard]] Result<bool> is_nonblocking() const;

  /// Receives once into `buffer` (recv(2)); gives the number of bytes
  /// stored, 0 when the peer has shut down its sending side.
  [[nodiscard]] Result<std::int32_t> recv(std::span<std::byte> buffer, std::int32_t flags) const;

  /// Closes the descriptor (close(2)); no copy of the handle may be used
  /// after, as the number can be handed out again.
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
/// It owns the address's bytes: `addr` and its copies stay valid while it
/// lives, moves included.
class Accepted {
 public:
  /// Room for an address of any family (sizeof(sockaddr_storage)).
  static constexpr std::uint32_t storage_size = 128;

  /// The connection's socket; the caller closes it.
  Socket socket;
  /// The peer's address, as long as the system reported.
  SocketAddr addr;

 private:
  friend class Socket;

  Accepted(Socket connection, std::unique_ptr<std::byte[]> storage, std::uint32_t length);

  std::unique_ptr<std::byte[]> storage_;
};

/// One received datagram: who sent it and how many bytes it brought. The
/// address comes first, so that the system writes it in place.
struct Datagram {
  /// The sender's address, an owning copy.
  Address from;
  /// Bytes stored at the buffer's start; with `msg_trunc`, the datagram's
  /// real length, which may exceed the buffer.
  std::int32_t size = 0;
};

/// @}

inline Result<std::int32_t> Socket::send(std::span<const std::byte> bytes,
                                         std::int32_t flags) const {
  const ssize_t sent = detail::send_call(descriptor_, bytes, flags);
  if (sent < 0) [[unlikely]] {
    return detail::failed_count();
  }
  return static_cast<std::int32_t>(sent);
}

inline Result<std::int32_t> Socket::recv(std::span<std::byte> buffer, std::int32_t flags) const {
  const ssize_t got = detail::recv_call(descriptor_, buffer, flags);
  if (got < 0) [[unlikely]] {
    return detail::failed_count();
  }
  return static_cast<std::int32_t>(got);
}

inline Result<std::int32_t> Socket::send_to(std::span<const std::byte> bytes, std::int32_t flags,
                                            SocketAddr to) const {
  const ssize_t sent = detail::send_to_call(descriptor_, bytes, flags, to);
  if (sent < 0) [[unlikely]] {
    return detail::failed_count();
  }
  return static_cast<std::int32_t>(sent);
}

inline Result<Datagram> Socket::recv_from(std::span<std::byte> buffer, std::int32_t flags) const {
  return detail::receive_datagram(descriptor_, buffer, flags, [](Result<Datagram>& received) {
    detail::fail_datagram(received);
  });
}

// The system writes the sender's address straight into the result, as
// the result is built, and the length it reports is the address's own: the
// system never reports more than sizeof(sockaddr_storage), which is
// Address::capacity. Testing for failure inside the build as well lets the
// compiler split the two paths there, so a success stores nothing more.
template <typename Failed>
Result<Datagram> detail::receive_datagram(std::int32_t descriptor, std::span<std::byte> buffer,
                                          std::int32_t flags, Failed failed) {
  static_assert(Address::capacity == sizeof(sockaddr_storage));
  static_assert(std::is_same_v<socklen_t, std::uint32_t>);
  ssize_t got = -1;
  auto receive = [&](void* storage, std::uint32_t* length) noexcept {
    got = recv_from_call(descriptor, buffer, flags, storage, length);
    if (got < 0) [[unlikely]] {
      *length = 0;  // a failed receive names no sender
    }
  };
  Result<Datagram> received(std::in_place, AddressAccess::FilledBy(receive));
  if (got < 0) [[unlikely]] {
    failed(received);
  } else {
    received->size = static_cast<std::int32_t>(got);
  }
  return received;
}

}  // namespace brantle
