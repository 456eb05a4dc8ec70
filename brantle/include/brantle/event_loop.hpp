// SPDX-License-Identifier: MIT
// EventLoop: tasks on one thread over a poll set, woken by their sockets'
// readiness and by their timers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "brantle/address.hpp"
#include "brantle/connect.hpp"
#include "brantle/datagram_socket.hpp"
#include "brantle/detail/loop_core.hpp"
#include "brantle/detail/operation.hpp"
#include "brantle/detail/sleep.hpp"
#include "brantle/error.hpp"
#include "brantle/listener.hpp"
#include "brantle/owned_fd.hpp"
#include "brantle/remote_loop.hpp"
#include "brantle/stream.hpp"
#include "brantle/task.hpp"
#include "brantle/task_handle.hpp"
#include "brantle/timeout.hpp"

namespace brantle {

class AsyncStream;
class AsyncListener;
class AsyncDatagramSocket;
class AsyncDescriptor;

/// \addtogroup coroutines
/// @{

/// What a loop waits with.
enum class Engine : std::uint8_t {
  /// epoll(7), edge-triggered: each operation is tried at once and waits
  /// for readiness only when it would block. Every Linux has it.
  epoll,
  /// io_uring(7): each operation is submitted to the ring, many in one
  /// system call, and its task resumes on its completion. Refused where
  /// the kernel lacks it or has it disabled (`io_uring_disabled`,
  /// seccomp, many containers).
  io_uring,
};

/// What awaiting a socket's `readable()` or `writable()` gives: a
/// `Result<void>` once the socket is ready in that direction (a later call
/// may still find nothing, as with any readiness), or the error, named
/// after the call ("AsyncStream.readable: Connection timed out; code:
/// 110"): ETIMEDOUT when the time-out ran out first, ECANCELED when the
/// socket was closed or destroyed first, EBUSY when another task waits in
/// the same direction, EINVAL for a negative time-out. A zero time-out asks
/// once and does not wait. Destroying the awaiting task cancels the wait.
/// Awaited once, where it is made (`co_await stream.readable()`); neither
/// copied nor moved.
#ifdef BRANTLE_DOXYGEN
class ReadyAwait {};
#else
using ReadyAwait = detail::ReadyWait;
#endif

/// Runs tasks on one thread, over epoll or io_uring (its `Engine`): each
/// task runs until it awaits a socket operation that cannot finish at once
/// or a timer, and the loop resumes it when the operation is done or the
/// time comes.
///
/// On epoll, the sockets it serves (`AsyncStream`, `AsyncListener`,
/// `AsyncDatagramSocket`) are registered once, edge-triggered, on their
/// first wait, and stay so while they live: steady traffic makes no
/// `epoll_ctl`. On io_uring, a round of the loop submits every request its
/// tasks made in one `io_uring_enter`, which also waits. Either way the
/// wait lasts until the next timer, or without limit when there is none,
/// so an idle loop makes no system call. The loop and everything it serves
/// belong to the thread that runs it; the sockets and tasks must not
/// outlive it. Move-only: moving it keeps every socket and task on it, as
/// they point to its core, which stays where it is.
///
/// Other threads reach it through `post`, `post_spawn`, `stop` and
/// `remote()` alone, which any thread may call; every other call is the
/// loop's thread's (while it runs: the thread in `run()`; while it does
/// not, whichever thread has it then), and a debug build (without NDEBUG)
/// ends the program with the call's name when a spawn, a sleep or a
/// socket's wait comes from another thread while the loop runs. On
/// io_uring the first thread to run the loop keeps it: later runs and the
/// destruction belong to that thread.
///
/// \code
/// brantle::Task<> greet(brantle::AsyncStream stream) {
///   if (auto sent = co_await stream.send_all(std::as_bytes(std::span("hello\n", 6))); !sent) {
///     co_return std::unexpected(sent.error().cause());
///   }
///   co_return {};
/// }
///
/// brantle::Task<> serve(brantle::EventLoop& loop, brantle::AsyncListener listener) {
///   for (;;) {
///     auto accepted = co_await listener.accept();
///     if (!accepted) {
///       co_return std::unexpected(accepted.error());
///     }
///     loop.spawn(greet(std::move(accepted->stream)));
///   }
/// }
///
/// auto loop = brantle::EventLoop::create();
/// auto listener = brantle::Listener::bind(*brantle::Address::parse("127.0.0.1:8080"));
/// loop->spawn(serve(*loop, *loop->adopt(std::move(*listener))));
/// if (auto ran = loop->run(); !ran) { /* ran.error().str() */ }
/// \endcode
class EventLoop {
 public:
  /// The clock of the loop's timers: `sleep_until`'s deadlines, and the
  /// time-outs of every awaited operation, which count from when it waits.
  using Clock = std::chrono::steady_clock;
  /// What awaiting `sleep_for`, `sleep_until` or `yield` gives: a
  /// `Result<void>` once the time has come (or, for a yield, once every
  /// other ready task has run), an error ("EventLoop.sleep: Cannot
  /// allocate memory; code: 12") only when the loop's timers could not
  /// grow. There is no time-out to give; destroying the awaiting task
  /// cancels the sleep, and so does destroying the loop. Awaited once,
  /// where it is made; neither copied nor moved.
#ifdef BRANTLE_DOXYGEN
  class Sleep {};
#else
  using Sleep = detail::Sleep;
#endif

