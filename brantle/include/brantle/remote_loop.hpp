// SPDX-License-Identifier: MIT
// RemoteLoop: what any thread may hold of a loop, to post work to it, spawn
// tasks on it and stop it; RemoteHandle: the result of a task spawned so,
// awaited from a task on another loop.
#pragma once

#include <cerrno>
#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "brantle/detail/loop_core.hpp"
#include "brantle/detail/remote.hpp"
#include "brantle/error.hpp"
#include "brantle/task.hpp"
#include "brantle/task_handle.hpp"

namespace brantle {

template <typename T>
class RemoteHandle;

namespace detail {

/// Gives a task's frame up to a loop, for work posted to it.
struct TaskRelease {
  template <typename T, typename E>
  [[nodiscard]] static auto release(Task<T, E>& task) noexcept {
    return task.release();
  }
};

/// What a `RemoteHandle` shares with the task it names, under `mutex`: the
/// result once the task ends, the task that awaits it, and the task's own
/// frame on its loop while it runs there (read and written on that loop's
/// thread alone), which a cancel destroys.
template <typename T>
struct RemoteResult {
  std::mutex mutex;
  CrossWait wait;
  std::optional<Result<T>> result;
  std::coroutine_handle<> running;
  bool cancel_asked = false;
  bool taken = false;
};

/// The one hand-over of a remote task's result: its own, or, when the task
/// is destroyed first (cancelled, its loop destroyed, or never spawned as
/// that loop was gone), the cancellation. Its awaiter's loop is woken by a
/// post.
template <typename T>
class Delivery {
 public:
  explicit Delivery(std::shared_ptr<RemoteResult<T>> shared) noexcept
      : shared_(std::move(shared)) {}
  Delivery(Delivery&& other) noexcept = default;
  Delivery& operator=(Delivery&&) = delete;
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  ~Delivery() {
    if (shared_ != nullptr) {
      deliver(std::unexpected(cancelled_error()));
    }
  }

  void deliver(Result<T> result) {
    std::shared_ptr<RemoteResult<T>> shared = std::move(shared_);
    std::optional<std::pair<std::shared_ptr<Remote>, std::uint64_t>> wake;
    {
      const std::scoped_lock locked(shared->mutex);
      shared->running = {};
      shared->result.emplace(std::move(result));
      wake = shared->wait.wake();
    }
    post_wake(std::move(wake), std::move(shared));
  }

 private:
  std::shared_ptr<RemoteResult<T>> shared_;
};

// The task spawned on the other loop: it runs `task` and hands its result
// over. Both are parameters, so that destroying the frame before it starts
// still delivers the cancellation.
template <typename T>
// NOLINTNEXTLINE(cppcoreguidelines-rvalue-reference-param-not-moved): a task is taken by value
Task<> run_remote(Task<T> task, Delivery<T> delivery) {
  delivery.deliver(co_await task);
  co_return {};
}

}  // namespace detail

/// \addtogroup coroutines
/// @{

/// A task spawned from another thread, as `EventLoop::post_spawn` and
/// `RemoteLoop::post_spawn` give it back: `co_await handle`, in a task on
/// any running loop, gives the task's result once it ends, handed back by
/// a post to the awaiting loop. Dropping the handle leaves the task to run,
/// its result dropped; `cancel()` destroys it on its loop.
///
/// \code
/// // On loop A's thread, in one of its tasks; b is a RemoteLoop of loop B.
/// brantle::RemoteHandle<std::size_t> counted = b.post_spawn(count_lines(path));
/// brantle::Result<std::size_t> lines = co_await counted;  // runs on B, resumes here on A
/// \endcode
///
/// The result is "TaskHandle.cancel: Operation canceled; code: 125" when
/// the task was cancelled, or destroyed with its loop, or never ran as its
/// loop was gone. Awaited by one task at a time, and its result taken once;
/// after that an await gives "TaskHandle: no task". Its calls may be made
/// from any thread, but it is awaited only in a task of a running loop.
template <typename T = void>
class RemoteHandle {
 public:
  /// A handle of no task: awaiting it gives "TaskHandle: no task".
  RemoteHandle() noexcept = default;

  /// Whether it names a task, running or ended.
  [[nodiscard]] explicit operator bool() const noexcept { return shared_ != nullptr; }
  /// Whether its task has ended (or its result was taken).
  [[nodiscard]] bool done() const {
    if (shared_ == nullptr) {
      return false;
    }
    const std::scoped_lock locked(shared_->mutex);
    return shared_->result.has_value() || shared_->taken;
  }
  /// Asks the task's loop to destroy the task, which then gives the
  /// cancellation as its result; nothing for a task that has ended, or
  /// whose loop is gone (which cancelled it already).
  void cancel() {
    if (shared_ == nullptr) {
      return;
    }
    {
      const std::scoped_lock locked(shared_->mutex);
      if (shared_->result || shared_->taken) {
        return;
      }
      shared_->cancel_asked = true;
    }
    static_cast<void>(loop_->post([shared = shared_] {
      std::coroutine_handle<> frame;
      {
        const std::scoped_lock locked(shared->mutex);
        frame = std::exchange(shared->running, {});
      }
      if (frame) {
        frame.destroy();
      }
    }));
  }

