// SPDX-License-Identifier: MIT
#include "brantle/task_group.hpp"

#include <cerrno>
#include <iterator>
#include <utility>

#include "failure.hpp"

namespace brantle {

namespace detail {

MessageError group_cancelled_error() { return operation_error("TaskGroup.cancel", ECANCELED); }
MessageError group_busy_error() { return operation_error("TaskGroup.wait", EBUSY); }
MessageError no_racer_error() { return MessageError("first_of: no task", EINVAL); }

}  // namespace detail

namespace {

// Marks a group's wait under way for as long as the waiting frame holds it.
class Waiting {
 public:
  explicit Waiting(bool& flag) noexcept : flag_(&flag) { *flag_ = true; }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  Waiting(Waiting&&) = delete;
  Waiting& operator=(Waiting&&) = delete;
  ~Waiting() { *flag_ = false; }

 private:
  bool* flag_;
};

}  // namespace

// The child's handle sits in the list before the child can run, so that it
// always finds its place there.
void TaskGroup::spawn(Task<> task) {
  if (failure_ || !task) {
    return;
  }
  children_.emplace_back();
  const auto at = std::prev(children_.end());
  *at = loop_->spawn(watch(this, std::move(task), at));
}

// The child runs inside a frame of the group's, which tells the group its
// end; cancelling the child destroys both frames, and tells nothing.
Task<> TaskGroup::watch(TaskGroup* group, Task<> task, Children::iterator at) {
  Result<void> result = co_await std::move(task);
  group->ended(at, std::move(result));
  co_return {};
}

// The ended child's own handle goes first, so that a failure cancels only
// the others; the watching frame ends right after, left to the loop.
void TaskGroup::ended(Children::iterator at, Result<void> result) noexcept {
  children_.erase(at);
  if (!result && !failure_) {
    failure_.emplace(std::move(result.error()));
    cancel_children();
  }
  if (children_.empty()) {
    bell_.ring(*core_);
  }
}

void TaskGroup::cancel() noexcept {
  if (children_.empty()) {
    return;
  }
  if (!failure_) {
    failure_.emplace(detail::group_cancelled_error());
  }
  cancel_children();
  bell_.ring(*core_);
}

// Each handle leaves the list before its task is cancelled, so that what
// the cancelled frame's destructors do finds the list whole.
void TaskGroup::cancel_children() noexcept {
  while (!children_.empty()) {
    TaskHandle<> child = std::move(children_.front());
    children_.pop_front();
    child.cancel();
  }
}

Task<> TaskGroup::wait() {
  if (waiting_) {
    co_return std::unexpected(detail::group_busy_error());
  }
  const Waiting under_way(waiting_);
  while (!children_.empty()) {
    co_await detail::Bell::Wait(bell_, *core_);
  }
  if (failure_) {
    MessageError failure = std::move(*failure_);
    failure_.reset();
    co_return std::unexpected(std::move(failure));
  }
  co_return {};
}

}  // namespace brantle
