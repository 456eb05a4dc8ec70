// SPDX-License-Identifier: MIT
// EventLoop: tasks on one thread over a poll set, woken by their sockets'
// readiness and by their timers.
#pragma once

#include <array>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "brantle/address.hpp"
#include "brantle/connect.hpp"
#include "brantle/datagram_socket.hpp"
#include "brantle/error.hpp"
#include "brantle/listener.hpp"
#include "brantle/poll_set.hpp"
#include "brantle/stream.hpp"
#include "brantle/task.hpp"
#include "brantle/timeout.hpp"

namespace brantle {

class AsyncStream;
class AsyncListener;
class AsyncDatagramSocket;

namespace detail {

using LoopClock = std::chrono::steady_clock;

class IoState;

/// Which of a socket's two waiter slots a wait takes.
enum class Direction : std::uint8_t { read, write };

/// One suspended wait, held in the awaiting frame: the loop links it into a
/// socket's slot, its list of woken waits and its timers, and the frame's
/// end unlinks it from all of them.
struct Waiter {
  static constexpr std::size_t no_timer = SIZE_MAX;
  /// Where the waiter is linked, beside its timer.
  enum class Place : std::uint8_t { none, socket, woken };

  /// Tries the operation again after a wake: true when it is done (or has
  /// failed), false when it would still block and the wait goes on.
  using Attempt = bool (*)(Waiter&) noexcept;

  std::coroutine_handle<> handle;
  Attempt attempt = nullptr;
  IoState* watched = nullptr;
  Waiter* previous = nullptr;
  Waiter* next = nullptr;
  LoopClock::time_point due{};
  std::size_t timer_slot = no_timer;
  // The errno the loop ended the wait with: ETIMEDOUT or ECANCELED.
  int failure = 0;
  Direction side = Direction::read;
  Place place = Place::none;

  [[nodiscard]] bool linked() const noexcept {
    return place != Place::none || timer_slot != no_timer;
  }
};

/// The loop itself, at a fixed address, since every socket and task it
/// serves points to it.
class LoopCore {
 public:
  explicit LoopCore(PollSet set);
  LoopCore(const LoopCore&) = delete;
  LoopCore& operator=(const LoopCore&) = delete;
  LoopCore(LoopCore&&) = delete;
  LoopCore& operator=(LoopCore&&) = delete;
  ~LoopCore();

  [[nodiscard]] Result<void> run();
  void stop() noexcept { stopping_ = true; }
  void spawn(std::coroutine_handle<> frame, SpawnLinks& links) noexcept;
  void forget(SpawnLinks& links) noexcept;

  /// Links `waiter` into `io`'s slot for its direction and, with a
  /// time-out, into the timers; registers `io` on its first wait. 0, or
  /// the errno that refused the wait: EBUSY when another task waits in the
  /// same direction, or the poll set's own.
  [[nodiscard]] int wait(IoState& io, Waiter& waiter, const Timeout& timeout) noexcept {
    Waiter*& slot = slot_of(io, waiter.side);
    if (slot != nullptr) [[unlikely]] {
      return EBUSY;
    }
    if (!registered(io)) [[unlikely]] {
      if (const int failed = watch(io); failed != 0) {
        return failed;
      }
    }
    slot = &waiter;
    waiter.watched = &io;
    waiter.place = Waiter::Place::socket;
    if (timeout) [[unlikely]] {
      return add_timer(waiter, *timeout);
    }
    return 0;
  }

  /// Links `waiter` into the timers, for `deadline` or `timeout` from now
  /// (saturating): 0, or ENOMEM when the timers could not grow.
  [[nodiscard]] int add_timer(Waiter& waiter, LoopClock::time_point deadline) noexcept;
  [[nodiscard]] int add_timer(Waiter& waiter, std::chrono::milliseconds timeout) noexcept;
  /// Takes `waiter` out of wherever it is linked, so nothing resumes it.
  void unlink(Waiter& waiter) noexcept;
  /// Ends every wait on `io`, woken later with ECANCELED, and forgets it.
  void forget(IoState& io) noexcept;
  /// A registered socket that moved: its events now reach `io`.
  void moved(IoState& io) noexcept;

