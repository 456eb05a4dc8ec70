// SPDX-License-Identifier: MIT
// TaskHandle: what EventLoop::spawn gives back, to await a spawned task's
// result or to cancel it.
#pragma once

#include <cerrno>
#include <chrono>
#include <coroutine>
#include <expected>
#include <optional>
#include <utility>

#include "brantle/detail/loop_core.hpp"
#include "brantle/detail/task_promise.hpp"
#include "brantle/error.hpp"
#include "brantle/task.hpp"

namespace brantle {

namespace detail {

/// The errors a handle gives of its own: its task cancelled, a wait that
/// ran out, a handle with no task.
[[nodiscard, gnu::cold]] MessageError cancelled_error();
[[nodiscard, gnu::cold]] MessageError join_timed_out();
[[nodiscard, gnu::cold]] MessageError no_task_error();

/// A wait for the end of one or several spawned tasks, and with a deadline
/// for the deadline too: woken by the first to end, or by the deadline.
class JoinWait : private Waiter {
 public:
  JoinWait(LoopCore* loop, std::optional<LoopClock::time_point> deadline) noexcept
      : Waiter(nullptr, Direction::read), loop_(loop), deadline_(deadline) {}
  JoinWait(const JoinWait&) = delete;
  JoinWait& operator=(const JoinWait&) = delete;
  JoinWait(JoinWait&&) = delete;
  JoinWait& operator=(JoinWait&&) = delete;
  ~JoinWait() { leave(); }

  /// Suspends `awaiting` until one of `joined` ends or the deadline comes:
  /// false when it cannot wait (the timers could not grow), and then runs
  /// on at once.
  template <typename Each>
  bool wait_on(std::coroutine_handle<> awaiting, const Each& each_joined) noexcept {
    frame = awaiting.address();
    timer_slot = no_timer;
    if (deadline_) {
      if (loop_->add_timer(*this, *deadline_) != 0) {
        return false;
      }
      place = Place::timer;
    }
    each_joined([this](Joined& joined) { joined.joiner = this; });
    return true;
  }
  /// Takes the wait off every task it waited on; what has ended is read
  /// from their handles.
  template <typename Each>
  void done(const Each& each_joined) noexcept {
    each_joined([this](Joined& joined) {
      if (joined.joiner == this) {
        joined.joiner = nullptr;
      }
    });
    leave();
  }

 private:
  void leave() noexcept {
    if (linked()) {
      loop_->unlink(*this);
    }
  }

  LoopCore* loop_;
  std::optional<LoopClock::time_point> deadline_;
};

}  // namespace detail

/// \addtogroup coroutines
/// @{

/// A spawned task, as `EventLoop::spawn` gives it back: `co_await handle`
/// gives the task's result once it ends (at once when it has); `cancel()`
/// ends the task there and then, its waits ended as destroying it ends
/// them; dropping the handle leaves the task to the loop, its result
/// dropped.
///
/// \code
/// auto handle = loop.spawn(fetch(loop, "localhost"));   // a Task<std::string>
/// // ... in another task of the loop:
/// Result<std::string> page = co_await handle;            // its co_return, or its error
/// \endcode
///
/// Awaited by one task at a time, and its result taken once; a cancelled
/// task's result is "TaskHandle.cancel: Operation canceled; code: 125". Move
/// it only while no task awaits it. Everything here belongs to the loop's
/// thread, and a task may not cancel itself.
template <typename T = void>
class TaskHandle : private detail::Joined {
  using Frame = std::coroutine_handle<detail::TaskPromise<T, MessageError>>;

