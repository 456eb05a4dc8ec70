// SPDX-License-Identifier: MIT
#include "brantle/signals.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <span>
#include <utility>

#include "brantle/owned_fd.hpp"
#include "deadline.hpp"
#include "failure.hpp"
#include "sys.hpp"

namespace brantle {

namespace {

constexpr const char* creating = "SignalSet.create";

// A signal that can be blocked: SIGKILL and SIGSTOP cannot, and the system
// would drop them from the mask without a word.
bool blockable(std::int32_t signal) noexcept {
  return signal > 0 && signal < NSIG && signal != SIGKILL && signal != SIGSTOP;
}

// `signals` as a set; false when one of them cannot be blocked, or none is
// given.
bool as_set(std::span<const std::int32_t> signals, sigset_t& set) noexcept {
  sigemptyset(&set);
  for (const std::int32_t signal : signals) {
    if (!blockable(signal)) {
      return false;
    }
    sigaddset(&set, signal);
  }
  return !signals.empty();
}

// What of `watched` `mask` does not hold.
sigset_t missing_from(const sigset_t& watched, const sigset_t& mask) noexcept {
  sigset_t missing;
  sigemptyset(&missing);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&watched, signal) == 1 && sigismember(&mask, signal) != 1) {
      sigaddset(&missing, signal);
    }
  }
  return missing;
}

}  // namespace

Result<SignalSet> SignalSet::create(const EventLoop& loop, std::span<const std::int32_t> signals) {
  sigset_t watched;
  if (!as_set(signals, watched)) {
    return std::unexpected(detail::operation_error(creating, EINVAL));
  }
  // Blocked before the signalfd is made, so that none of the set can come
  // between the two and be handled the old way.
  sigset_t before;
  if (const int failed = detail::sys::change_signal_mask(SIG_BLOCK, &watched, &before);
      failed != 0) {
    return std::unexpected(detail::operation_error(creating, failed));
  }
  const sigset_t blocked_anew = missing_from(watched, before);
  const auto unblock = [&blocked_anew] {
    static_cast<void>(detail::sys::change_signal_mask(SIG_UNBLOCK, &blocked_anew, nullptr));
  };
  const int descriptor = detail::sys::open_signalfd(watched);
  if (descriptor == -1) {
    const int failed = errno;
    unblock();
    return std::unexpected(detail::operation_error(creating, failed));
  }
  auto served = loop.adopt(OwnedFd(descriptor));
  if (!served) {
    unblock();
    return std::unexpected(detail::operation_error(creating, served.error().code()));
  }
  return SignalSet(std::move(*served), watched, blocked_anew);
}

SignalSet::SignalSet(SignalSet&& other) noexcept
    : signals_(std::move(other.signals_)),
      watched_(other.watched_),
      blocked_anew_(other.blocked_anew_) {
  sigemptyset(&other.blocked_anew_);
}

// The signalfd goes after, with its member: nothing runs between the two
// that could tell the order.
SignalSet::~SignalSet() { static_cast<void>(give_back_mask()); }

bool SignalSet::contains(std::int32_t signal) const noexcept {
  return blockable(signal) && sigismember(&watched_, signal) == 1;
}

// The signalfd goes first, so that its wait has ended (to be resumed on
// the loop) before a pending signal is delivered the old way, which may
// end the process.
Result<void> SignalSet::close() {
  auto closed = signals_.close();
  const int unblocked = give_back_mask();
  const int failed = closed ? unblocked : closed.error().code();
  if (failed != 0) {
    return std::unexpected(detail::operation_error("SignalSet.close", failed));
  }
  return {};
}

int SignalSet::give_back_mask() noexcept {
  if (sigisemptyset(&blocked_anew_) == 1) {
    return 0;
  }
  const int failed = detail::sys::change_signal_mask(SIG_UNBLOCK, &blocked_anew_, nullptr);
  sigemptyset(&blocked_anew_);
  return failed;
}

Result<Signal> SignalSet::Next::failed(std::int32_t errnum) const {
  if (timeout_ && timeout_->count() < 0) {
    return std::unexpected(detail::negative_timeout("SignalSet.next"));
  }
  return std::unexpected(detail::wait_error("SignalSet.next", errnum));
}

}  // namespace brantle