 private:
  static Waiter*& slot_of(IoState& io, Direction direction) noexcept;
  [[nodiscard]] static bool registered(const IoState& io) noexcept;
  [[nodiscard]] int watch(IoState& io) noexcept;
  void dispatch(std::size_t count) noexcept;
  void wake(Waiter& waiter) noexcept;
  void push_woken(Waiter& waiter) noexcept;
  void run_woken() noexcept;
  void start_spawned() noexcept;
  bool expire(LoopClock::time_point now) noexcept;
  [[nodiscard]] Timeout until_next_timer(LoopClock::time_point now) const noexcept;
  void remove_timer(Waiter& waiter) noexcept;
  void sift_up(std::size_t slot) noexcept;
  void sift_down(std::size_t slot) noexcept;
  void place_timer(Waiter* waiter, std::size_t slot) noexcept;

  PollSet set_;
  // The socket state registered under each descriptor, which is its token.
  std::vector<IoState*> watched_;
  // Waits whose socket is ready, or that were cancelled, in order.
  Waiter* woken_first_ = nullptr;
  Waiter* woken_last_ = nullptr;
  // A binary heap by deadline; each waiter knows its slot.
  std::vector<Waiter*> timers_;
  SpawnLinks* spawned_ = nullptr;
  SpawnLinks* to_start_ = nullptr;
  SpawnLinks* to_start_last_ = nullptr;
  std::size_t spawned_count_ = 0;
  bool stopping_ = false;
  // Left unset: the kernel fills what a wait reports.
  std::array<PollEvent, 256> events_;  // NOLINT(cppcoreguidelines-pro-type-member-init)
};

/// A socket's part in the loop: the one reader and the one writer waiting
/// on it. Registered under its descriptor on the first wait, and for as
/// long as it lives; moving it (never while a task waits on it) moves the
/// registration with it, with no system call.
class IoState {
 public:
  IoState(LoopCore& loop, std::int32_t descriptor) noexcept
      : loop_(&loop), descriptor_(descriptor) {}
  IoState(IoState&& other) noexcept
      : loop_(other.loop_),
        descriptor_(std::exchange(other.descriptor_, -1)),
        registered_(std::exchange(other.registered_, false)) {
    if (registered_) {
      loop_->moved(*this);
    }
  }
  IoState& operator=(IoState&&) = delete;
  IoState(const IoState&) = delete;
  IoState& operator=(const IoState&) = delete;
  ~IoState() { forget(); }

  /// Ends the waits on it with ECANCELED and leaves the loop; the socket is
  /// closed after this, by its owner.
  void forget() noexcept {
    if (registered_ || reader_ != nullptr || writer_ != nullptr) {
      loop_->forget(*this);
    }
    descriptor_ = -1;
  }

  [[nodiscard]] LoopCore& loop() const noexcept { return *loop_; }
  [[nodiscard]] std::int32_t descriptor() const noexcept { return descriptor_; }