 public:
  /// A handle of no task: awaiting it gives "TaskHandle: no task".
  TaskHandle() noexcept = default;
  /// Takes `other`'s task over.
  TaskHandle(TaskHandle&& other) noexcept { take(other); }
  /// Lets this handle's task go on alone, then takes `other`'s over.
  TaskHandle& operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
      detach();
      take(other);
    }
    return *this;
  }
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  /// Leaves the task, if it still runs, to the loop.
  ~TaskHandle() { detach(); }

  /// Whether it has a task, running or ended.
  [[nodiscard]] explicit operator bool() const noexcept { return static_cast<bool>(frame_); }
  /// Whether its task has ended (its result is waiting to be taken).
  [[nodiscard]] bool done() const noexcept { return ended; }

  /// Ends the task now, if it still runs: its frame is destroyed, which
  /// cancels what it awaits, and a task awaiting the handle is woken with
  /// the cancellation. Nothing for an ended task.
  void cancel() noexcept {
    if (!running()) {
      return;
    }
    detail::LoopCore* loop = frame_.promise().owner;
    frame_.destroy();
    result_.emplace(std::unexpected(detail::cancelled_error()));
    detail::end_joined(*loop, *this);
  }

  /// The awaited form of a handle, and of `wait_for` and `wait_until`.
  class Join {
   public:
    /// Done at once when the task has ended, or there is none.
    [[nodiscard]] bool await_ready() const noexcept { return !handle_->running(); }
    /// Waits for the task's end (and the deadline, if any); runs on at once
    /// when the loop's timers cannot grow, as if the deadline had come.
    bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
      return wait_.wait_on(awaiting, [this](auto&& to) { to(*handle_); });
    }
    /// The task's result; for a wait with a deadline that came first,
    /// "TaskHandle.wait: Connection timed out; code: 110", the task still
    /// running.
    [[nodiscard]] Result<T> await_resume() {
      wait_.done([this](auto&& to) { to(*handle_); });
      if (!handle_->ended) {
        return std::unexpected(handle_->running() ? detail::join_timed_out()
                                                  : detail::no_task_error());
      }
      return handle_->take_result();
    }

   private:
    friend class TaskHandle;
    Join(TaskHandle& handle, std::optional<detail::LoopClock::time_point> deadline) noexcept
        : handle_(&handle), wait_(handle.loop(), deadline) {}

    TaskHandle* handle_;
    detail::JoinWait wait_;
  };

  /// Waits for the task's end and gives its result.
  [[nodiscard]] Join operator co_await() noexcept { return {*this, std::nullopt}; }
  /// As awaiting the handle, within `timeout`: ETIMEDOUT when the task has
  /// not ended by then, which leaves it running.
  [[nodiscard]] Join wait_for(std::chrono::milliseconds timeout) noexcept {
    return {*this, detail::LoopClock::now() + timeout};
  }
  /// As awaiting the handle, until `deadline`.
  [[nodiscard]] Join wait_until(std::chrono::steady_clock::time_point deadline) noexcept {
    return {*this, deadline};
  }

 private:
  friend class EventLoop;
  template <typename>
  friend class TaskHandle;

  explicit TaskHandle(Frame frame) noexcept : frame_(frame) { attach(); }

  // The frame is the loop's to destroy once the task has ended.
  [[nodiscard]] bool running() const noexcept { return frame_ && !ended; }
  [[nodiscard]] detail::LoopCore* loop() const noexcept { return loop_after_; }
  void attach() noexcept {
    frame_.promise().joined = this;
    frame_.promise().send_result_to(result_);
    loop_after_ = frame_.promise().owner;
  }
  void take(TaskHandle& other) noexcept {
    frame_ = std::exchange(other.frame_, {});
    ended = std::exchange(other.ended, false);
    joiner = std::exchange(other.joiner, nullptr);
    result_ = std::move(other.result_);
    other.result_.reset();
    loop_after_ = other.loop_after_;
    if (running()) {
      attach();
    }
  }
  void detach() noexcept {
    if (running()) {
      frame_.promise().joined = nullptr;
      frame_.promise().drop_result();
    }
    frame_ = {};
  }
  // An ended task delivered its result or was cancelled with one, unless
  // its loop destroyed it, which is a cancellation too.
  [[nodiscard]] Result<T> take_result() {
    if (!result_) [[unlikely]] {
      return std::unexpected(detail::cancelled_error());
    }
    Result<T> result = std::move(*result_);
    result_.reset();
    return result;
  }

  // The task's frame, read only while it runs: the loop destroys it when
  // the task ends, after telling the handle.
  Frame frame_;
  std::optional<Result<T>> result_;
  detail::LoopCore* loop_after_ = nullptr;
};

/// @}

namespace detail {

/// Cancels a handle's task, if it still runs, when it goes: for a task
/// that waits on another it started, so that its own end ends the other.
template <typename T>
class CancelOnExit {
 public:
  explicit CancelOnExit(TaskHandle<T>& handle) noexcept : handle_(handle) {}
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;
  CancelOnExit(CancelOnExit&&) = delete;
  CancelOnExit& operator=(CancelOnExit&&) = delete;
  ~CancelOnExit() { handle_.cancel(); }

 private:
  TaskHandle<T>& handle_;
};

}  // namespace detail

}  // namespace brantle