  /// A loop on the default engine: the one the environment variable
  /// `BRANTLE_ENGINE` names (`epoll` or `io_uring`), which then must work;
  /// without it, io_uring where the kernel allows it, else epoll. Fails for
  /// another value of `BRANTLE_ENGINE` ("EventLoop.create: BRANTLE_ENGINE
  /// is \"x\", not epoll or io_uring; code: 22"), or as the next form does.
  [[nodiscard]] static Result<EventLoop> create();
  /// A loop on `engine`, or why it cannot have one: "EventLoop.create
  /// io_uring: Operation not permitted; code: 1".
  [[nodiscard]] static Result<EventLoop> create(Engine engine);

  /// The engine it runs on.
  [[nodiscard]] Engine engine() const noexcept { return core_->engine(); }

  /// Hands `task` to the loop, which starts it on its next round and
  /// destroys its frame when it ends. The handle given back awaits its
  /// result or cancels it; dropped, it leaves the task to the loop, which
  /// drops the result: such a task deals with its own errors. An empty
  /// task (made by `Task()`, or moved from) is a task of nothing: the loop
  /// runs nothing for it, and its handle has none.
  template <typename T>
  TaskHandle<T> spawn(Task<T> task) noexcept {
    auto frame = task.release();
    if (!frame) [[unlikely]] {
      return {};
    }
    core_->spawn(frame, frame.promise());
    return TaskHandle<T>(frame);
  }

  /// Any thread: runs `work`, a move-only callable of no arguments, on the
  /// loop's thread at the start of a coming round, after what was posted
  /// before it; the loop is woken when it sleeps, with no system call when
  /// it is awake. Allocates, so may throw `std::bad_alloc`. See
  /// `RemoteLoop::post`.
  template <typename F>
  void post(F&& work) const {
    static_cast<void>(core_->remote()->post(detail::Posted(std::forward<F>(work))));
  }
  /// Any thread: spawns `task` on this loop, which starts it in its next
  /// round; the handle awaits its result from a task on another loop (or
  /// this one). See `RemoteLoop::post_spawn`.
  template <typename T>
  [[nodiscard]] RemoteHandle<T> post_spawn(Task<T> task) const {
    return remote().post_spawn(std::move(task));
  }
  /// Any thread: what another thread keeps of this loop, to post to it
  /// and stop it, safe to use after the loop is gone.
  [[nodiscard]] RemoteLoop remote() const noexcept { return RemoteLoop(core_->remote()); }

  /// Runs `task` within `timeout`: its result, or, when the time runs out
  /// first, the task cancelled and "EventLoop.timeout: Connection timed
  /// out; code: 110". Destroying the awaiting task cancels it too. Any
  /// awaitable becomes a task by a coroutine that awaits it.
  template <typename T>
  [[nodiscard]] Task<T> timeout(Task<T> task, std::chrono::milliseconds timeout) {
    return deadline(std::move(task), Clock::now() + timeout);
  }
  /// As `timeout`, until `deadline`, so that several calls share one.
  template <typename T>
  [[nodiscard]] Task<T> deadline(Task<T> task, Clock::time_point deadline);

  /// Runs until no spawned task is left or `stop()` is called: at once for
  /// a loop with none. Each round runs the tasks that were ready when it
  /// began, then the timers that are due, then waits for events; a task
  /// that completes many operations at once yields after its fair share
  /// (128), so that no task starves the others. Fails when the engine's
  /// wait does, with its errno ("EventLoop.run: Operation not permitted;
  /// code: 1"); when called from one of the loop's own tasks
  /// ("EventLoop.run: called from one of the loop's own tasks; code: 35");
  /// and in a child process after fork(2), as the loop belongs to the
  /// process that made it ("EventLoop.run: the loop belongs to the process
  /// that made it, not to this child of it; code: 1"): the child may
  /// destroy its copy, which takes nothing away from the parent, and make
  /// and run a loop of its own; and for an io_uring loop, on another thread
  /// than its first run's ("EventLoop.run: an io_uring loop runs on the
  /// thread that first ran it, not on another; code: 1"). Tasks still
  /// waiting when it returns go on
  /// at the next `run()`; destroying the loop destroys them, and so
  /// cancels their waits.
  [[nodiscard]] Result<void> run() { return core_->run(); }

  /// Makes `run()` return at the end of the round it is in, after the
  /// tasks woken in it. Called while the loop is not running, it makes the
  /// next `run()` return after its first round: the tasks ready then run
  /// once, and whatever waits goes on at the `run()` after that. Any
  /// thread may call it: from another, the request wakes the loop, whose
  /// run ends with the round that takes it.
  void stop() noexcept { core_->stop(); }

