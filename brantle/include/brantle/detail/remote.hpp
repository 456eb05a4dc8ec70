// SPDX-License-Identifier: MIT
// What other threads reach of a loop: its queue of posted work, the
// eventfd that wakes it, and the wait of one task woken from another
// thread. Included by event_loop.hpp; nothing here is the library's API.
#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "brantle/owned_fd.hpp"

namespace brantle::detail {

class LoopCore;

/// Work posted to a loop, run on its thread.
using Posted = std::move_only_function<void()>;

/// A loop's door for other threads, shared by the loop and whatever posts
/// to it, so that a post to a loop already destroyed is dropped rather
/// than lost in freed memory.
///
/// A loop's own rounds take no lock: each reads `pending_` alone, and only
/// when it is set takes the queue. A poster writes the eventfd only when
/// the loop sleeps in its wait, and then only the first poster: the loop
/// stores `sleeping_` and then reads `pending_`, a poster stores `pending_`
/// and then reads `sleeping_`, both sequentially consistent, so at least
/// one of the two sees the other's store and no wake is lost; the exchange
/// lets one poster of a sleep write.
class Remote {
 public:
  Remote(LoopCore& core, OwnedFd wake) noexcept : core_(&core), wake_(std::move(wake)) {}

  /// Any thread: queues `work` for the loop's next round and wakes it if
  /// it sleeps. False, and `work` destroyed here, once the loop is gone.
  /// Throws `std::bad_alloc` when the queue cannot grow.
  bool post(Posted work);
  /// Any thread: asks the loop to stop at the end of its round, waking it.
  void request_stop() noexcept;

  /// The loop's thread: whether anything was posted (or a stop asked)
  /// since it last took the queue.
  [[nodiscard]] bool pending() const noexcept { return pending_.load(std::memory_order_acquire); }
  /// The loop's thread: takes what was posted, oldest first, and whether
  /// a stop was asked.
  [[nodiscard]] bool take(std::vector<Posted>& into);
  /// The loop's thread, before a wait that may block: marks the loop
  /// sleeping, false (and not sleeping) when something is pending already,
  /// so that the wait must not block.
  [[nodiscard]] bool sleep() noexcept {
    sleeping_.store(true, std::memory_order_seq_cst);
    if (pending_.load(std::memory_order_seq_cst)) {
      sleeping_.store(false, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  /// The loop's thread, after the wait.
  void awake() noexcept { sleeping_.store(false, std::memory_order_relaxed); }
  /// The loop's thread, as it is destroyed: drops what is queued, and
  /// every later post.
  void close() noexcept;

  /// The loop, to be used only by work running on its thread.
  [[nodiscard]] LoopCore& core() const noexcept { return *core_; }
  /// The eventfd a poster writes to wake it.
  [[nodiscard]] std::int32_t wake_descriptor() const noexcept { return wake_.descriptor(); }

 private:
  void wake_if_sleeping() noexcept;

  LoopCore* core_;
  OwnedFd wake_;
  std::mutex mutex_;
  std::vector<Posted> queue_;
  bool stop_asked_ = false;
  bool closed_ = false;
  std::atomic<bool> pending_{false};
  std::atomic<bool> sleeping_{false};
};

/// The loop whose `run()` is on this thread's stack, or null: how an
/// awaitable that another thread wakes learns where to post the wake.
[[nodiscard]] LoopCore* loop_running_here() noexcept;
/// Makes `loop` the one running on this thread, giving back the one before.
LoopCore* run_here(LoopCore* loop) noexcept;

/// Ends the program, naming `call`, made from a thread that is not its
/// loop's while the loop runs on another: what debug builds check.
[[noreturn, gnu::cold]] void called_from_wrong_thread(const char* call) noexcept;

/// Ends the program, naming `call`, awaited on a thread where no loop
/// runs, so that no loop could resume it.
[[noreturn, gnu::cold]] void awaited_off_loop(const char* call) noexcept;

/// The one task waiting on something another thread ends (a remote
/// task's result, a cross-loop channel's next value), kept under the
/// mutex of what it waits on. Each wait has an id, so that a wake posted
/// for a wait that ended since, whose loop may be another's now, resumes
/// nothing.
class CrossWait {
 public:
  /// Under the lock: `frame` waits, to be resumed on `loop`.
  void enter(std::coroutine_handle<> frame, std::shared_ptr<Remote> loop) noexcept {
    frame_ = frame;
    loop_ = std::move(loop);
    ++id_;
    wake_posted_ = false;
  }
  /// Under the lock: `frame` no longer waits (its frame is going).
  void leave(std::coroutine_handle<> frame) noexcept {
    if (frame_ == frame) {
      frame_ = {};
      loop_.reset();
    }
  }
  [[nodiscard]] bool waiting() const noexcept { return static_cast<bool>(frame_); }
  /// Under the lock: the loop to post the wake to and the wait's id, once
  /// per wait; nothing when no task waits or its wake is posted already.
  [[nodiscard]] std::optional<std::pair<std::shared_ptr<Remote>, std::uint64_t>> wake() {
    if (!frame_ || wake_posted_) {
      return std::nullopt;
    }
    wake_posted_ = true;
    return std::pair{loop_, id_};
  }
  /// Under the lock, on the waiter's loop: the frame to resume for the
  /// wake of wait `id`, taken out, or none when that wait is over.
  [[nodiscard]] std::coroutine_handle<> take(std::uint64_t id) noexcept {
    if (!frame_ || id != id_) {
      return {};
    }
    loop_.reset();
    return std::exchange(frame_, {});
  }

 private:
  std::coroutine_handle<> frame_;
  std::shared_ptr<Remote> loop_;
  std::uint64_t id_ = 0;
  bool wake_posted_ = false;
};

/// Posts to the waiter's loop the resume of the wait `wake` names, which
/// `shared` (its owner, with the `CrossWait` at `wait` under `mutex`)
/// outlives. Called outside the lock.
template <typename Shared>
void post_wake(std::optional<std::pair<std::shared_ptr<Remote>, std::uint64_t>> wake,
               std::shared_ptr<Shared> shared) {
  if (!wake) {
    return;
  }
  const std::uint64_t id = wake->second;
  static_cast<void>(wake->first->post([shared = std::move(shared), id] {
    std::coroutine_handle<> frame;
    {
      const std::scoped_lock locked(shared->mutex);
      frame = shared->wait.take(id);
    }
    if (frame) {
      frame.resume();
    }
  }));
}

}  // namespace brantle::detail
