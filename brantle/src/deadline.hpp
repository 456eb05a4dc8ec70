// SPDX-License-Identifier: MIT
// Time-outs inside the library: the one error for a negative time-out, poll's
// form of a time-out, and a deadline over several calls.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "brantle/error.hpp"

namespace brantle::detail {

/// "<operation>: negative time-out", with EINVAL as its code.
[[nodiscard]] MessageError negative_timeout(std::string_view operation);

/// poll's form of a time-out already known not to be negative: whole
/// milliseconds, -1 for one beyond what poll takes, which waits without limit.
[[nodiscard]] int poll_milliseconds(std::chrono::milliseconds timeout) noexcept;

/// A point in steady time by which a whole transfer must be done, or none.
class Deadline {
 public:
  /// No deadline: every wait lasts until its event.
  Deadline() noexcept = default;

  /// `timeout` from now, not negative; one beyond poll's limit is none.
  [[nodiscard]] static Deadline after(std::chrono::milliseconds timeout) noexcept;

  /// The point `at` itself.
  [[nodiscard]] static Deadline at(std::chrono::steady_clock::time_point at) noexcept {
    Deadline deadline;
    deadline.at_ = at;
    return deadline;
  }

  /// What is left, in poll's form rounded up so that no wait ends before the
  /// deadline: -1 without a deadline, 0 once it has passed.
  [[nodiscard]] int remaining_milliseconds() const noexcept;

 private:
  std::optional<std::chrono::steady_clock::time_point> at_;
};

}  // namespace brantle::detail
