// SPDX-License-Identifier: MIT
// What a Task's frame holds for its loop and its awaiter: its promise and
// its links in the loop's lists. Included by task.hpp; nothing here is the
// library's API.
#pragma once

#include <coroutine>
#include <exception>
#include <expected>
#include <optional>
#include <utility>

#include "brantle/error.hpp"

namespace brantle {

template <typename T, typename E>
class Task;

namespace detail {

class LoopCore;
struct Waiter;

/// What a `TaskHandle` shares with its spawned task: told when the task
/// ends, and the wait of a task that awaits the handle, woken then.
struct Joined {
  Waiter* joiner = nullptr;
  bool ended = false;
};

/// What the loop keeps of a task it owns: the links of its list of spawned
/// tasks and of the tasks not yet started, inside the frame itself, so
/// that spawning allocates nothing beyond the frame.
struct SpawnLinks {
  LoopCore* owner = nullptr;
  SpawnLinks* previous = nullptr;
  SpawnLinks* next = nullptr;
  SpawnLinks* next_to_start = nullptr;
  // A task is spawned or awaited, never both, so one handle serves: a
  // spawned task's own frame, which the loop starts and destroys, or the
  // frame awaiting the task, resumed when it ends.
  std::coroutine_handle<> handle;
};

/// Takes a spawned task's frame, about to be destroyed, off its loop's lists.
void forget_spawned(SpawnLinks& links) noexcept;

/// Tells `joined` that its task has ended, and wakes its joiner on `loop`.
void end_joined(LoopCore& loop, Joined& joined) noexcept;

/// What every task's promise shares: it starts only when awaited or
/// spawned, and when it ends it hands the thread to its awaiter, or, when
/// its loop owns it, destroys its own frame.
class PromiseBase : public SpawnLinks {
 public:
  PromiseBase() = default;
  PromiseBase(const PromiseBase&) = delete;
  PromiseBase& operator=(const PromiseBase&) = delete;
  PromiseBase(PromiseBase&&) = delete;
  PromiseBase& operator=(PromiseBase&&) = delete;
  // A frame may go without its handle's doing, when its loop is destroyed:
  // the handle is told, so that it never reads or destroys the frame again.
  ~PromiseBase() {
    if (joined != nullptr) {
      joined->ended = true;
    }
    if (owner != nullptr) {
      forget_spawned(*this);
    }
  }

  // Called on the promise by the coroutine itself.
  // NOLINTNEXTLINE(readability-convert-member-functions-to-static)
  [[nodiscard]] std::suspend_always initial_suspend() const noexcept { return {}; }

  struct Finished {
    // NOLINTNEXTLINE(readability-convert-member-functions-to-static): called on the awaiter
    [[nodiscard]] bool await_ready() const noexcept { return false; }
    template <typename Promise>
    [[nodiscard]] std::coroutine_handle<> await_suspend(
        std::coroutine_handle<Promise> done) const noexcept {
      PromiseBase& promise = done.promise();
      if (promise.owner != nullptr) {
        if (promise.joined != nullptr) [[unlikely]] {
          end_joined(*promise.owner, *promise.joined);
        }
        done.destroy();  // the loop's own: its result went to its handle, if any
        return std::noop_coroutine();
      }
      return promise.handle ? promise.handle : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };
  // Called on the promise by the coroutine itself.
  // NOLINTNEXTLINE(readability-convert-member-functions-to-static)
  [[nodiscard]] Finished final_suspend() const noexcept { return {}; }

  // The library throws nothing; whatever a task's body lets out ends the
  // program rather than vanish into a frame nobody reads.
  // Called on the promise by the coroutine itself.
  // NOLINTNEXTLINE(readability-convert-member-functions-to-static)
  [[noreturn]] void unhandled_exception() const noexcept { std::terminate(); }

  // A spawned task's handle, while it has one.
  Joined* joined = nullptr;
};

/// The result goes straight to the awaiter's storage, so that a frame holds
/// no room for it: a spawned task's result, with nobody to read it, is
/// dropped as it is returned.
template <typename T, typename E>
class TaskPromise : public PromiseBase {
 public:
  Task<T, E> get_return_object() noexcept;
  void return_value(std::expected<T, E> result) {
    if (result_to_ != nullptr) {
      deliver(std::move(result));
    }
  }
  void send_result_to(std::optional<std::expected<T, E>>& storage) noexcept {
    result_to_ = &storage;
  }
  /// A spawned task whose handle went: its result is dropped.
  void drop_result() noexcept { result_to_ = nullptr; }

 private:
  // Out of line, so that a task's own code holds none of a result's move,
  // and its loop keeps to fewer registers.
  [[gnu::noinline]] void deliver(std::expected<T, E>&& result) {
    result_to_->emplace(std::move(result));
  }

  std::optional<std::expected<T, E>>* result_to_ = nullptr;
};

}  // namespace detail
}  // namespace brantle
