// SPDX-License-Identifier: MIT
// SignalSet: signals such as SIGINT, SIGTERM and SIGHUP awaited on an
// EventLoop, read through a signalfd(2) that the loop serves.
#pragma once

#include <sys/signalfd.h>

#include <cerrno>
#include <coroutine>
#include <csignal>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>

#include "brantle/async_descriptor.hpp"
#include "brantle/error.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/timeout.hpp"

namespace brantle {

/// \addtogroup coroutines
/// @{

/// A signal that came, as `SignalSet::next` gives it.
struct Signal {
  /// Which signal: SIGINT, SIGTERM, ...
  std::int32_t number;
  /// The process that sent it (kill(2), raise(3)), 0 for one the kernel
  /// sent of itself.
  std::int32_t sender;
};

/// Signals awaited on an `EventLoop`, on either engine, in place of a
/// handler: `co_await signals.next()` gives the next one of the set that
/// came.
///
/// `create` blocks the set's signals in the calling thread
/// (pthread_sigmask) and reads them through a signalfd(2) served by the
/// loop. Since a signal sent to the process goes to any one thread that
/// does not block it, the signals must be blocked in every thread of the
/// process: threads made afterwards take the calling thread's mask with
/// them, but a thread made before keeps its own, so block the signals
/// there too, or better, make the set (or block them) before the first
/// thread starts. A signal sent to one thread alone (raise(3) or
/// pthread_kill(3) in another thread) is that thread's, and never reaches
/// the set; kill(2) of the process does.
///
/// A signal that comes while nothing awaits stays pending until the next
/// wait takes it; as the system keeps one of each standard signal pending,
/// two SIGINTs that come before a wait are taken as one. Each `next` has
/// the optional `Timeout`: zero tries once, and running out is ETIMEDOUT.
/// One task may wait at a time (EBUSY for a second); closing or destroying
/// the set ends its wait with ECANCELED, and a wait on a closed set fails
/// with EBADF. Errors name the operation: "SignalSet.next: Operation
/// canceled; code: 125".
///
/// When it is closed or destroyed, it unblocks the signals that it blocked
/// and that were not blocked before, and leaves every other signal's mask
/// as it is then: make it and let it go on the loop's thread, and let sets
/// of the same signals go in the reverse order of their making. A signal of
/// the set still pending then is delivered as its action says, so a second
/// SIGINT that nobody awaited ends a program that left SIGINT's default
/// action. Move it only while no task waits on it.
class SignalSet {
 public:
  /// Blocks `signals` in the calling thread and serves them on `loop`.
  /// Refused with EINVAL: an empty set, a number that is no signal, and
  /// SIGKILL or SIGSTOP, which cannot be blocked ("SignalSet.create:
  /// Invalid argument; code: 22"); the mask is left as it was on any
  /// failure.
  [[nodiscard]] static Result<SignalSet> create(const EventLoop& loop,
                                                std::span<const std::int32_t> signals);
  /// As above, for a set written out: `create(loop, {SIGINT, SIGTERM})`.
  [[nodiscard]] static Result<SignalSet> create(const EventLoop& loop,
                                                std::initializer_list<std::int32_t> signals) {
    return create(loop, std::span(signals.begin(), signals.size()));
  }

  /// Takes `other`'s signals over, with the mask it is to give back.
  SignalSet(SignalSet&& other) noexcept;
  SignalSet& operator=(SignalSet&&) = delete;
  SignalSet(const SignalSet&) = delete;
  SignalSet& operator=(const SignalSet&) = delete;
  /// Ends the wait on it with ECANCELED, closes the signalfd and unblocks
  /// what it blocked; failures are dropped (`close()` reports them).
  ~SignalSet();

  /// Whether `signal` is one of the set.
  [[nodiscard]] bool contains(std::int32_t signal) const noexcept;
  /// The signalfd, -1 once closed.
  [[nodiscard]] std::int32_t descriptor() const noexcept { return signals_.descriptor(); }

  class Next;
  /// Waits for the next signal of the set, at most `timeout`.
  [[nodiscard]] Next next(Timeout timeout = std::nullopt) noexcept;

  /// Ends the wait on it with ECANCELED, closes the signalfd and unblocks
  /// what it blocked. Fails with the first failure ("SignalSet.close: Bad
  /// file descriptor; code: 9", also for a second close); the signals are
  /// let go either way.
  [[nodiscard]] Result<void> close();

 private:
  SignalSet(AsyncDescriptor signals, const sigset_t& watched, const sigset_t& blocked_anew) noexcept
      : signals_(std::move(signals)), watched_(watched), blocked_anew_(blocked_anew) {}
  // Unblocks what it blocked, once: 0 or the errno.
  int give_back_mask() noexcept;

  AsyncDescriptor signals_;
  sigset_t watched_;
  // The set's signals that were not blocked before it; emptied by a move
  // and once given back.
  sigset_t blocked_anew_;
};

/// The awaited form of `SignalSet::next`: a read of one signal from the
/// signalfd.
class SignalSet::Next {
 public:
  /// Made by `SignalSet::next`, on its signalfd.
  Next(AsyncDescriptor& signals, Timeout timeout) noexcept
      : timeout_(timeout),
        read_(signals.read(std::as_writable_bytes(std::span(&info_, 1)), timeout)) {}

  /// True when a signal was pending, or the wait is over at once.
  [[nodiscard]] bool await_ready() noexcept { return read_.await_ready(); }
  /// Waits on the loop for the signalfd.
  bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
    return read_.await_suspend(awaiting);
  }
  /// The signal, once the awaiting task resumes.
  [[nodiscard]] Result<Signal> await_resume() const {
    const auto got = read_.await_resume();
    if (!got || *got != static_cast<std::int32_t>(sizeof info_)) [[unlikely]] {
      return failed(got ? EIO : got.error().code());
    }
    return Signal{.number = static_cast<std::int32_t>(info_.ssi_signo),
                  .sender = static_cast<std::int32_t>(info_.ssi_pid)};
  }

 private:
  // "SignalSet.next: ...", a negative time-out's text included.
  [[nodiscard, gnu::cold]] Result<Signal> failed(std::int32_t errnum) const;

  signalfd_siginfo info_{};
  Timeout timeout_;
  AsyncDescriptor::Read<true> read_;
};

inline SignalSet::Next SignalSet::next(Timeout timeout) noexcept { return {signals_, timeout}; }

/// @}

}  // namespace brantle
