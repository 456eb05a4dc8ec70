// SPDX-License-Identifier: MIT
// LoopGroup: loops on threads of their own, one each, started and stopped
// together; SharedPort: one port served by a listener on each of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "brantle/address.hpp"
#include "brantle/async_listener.hpp"
#include "brantle/error.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/listener.hpp"
#include "brantle/remote_loop.hpp"
#include "brantle/task_handle.hpp"

namespace brantle {

/// \addtogroup coroutines
/// @{

/// How a `LoopGroup` is made.
struct LoopGroupOptions {
  /// How many loops, each on a thread of its own; 0: as many as the CPUs
  /// the process may run on (its affinity mask), or as `cpus` names.
  std::size_t threads = 0;
  /// Pins thread i to CPU `cpus[i]` when not empty; then it names a CPU
  /// for each thread.
  std::vector<std::int32_t> cpus;
  /// Each loop's engine; none: as `EventLoop::create()` chooses.
  std::optional<Engine> engine;
  /// Signals that stop the group, as `stop_within(stop_grace)`: taken on
  /// the first loop by a `SignalSet`, and blocked by `start` in the
  /// calling thread before any thread of the group is made, so that no
  /// thread of the group takes them in their place. Empty: none.
  std::vector<std::int32_t> stop_signals;
  /// What a stop by a signal, and the group's destruction, give the
  /// tasks to end.
  std::chrono::milliseconds stop_grace{1000};
};

class LoopGroup;

/// One loop of a group as its setup sees it, on the loop's thread: the
/// loop, its place in the group, and what it does when the group stops.
/// Every call is that thread's, as the loop's own are.
class GroupLoop {
 public:
  /// What a stop runs on the loop, given the time by which its tasks are
  /// to end: close a listener, end a connection's reading side, ...
  using StopAction = std::function<void(EventLoop::Clock::time_point deadline)>;

  GroupLoop(const GroupLoop&) = delete;
  GroupLoop& operator=(const GroupLoop&) = delete;
  GroupLoop(GroupLoop&&) = delete;
  GroupLoop& operator=(GroupLoop&&) = delete;
  ~GroupLoop();

  /// The loop, running on this thread.
  [[nodiscard]] EventLoop& loop() noexcept { return *loop_; }
  /// Its index in the group, 0 to `LoopGroup::size()` - 1.
  [[nodiscard]] std::size_t index() const noexcept { return index_; }
  /// The group it belongs to, for `stop_within` and the other loops.
  [[nodiscard]] LoopGroup& group() const noexcept { return *group_; }
  /// Runs `action` on this loop when the group stops, after the actions
  /// added before it; at once when the stop has begun. Allocates, so may
  /// throw `std::bad_alloc`.
  void on_stop(StopAction action);
  /// The deadline its tasks were given, once the group's stop reached
  /// this loop.
  [[nodiscard]] std::optional<EventLoop::Clock::time_point> stopping() const noexcept {
    return deadline_;
  }

 private:
  friend class LoopGroup;
  GroupLoop(EventLoop& loop, std::size_t index, LoopGroup& group) noexcept
      : loop_(&loop), index_(index), group_(&group) {}
  // Runs the stop actions, ends the task that keeps the loop running and
  // starts the watcher that stops it at `deadline`; once.
  void begin_stop(EventLoop::Clock::time_point deadline);

  EventLoop* loop_;
  std::size_t index_;
  LoopGroup* group_;
  std::vector<StopAction> stop_actions_;
  TaskHandle<> keep_running_;
  TaskHandle<> signal_watch_;
  std::optional<EventLoop::Clock::time_point> deadline_;
};

/// A group of `EventLoop`s, one per thread, started and stopped together:
/// each thread makes its loop, runs it and destroys it, so that a loop
/// and every connection it serves stay on one thread for their whole
/// life, with no lock on its way.
///
/// `start` runs a setup on each loop's thread, which spawns the loop's
/// tasks (a listener of a `SharedPort` and its accepting task, say); each
/// loop then runs until the group stops, even with no task of its own, so
/// that it serves what other threads post to it through `loop(i)`. A stop
/// runs each loop's stop actions (`GroupLoop::on_stop`), gives its tasks
/// until a deadline to end, then stops the loop, whose destruction
/// destroys the tasks still left; a loop whose tasks all end sooner stops
/// then. A loop whose run fails stops the whole group; one stopped by
/// `EventLoop::stop` alone ends its own thread, and the others go on.
/// `wait` joins the threads and gives the first error.
///
/// \code
/// brantle::SharedPort port(*brantle::Address::parse("127.0.0.1:0"));
/// brantle::LoopGroup group({.threads = 4, .stop_signals = {SIGINT, SIGTERM}});
/// auto started = group.start([&port](brantle::GroupLoop& member) -> brantle::Result<void> {
///   auto listener = port.listen(member.loop());
///   if (!listener) {
///     return std::unexpected(listener.error());
///   }
///   member.loop().spawn(accept_all(member, std::move(*listener)));  // a task of ours
///   return {};
/// });
/// if (started) {
///   auto ended = group.wait();  // until SIGINT or SIGTERM
/// }
/// \endcode
///
/// `stop`, `stop_within`, `loop`, `size` and `started` may be called from
/// any thread, a loop's own included; `start` and `wait` from one thread
/// outside the group. Neither copied nor moved: its loops point to it.
class LoopGroup {
 public:
  /// What `start` runs on each loop's thread, before the loop runs: an
  /// error stops the group, and `start` gives it back.
  using Setup = std::function<Result<void>(GroupLoop& member)>;

