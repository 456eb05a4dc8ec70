// SPDX-License-Identifier: MIT
// AsyncListener: a Listener served by an EventLoop, whose connections are
// awaited, each an AsyncStream on the same loop.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "brantle/address.hpp"
#include "brantle/async_stream.hpp"
#include "brantle/constants.hpp"
#include "brantle/error.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/listener.hpp"
#include "brantle/owned_fd.hpp"
#include "brantle/socket.hpp"
#include "brantle/stream.hpp"
#include "brantle/timeout.hpp"

namespace brantle {

/// \addtogroup coroutines
/// @{

/// An accepted connection on a loop: its peer's address and its stream.
struct AsyncConnection {
  /// The peer's address.
  Address peer;
  /// The connection, served by the listener's loop.
  AsyncStream stream;
};

/// A listening socket served by an `EventLoop`, non-blocking.
///
/// `accept` is awaited as `AsyncStream`'s operations are, by one task at a
/// time (EBUSY for a second), and ends with ECANCELED when the listener is
/// closed or destroyed first. Each connection is one accept4(2), made
/// close-on-exec and non-blocking there, and registered on its first wait.
///
/// Made by `EventLoop::adopt`. Move-constructible, only while no task
/// waits on it; neither assigned nor copied. It belongs to its loop's
/// thread; a listener per loop, each bound with SO_REUSEPORT, is how
/// several loops share a port.
///
/// \code
/// brantle::Task<> accept_all(brantle::EventLoop& loop, brantle::AsyncListener listener) {
///   for (;;) {
///     auto accepted = co_await listener.accept();
///     if (!accepted) {
///       co_return std::unexpected(accepted.error());  // EMFILE, ECANCELED, ...
///     }
///     // accepted->peer is its address; echo(AsyncStream) is a task of ours.
///     loop.spawn(echo(std::move(accepted->stream)));
///   }
/// }
///
/// auto listener = brantle::Listener::bind(*brantle::Address::parse("[::]:8080"));
/// loop.spawn(accept_all(loop, *loop.adopt(std::move(*listener))));
/// \endcode
class AsyncListener {
 public:
  /// The listener, for its address and options.
  [[nodiscard]] const Listener& listener() const noexcept { return listener_; }

  /// Ends the wait on the listener with ECANCELED, then closes it.
  [[nodiscard]] Result<void> close() {
    io_.forget();
    return listener_.close();
  }

  class Accept;
  /// The awaited form of `readable`: see `ReadyAwait`.
  using Ready = ReadyAwait;

  /// Takes the next connection: `co_await` gives an `AsyncConnection` on
  /// the same loop, or the error (accept4's own, such as EMFILE or
  /// ECONNABORTED, or ETIMEDOUT, ECANCELED, EBUSY).
  [[nodiscard]] Accept accept(Timeout timeout = std::nullopt) noexcept;
  /// Waits until a connection is waiting.
  [[nodiscard]] Ready readable(Timeout timeout = std::nullopt) noexcept {
    return {io_, detail::Direction::read, "AsyncListener.readable", timeout};
  }

 private:
  friend class EventLoop;

  AsyncListener(detail::LoopCore& loop, Listener listener) noexcept
      : listener_(std::move(listener)), io_(loop, listener_.handle().descriptor()) {}

  Listener listener_;
  detail::IoState io_;
};

/// The awaited form of `AsyncListener::accept`.
class AsyncListener::Accept : public detail::Operation<Accept> {
 public:
  /// The operation's result, once the awaiting task resumes.
  [[nodiscard]] Result<AsyncConnection> await_resume() {
    if (error() != 0) [[unlikely]] {
      return std::unexpected(detail::wait_error("AsyncListener.accept", error()));
    }
    return Result<AsyncConnection>(std::in_place, peer_,
                                   AsyncStream(loop(), Stream(OwnedFd(connection_))));
  }

 private:
  friend Operation;
  friend AsyncListener;

  // The direction it waits in, known when it is compiled.
  static constexpr detail::Direction fixed_direction = detail::Direction::read;
  // Made by `AsyncListener::accept`, on its socket's state in the loop.
  Accept(detail::IoState& io, Timeout timeout) noexcept
      : Operation(io, detail::Direction::read, timeout) {}

  bool take_kept() noexcept {
    std::uint32_t length = 0;
    connection_ = loop().ring_take_kept_connection(*watched_state(),
                                                   detail::AddressAccess::storage(peer_), &length);
    detail::AddressAccess::set_size(peer_, length);
    return true;
  }
  bool step() noexcept {
    auto length = static_cast<std::uint32_t>(Address::capacity);
    connection_ = detail::accept_call(descriptor(), detail::AddressAccess::storage(peer_), &length,
                                      sock_cloexec | sock_nonblock);
    if (connection_ >= 0) [[likely]] {
      detail::AddressAccess::set_size(peer_, length);
      return true;
    }
    if (errno == EAGAIN) {
      return false;
    }
    fail(errno);
    return true;
  }
  [[nodiscard]] detail::RingRequest ring_request() noexcept {
    length_ = static_cast<std::uint32_t>(Address::capacity);
    return {.call = detail::RingRequest::Call::accept,
            .descriptor = descriptor(),
            .data = detail::AddressAccess::storage(peer_),
            .size = 0,
            .flags = static_cast<std::uint32_t>(sock_cloexec | sock_nonblock),
            .length = &length_};
  }
  bool complete(std::int32_t result) noexcept {
    if (result >= 0) [[likely]] {
      connection_ = result;
      detail::AddressAccess::set_size(peer_, length_);
      return true;
    }
    return failed_on_ring(result);
  }

  Address peer_ = detail::AddressAccess::uninitialized();
  std::int32_t connection_ = -1;
  // Where the ring's accept puts the address's length.
  std::uint32_t length_ = 0;
};

inline AsyncListener::Accept AsyncListener::accept(Timeout timeout) noexcept {
  return {io_, timeout};
}

/// @}

}  // namespace brantle