 private:
  friend class LoopCore;
  LoopCore* loop_;
  std::int32_t descriptor_;
  bool registered_ = false;
  Waiter* reader_ = nullptr;
  Waiter* writer_ = nullptr;
};

inline Waiter*& LoopCore::slot_of(IoState& io, Direction direction) noexcept {
  return direction == Direction::read ? io.reader_ : io.writer_;
}

inline bool LoopCore::registered(const IoState& io) noexcept { return io.registered_; }

/// The error of an awaited operation named `operation`: the system's for
/// `errnum`, or a refused negative time-out for `refused_timeout`.
inline constexpr int refused_timeout = -1;
[[nodiscard, gnu::cold]] MessageError wait_error(std::string_view operation, int errnum);
[[nodiscard, gnu::cold]] MessageError wait_error(std::string_view operation, const Address& address,
                                                 int errnum);
[[nodiscard, gnu::cold]] TransferError transfer_error(std::string_view operation, int errnum,
                                                      std::size_t done, std::size_t size);

/// Whether `descriptor` is ready for `direction` now (a poll that does not
/// wait); true when poll itself fails, so that the next call tells why.
[[nodiscard]] bool ready_now(std::int32_t descriptor, Direction direction) noexcept;

/// What every awaited socket operation does with its wait: it suspends
/// only after a call that would block, is tried again on each wake, ends
/// with ETIMEDOUT when its time-out runs out and with ECANCELED when its
/// socket goes first. `Derived::step()` makes the call: true when done
/// (`error_` set for a failure), false when it would block.
template <typename Derived>
class Operation : private Waiter {
 public:
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  Operation(Operation&&) = delete;
  Operation& operator=(Operation&&) = delete;

  [[nodiscard]] bool await_ready() noexcept {
    if (timeout_ && timeout_->count() <= 0) [[unlikely]] {
      return zero_or_refused();
    }
    return self().step();
  }

  bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
    handle = awaiting;
    error_ = loop_->wait(*io_, *this, timeout_);
    return error_ == 0;
  }

 protected:
  Operation(IoState& io, Direction direction, Timeout timeout) noexcept
      : io_(&io), loop_(&io.loop()), timeout_(timeout) {
    side = direction;
    attempt = &again;
  }
  ~Operation() {
    if (linked()) [[unlikely]] {
      loop_->unlink(*this);
    }
  }

  // The socket's state is read only while the socket lives: never after
  // the wait ended with ECANCELED.
  [[nodiscard]] LoopCore& loop() const noexcept { return *loop_; }
  [[nodiscard]] std::int32_t descriptor() const noexcept { return io_->descriptor(); }
  // The errno that ended the operation, 0 for none.
  [[nodiscard]] int error() const noexcept { return failure != 0 ? failure : error_; }
  void fail(int errnum) noexcept { error_ = errnum; }

 private:
  Derived& self() noexcept { return static_cast<Derived&>(*this); }

  // A zero time-out tries once; a negative one is refused before any call.
  bool zero_or_refused() noexcept {
    if (timeout_->count() < 0) {
      error_ = refused_timeout;
    } else if (!self().step()) {
      error_ = ETIMEDOUT;
    }
    return true;
  }

  static bool again(Waiter& waiter) noexcept {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-static-cast-downcast): the loop links Operations
    // only
    return static_cast<Operation&>(waiter).self().step();
  }

  IoState* io_;
  LoopCore* loop_;
  Timeout timeout_;
  int error_ = 0;
};

/// The awaited form of every socket type's `readable` and `writable`: a
/// poll that does not wait tells whether it is so already, and each wake
/// is checked the same way, as an edge may be stale.
class ReadyWait : public Operation<ReadyWait> {
 public:
  ReadyWait(IoState& io, Direction direction, const char* operation, Timeout timeout) noexcept
      : Operation(io, direction, timeout),
        operation_(operation),
        readable_(direction == Direction::read) {}

  [[nodiscard]] Result<void> await_resume() const {
    if (error() != 0) [[unlikely]] {
      return std::unexpected(wait_error(operation_, error()));
    }
    return {};
  }

 private:
  friend Operation;
  bool step() noexcept {
    return ready_now(descriptor(), readable_ ? Direction::read : Direction::write);
  }

  const char* operation_;
  bool readable_;
};

/// A wait for `deadline` alone; fails only when the timers cannot grow
/// (ENOMEM).
class Sleep : private Waiter {
 public:
  Sleep(LoopCore& loop, LoopClock::time_point deadline) noexcept : loop_(&loop) {
    this->due = deadline;
  }
  Sleep(const Sleep&) = delete;
  Sleep& operator=(const Sleep&) = delete;
  Sleep(Sleep&&) = delete;
  Sleep& operator=(Sleep&&) = delete;
  ~Sleep() {
    if (linked()) {
      loop_->unlink(*this);
    }
  }

