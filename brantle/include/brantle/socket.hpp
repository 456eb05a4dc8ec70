// Socket: a plain handle to one operating-system socket, its operations,
// and the protocol constants they take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

#include "brantle/error.hpp"
#include "brantle/socket_addr.hpp"

namespace brantle {

/// IPv6 address family (AF_INET6).
inline constexpr std::int32_t af_inet6 = 10;
/// IPv4 address family (AF_INET).
inline constexpr std::int32_t af_inet = 2;
/// Local socket address family (AF_UNIX).
inline constexpr std::int32_t af_unix = 1;
/// Any address family (AF_UNSPEC).
inline constexpr std::int32_t af_unspec = 0;
/// Resolver flag: the wildcard address, for a listening socket (AI_PASSIVE).
inline constexpr std::int32_t ai_passive = 1;
/// Option level of IPv6 options (IPPROTO_IPV6).
inline constexpr std::int32_t ipproto_ipv6 = 41;
/// IPv6 option: refuse IPv4-mapped peers (IPV6_V6ONLY).
inline constexpr std::int32_t ipv6_v6only = 26;
/// Name lookup flag: numeric host (NI_NUMERICHOST).
inline constexpr std::int32_t ni_numerichost = 1;
/// Name lookup flag: numeric service (NI_NUMERICSERV).
inline constexpr std::int32_t ni_numericserv = 2;
/// Stream socket type (SOCK_STREAM).
inline constexpr std::int32_t sock_stream = 1;
/// Option level of socket-wide options (SOL_SOCKET).
inline constexpr std::int32_t sol_socket = 1;
/// Socket option: allow reuse of a local address (SO_REUSEADDR).
inline constexpr std::int32_t so_reuseaddr = 2;
/// Width in bytes of the path field of a local socket address (sun_path).
inline constexpr std::size_t max_unix_path_len = 108;

class Accepted;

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

  /// Sets a socket option to `value`, passed to the system as its bytes
  /// (setsockopt(2)). Fails with the system's error.
  template <typename T>
  [[nodiscard]] Result<void> set_option(std::int32_t level, std::int32_t name,
                                        const T& value) const {
    static_assert(std::is_trivially_copyable_v<T>, "an option value is passed as raw bytes");
    const T held = value;
    return set_option_raw(level, name, &held, static_cast<std::uint32_t>(sizeof held));
  }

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
  friend struct SocketInternals;

  [[nodiscard]] Result<void> set_option_raw(std::int32_t level, std::int32_t name,
                                            const void* value, std::uint32_t length) const;
  [[nodiscard]] Result<void> get_option_raw(std::int32_t level, std::int32_t name, void* value,
                                            std::uint32_t* length) const;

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

}  // namespace brantle
