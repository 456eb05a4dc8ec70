// SPDX-License-Identifier: MIT
// Names looked up off the loop's thread: getaddrinfo blocks, so it runs on
// a worker thread of its own, which wakes the waiting task through an
// eventfd the loop serves. Shared by `resolve`, `EventLoop::connect` to a
// host and the datagram helpers.
#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "brantle/async_descriptor.hpp"
#include "brantle/error.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/owned_fd.hpp"
#include "brantle/resolve.hpp"
#include "brantle/task.hpp"
#include "brantle/timeout.hpp"

namespace brantle::detail {

/// What getaddrinfo answered, as `addr_info` gives it.
using Answer = Result<std::vector<AddrInfo>>;

/// The point by which a lookup must end, or none.
using LookupDeadline = std::optional<LoopClock::time_point>;

/// An eventfd, served by `loop`, for a lookup's worker to wake its task
/// through: made by the task itself, when it starts.
[[nodiscard]] Result<AsyncDescriptor> lookup_waker(const EventLoop& loop);

/// The same on the loop's core, for the loop's own calls, which keep no
/// `EventLoop` (it may move while they run). It leaves the loop before it
/// closes the descriptor.
class CoreWaker {
 public:
  /// An eventfd served by `loop`, or why there is none.
  [[nodiscard]] static Result<CoreWaker> make(LoopCore& loop);

  /// The eventfd.
  [[nodiscard]] std::int32_t descriptor() const noexcept { return io_.descriptor(); }
  /// Waits until the worker has written to it, within `timeout`.
  [[nodiscard]] ReadyWait readable(Timeout timeout) noexcept {
    return {io_, Direction::read, "resolve", timeout};
  }

 private:
  CoreWaker(LoopCore& loop, OwnedFd wake) noexcept
      : wake_(std::move(wake)), io_(loop, wake_.descriptor()) {}

  // Declared first, so closed last.
  OwnedFd wake_;
  IoState io_;
};

/// A task's hold on a lookup running on a worker thread. Its end tells the
/// worker nobody waits any more, under the lock the worker answers under,
/// so the worker never writes to the eventfd once it closes (nor to what
/// might have that number next); the worker then drops its answer, and the
/// state they shared goes with the last of the two.
class Lookup {
 public:
  Lookup() noexcept = default;
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
  Lookup(Lookup&&) = delete;
  Lookup& operator=(Lookup&&) = delete;
  ~Lookup();

  /// Starts a detached worker that resolves `request` and then writes to
  /// `wake_descriptor`: 0, or the errno why it did not start.
  [[nodiscard]] int start(AddrInfoRequest request, std::int32_t wake_descriptor);
  /// The worker's answer, once it has stored one.
  [[nodiscard]] std::optional<Answer> take();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

/// What is left of `deadline`, rounded up so that a wait does not end
/// before it; zero once it has passed, so that a wait still looks once.
[[nodiscard]] Timeout left_until(const LookupDeadline& deadline) noexcept;

/// Resolves `request` on a worker thread while the awaiting task waits on
/// `waker` (an `AsyncDescriptor` or a `CoreWaker`) until `deadline`: the
/// resolver's answer, or the errno why there is none (ETIMEDOUT when the
/// deadline came first; else the code of the waker's failure, or the errno
/// of starting the worker or of the wait). The worker outlives a task that
/// stops waiting, out of time or destroyed, as `Lookup` says; the lookup is
/// declared after the waker, so it lets go before the eventfd closes.
template <typename Waker>
[[nodiscard]] Task<Answer, int> looked_up(Result<Waker> waker, AddrInfoRequest request,
                                          LookupDeadline deadline) {
  if (!waker) {
    co_return std::unexpected(waker.error().code());
  }
  Lookup lookup;
  if (const int failed = lookup.start(std::move(request), waker->descriptor()); failed != 0) {
    co_return std::unexpected(failed);
  }
  for (;;) {
    const auto woken = co_await waker->readable(left_until(deadline));
    if (auto answer = lookup.take()) {
      co_return std::move(*answer);
    }
    if (!woken) {
      co_return std::unexpected(woken.error().code());
    }
  }
}

}  // namespace brantle::detail
