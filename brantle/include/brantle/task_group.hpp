// SPDX-License-Identifier: MIT
// Tasks with one lifetime: a group whose children end together, a race of
// several tasks that keeps the first to end, and a join of them all.
#pragma once

#include <coroutine>
#include <cstddef>
#include <expected>
#include <list>
#include <optional>
#include <utility>
#include <vector>

#include "brantle/detail/loop_core.hpp"
#include "brantle/detail/task_promise.hpp"
#include "brantle/error.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/task.hpp"
#include "brantle/task_handle.hpp"

namespace brantle {

namespace detail {

/// The errors of a group and a race of their own.
[[nodiscard, gnu::cold]] MessageError group_cancelled_error();
[[nodiscard, gnu::cold]] MessageError group_busy_error();
[[nodiscard, gnu::cold]] MessageError no_racer_error();

/// A wake-up for one waiting task, rung by another task of its loop. The
/// waiter goes through the loop's woken list, so that the ringer runs on
/// and the waiter resumes in its turn, never inside the ringer's frame.
class Bell {
 public:
  /// Wakes the task that waits on the bell, if one does; a ring with no
  /// one waiting is lost, so a waiter checks what it waits for first.
  void ring(LoopCore& loop) noexcept {
    if (joined_.joiner != nullptr) {
      end_joined(loop, joined_);
    }
  }

  /// Awaited where it is made; destroying the awaiting task takes the
  /// wait off the bell, which must outlive it.
  class Wait {
    // What the join wait visits: the bell's one `Joined`.
    struct Each {
      Bell* bell;
      template <typename To>
      void operator()(To&& to) const noexcept {
        std::forward<To>(to)(bell->joined_);
      }
    };

   public:
    Wait(Bell& bell, LoopCore& loop) noexcept : bell_(&bell), wait_(&loop, std::nullopt) {}
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    Wait(Wait&&) = delete;
    Wait& operator=(Wait&&) = delete;
    ~Wait() { wait_.done(Each{bell_}); }

    // NOLINTNEXTLINE(readability-convert-member-functions-to-static): called on the awaiter
    [[nodiscard]] bool await_ready() const noexcept { return false; }
    // With no deadline the wait needs no timer, and so always suspends.
    bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
      return wait_.wait_on(awaiting, Each{bell_});
    }
    void await_resume() noexcept { wait_.done(Each{bell_}); }

   private:
    Bell* bell_;
    JoinWait wait_;
  };

 private:
  Joined joined_;
};

/// Cancels every task of `handles` that still runs when it goes.
class CancelEach {
 public:
  explicit CancelEach(std::vector<TaskHandle<>>& handles) noexcept : handles_(handles) {}
  CancelEach(const CancelEach&) = delete;
  CancelEach& operator=(const CancelEach&) = delete;
  CancelEach(CancelEach&&) = delete;
  CancelEach& operator=(CancelEach&&) = delete;
  ~CancelEach() { cancel(); }
  void cancel() noexcept {
    for (TaskHandle<>& handle : handles_) {
      handle.cancel();
    }
  }

 private:
  std::vector<TaskHandle<>>& handles_;
};

/// What a race's runners share, in the frame of the task that awaits it.
template <typename T>
struct Race {
  Bell bell;
  std::size_t winner = 0;
  std::optional<Result<T>> result;
};

/// Runs one of a race's tasks: the first to end keeps its result and
/// rings; the others, ending later in the same round, drop theirs.
template <typename T>
Task<> run_in_race(Race<T>* race, LoopCore* loop, std::size_t index, Task<T> task) {
  // No co_await inside a conditional expression: g++ 12 destroys its
  // result twice.
  std::optional<Result<T>> result;
  if (task) {
    result.emplace(co_await std::move(task));
  } else {
    result.emplace(std::unexpected(no_task_error()));
  }
  if (!race->result) {
    race->winner = index;
    race->result = std::move(result);
    race->bell.ring(*loop);
  }
  co_return {};
}

/// What a join's runners share, in the frame of the task that awaits it.
template <typename T>
struct Join {
  Bell bell;
  std::vector<std::optional<Result<T>>> results;
  std::size_t running = 0;
};

/// Runs one of a join's tasks, its result kept at its place; the last to
/// end rings.
template <typename T>
Task<> run_in_join(Join<T>* join, LoopCore* loop, std::size_t index, Task<T> task) {
  if (task) {
    join->results[index].emplace(co_await std::move(task));
  } else {
    join->results[index].emplace(std::unexpected(no_task_error()));
  }
  if (--join->running == 0) {
    join->bell.ring(*loop);
  }
  co_return {};
}

}  // namespace detail

