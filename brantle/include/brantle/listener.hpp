// SPDX-License-Identifier: MIT
// Listener: an owned, listening stream socket, and the connections it
// accepts, each an owned Stream with its peer's Address.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "brantle/address.hpp"
#include "brantle/error.hpp"
#include "brantle/owned_fd.hpp"
#include "brantle/socket_base.hpp"
#include "brantle/stream.hpp"
#include "brantle/timeout.hpp"

namespace brantle {

namespace detail {

/// Converts to what `make()` gives at the point where the record holding
/// it is built, after the members before it: a stream made from the
/// descriptor that the address before it was filled with.
template <typename Make>
class Deferred {
 public:
  explicit Deferred(const Make& make) noexcept : make_(&make) {}
  // NOLINTNEXTLINE(google-explicit-constructor): converts where the record is built
  operator std::invoke_result_t<const Make&>() const { return (*make_)(); }

 private:
  const Make* make_;
};

}  // namespace detail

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
/// The address comes first, so that the accept writes it in place.
struct Connection {
  /// The peer's address.
  Address peer;
  /// The connection, closed when this value goes.
  Stream stream;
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
  explicit Listener(OwnedFd owned) noexcept : SocketBase(std::move(owned)) {}

  /// A stream socket of `addr`'s family, set up as `options` say, bound to
  /// `addr` and listening. A failure names the address and carries the
  /// failed step's system error: "Listener.bind [::1]:1081: Address already
  /// in use; code: 98".
  [[nodiscard]] static Result<Listener> bind(const Address& addr, ListenOptions options = {});

  /// Takes the next connection, waiting for one as the socket's mode says,
  /// or at most `timeout`: ETIMEDOUT then, as it is when the socket's own
  /// receive time-out runs out.
  ///
  /// With a time-out it polls first, then accepts; a blocking listener
  /// whose connection another thread takes in between waits for the next:
  /// make it non-blocking to get EAGAIN instead.
  [[nodiscard]] Result<Connection> accept(Timeout timeout = std::nullopt) const {
    return timeout ? accept_within(*timeout) : accept_now();
  }

 private:
  // The accept writes the peer's address straight into the result as the
  // result is built, and the stream, built next, takes the descriptor it
  // gave: taking a connection costs the one call and no allocation. The
  // system never reports more than sizeof(sockaddr_storage), which is
  // Address::capacity, so the length it reports is the address's own.
  [[nodiscard]] Result<Connection> accept_now() const {
    std::int32_t connection = -1;
    auto take = [this, &connection](void* peer, std::uint32_t* length) noexcept {
      connection = detail::accept_call(descriptor(), peer, length, sock_cloexec);
    };
    const auto stream_of = [&connection] { return Stream(OwnedFd(connection)); };
    Result<Connection> accepted(std::in_place, detail::AddressAccess::FilledBy(take),
                                detail::Deferred(stream_of));
    if (connection < 0) [[unlikely]] {
      accept_failed(accepted);
    }
    return accepted;
  }
  [[nodiscard]] Result<Connection> accept_within(std::chrono::milliseconds timeout) const;
  // Reads errno first.
  [[gnu::cold]] void accept_failed(Result<Connection>& accepted) const;
};

/// @}

}  // namespace brantle
