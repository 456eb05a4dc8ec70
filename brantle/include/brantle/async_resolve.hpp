// SPDX-License-Identifier: MIT
// Address resolution on the event loop: getaddrinfo on a worker thread,
// awaited, so that the loop's other tasks go on while the resolver waits.
#pragma once

#include <vector>

#include "brantle/error.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/resolve.hpp"
#include "brantle/task.hpp"
#include "brantle/timeout.hpp"

namespace brantle {

/// \addtogroup coroutines
/// @{

/// `addr_info(request)` awaited on `loop`: the same entries, or the same
/// resolver error, while the loop's other tasks run.
///
/// The lookup runs on a worker thread of its own, which wakes the task
/// through an eventfd that `loop` serves; a failure to make that or to
/// start the worker is the task's error ("resolve example.org:443: Too many open files; code: 24").
/// Within `timeout` from when the task starts: running out gives ETIMEDOUT, "resolve
/// example.org:443: no answer within 500 ms; code: 110", and a negative one is refused ("resolve:
/// negative time-out; code: 22"). The worker cannot be stopped inside getaddrinfo: one whose task
/// ran out of time or was destroyed goes on until the resolver gives up, then drops its answer and
/// ends, resuming nothing and touching nothing of the task's. The request is copied; the eventfd is
/// made when the task starts, and `loop` must outlive the task and not move meanwhile.
[[nodiscard]] Task<std::vector<AddrInfo>> resolve(const EventLoop& loop, AddrInfoRequest request,
                                                  Timeout timeout = std::nullopt);

/// @}

}  // namespace brantle