/// \addtogroup coroutines
/// @{

/// Tasks that end together, awaited as one: each child spawned on the
/// group runs on its loop, `co_await group.wait()` gives `{}` once every
/// child has ended, and the first child to fail cancels the others and
/// gives its error.
///
/// \code
/// brantle::Task<> fetch_both(brantle::EventLoop& loop) {
///   brantle::TaskGroup group(loop);
///   group.spawn(fetch(loop, "a"));
///   group.spawn(fetch(loop, "b"));
///   co_return co_await group.wait();  // both done, or the first failure
/// }
/// \endcode
///
/// - A child's failure is kept whether or not a task waits: the other
///   children are cancelled there and then (their frames destroyed), and
///   the next `wait()` gives that first failure. Until a wait takes it,
///   the group is failed: `spawn` destroys the task it is given unstarted.
///   A failure that no wait takes goes with the group, unreported.
/// - `wait()` waits for children spawned while it waits too (a child may
///   spawn into its own group); on a group with no child it gives the kept
///   failure, if any, or `{}`, at once. After it the group is empty and
///   unfailed, and may be used again.
/// - `cancel()`, and destroying the group, cancel every child still
///   running. So a task that holds a group and goes (returns early, or is
///   destroyed, with its loop or by its own handle) takes its children
///   with it.
///
/// Neither copied nor moved: its children point to it. It belongs to its
/// loop's thread and must not outlive its loop, nor a wait on it; a wait
/// from one of its own children would wait for itself, and a child may
/// not cancel its own group, as a task may not cancel itself.
class TaskGroup {
 public:
  /// An empty group whose children run on `loop`.
  explicit TaskGroup(EventLoop& loop) noexcept
      : loop_(&loop), core_(&detail::LoopAccess::core(loop)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  TaskGroup(TaskGroup&&) = delete;
  TaskGroup& operator=(TaskGroup&&) = delete;
  /// Cancels the children still running; a kept failure is dropped.
  ~TaskGroup() { cancel_children(); }

  /// Spawns `task` as a child, started on the loop's next round; on a
  /// failed group, and for an empty task, destroys it and runs nothing.
  void spawn(Task<> task);

  /// Cancels every child still running, at once, and, when there was one,
  /// fails the group with "TaskGroup.cancel: Operation canceled; code:
  /// 125" unless a child's failure came first.
  void cancel() noexcept;

  /// Waits until every child has ended: `{}`, or the first failure, which
  /// it takes. One wait at a time: another while one is under way gives
  /// "TaskGroup.wait: Device or resource busy; code: 16" at once.
  [[nodiscard]] Task<> wait();

  /// How many children have not ended yet.
  [[nodiscard]] std::size_t running() const noexcept { return children_.size(); }
  /// Whether a failure is kept for the next wait.
  [[nodiscard]] bool failed() const noexcept { return failure_.has_value(); }

 private:
  using Children = std::list<TaskHandle<>>;

  static Task<> watch(TaskGroup* group, Task<> task, Children::iterator at);
  void ended(Children::iterator at, Result<void> result) noexcept;
  void cancel_children() noexcept;

  EventLoop* loop_;
  detail::LoopCore* core_;
  detail::Bell bell_;
  Children children_;
  std::optional<MessageError> failure_;
  bool waiting_ = false;
};

/// The task that ended first in `first_of`, by its place among the tasks
/// given, with its result.
template <typename T>
struct Winner {
  /// Its place in the vector given to `first_of`.
  std::size_t index = 0;
  /// Its result, a value or its error.
  Result<T> result;
};

/// @}

namespace detail {

/// The race of `first_of`.
template <typename T>
Task<Winner<T>> race(EventLoop* loop, std::vector<Task<T>> tasks) {
  if (tasks.empty()) {
    co_return std::unexpected(no_racer_error());
  }
  LoopCore& core = LoopAccess::core(*loop);
  Race<T> shared;
  std::vector<TaskHandle<>> runners;
  runners.reserve(tasks.size());
  CancelEach guard(runners);
  for (std::size_t index = 0; index < tasks.size(); ++index) {
    runners.push_back(loop->spawn(run_in_race<T>(&shared, &core, index, std::move(tasks[index]))));
  }
  // The runners start on the next round, so none has ended yet.
  co_await Bell::Wait(shared.bell, core);
  guard.cancel();
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the winner rang
  co_return Winner<T>{.index = shared.winner, .result = std::move(*shared.result)};
}

/// The join of `all_of`.
template <typename T>
Task<std::vector<Result<T>>> join_all(EventLoop* loop, std::vector<Task<T>> tasks) {
  LoopCore& core = LoopAccess::core(*loop);
  Join<T> join;
  join.results.resize(tasks.size());
  join.running = tasks.size();
  std::vector<TaskHandle<>> runners;
  runners.reserve(tasks.size());
  const CancelEach guard(runners);
  for (std::size_t index = 0; index < tasks.size(); ++index) {
    runners.push_back(loop->spawn(run_in_join<T>(&join, &core, index, std::move(tasks[index]))));
  }
  if (join.running != 0) {
    co_await Bell::Wait(join.bell, core);
  }
  std::vector<Result<T>> results;
  results.reserve(join.results.size());
  for (std::optional<Result<T>>& result : join.results) {
    results.push_back(std::move(*result));  // NOLINT(bugprone-unchecked-optional-access): all ended
  }
  co_return results;
}

}  // namespace detail

/// \addtogroup coroutines
/// @{

/// Runs `tasks` on `loop` together and gives the first to end, whether it
/// succeeded or failed; every other is cancelled (its frame destroyed,
/// which cancels its waits) before the awaiting task resumes. Tasks that
/// end in the same round as the winner, after it, are dropped with their
/// results. Fails only for no task: "first_of: no task; code: 22"; an
/// empty task among them ends at once with "TaskHandle: no task; code: 22".
/// Destroying the awaiting task cancels every task of the race.
///
/// \code
/// std::vector<brantle::Task<std::string>> asks;
/// asks.push_back(ask(loop, primary));
/// asks.push_back(ask(loop, backup));
/// auto won = co_await brantle::first_of(loop, std::move(asks));
/// // won->index: 0 or 1; won->result: that task's Result<std::string>
/// \endcode
template <typename T>
[[nodiscard]] Task<Winner<T>> first_of(EventLoop& loop, std::vector<Task<T>> tasks) {
  return detail::race(&loop, std::move(tasks));
}

/// Runs `tasks` on `loop` together until every one has ended, and gives
/// each one's result at its place: a failure ends only its own task.
/// Destroying the awaiting task cancels those still running. No task
/// gives an empty vector; an empty task's result is "TaskHandle: no task;
/// code: 22".
template <typename T>
[[nodiscard]] Task<std::vector<Result<T>>> all_of(EventLoop& loop, std::vector<Task<T>> tasks) {
  return detail::join_all(&loop, std::move(tasks));
}

/// @}

}  // namespace brantle
