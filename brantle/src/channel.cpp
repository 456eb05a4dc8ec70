// SPDX-License-Identifier: MIT
#include "brantle/channel.hpp"

#include <cerrno>
#include <coroutine>
#include <string>
#include <string_view>
#include <utility>

#include "brantle/detail/operation.hpp"
#include "brantle/error.hpp"

namespace brantle {

namespace detail {

// Words the channel errors and wakes the tasks that wait on an event. A queued Wait points back to
// its event, and both set() and the event's destructor clear that pointer before waking it, so
// that it no longer touches the event's list.
MessageError channel_error(std::string_view operation, int errnum) {
  return wait_error(operation, errnum);
}

MessageError channel_closed(std::string_view operation) {
  return MessageError(std::string(operation) + ": channel closed", EPIPE);
}

MessageError sender_gone(std::string_view operation) {
  return MessageError(std::string(operation) + ": the sender went without sending", EPIPE);
}

MessageError already_received(std::string_view operation) {
  return MessageError(std::string(operation) + ": the value was received already", EINVAL);
}

}  // namespace detail

Event::Event(Event&& other) noexcept
    : loop_(other.loop_),
      waiting_(std::exchange(other.waiting_, {})),
      set_(std::exchange(other.set_, false)) {
  // Queued waits must follow the move, or they would later remove themselves from the old event's
  // list.
  waiting_.for_each([this](Wait& wait) { wait.event_ = this; });
}

Event::~Event() {
  while (Wait* wait = waiting_.pop_front()) {
    wait->event_ = nullptr;
    wait->wake(detail::WaitOutcome::cancelled);
  }
}

void Event::set() noexcept {
  set_ = true;
  while (Wait* wait = waiting_.pop_front()) {
    wait->event_ = nullptr;
    wait->wake(detail::WaitOutcome::done);
  }
}

Event::Wait Event::wait(Timeout timeout) noexcept { return {*this, timeout}; }

Event::Wait::~Wait() {
  if (event_ != nullptr) {
    // Also reached by a wait that was never queued or was removed already, so remove() has to
    // accept one outside the list.
    event_->waiting_.remove(*this);
  }
  leave();
}

bool Event::Wait::await_suspend(std::coroutine_handle<> awaiting) noexcept {
  // A wait that suspend() turns down is not queued; returning false resumes the task at once.
  if (!suspend(awaiting)) {
    return false;
  }
  event_->waiting_.push_back(*this);
  return true;
}

// Woken by `set()` it has succeeded, whatever came since; otherwise its
// timer ran out, or it never waited.
Result<void> Event::Wait::await_resume() {
  if (outcome == detail::WaitOutcome::done) {
    return {};
  }
  if (event_ != nullptr) {
    event_->waiting_.remove(*this);
    // A pending outcome means that neither a wake nor the timer ended this wait, so the event's
    // own flag decides.
    if (event_->set_ && outcome == detail::WaitOutcome::pending) {
      return {};
    }
  }
  return std::unexpected(failed("Event.wait"));
}

}  // namespace brantle
