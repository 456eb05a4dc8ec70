// SPDX-License-Identifier: MIT
// Time-outs inside the library: the errors for time-outs refused, a
// deadline over several calls, and the waits and retried calls bounded by
// one.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "brantle/constants.hpp"
#include "brantle/error.hpp"
#include "brantle/timeout.hpp"
#include "failure.hpp"

namespace brantle::detail {

/// "<operation>: negative time-out", with EINVAL as its code.
[[nodiscard]] MessageError negative_timeout(std::string_view operation);

/// "<operation>: zero time-out", with EINVAL as its code: for the calls
/// where the system would read zero as no time-out at all.
[[nodiscard]] MessageError zero_timeout(std::string_view operation);

/// A point in steady time by which a call must be done, or none.
///
/// Made from any duration up to the largest without overflow: one beyond
/// what the clock can reach is the clock's last point, a wait that never
/// ends in practice but is still a wait.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  /// No deadline: every wait lasts until its event.
  Deadline() noexcept = default;

  /// `timeout` from now; a negative one is a deadline already passed.
  [[nodiscard]] static Deadline after(std::chrono::milliseconds timeout) noexcept;

  /// `after(*timeout)`, or none for `std::nullopt`.
  [[nodiscard]] static Deadline of(const Timeout& timeout) noexcept {
    return timeout ? after(*timeout) : Deadline();
  }

  /// The point `at` itself.
  [[nodiscard]] static Deadline at(Clock::time_point at) noexcept {
    Deadline deadline;
    deadline.at_ = at;
    return deadline;
  }

  /// `start + delay`, saturating at the clock's last point.
  [[nodiscard]] static Clock::time_point later(Clock::time_point start,
                                               std::chrono::milliseconds delay) noexcept;

  /// Whether there is a deadline.
  [[nodiscard]] bool bounded() const noexcept { return at_.has_value(); }

  /// Whether the deadline has passed; never without one.
  [[nodiscard]] bool passed() const noexcept;

  /// The next wait in poll's form, rounded up so that no wait ends before
  /// the deadline and capped at poll's 2^31 - 1 ms: -1 without a deadline,
  /// 0 once it has passed.
  [[nodiscard]] int poll_milliseconds() const noexcept;

 private:
  std::optional<Clock::time_point> at_;
};

/// Waits until `descriptor` reports one of `events` (with errors and
/// hang-ups, which poll always reports) or `deadline` passes, in as many
/// polls as a long deadline needs: 1 when ready, 0 when the time ran out,
/// -1 with errno set when poll failed (EINTR is not retried) or the
/// descriptor is none or not open (EBADF). `reported` gets poll's events.
[[nodiscard]] int wait_until(std::int32_t descriptor, std::int16_t events, Deadline deadline,
                             std::int16_t* reported = nullptr) noexcept;

/// `call(MSG_DONTWAIT)` until it does not fail with EAGAIN, waiting for
/// `events` between tries, all before `deadline`: the call's own result, or
/// -1 with errno ETIMEDOUT when time ran out (at once for a deadline already
/// passed and a call that would block).
template <typename Call>
[[nodiscard]] ssize_t within(std::int32_t descriptor, std::int16_t events, Deadline deadline,
                             Call call) noexcept {
  for (;;) {
    const ssize_t result = call(msg_dontwait);
    if (result >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return result;
    }
    const int ready = wait_until(descriptor, events, deadline);
    if (ready == 0) {
      errno = ETIMEDOUT;
    }
    if (ready <= 0) {
      return -1;
    }
  }
}

/// One send or receive, `call(MSG_DONTWAIT)`, within `timeout`: its count,
/// or its error named by `operation` (ETIMEDOUT when time ran out).
template <typename Call>
[[nodiscard]] Result<std::int32_t> count_within(std::int32_t descriptor, std::int16_t event,
                                                std::chrono::milliseconds timeout,
                                                const char* operation, Call call) {
  if (timeout.count() < 0) {
    return std::unexpected(negative_timeout(operation));
  }
  const ssize_t count = within(descriptor, event, Deadline::after(timeout), call);
  if (count < 0) {
    return std::unexpected(operation_error(operation, errno));
  }
  return static_cast<std::int32_t>(count);
}

}  // namespace brantle::detail
