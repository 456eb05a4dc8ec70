// SPDX-License-Identifier: MIT
#include "deadline.hpp"

#include <cerrno>
#include <climits>
#include <string>

namespace brantle::detail {

MessageError negative_timeout(std::string_view operation) {
  std::string message(operation);
  message += ": negative time-out";
  return MessageError(std::move(message), EINVAL);
}

int poll_milliseconds(std::chrono::milliseconds timeout) noexcept {
  return timeout.count() > INT_MAX ? -1 : static_cast<int>(timeout.count());
}

Deadline Deadline::after(std::chrono::milliseconds timeout) noexcept {
  Deadline deadline;
  if (poll_milliseconds(timeout) >= 0) {
    deadline.at_ = std::chrono::steady_clock::now() + timeout;
  }
  return deadline;
}

int Deadline::remaining_milliseconds() const noexcept {
  if (!at_) {
    return -1;
  }
  const auto left = *at_ - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    return 0;
  }
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace brantle::detail
