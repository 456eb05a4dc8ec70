// SPDX-License-Identifier: MIT
// OwnedSocket: the owner of one socket descriptor, which it closes when it
// goes; the plain Socket handle does every operation.
#pragma once

#include <array>
#include <cstdint>

#include "brantle/constants.hpp"
#include "brantle/error.hpp"
#include "brantle/socket.hpp"

namespace brantle {

/// \addtogroup handle
/// @{

/// Owns one socket descriptor and closes it on destruction.
///
/// Move-only and as small as the descriptor. Every operation is the plain
/// handle's, with its errors: `owned->connect(...)`, or `owned.get()` to
/// pass the handle on, which must not be used once the owner has closed it.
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

  /// Closes the descriptor, if any, dropping a failure (`close()` reports one).
  ~OwnedSocket();

  /// Opens a new socket that this value owns, as `Socket::create` does.
  [[nodiscard]] static Result<OwnedSocket> create(std::int32_t family, std::int32_t sock_type,
                                                  std::int32_t protocol);

  /// Opens a pair of connected sockets that these values own, as
  /// `Socket::create_pair` does.
  [[nodiscard]] static Result<std::array<OwnedSocket, 2>> create_pair(std::int32_t family,
                                                                      std::int32_t sock_type,
                                                                      std::int32_t protocol);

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

  /// Closes now (close(2)) and says how that went; nothing is owned
  /// afterwards either way, as Linux releases the descriptor even when close
  /// fails. EBADF when nothing was owned.
  [[nodiscard]] Result<void> close();

 private:
  Socket socket_;
};

static_assert(sizeof(OwnedSocket) == sizeof(std::int32_t), "as small as a descriptor");

/// @}

}  // namespace brantle
