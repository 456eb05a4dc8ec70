// SPDX-License-Identifier: MIT
// Task: the coroutine type of the event loop, whose result is an
// std::expected like every other result of the library.
#pragma once

#include <coroutine>
#include <expected>
#include <optional>
#include <utility>

#include "brantle/detail/task_promise.hpp"
#include "brantle/error.hpp"

namespace brantle {

namespace detail {
struct TaskRelease;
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
///
/// \code
/// // A task that gives a value, awaited by another.
/// brantle::Task<std::size_t> read_header(brantle::AsyncStream& stream, std::span<std::byte> into)
/// {
///   auto got = co_await stream.recv(into);
///   if (!got) {
///     co_return std::unexpected(got.error());
///   }
///   co_return static_cast<std::size_t>(*got);
/// }
///
/// brantle::Task<> session(brantle::AsyncStream stream) {
///   std::array<std::byte, 64> header;
///   auto size = co_await read_header(stream, header);  // runs it to its end
///   if (!size) {
///     co_return std::unexpected(size.error());
///   }
///   co_return {};
/// }
///
/// loop.spawn(session(std::move(stream)));  // the loop owns it from here
/// \endcode
template <typename T = void, typename E = MessageError>
class [[nodiscard]] Task {
 public:
  /// What the compiler makes of a coroutine that returns a `Task`.
#ifdef BRANTLE_DOXYGEN
  class promise_type {};
#else
  using promise_type = detail::TaskPromise<T, E>;
#endif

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
  friend struct detail::TaskRelease;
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

/// \cond
// The promise's, defined where `Task` is complete.
template <typename T, typename E>
Task<T, E> detail::TaskPromise<T, E>::get_return_object() noexcept {
  return Task<T, E>(std::coroutine_handle<TaskPromise>::from_promise(*this));
}
/// \endcond

}  // namespace brantle
