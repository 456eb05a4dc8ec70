// SPDX-License-Identifier: MIT
#include "deadline.hpp"

#include <poll.h>

#include <array>
#include <cerrno>
#include <climits>
#include <string>

#include "sys.hpp"

namespace brantle::detail {

namespace {

// No system call has failed at this point; EINVAL is supplied so that callers can test the refusal
// like any other invalid argument.
MessageError refused_timeout(std::string_view operation, std::string_view what) {
  std::string message(operation);
  message += ": ";
  message += what;
  return MessageError(std::move(message), EINVAL);
}

}  // namespace

MessageError negative_timeout(std::string_view operation) {
  return refused_timeout(operation, "negative time-out");
}

MessageError zero_timeout(std::string_view operation) {
  return refused_timeout(operation, "zero time-out");
}

// `start` must not lie before the clock's epoch, or the subtraction from the last point would
// itself overflow.
Deadline::Clock::time_point Deadline::later(Clock::time_point start,
                                            std::chrono::milliseconds delay) noexcept {
  if (delay <= std::chrono::milliseconds::zero()) {
    return start;
  }
  // Compared in whole milliseconds, so that neither side overflows.
  const auto room = std::chrono::floor<std::chrono::milliseconds>(Clock::time_point::max() - start);
  // With a nanosecond clock, the largest `delay` of about 9.2e18 ms would overflow once converted,
  // while `room` is at most about 9.2e12 ms, so the last point is returned without adding.
  return delay >= room ? Clock::time_point::max() : start + delay;
}

Deadline Deadline::after(std::chrono::milliseconds timeout) noexcept {
  return at(later(Clock::now(), timeout));
}

bool Deadline::passed() const noexcept { return at_ && Clock::now() >= *at_; }

int Deadline::poll_milliseconds() const noexcept {
  if (!at_) {
    return -1;
  }
  const auto left = *at_ - Clock::now();
  if (left <= Clock::duration::zero()) {
    return 0;
  }
  // With 0.4 ms left this gives 1. Rounding down would give 0, which `wait_until` takes as time
  // run out, ending the wait early.
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return milliseconds < INT_MAX ? static_cast<int>(milliseconds) : INT_MAX;
}

int wait_until(std::int32_t descriptor, std::int16_t events, Deadline deadline,
               std::int16_t* reported) noexcept {
  // poll skips a negative descriptor and would sleep out the whole time-out.
  if (descriptor < 0) {
    errno = EBADF;
    return -1;
  }
  std::array<pollfd, 1> watched{pollfd{.fd = descriptor, .events = events, .revents = 0}};
  for (;;) {
    // Computed anew each round, so a later poll waits only for what is left. A deadline already
    // passed gives 0, and poll still looks once, so a descriptor that is ready counts as ready
    // even then.
    const int milliseconds = deadline.poll_milliseconds();
    const int count = sys::poll(watched, milliseconds);
    if (count < 0) {
      return -1;
    }
    if (count > 0) {
      // poll counts a descriptor that is not open as one with events, not as a failure, so it is
      // turned into EBADF here.
      if ((watched[0].revents & POLLNVAL) != 0) {
        errno = EBADF;
        return -1;
      }
      // On a time-out or a failure `*reported` is left as it was.
      if (reported != nullptr) {
        *reported = watched[0].revents;
      }
      return 1;
    }
    // A wait capped at poll's limit ends before a later deadline.
    if (milliseconds == 0 || deadline.passed()) {
      return 0;
    }
  }
}

}  // namespace brantle::detail