  /// A group of loops still to start.
  explicit LoopGroup(LoopGroupOptions options = {});
  LoopGroup(const LoopGroup&) = delete;
  LoopGroup& operator=(const LoopGroup&) = delete;
  LoopGroup(LoopGroup&&) = delete;
  LoopGroup& operator=(LoopGroup&&) = delete;
  /// Stops a started group within its `stop_grace` and joins its threads.
  ~LoopGroup();

  /// Makes the threads, each of which pins itself (where asked), makes
  /// its loop and runs `setup` on it, and returns once every setup has
  /// run: then `loop(i)` reaches each loop. Fails, with the group stopped
  /// and joined, when a thread cannot be made or pinned, a loop cannot be
  /// made, a signal set cannot be made, or a setup fails: the first of
  /// these ("LoopGroup.start: Invalid argument; code: 22" for no CPU, a
  /// count of `cpus` that is not `threads`, or a second start). Setups run
  /// at once on their threads, in no order. Allocates, so may throw
  /// `std::bad_alloc`.
  [[nodiscard]] Result<void> start(Setup setup);

  /// Stops every loop at once: its stop actions run, then the loop stops
  /// and its tasks are destroyed. Nothing before `start` or for a stopped
  /// group.
  void stop() { stop_within(std::chrono::milliseconds(0)); }
  /// Stops every loop, giving its tasks `grace` to end: each loop runs
  /// its stop actions with the deadline, ends when its tasks have, or at
  /// the deadline, when it destroys the tasks left. A later call with a
  /// sooner deadline does not shorten the first.
  /// Allocates (a post to each loop), so may throw `std::bad_alloc`.
  void stop_within(std::chrono::milliseconds grace);

  /// Waits until every thread has ended, and gives the first error of a
  /// loop's run (or of its start), else success. At once for a group
  /// never started; the signals that `start` blocked are unblocked here.
  [[nodiscard]] Result<void> wait();

  /// How many loops it has, or is to have.
  [[nodiscard]] std::size_t size() const noexcept { return threads_; }
  /// Whether `start` succeeded.
  [[nodiscard]] bool started() const noexcept;
  /// What any thread holds of loop `index` (below `size()`), once the
  /// group has started: posts and spawns onto it. A post after its loop is
  /// gone is refused, as `RemoteLoop` says.
  [[nodiscard]] const RemoteLoop& loop(std::size_t index) const noexcept {
    return *remotes_[index];  // NOLINT(bugprone-unchecked-optional-access): set by start
  }

 private:
  friend class GroupLoop;
  // A thread's life: its loop made, set up, run and destroyed.
  void serve(std::size_t index);
  // Records the end of thread `index`'s start, a failure with it.
  void started_one(std::size_t index, GroupLoop* member, Result<void> outcome);
  void record_error(const MessageError& error);
  [[nodiscard]] Result<void> joined();

  LoopGroupOptions options_;
  std::size_t threads_;
  Setup setup_;
  std::vector<std::optional<RemoteLoop>> remotes_;
  std::vector<std::thread> workers_;

  // What the threads share at their start and stop alone, never on a
  // loop's way.
  mutable std::mutex mutex_;
  std::condition_variable starting_;
  std::vector<GroupLoop*> members_;
  std::size_t ready_ = 0;
  bool start_called_ = false;
  bool started_ = false;
  std::optional<EventLoop::Clock::time_point> stop_deadline_;
  std::optional<MessageError> first_error_;
  std::optional<sigset_t> blocked_anew_;
};

/// One port that several loops serve, a listener on each, bound with
/// SO_REUSEPORT so that the kernel spreads the connections among them: the
/// first `listen` binds the address as given (port 0: one the system
/// picks), and each later one the port it got. Its calls may come from
/// any thread; it only binds, so needs no loop.
class SharedPort {
 public:
  /// A port on `address` with `options`, of which `reuse_port` is set.
  explicit SharedPort(Address address, ListenOptions options = {}) noexcept;

  /// A listener of the port served by `loop`, made on the loop's thread:
  /// fails as `Listener::bind` and `EventLoop::adopt` do.
  [[nodiscard]] Result<AsyncListener> listen(const EventLoop& loop);
  /// The address bound: with the port the first `listen` got.
  [[nodiscard]] Address address() const;

 private:
  mutable std::mutex mutex_;
  Address address_;
  ListenOptions options_;
  bool bound_ = false;
};

/// @}

}  // namespace brantle