  [[nodiscard]] bool await_ready() const noexcept { return due <= LoopClock::now(); }
  bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
    handle = awaiting;
    error_ = loop_->add_timer(*this, due);
    return error_ == 0;
  }
  Result<void> await_resume() const {
    if (error_ != 0) [[unlikely]] {
      return std::unexpected(wait_error("EventLoop.sleep", error_));
    }
    return {};
  }

 private:
  LoopCore* loop_;
  int error_ = 0;
};

}  // namespace detail

/// \addtogroup coroutines
/// @{

/// Runs tasks on one thread, over a `PollSet`: each task runs until it
/// awaits a socket that is not ready or a timer, and the loop resumes it
/// when the socket's readiness or the time comes.
///
/// The sockets it serves (`AsyncStream`, `AsyncListener`,
/// `AsyncDatagramSocket`) are registered once, edge-triggered, on their
/// first wait, and stay so while they live: steady traffic makes no
/// `epoll_ctl`. Each wait of `epoll_wait` lasts until the next timer, or
/// without limit when there is none, so an idle loop makes no system call.
/// The loop and everything it serves stay on the thread that runs it; the
/// sockets and tasks must not outlive it. Move-only.
class EventLoop {
 public:
  /// A loop with its own poll set; fails as `PollSet::create` does.
  [[nodiscard]] static Result<EventLoop> create();

  /// Hands `task` to the loop, which starts it on its next round and
  /// destroys its frame when it ends. Its result is dropped: a spawned
  /// task deals with its own errors.
  void spawn(Task<> task) noexcept {
    auto frame = task.release();
    core_->spawn(frame, frame.promise());
  }

  /// Runs until no spawned task is left or `stop()` is called: at once for
  /// a loop with none. Fails only when the poll set's wait does, with that
  /// error ("EventLoop.run: ..."). Tasks still waiting when it returns go
  /// on at the next `run()`; destroying the loop destroys them, and so
  /// cancels their waits.
  [[nodiscard]] Result<void> run() { return core_->run(); }

  /// Makes `run()` return after the tasks woken in this round.
  void stop() noexcept { core_->stop(); }

  /// Resumes the awaiting task once `duration` has passed (at once for
  /// zero or less, at the clock's end for one beyond it); the await gives
  /// a `Result<void>`, an error only when the timers cannot grow.
  [[nodiscard]] detail::Sleep sleep_for(std::chrono::milliseconds duration) const noexcept;
  /// Resumes the awaiting task at `deadline`; at once for one passed.
  [[nodiscard]] detail::Sleep sleep_until(detail::LoopClock::time_point deadline) const noexcept {
    return {*core_, deadline};
  }

  /// Serves `stream` on this loop, switched to non-blocking mode.
  [[nodiscard]] Result<AsyncStream> adopt(Stream stream) const;
  /// Serves `listener` on this loop, switched to non-blocking mode.
  [[nodiscard]] Result<AsyncListener> adopt(Listener listener) const;
  /// Serves `socket` on this loop, switched to non-blocking mode.
  [[nodiscard]] Result<AsyncDatagramSocket> adopt(DatagramSocket socket) const;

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
  /// "AsyncStream.connect example.org:443". The resolver blocks this
  /// thread, and so every task of the loop, for as long as it takes (a
  /// name in the hosts file takes no time, one asked of a name server may
  /// take seconds); the deadline counts that time.
  [[nodiscard]] Task<AsyncStream, ConnectError> connect(std::string_view host,
                                                        std::string_view service,
                                                        ConnectOptions options = {}) const;

 private:
  explicit EventLoop(std::unique_ptr<detail::LoopCore> core) noexcept : core_(std::move(core)) {}

  std::unique_ptr<detail::LoopCore> core_;
};

/// @}

}  // namespace brantle
