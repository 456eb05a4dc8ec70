// SPDX-License-Identifier: MIT
// OwnedSocket: the owner of one socket descriptor, which it closes when it
// goes; the plain Socket handle does every operation.
#pragma once

#include <array>
#include <cstdint>

#include "brantle/address.hpp"
#include "brantle/constants.hpp"
#include "brantle/error.hpp"
#include "brantle/socket.hpp"

namespace brantle {

struct Connection;

/// Owns one socket descriptor and closes it on destruction.
///
/// Move-only and as small as the descriptor. Every operation is the plain
/// handle's: `owned->connect(...)`, or `owned.get()` to pass the handle on.
/// The handle it gives out must not be used after the owner has closed it.
class OwnedSocket {
 public:
  /// An owner of nothing (descriptor -1).
  constexpr OwnedSocket() noexcept = default;

  /// Takes ownership of `socket`'s descriptor.
  constexpr explicit OwnedSocket(Socket socket) noexcept : socket_(socket) {}

  /// Takes the descriptor over; `other` then owns nothing.
  OwnedSocket(OwnedSocket&& other) noexcept;

  /// Closes what this owner held, then takes `other`'s descriptor over.
  OwnedSocket& operator=(OwnedSocket&& other) noexcept;

  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;

  /// Closes the descriptor, if any; a failed close is dropped, since no one
  /// is left to tell (call `close()` first to hear of it).
  ~OwnedSocket();

  /// Opens a new socket that this value owns (socket(2)). Fails with the
  /// system's error, as `Socket::create` does.
  [[nodiscard]] static Result<OwnedSocket> create(std::int32_t family, std::int32_t sock_type,
                                                  std::int32_t protocol);

  /// Opens a pair of connected sockets that these values own
  /// (socketpair(2)), as `Socket::create_pair` does. Fails with the
  /// system's error, and then no socket exists.
  [[nodiscard]] static Result<std::array<OwnedSocket, 2>> create_pair(std::int32_t family,
                                                                      std::int32_t sock_type,
                                                                      std::int32_t protocol);

  /// A stream socket of `addr`'s family, bound to `addr` and listening with
  /// `backlog`: socket(2) with sock_stream | `type_flags` (such as
  /// sock_cloexec), bind(2), listen(2), and nothing else, so no option such
  /// as SO_REUSEADDR is set. Fails with the error of the call that failed,
  /// such as "Address already in use; code: 98", and then the socket it
  /// made is closed.
  [[nodiscard]] static Result<OwnedSocket> listen_on(const Address& addr, std::int32_t backlog,
                                                     std::int32_t type_flags = 0);

  /// A stream socket of `addr`'s family, connected to `addr`: socket(2)
  /// with sock_stream | `type_flags`, then connect(2), and nothing else.
  /// Fails with the error of the call that failed, such as "Connection
  /// refused; code: 111", and then the socket it made is closed.
  [[nodiscard]] static Result<OwnedSocket> connect_to(const Address& addr,
                                                      std::int32_t type_flags = 0);

  /// Takes the next connection from this listening socket (accept4(2) with
  /// `flags`, such as sock_cloexec): the connection's socket, owned, and a
  /// copy of the peer's address that outlives the call. Fails with the
  /// system's error, as `Socket::accept` does, and then nothing is owned.
  [[nodiscard]] Result<Connection> accept_connection(std::int32_t flags = 0) const;

  /// The plain handle, for calls that take one; this value still owns it.
  [[nodiscard]] constexpr Socket get() const noexcept { return socket_; }

  /// The plain handle's operations: `owned->send(...)`.
  constexpr const Socket* operator->() const noexcept { return &socket_; }

  /// The plain handle.
  constexpr const Socket& operator*() const noexcept { return socket_; }

  /// Whether a descriptor is owned.
  constexpr explicit operator bool() const noexcept { return socket_.descriptor() >= 0; }

  /// Gives the descriptor up without closing it; this value then owns nothing.
  [[nodiscard]] Socket release() noexcept;

  /// Closes what this owner held (dropping a failure) and owns `socket`
  /// instead; given the descriptor it already owns, it changes nothing.
  void reset(Socket socket = Socket()) noexcept;

  /// Closes the descriptor now (close(2)) and reports how that went; the
  /// value owns nothing afterwards either way, since Linux releases the
  /// descriptor even when close fails. Fails with the system's error, and
  /// with "Bad file descriptor; code: 9" when nothing is owned.
  [[nodiscard]] Result<void> close();

 private:
  Socket socket_;
};

/// An accepted connection that owns both its socket and the peer's address.
struct Connection {
  /// The connection's socket, closed when this value goes.
  OwnedSocket socket;
  /// The peer's address, a copy of its own.
  Address peer;
};

static_assert(sizeof(OwnedSocket) == sizeof(std::int32_t), "as small as a descriptor");

}  // namespace brantle
