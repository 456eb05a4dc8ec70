// SPDX-License-Identifier: MIT
#include "brantle/async_resolve.hpp"

#include <cerrno>
#include <string>
#include <utility>

#include "connect_race.hpp"
#include "deadline.hpp"
#include "failure.hpp"
#include "lookup.hpp"

namespace brantle {

namespace {

// Refuses a negative time-out before the lookup coroutine is made, and otherwise runs the lookup
// in a coroutine that resumes through the loop's waker. Either way the caller gets a task, so a
// refused time-out arrives as that task's result, like a failed lookup.
constexpr const char* operation = "resolve";

// "resolve example.org:443", as a connect by name is headed.
std::string heading_of(const AddrInfoRequest& request) {
  return detail::race_heading(operation, request.host.value_or(""), request.service.value_or(""));
}

// The deadline is set when the task starts, not when it is made.
Task<std::vector<AddrInfo>> resolved_on(const EventLoop* loop, AddrInfoRequest request,
                                        Timeout timeout) {
  // Built before the request is moved into the lookup, as both error paths below still need its
  // host and service.
  std::string heading = heading_of(request);
  detail::LookupDeadline deadline;
  if (timeout) {
    deadline = detail::Deadline::later(detail::LoopClock::now(), *timeout);
  }
  auto answer =
      co_await detail::looked_up(detail::lookup_waker(*loop), std::move(request), deadline);
  if (!answer) {
    // Kept apart from other errors so that the message can give the wait: a time-out of 250 ms
    // ends in "no answer within 250 ms".
    if (answer.error() == ETIMEDOUT) {
      co_return std::unexpected(MessageError(
          heading + ": no answer within " +
              std::to_string(timeout.value_or(std::chrono::milliseconds(0)).count()) + " ms",
          ETIMEDOUT));
    }
    co_return std::unexpected(detail::operation_error(heading, answer.error()));
  }
  co_return std::move(*answer);
}

Task<std::vector<AddrInfo>> refused(MessageError error) {
  co_return std::unexpected(std::move(error));
}

}  // namespace

Task<std::vector<AddrInfo>> resolve(const EventLoop& loop, AddrInfoRequest request,
                                    Timeout timeout) {
  if (timeout && timeout->count() < 0) {
    return refused(detail::negative_timeout(operation));
  }
  return resolved_on(&loop, std::move(request), timeout);
}

}  // namespace brantle
