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

/// @}

}  // namespace brantle
