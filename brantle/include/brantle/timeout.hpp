// SPDX-License-Identifier: MIT
// Timeout: how long a call of the owning layer may wait, in the one form
// every such call takes.
#pragma once

#include <chrono>
#include <optional>

namespace brantle {

/// \addtogroup owning
/// @{

/// How long a call of the owning layer may wait: `std::nullopt` for no
/// limit, so the call waits as the socket's mode says; zero to try once
/// without waiting; a positive duration to give up after it.
///
/// A negative one is refused with EINVAL before any system call, and so is
/// zero where the system cannot express it (the socket's own receive and
/// send time-outs, which it reads as none). Running out of time is always
/// ETIMEDOUT (`error == std::errc::timed_out`). Any duration up to the
/// largest is a real wait: waits beyond what one poll(2) takes are made as
/// several.
///
///     using namespace std::chrono_literals;
///     stream.recv(buffer, 2s);            // at most two seconds
///     stream.recv(buffer, std::nullopt);  // as long as it takes
using Timeout = std::optional<std::chrono::milliseconds>;

/// What is left until `deadline`, as a `Timeout`: so that several calls
/// share one deadline, each given `until(deadline)`. Rounded up to whole
/// milliseconds; zero once the deadline has passed, so that a call then
/// tries once and runs out at once.
///
///     const auto deadline = std::chrono::steady_clock::now() + 2s;
///     co_await stream.send_all(request, until(deadline));
///     co_await stream.recv(reply, until(deadline));  // what is left of the 2 s
[[nodiscard]] inline Timeout until(std::chrono::steady_clock::time_point deadline) noexcept {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    return std::chrono::milliseconds(0);
  }
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

/// @}

}  // namespace brantle