  /// Resumes the awaiting task once `duration` has passed (at the clock's
  /// end for one beyond it); for zero or less it yields, as `yield()`
  /// does. The await gives a `Result<void>`, an error only when the timers
  /// cannot grow.
  [[nodiscard]] Sleep sleep_for(std::chrono::milliseconds duration) const noexcept;
  /// Resumes the awaiting task at `deadline`, on the loop's `Clock`; for
  /// one passed it yields.
  [[nodiscard]] Sleep sleep_until(Clock::time_point deadline) const noexcept {
    return {*core_, deadline};
  }
  /// Lets every other task that is ready, every timer that is due and
  /// every event that has come go first, then resumes the awaiting task;
  /// the await gives a `Result<void>` that is never an error.
  [[nodiscard]] Sleep yield() const noexcept { return {*core_, Clock::time_point::min()}; }

  /// Serves `stream` on this loop, switched to non-blocking mode.
  [[nodiscard]] Result<AsyncStream> adopt(Stream stream) const;
  /// Serves `listener` on this loop, switched to non-blocking mode.
  [[nodiscard]] Result<AsyncListener> adopt(Listener listener) const;
  /// Serves `socket` on this loop, switched to non-blocking mode.
  [[nodiscard]] Result<AsyncDatagramSocket> adopt(DatagramSocket socket) const;
  /// Serves `descriptor` (a pipe, terminal, eventfd, ...) on this loop,
  /// which owns it: see `AsyncDescriptor`.
  [[nodiscard]] Result<AsyncDescriptor> adopt(OwnedFd descriptor) const;
  /// Serves `descriptor`, which stays the caller's and is never closed
  /// (standard input, say): see `AsyncDescriptor`.
  [[nodiscard]] Result<AsyncDescriptor> borrow(std::int32_t descriptor) const;

  /// A stream connected to `to`, within `timeout`: "AsyncStream.connect
  /// 127.0.0.1:9: Connection refused; code: 111".
  [[nodiscard]] Task<AsyncStream> connect(Address to, Timeout timeout = std::nullopt) const;

  /// A stream connected to the first of `addresses` to answer, raced as
  /// `Stream::connect` races them: families interleaved, the next address
  /// started `options.stagger` after the last or at once when one fails,
  /// the first to connect kept and every other closed before the task
  /// ends, all within `options.timeout` from when the task starts. Fails
  /// as `Stream::connect` does, named "AsyncStream.connect". The addresses
  /// are copied, so the span need not outlive the task.
  [[nodiscard]] Task<AsyncStream, ConnectError> connect(std::span<const Address> addresses,
                                                        ConnectOptions options = {}) const;
  /// As above, to the addresses `host` and `service` resolve to, named
  /// "AsyncStream.connect example.org:443". The lookup runs on a worker
  /// thread, which wakes the task through an eventfd the loop serves, so
  /// the loop's other tasks go on while the resolver waits; the deadline
  /// counts that time, and running out during the lookup gives the race's
  /// time-out with no address tried ("AsyncStream.connect example.org:443:
  /// no address connected within 500 ms; code: 110"). A worker whose task
  /// ran out of time or was destroyed goes on until the resolver gives up,
  /// then drops its answer, resuming nothing.
  [[nodiscard]] Task<AsyncStream, ConnectError> connect(std::string_view host,
                                                        std::string_view service,
                                                        ConnectOptions options = {}) const;

 private:
  friend struct detail::LoopAccess;
  explicit EventLoop(std::unique_ptr<detail::LoopCore> core) noexcept : core_(std::move(core)) {}
  // `core` with its door for other threads opened.
  [[nodiscard]] static Result<EventLoop> with_remote(std::unique_ptr<detail::LoopCore> core);

  // `owned`, switched to non-blocking mode, served by this loop.
  template <typename Async, typename Owned>
  [[nodiscard]] Result<Async> adopted(Owned owned) const;

  std::unique_ptr<detail::LoopCore> core_;
};

/// @}

namespace detail {

[[nodiscard, gnu::cold]] MessageError timeout_error();

/// The loop's core, for what the library builds on a loop beside
/// `EventLoop` itself (channels, groups): it stays where it is while the
/// `EventLoop` that owns it moves.
struct LoopAccess {
  [[nodiscard]] static LoopCore& core(const EventLoop& loop) noexcept { return *loop.core_; }
};

}  // namespace detail

// The task runs beside the waiting one, which cancels it at the deadline,
// or when it is itself destroyed.
template <typename T>
Task<T> EventLoop::deadline(Task<T> task, Clock::time_point deadline) {
  TaskHandle<T> running = spawn(std::move(task));
  const detail::CancelOnExit<T> guard(running);
  auto ended = co_await running.wait_until(deadline);
  if (!ended && !running.done()) {
    co_return std::unexpected(detail::timeout_error());
  }
  co_return ended;
}

}  // namespace brantle
