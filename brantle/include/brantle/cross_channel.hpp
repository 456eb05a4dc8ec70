// SPDX-License-Identifier: MIT
// CrossChannel: a queue whose senders are on any thread and whose receiver
// is a task on a loop, woken by a post to that loop.
#pragma once

#include <cerrno>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "brantle/channel.hpp"
#include "brantle/detail/loop_core.hpp"
#include "brantle/detail/remote.hpp"
#include "brantle/error.hpp"

namespace brantle {

/// \addtogroup coroutines
/// @{

/// A queue of `T` from senders on any thread (tasks of other loops, or
/// plain threads) to one receiving task on a loop: `send` never waits,
/// `co_await channel.recv()` waits while it is empty, and a send to a
/// waiting receiver posts its wake to the receiver's loop, which wakes
/// with no system call when it is awake. Copies share the channel.
///
/// \code
/// auto lines = brantle::CrossChannel<std::string>::create(1024);
/// // any thread:  if (auto sent = lines.send(text); !sent) { /* closed, or full */ }
/// // a task on the receiving loop:
/// for (;;) {
///   auto got = co_await lines.recv();
///   if (!got) { /* its error */ }
///   if (!*got) break;  // closed, and everything queued taken
///   handle(**got);
/// }
/// \endcode
///
/// Values from one sender arrive in the order it sent them. It holds at
/// most `capacity` values: a send to a full channel fails with EAGAIN, so
/// that a sender keeps what it could not send; `close()` ends it, sends
/// failing with EPIPE ("CrossChannel.send: channel closed; code: 32")
/// while the receiver still gets what was queued, then the end, an empty
/// `std::optional`. Unlike `Channel` it takes a lock for each call, which
/// `Channel` on one loop never does. Every call but `recv` may come from
/// any thread; `recv` is awaited only in a task of a running loop, by one
/// task at a time (another gives "CrossChannel.recv: Device or resource
/// busy; code: 16").
template <typename T>
class CrossChannel {
  /// What the ends share, under `mutex`: the queue, its room, whether it is
  /// closed, and the receiver's wait.
  struct Shared {
    explicit Shared(std::size_t room) noexcept : capacity(room) {}
    std::mutex mutex;
    detail::CrossWait wait;
    std::deque<T> queue;
    std::size_t capacity;
    bool closed = false;
  };

 public:
  class Recv;

  /// A channel with room for `capacity` values, its one allocation until
  /// values queue (each of which may throw `std::bad_alloc`). Fails for a
  /// capacity of 0 ("CrossChannel.create: Invalid argument; code: 22").
  [[nodiscard]] static Result<CrossChannel> create(std::size_t capacity) {
    if (capacity == 0) {
      return std::unexpected(detail::channel_error("CrossChannel.create", EINVAL));
    }
    return CrossChannel(std::make_shared<Shared>(capacity));
  }

  /// Any thread: queues `value`, waking the receiver if it waits. Fails
  /// with EPIPE once closed, and EAGAIN while full ("CrossChannel.send:
  /// Resource temporarily unavailable; code: 11"); `value` is then dropped
  /// with the call, so a sender that means to try again keeps a copy.
  [[nodiscard]] Result<void> send(T value) {
    std::optional<std::pair<std::shared_ptr<detail::Remote>, std::uint64_t>> wake;
    {
      const std::scoped_lock locked(shared_->mutex);
      if (shared_->closed) {
        return std::unexpected(detail::channel_closed("CrossChannel.send"));
      }
      if (shared_->queue.size() >= shared_->capacity) {
        return std::unexpected(detail::channel_error("CrossChannel.send", EAGAIN));
      }
      shared_->queue.push_back(std::move(value));
      wake = shared_->wait.wake();
    }
    detail::post_wake(std::move(wake), shared_);
    return {};
  }

  /// Any thread: ends the channel; the receiver, if it waits, is woken to
  /// take what is queued and then the end.
  void close() {
    std::optional<std::pair<std::shared_ptr<detail::Remote>, std::uint64_t>> wake;
    {
      const std::scoped_lock locked(shared_->mutex);
      shared_->closed = true;
      wake = shared_->wait.wake();
    }
    detail::post_wake(std::move(wake), shared_);
  }

  /// The receiver's side (a thread or task that receives while no other
  /// does): the next value, or none when it is empty.
  [[nodiscard]] std::optional<T> try_recv() {
    const std::scoped_lock locked(shared_->mutex);
    return take();
  }

  /// Any thread: how many values are queued.
  [[nodiscard]] std::size_t size() const {
    const std::scoped_lock locked(shared_->mutex);
    return shared_->queue.size();
  }

  /// The awaitable of `recv()`: gives a `Result<std::optional<T>>`, the
  /// next value, or none once closed and drained, or EBUSY when another
  /// task waits already. Destroying the awaiting task takes its wait away;
  /// the values stay queued.
  class Recv {
   public:
    Recv(const Recv&) = delete;
    Recv& operator=(const Recv&) = delete;
    Recv(Recv&&) = delete;
    Recv& operator=(Recv&&) = delete;
    ~Recv() {
      if (waiting_) {
        const std::scoped_lock locked(channel_->shared_->mutex);
        channel_->shared_->wait.leave(waiting_);
      }
    }
    /// Whether a value or the end is there already.
    [[nodiscard]] bool await_ready() const {
      const std::scoped_lock locked(channel_->shared_->mutex);
      return channel_->ready();
    }
    /// Waits for a value or the end, to be resumed on the loop running here.
    bool await_suspend(std::coroutine_handle<> awaiting) {
      detail::LoopCore* here = detail::loop_running_here();
      if (here == nullptr) [[unlikely]] {
        detail::awaited_off_loop("CrossChannel.recv");
      }
      const std::scoped_lock locked(channel_->shared_->mutex);
      if (channel_->ready()) {
        return false;
      }
      if (channel_->shared_->wait.waiting()) {
        busy_ = true;
        return false;
      }
      channel_->shared_->wait.enter(awaiting, here->remote());
      waiting_ = awaiting;
      return true;
    }
    /// The value, the end, or EBUSY.
    [[nodiscard]] Result<std::optional<T>> await_resume() {
      if (busy_) {
        return std::unexpected(detail::channel_error("CrossChannel.recv", EBUSY));
      }
      const std::scoped_lock locked(channel_->shared_->mutex);
      if (waiting_) {
        channel_->shared_->wait.leave(std::exchange(waiting_, {}));
      }
      return channel_->take();
    }

   private:
    friend class CrossChannel;
    explicit Recv(CrossChannel& channel) noexcept : channel_(&channel) {}
    CrossChannel* channel_;
    std::coroutine_handle<> waiting_;
    bool busy_ = false;
  };
  /// Waits for the next value; see `Recv`.
  [[nodiscard]] Recv recv() noexcept { return Recv(*this); }

 private:
  explicit CrossChannel(std::shared_ptr<Shared> shared) noexcept : shared_(std::move(shared)) {}
  // Under the lock.
  [[nodiscard]] bool ready() const noexcept { return !shared_->queue.empty() || shared_->closed; }
  [[nodiscard]] std::optional<T> take() {
    if (shared_->queue.empty()) {
      return std::nullopt;
    }
    std::optional<T> value(std::move(shared_->queue.front()));
    shared_->queue.pop_front();
    return value;
  }

  std::shared_ptr<Shared> shared_;
};

/// @}

}  // namespace brantle
