// SPDX-License-Identifier: MIT
// Listener: an owned, listening stream socket, and the connections it
// accepts, each an owned Stream with its peer's Address.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "brantle/address.hpp"
#include "brantle/error.hpp"
#include "brantle/owned_socket.hpp"
#include "brantle/socket_base.hpp"
#include "brantle/stream.hpp"

namespace brantle {

/// \addtogroup owning
/// @{

/// How `Listener::bind` sets up its socket.
struct ListenOptions {
  /// Connections the kernel queues until they are accepted.
  std::int32_t backlog = 128;
  /// SO_REUSEADDR, so a restarted server binds a port still in TIME_WAIT;
  /// set for IP addresses only.
  bool reuse_address = true;
  /// SO_REUSEPORT: several listeners share the port.
  bool reuse_port = false;
  /// IPV6_V6ONLY for an IPv6 address; unset keeps the system's default
  /// (dual-stack on Linux unless net.ipv6.bindv6only says otherwise).
  std::optional<bool> ipv6_only = std::nullopt;
  /// Accept without blocking: an empty queue gives EAGAIN.
  bool nonblocking = false;
};

/// An accepted connection: its stream and its peer's address, both owned.
struct Connection {
  /// The connection, closed when this value goes.
  Stream stream;
  /// The peer's address.
  Address peer;
};

/// An owned, listening stream socket.
///
/// Accepting is one accept4(2) and no allocation; accepted streams are
/// close-on-exec and blocking.
class Listener : public SocketBase {
 public:
  /// Owns nothing.
  Listener() noexcept = default;
  /// Adopts a listening socket.
  explicit Listener(OwnedSocket owned) noexcept : SocketBase(std::move(owned)) {}

  /// A stream socket of `addr`'s family, set up as `options` say, bound to
  /// `addr` and listening; a failure is the failed step's system error.
  [[nodiscard]] static Result<Listener> bind(const Address& addr, ListenOptions options = {});

  /// Takes the next connection, waiting for one as the socket's mode says.
  [[nodiscard]] Result<Connection> accept() const;

  /// Takes the next connection, waiting at most `timeout`: ETIMEDOUT then.
  [[nodiscard]] Result<Connection> accept(std::chrono::milliseconds timeout) const;
};

/// @}

}  // namespace brantle
