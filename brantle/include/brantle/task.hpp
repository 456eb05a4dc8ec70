// SPDX-License-Identifier: MIT
// Task: the coroutine type of the event loop, whose result is an
// std::expected like every other result of the library.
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
  ~PromiseBase() {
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
        done.destroy();  // the loop's own: nobody reads its result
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

 private:
  // Out of line, so that a task's own code holds none of a result's move,
  // and its loop keeps to fewer registers.
  [[gnu::noinline]] void deliver(std::expected<T, E>&& result) {
    result_to_->emplace(std::move(result));
  }

  std::optional<std::expected<T, E>>* result_to_ = nullptr;
};

}  // namespace detail

/// \addtogroup coroutines
/// @{

/// A coroutine that gives a `std::expected<T, E>` (a `Result<T>` by
/// default): its body `co_return`s a value, `std::unexpected(error)` or,
/// for `Task<>`, `{}`; `co_await task` gives that result.
///
/// Lazy: the body starts when the task is awaited or spawned on an
/// `EventLoop`. Move-only; destroying a task destroys its frame, which
/// cancels whatever the body awaits. Awaiting resumes the task in place of
/// the awaiter and the awaiter in place of the finished task, so chains of
/// tasks do not deepen the stack (in an optimised build: g++ 12 makes that
/// transfer a tail call only when it optimises). The frame is the task's one allocation,
/// and a failure to allocate it is the only exception (`std::bad_alloc`)
/// that leaves a call of one; anything thrown inside ends the program.
template <typename T = void, typename E = MessageError>
class [[nodiscard]] Task {
 public:
  /// What the compiler makes of a coroutine that returns a `Task`.
  using promise_type = detail::TaskPromise<T, E>;

  /// A task of nothing.
  Task() noexcept = default;
  /// Takes `other`'s frame over.
  Task(Task&& other) noexcept : frame_(std::exchange(other.frame_, {})) {}
  /// Destroys this task's frame, then takes `other`'s over.
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      frame_ = std::exchange(other.frame_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  /// Destroys the frame, finished or not.
  ~Task() { reset(); }

  /// Whether a frame is held.
  [[nodiscard]] explicit operator bool() const noexcept { return static_cast<bool>(frame_); }
  /// Whether the body has run to its end.
  [[nodiscard]] bool done() const noexcept { return frame_ && frame_.done(); }

  /// Runs the task until it finishes, then gives its result; awaited once.
  [[nodiscard]] auto operator co_await() noexcept {
    struct Awaiter {
      std::coroutine_handle<promise_type> frame;
      std::optional<std::expected<T, E>> result;
      // A task runs only once awaited, and is awaited once: never done here.
      // NOLINTNEXTLINE(readability-convert-member-functions-to-static): called on the awaiter
      [[nodiscard]] bool await_ready() const noexcept { return false; }
      [[nodiscard]] std::coroutine_handle<> await_suspend(
          std::coroutine_handle<> awaiter) noexcept {
        frame.promise().handle = awaiter;
        frame.promise().send_result_to(result);
        return frame;
      }
      // A body that finished returned a value: the only other way out ends
      // the program.
      [[nodiscard]] std::expected<T, E> await_resume() {
        return std::move(*result);  // NOLINT(bugprone-unchecked-optional-access): see above
      }
    };
    return Awaiter{.frame = frame_, .result = std::nullopt};
  }

 private:
  friend class detail::TaskPromise<T, E>;
  friend class EventLoop;
  explicit Task(std::coroutine_handle<promise_type> frame) noexcept : frame_(frame) {}

  // Gives the frame up to the loop, which destroys it when it ends.
  [[nodiscard]] std::coroutine_handle<promise_type> release() noexcept {
    return std::exchange(frame_, {});
  }

  void reset() noexcept {
    if (frame_) {
      std::exchange(frame_, {}).destroy();
    }
  }

  std::coroutine_handle<promise_type> frame_;
};

/// @}

template <typename T, typename E>
Task<T, E> detail::TaskPromise<T, E>::get_return_object() noexcept {
  return Task<T, E>(std::coroutine_handle<TaskPromise>::from_promise(*this));
}

}  // namespace brantle
