// SPDX-License-Identifier: MIT
// Readiness: waiting, for a bounded time, until one socket can be read or
// written, and the connect and accept that give up when their time is out.
#pragma once

#include <chrono>
#include <cstdint>

#include "brantle/constants.hpp"
#include "brantle/error.hpp"
#include "brantle/socket.hpp"
#include "brantle/socket_addr.hpp"

namespace brantle {

/// \addtogroup readiness
/// @{

/// The events that poll(2) reported ready on one socket.
struct Readiness {
  /// The reported bits: `poll_in`, `poll_out`, `poll_err`, `poll_hup`, `poll_rdhup`.
  std::int16_t events = 0;

  /// A receive or an accept would not block (`poll_in`).
  [[nodiscard]] constexpr bool readable() const noexcept { return (events & poll_in) != 0; }
  /// A send would not block, or a pending connect has finished (`poll_out`).
  [[nodiscard]] constexpr bool writable() const noexcept { return (events & poll_out) != 0; }
  /// An error is pending; `take_error()` or `so_error` gives it (`poll_err`).
  [[nodiscard]] constexpr bool error() const noexcept { return (events & poll_err) != 0; }
  /// Both directions are closed (`poll_hup`).
  [[nodiscard]] constexpr bool hang_up() const noexcept { return (events & poll_hup) != 0; }
  /// The peer has shut down its sending side (`poll_rdhup`, when asked for).
  [[nodiscard]] constexpr bool peer_shut_down() const noexcept {
    return (events & poll_rdhup) != 0;
  }

  /// Equal when the same bits are set.
  friend bool operator==(Readiness, Readiness) = default;
};

/// The handle layer's time-out that never runs out: the wait lasts until an
/// event comes. The owning layer says the same with `std::nullopt`.
inline constexpr std::chrono::milliseconds wait_forever = std::chrono::milliseconds::max();

// The three calls below share their time-outs' rules: zero looks without
// waiting, a negative one fails with EINVAL before any system call, and any
// other is waited out whole, in several polls where it is longer than the
// 2^31 - 1 ms that one poll takes, so `wait_forever` waits in practice for
// ever. The time running out fails with ETIMEDOUT (`== std::errc::timed_out`),
// a signal with EINTR, which is not retried; any other failure is the
// system's error.

/// Waits until `socket` is ready for one of `events` (`poll_in`,
/// `poll_out`, `poll_rdhup`, joined with `|`) or `timeout` has passed: one
/// poll(2).
///
/// Errors and hang-ups are reported whether asked for or not, so a result
/// may hold only those. The socket's flags are left alone.
[[nodiscard]] Result<Readiness> wait_ready(Socket socket, std::int16_t events,
                                           std::chrono::milliseconds timeout);

/// Connects `socket` to `addr`, giving up after `timeout` instead of the
/// system's minutes of retries.
///
/// A non-blocking connect(2), `wait_ready` for `poll_out`, and the outcome
/// from `so_error`. A blocking socket is non-blocking for the call and
/// blocking again before it returns, whatever the outcome; if switching back
/// fails, that is the error. The mode belongs to the open file, so a dup(2)
/// of the descriptor sees it change. A local socket whose listener's queue
/// is full fails at once with EAGAIN. After a time-out or a signal the
/// attempt goes on in the system, and the socket can start no other: close
/// it.
[[nodiscard]] Result<void> connect_timeout(Socket socket, SocketAddr addr,
                                           std::chrono::milliseconds timeout);

/// Waits up to `timeout` for a connection on `listening` (`wait_ready` for
/// `poll_in`), then accepts it as `accept(flags)` does.
///
/// The listening socket's flags are left alone. A blocking one whose
/// connection another thread takes between the wait and the accept waits
/// for the next; make it non-blocking to get EAGAIN instead.
[[nodiscard]] Result<Accepted> accept_timeout(Socket listening, std::chrono::milliseconds timeout,
                                              std::int32_t flags = 0);

/// @}

}  // namespace brantle