  /// The awaited form of a handle.
  class Join {
   public:
    Join(const Join&) = delete;
    Join& operator=(const Join&) = delete;
    Join(Join&&) = delete;
    Join& operator=(Join&&) = delete;
    /// Takes the wait away, when its frame goes while it waits.
    ~Join() {
      if (waiting_) {
        const std::scoped_lock locked(shared_->mutex);
        shared_->wait.leave(waiting_);
      }
    }
    /// Done at once when the task has ended, or there is none.
    [[nodiscard]] bool await_ready() const {
      if (shared_ == nullptr) {
        return true;
      }
      const std::scoped_lock locked(shared_->mutex);
      return shared_->result.has_value() || shared_->taken;
    }
    /// Waits for the result, to be resumed on the loop running here.
    bool await_suspend(std::coroutine_handle<> awaiting) {
      detail::LoopCore* here = detail::loop_running_here();
      if (here == nullptr) [[unlikely]] {
        detail::awaited_off_loop("RemoteHandle");
      }
      const std::scoped_lock locked(shared_->mutex);
      if (shared_->result || shared_->taken) {
        return false;
      }
      shared_->wait.enter(awaiting, here->remote());
      waiting_ = awaiting;
      return true;
    }
    /// The task's result.
    [[nodiscard]] Result<T> await_resume() {
      if (shared_ == nullptr) {
        return std::unexpected(detail::no_task_error());
      }
      const std::scoped_lock locked(shared_->mutex);
      if (waiting_) {
        shared_->wait.leave(waiting_);
        waiting_ = {};
      }
      if (!shared_->result) {
        return std::unexpected(detail::no_task_error());
      }
      Result<T> result = std::move(*shared_->result);
      shared_->result.reset();
      shared_->taken = true;
      return result;
    }

   private:
    friend class RemoteHandle;
    explicit Join(detail::RemoteResult<T>* shared) noexcept : shared_(shared) {}
    detail::RemoteResult<T>* shared_;
    std::coroutine_handle<> waiting_;
  };
  /// Waits for the task's result.
  [[nodiscard]] Join operator co_await() noexcept { return Join(shared_.get()); }

 private:
  friend class RemoteLoop;
  RemoteHandle(std::shared_ptr<detail::RemoteResult<T>> shared,
               std::shared_ptr<detail::Remote> loop) noexcept
      : shared_(std::move(shared)), loop_(std::move(loop)) {}

  std::shared_ptr<detail::RemoteResult<T>> shared_;
  std::shared_ptr<detail::Remote> loop_;
};

/// What any thread may hold of an `EventLoop`, as `EventLoop::remote()`
/// gives it: copies share the loop's queue, which outlives the loop, so
/// that a call after the loop is gone is refused, not a fault.
///
/// \code
/// brantle::RemoteLoop remote = loop.remote();
/// std::jthread worker([remote] {
///   remote.post([] { /* runs on the loop's thread, in its next round */ });
///   remote.stop();
/// });
/// \endcode
///
/// Posted work runs at the start of a round of the loop, in the order each
/// thread posted it, the loop woken when it sleeps; posting to a loop that
/// is awake makes no system call. A loop with no task left returns from
/// `run()` even with work still to come: that work runs in its next
/// `run()`, or is destroyed with the loop. A loop that serves posts alone
/// keeps a task asleep until `EventLoop::Clock::time_point::max()`, which
/// its stop ends.
class RemoteLoop {
 public:
  /// Runs `work` (a move-only callable of no arguments, which throws
  /// nothing) on the loop's thread in a coming round: false, and `work`
  /// destroyed here, when the loop is gone. Allocates, so may throw
  /// `std::bad_alloc`.
  template <typename F>
  bool post(F&& work) const {
    return remote_->post(detail::Posted(std::forward<F>(work)));
  }
  /// Spawns `task` on the loop from any thread: the task starts in the
  /// loop's next round, and the handle awaits it from a task on any loop.
  /// When the loop is gone the task is destroyed unstarted, its result
  /// the cancellation. Allocates, so may throw `std::bad_alloc`.
  template <typename T>
  [[nodiscard]] RemoteHandle<T> post_spawn(Task<T> task) const {
    auto shared = std::make_shared<detail::RemoteResult<T>>();
    Task<> runner = detail::run_remote(std::move(task), detail::Delivery<T>(shared));
    static_cast<void>(post([remote = remote_.get(), shared, runner = std::move(runner)]() mutable {
      {
        const std::scoped_lock locked(shared->mutex);
        if (shared->cancel_asked) {
          return;  // the runner goes with this work, delivering the cancellation
        }
      }
      auto frame = detail::TaskRelease::release(runner);
      {
        const std::scoped_lock locked(shared->mutex);
        shared->running = frame;
      }
      remote->core().spawn_here(frame, frame.promise());
    }));
    return RemoteHandle<T>(std::move(shared), remote_);
  }
  /// Asks the loop to stop: its `run()` returns at the end of the round
  /// that takes the request, or, when it is not running, after the first
  /// round of its next `run()`.
  void stop() const noexcept { remote_->request_stop(); }

 private:
  friend class EventLoop;
  explicit RemoteLoop(std::shared_ptr<detail::Remote> remote) noexcept
      : remote_(std::move(remote)) {}

  std::shared_ptr<detail::Remote> remote_;
};

/// @}

}  // namespace brantle
