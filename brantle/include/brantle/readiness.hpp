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

/// The events that poll(2) reported ready on one socket.
struct Readiness {
  /// The reported bits: `poll_in`, `poll_out`, `poll_err`, `poll_hup`, `poll_rdhup`.
  std::int16_t events = 0;

  /// A receive or an accept would not block (`poll_in`).
  [[nodiscard]] constexpr bool readable() const noexcept { return (events & poll_in) != 0; }
  /// A send would not block, or a pending connect has finished (`poll_out`).
  [[nodiscard]] constexpr bool writable() const noexcept { return (events & poll_out) != 0; }
  /// An error is pending; `get_option<std::int32_t>(sol_socket, so_error)` gives it (`poll_err`).
  [[nodiscard]] constexpr bool error() const noexcept { return (events & poll_err) != 0; }
  /// Both directions are closed (`poll_hup`).
  [[nodiscard]] constexpr bool hang_up() const noexcept { return (events & poll_hup) != 0; }
  /// The peer has shut down its sending side (`poll_rdhup`, reported when asked for).
  [[nodiscard]] constexpr bool peer_shut_down() const noexcept {
    return (events & poll_rdhup) != 0;
  }

  /// Equal when the same bits are set.
  friend bool operator==(Readiness, Readiness) = default;
};

/// A time-out that never runs out: the wait lasts until an event comes.
inline constexpr std::chrono::milliseconds wait_forever = std::chrono::milliseconds::max();

/// Waits until `socket` is ready for one of `events` (`poll_in`, `poll_out`,
/// `poll_rdhup`, or several joined with `|`), or until `timeout` has passed
/// (poll(2), once). Errors and hang-ups are reported whether asked for or
/// not, so a result may hold only those. A zero time-out looks without
/// waiting; `wait_forever`, or any time-out beyond poll's limit of 2^31 - 1
/// ms (about 24.8 days), waits without limit. The socket's flags are left
/// alone.
///
/// Fails with "Connection timed out; code: 110" (`== std::errc::timed_out`)
/// when the time runs out; with "Bad file descriptor; code: 9" when the
/// descriptor is not open; with "Interrupted system call; code: 4" when a
/// signal comes first, which is not retried; with "wait_ready: negative
/// time-out; code: 22" for a negative `timeout`; else with the system's error.
[[nodiscard]] Result<Readiness> wait_ready(Socket socket, std::int16_t events,
                                           std::chrono::milliseconds timeout);

/// Connects `socket` to `addr`, giving up after `timeout` instead of the
/// system's minutes of retries: a non-blocking connect(2), a wait for it to
/// finish (`wait_ready` for `poll_out`, which reads `timeout` and
/// `wait_forever` as it always does) and its outcome from `so_error`.
///
/// A blocking socket is switched to non-blocking mode for the call and back
/// before it returns, on success and on every failure; a non-blocking one
/// stays non-blocking. Only if switching back itself fails does the socket
/// stay non-blocking, and that failure is what comes back. The mode belongs
/// to the open socket, not to the descriptor: a copy of it (dup(2), a child
/// process) sees the switch while the call lasts.
///
/// Fails with "Connection timed out; code: 110" (`== std::errc::timed_out`)
/// when `timeout` passes first, "Connection refused; code: 111" when nobody
/// listens, "Interrupted system call; code: 4" when a signal ends the wait,
/// and "connect_timeout: negative time-out; code: 22" for a negative
/// `timeout`, before anything is changed; else with the system's error.
/// A local (af_unix) socket whose listener's queue is full fails at once
/// with "Resource temporarily unavailable; code: 11". After a time-out or an
/// interruption the attempt goes on in the system and the socket cannot
/// start another: close it.
[[nodiscard]] Result<void> connect_timeout(Socket socket, SocketAddr addr,
                                           std::chrono::milliseconds timeout);

/// Waits up to `timeout` for a connection on the listening socket
/// `listening` (`wait_ready` for `poll_in`), then accepts it as
/// `accept(flags)` does, with flags for the new descriptor such as
/// `sock_cloexec` and `sock_nonblock`.
///
/// The listening socket's flags are left as they are on every path. If it
/// is in blocking mode and another thread or process takes the connection
/// between the wait and the accept, the accept waits for the next one;
/// switch it to non-blocking mode first (`set_nonblocking`) to get
/// "Resource temporarily unavailable; code: 11" instead.
///
/// Fails with "Connection timed out; code: 110" (`== std::errc::timed_out`)
/// when nobody connects in time, "Interrupted system call; code: 4" when a
/// signal ends the wait, "accept_timeout: negative time-out; code: 22" for
/// a negative `timeout`, and otherwise as `accept(flags)` and `wait_ready` do;
/// then no socket exists.
[[nodiscard]] Result<Accepted> accept_timeout(Socket listening, std::chrono::milliseconds timeout,
                                              std::int32_t flags = 0);

}  // namespace brantle
