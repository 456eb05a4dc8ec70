// SPDX-License-Identifier: MIT
// The event loop's engine room: its core (rounds, timers, the ring's
// requests), a wait's links, and each socket's part in the loop. Included
// by event_loop.hpp; nothing here is the library's API.
#pragma once

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "brantle/constants.hpp"
#include "brantle/detail/remote.hpp"
#include "brantle/error.hpp"
#include "brantle/poll_set.hpp"
#include "brantle/task.hpp"
#include "brantle/timeout.hpp"

namespace brantle {

// Defined, with what each engine does, in event_loop.hpp.
enum class Engine : std::uint8_t;

namespace detail {

using LoopClock = std::chrono::steady_clock;

class IoState;
struct LoopAccess;
class Ring;

/// Which of a socket's two waiter slots a wait takes.
enum class Direction : std::uint8_t { read, write };

/// The links of the loop's list of woken waits, which is circular around a
/// node of the loop's own, so that a wait leaves it without the loop.
struct WokenLinks {
  WokenLinks* previous;
  WokenLinks* next;
};

/// One suspended wait, held in the awaiting frame: the loop links it into a
/// socket's slot, its list of woken waits and its timers, and the frame's
/// end unlinks it from all of them. What only a suspended wait reads (its
/// frame, retry and links, and an operation's timer slot) is left unset
/// until it suspends, as most operations never do.
struct Waiter : WokenLinks {
  static constexpr std::uint32_t no_timer = UINT32_MAX;
  /// Where the waiter is linked; one with a timer is never `none`.
  enum class Place : std::uint8_t { none, socket, woken, timer };

  /// What an event for the waiter runs: it tries the operation again and,
  /// when that is done (or has failed), ends the wait with
  /// `LoopCore::finish`; when it would still block, the wait goes on. On
  /// the ring it is the completion, `result` the completion's (a count, or
  /// a negative errno); an epoll event passes 0.
  using OnEvent = void (*)(Waiter&, std::int32_t result) noexcept;
  /// No ring request in flight.
  static constexpr std::uint32_t no_record = UINT32_MAX;

  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): the rest is set when it suspends
  Waiter(IoState* io, Direction direction) noexcept
      : watched(io), timer_slot(no_timer), side(direction) {}
  /// For an operation, which sets its timer slot too only when it
  /// suspends: until then nothing but the operation reads it.
  struct TimerSlotLater {};
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): see above
  Waiter(IoState* io, Direction direction, TimerSlotLater /*tag*/) noexcept
      : watched(io), side(direction) {}

  // Through the handle, not a call of the frame's first word (where GCC
  // and Clang put the resume function), which the echo benchmark found
  // no faster: 148 user instructions per round trip either way on epoll
  // (848 against 846 on io_uring), and server CPU per round trip at 0.67x
  // raw epoll's against 0.78x (io_uring 0.69x against 0.69x), medians of
  // three rounds on a shared machine.
  void resume() const noexcept { std::coroutine_handle<>::from_address(frame).resume(); }
  [[nodiscard]] bool linked() const noexcept { return place != Place::none; }
  /// Keeps `errnum` as the errno that ended the wait.
  void set_failure(int errnum) noexcept { failure = static_cast<std::int16_t>(errnum); }

  void* frame;
  OnEvent on_event;
  // The socket waited on; null once it is gone.
  IoState* watched;
  std::uint32_t timer_slot;
  // The errno that ended the wait, 0 for none: the call's own, or the
  // loop's ETIMEDOUT or ECANCELED. Two bytes, as every errno is below
  // 4096, so that with the two fields after it an operation's construction
  // sets its four bytes in one store.
  std::int16_t failure = 0;
  Direction side;
  Place place = Place::none;
  // The ring's record of the request in flight for it. Set only on the
  // ring, while it waits on a socket there: such a waiter is always in
  // flight.
  std::uint32_t ring_record;
};

/// A request for the ring, as an awaitable describes it; the ring makes its
/// submission of it.
struct RingRequest {
  enum class Call : std::uint8_t { recv, send, accept };
  Call call = Call::recv;
  std::int32_t descriptor = -1;
  // What the call reads (send) or fills (recv, and accept's address).
  const void* data = nullptr;
  std::uint32_t size = 0;
  // The call's flags: MSG_* for recv and send, SOCK_* for accept.
  std::uint32_t flags = 0;
  // accept: where the address's length goes.
  void* length = nullptr;

  /// A stream's receive into `buffer`, and its send of `bytes` with
  /// MSG_NOSIGNAL, each capped at what one call takes.
  [[nodiscard]] static RingRequest receive(std::int32_t descriptor,
                                           std::span<std::byte> buffer) noexcept {
    return {.call = Call::recv,
            .descriptor = descriptor,
            .data = buffer.data(),
            .size = static_cast<std::uint32_t>(capped(buffer.size())),
            .flags = 0};
  }
  [[nodiscard]] static RingRequest send_of(std::int32_t descriptor,
                                           std::span<const std::byte> bytes) noexcept {
    return {.call = Call::send,
            .descriptor = descriptor,
            .data = bytes.data(),
            .size = static_cast<std::uint32_t>(capped(bytes.size())),
            .flags = static_cast<std::uint32_t>(msg_nosignal)};
  }
};

/// A timer: its deadline beside its waiter, so that the heap's order is
/// read without following a pointer.
struct Timer {
  std::chrono::steady_clock::time_point due;
  Waiter* waiter = nullptr;
};

/// A time-out as awaitables keep it: milliseconds, with no time-out as the
/// largest count, which waits as long as the clock goes anyway.
using TimeoutCount = std::chrono::milliseconds::rep;
inline constexpr TimeoutCount no_timeout = std::numeric_limits<TimeoutCount>::max();
[[nodiscard]] constexpr TimeoutCount count_of(const Timeout& timeout) noexcept {
  return timeout ? timeout->count() : no_timeout;
}

/// Where an operation keeps its time-out. One awaited without a time-out
/// keeps nothing, so that its checks fold away and its frame is a word
/// smaller.
template <bool timed>
struct TimeoutSlot {
  explicit TimeoutSlot(const Timeout& timeout) noexcept : kept(count_of(timeout)) {}
  [[nodiscard]] TimeoutCount count() const noexcept { return kept; }
  TimeoutCount kept;
};
template <>
struct TimeoutSlot<false> {
  explicit TimeoutSlot(const Timeout& /*none*/) noexcept {}
  [[nodiscard]] static constexpr TimeoutCount count() noexcept { return no_timeout; }
};

/// The loop itself, at a fixed address, since every socket and task it
/// serves points to it.
class LoopCore {
 public:
  explicit LoopCore(PollSet set);
  explicit LoopCore(std::unique_ptr<Ring> ring);
  [[nodiscard]] Engine engine() const noexcept { return engine_; }
  LoopCore(const LoopCore&) = delete;
  LoopCore& operator=(const LoopCore&) = delete;
  LoopCore(LoopCore&&) = delete;
  LoopCore& operator=(LoopCore&&) = delete;
  ~LoopCore();

  /// Opens the door other threads post through: its eventfd, registered
  /// with the engine. 0 or the errno.
  [[nodiscard]] int open_remote() noexcept;
  /// The door, shared with whatever posts to the loop.
  [[nodiscard]] const std::shared_ptr<Remote>& remote() const noexcept { return remote_; }

  [[nodiscard]] Result<void> run();
  /// Any thread: on the loop's own, the run ends with this round; from
  /// another, with the round the request wakes.
  void stop() noexcept {
    if (on_running_thread()) {
      stopping_ = true;
    } else {
      remote_->request_stop();
    }
  }
  void spawn(std::coroutine_handle<> frame, SpawnLinks& links) noexcept {
    check_thread("EventLoop.spawn");
    spawn_here(frame, links);
  }
  /// `spawn` from the loop's thread, unchecked: for work posted to it.
  void spawn_here(std::coroutine_handle<> frame, SpawnLinks& links) noexcept;
  /// How many spawned tasks have not ended: a loop's own thread may see
  /// that only its watcher is left, as a group's stop does.
  [[nodiscard]] std::size_t spawned_count() const noexcept { return spawned_count_; }

  /// Whether the loop runs, on this thread.
  [[nodiscard]] bool on_running_thread() const noexcept {
    return runner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  /// In a debug build, ends the program naming `call` when the loop runs
  /// on another thread than this; nothing in a build with NDEBUG.
  void check_thread([[maybe_unused]] const char* call) const noexcept {
#ifndef NDEBUG
    const std::thread::id runner = runner_.load(std::memory_order_relaxed);
    if (runner != std::thread::id() && runner != std::this_thread::get_id()) [[unlikely]] {
      called_from_wrong_thread(call);
    }
#endif
  }

  /// How many operations a task may complete at once, without suspending,
  /// each time the loop resumes it: past that, the next one lets every
  /// other ready task, due timer and event go first, so that a task whose
  /// sockets always have bytes waiting starves nobody.
  static constexpr std::int32_t fair_share = 128;
  /// Takes one operation from the running task's share: false once it is
  /// spent, when the operation yields instead.
  [[nodiscard]] bool spend() noexcept { return --budget_ >= 0; }
  /// Gives the task about to be resumed its full share.
  void renew_share() noexcept { budget_ = fair_share; }
  /// Links `waiter`, whose operation could complete at once, into `io`'s
  /// slot and, with a time-out, the timers, and puts it last among the
  /// woken, where its operation is tried in its turn: 0, or EBUSY as
  /// `wait`, or ENOMEM.
  [[nodiscard]] int yield_turn(IoState& io, Waiter& waiter, TimeoutCount timeout) noexcept;
  /// Puts `waiter`, waiting on no socket, last among the woken.
  void yield_turn(Waiter& waiter) noexcept;
  /// Puts `waiter`, waiting on no socket, last among the woken unless it
  /// is there already, its timer taken away.
  void wake(Waiter& waiter) noexcept;
  void forget(SpawnLinks& links) noexcept;

  /// Links `waiter` into `io`'s slot for its direction and, with a
  /// time-out, into the timers; registers `io` on its first wait. 0, or
  /// the errno that refused the wait: EBUSY when another task waits in the
  /// same direction, or the poll set's own.
  [[nodiscard]] int wait(IoState& io, Waiter& waiter, TimeoutCount timeout) noexcept;
  /// `wait` on epoll.
  [[nodiscard]] int wait_for_event(IoState& io, Waiter& waiter, TimeoutCount timeout) noexcept;
  /// `wait_for_event` on a socket registered already, in `direction`,
  /// which an operation of one direction knows when it is compiled.
  [[nodiscard]] static int wait_registered(IoState& io, Waiter& waiter, Direction direction,
                                           TimeoutCount timeout) noexcept;

  /// Whether it runs on the ring.
  [[nodiscard]] bool on_ring() const noexcept { return ring_ != nullptr; }
  /// On the ring: links `waiter` into `io`'s slot, submits `request` for
  /// it and, with a time-out, adds its timer. 0, or the errno that refused
  /// it (EBUSY as `wait`).
  [[nodiscard]] int ring_start(IoState& io, Waiter& waiter, const RingRequest& request,
                               TimeoutCount timeout) noexcept;
  /// On the ring: submits `request` again for a waiter still in its slot
  /// (the rest of a transfer): 0 or the errno.
  [[nodiscard]] int ring_again(Waiter& waiter, const RingRequest& request) noexcept;
  /// On the ring: waits again for its socket's readiness: 0 or the errno.
  [[nodiscard]] int ring_poll(Waiter& waiter) noexcept;
  /// Whether `io`'s receives take from what its multishot receive brought
  /// into the ring's own buffers: where the kernel has them, for TCP.
  [[nodiscard]] bool ring_receives(IoState& io) const noexcept;
  /// On the ring: what `io` received, taken into `into`: the count (more
  /// than 0, or 0 for an empty `into`), `received_nothing`, or once the
  /// stream ended, 0 for its end or a negative errno.
  [[nodiscard]] std::int64_t ring_take(IoState& io, std::span<std::byte> into) noexcept;
  /// On the ring: links `waiter` into `io`'s read slot to wait for what the
  /// socket receives next, arming its receive, and adds its timer.
  [[nodiscard]] int ring_receive(IoState& io, Waiter& waiter, TimeoutCount timeout) noexcept;
  /// On the ring: arms `io`'s receive again unless it is armed or ended.
  [[nodiscard]] int ring_rearm(IoState& io) noexcept;
  static constexpr std::int64_t received_nothing = INT64_MIN;
  /// What a waiting receive's event says when the ring's buffers ran out
  /// and its socket's receive stopped: the receive goes on into its own
  /// buffer.
  static constexpr std::int32_t buffers_ran_out = INT32_MIN;

  /// Links `waiter` into the timers, for `deadline` or `timeout` from now
  /// (saturating): 0, or ENOMEM when the timers could not grow.
  [[nodiscard]] int add_timer(Waiter& waiter, LoopClock::time_point deadline) noexcept;
  [[nodiscard]] int add_timer(Waiter& waiter, std::chrono::milliseconds timeout) noexcept;
  /// Takes `waiter` out of wherever it is linked, so nothing resumes it.
  void unlink(Waiter& waiter) noexcept;
  /// Ends the wait of `waiter`, woken on its socket, and resumes its task;
  /// the second form for a caller that knows the wait's direction, and
  /// with `timed` false for an operation made without a time-out, which
  /// never has a timer to take away.
  static void finish(Waiter& waiter) noexcept { finish(waiter, waiter.side); }
  template <bool timed = true>
  static void finish(Waiter& waiter, Direction direction) noexcept;
  /// Takes `waiter` out of its socket's slot and the woken list, which
  /// needs no loop; its timer, if any, stays.
  static void unlink_socket(Waiter& waiter) noexcept;
  /// Ends every wait on `io`, woken later with ECANCELED, and forgets it.
  void forget(IoState& io) noexcept;
  /// A registered socket that moved: its events now reach `io`.
  void moved(IoState& io) noexcept;
  /// A socket that moved with what the ring kept for it: now `to`'s.
  void moved_kept(const IoState& from, IoState& to) noexcept;
  /// On the ring: what an abandoned receive on `io` took, taken into
  /// `into` (the count), and the connection an abandoned accept took, its
  /// address written to `address` and its length to `length`.
  [[nodiscard]] std::size_t ring_take_kept(IoState& io, std::span<std::byte> into) noexcept;
  [[nodiscard]] std::int32_t ring_take_kept_connection(IoState& io, void* address,
                                                       std::uint32_t* length) noexcept;

 private:
  static Waiter*& slot_of(IoState& io, Direction direction) noexcept;
  [[nodiscard]] int watch(IoState& io) noexcept;
  [[nodiscard]] int ring_wait(IoState& io, Waiter& waiter, TimeoutCount timeout) noexcept;
  [[nodiscard]] int link_and_time(IoState& io, Waiter& waiter, TimeoutCount timeout) noexcept;
  [[nodiscard]] Result<void> run_rounds();
  [[nodiscard]] std::optional<Timeout> next_wait() noexcept;
  [[nodiscard]] int wait_for_events(const Timeout& wait) noexcept;
  [[nodiscard]] int wait_on_engine(const Timeout& wait) noexcept;
  [[nodiscard]] bool made_by_this_process() const noexcept;
  void dispatch(std::size_t count) noexcept;
  void push_woken(Waiter& waiter) noexcept;
  void run_woken() noexcept;
  void run_posted();
  void start_spawned() noexcept;
  static void on_wake(Waiter& waiter, std::int32_t result) noexcept;
  [[nodiscard]] int arm_wake() noexcept;
  void forget_unstarted(SpawnLinks& links) noexcept;
  bool expire(LoopClock::time_point now) noexcept;
  [[nodiscard]] Timeout until_next_timer(LoopClock::time_point now) const noexcept;
  void remove_timer(Waiter& waiter) noexcept;
  void sift_up(std::size_t slot) noexcept;
  void sift_down(std::size_t slot) noexcept;
  void place_timer(const Timer& timer, std::size_t slot) noexcept;

  PollSet set_;
  // The door for other threads, and the eventfd's part in the loop: a
  // socket state, registered on epoll, and its one waiter, whose event
  // needs no work but the wake itself (on the ring, a read armed again
  // into `wake_count_`). Before the ring, which goes first.
  std::shared_ptr<Remote> remote_;
  std::unique_ptr<IoState> wake_io_;
  Waiter wake_waiter_{nullptr, Direction::read};
  std::uint64_t wake_count_ = 0;
  std::vector<Posted> posted_;
  // The thread whose run() is in progress, or none.
  std::atomic<std::thread::id> runner_;
  // On the ring: the thread of its first run, its one submitter for good.
  std::thread::id ring_thread_;
  // The io_uring engine's ring; null on epoll.
  std::unique_ptr<Ring> ring_;
  // Zero, the first engine: epoll, until the ring's constructor says.
  Engine engine_{};
  // What a descriptor with no socket registered under it holds: a state
  // with no waiter, so that an event for a socket closed since the wait
  // reported it wakes nothing, with no check for it. Epoll's alone.
  std::unique_ptr<IoState> unwatched_;
  // The socket state registered under each descriptor, which is its token.
  std::vector<IoState*> watched_;
  // Waits whose socket is ready, or that were cancelled, in order: a ring
  // through this node.
  WokenLinks woken_;
  // A binary heap by deadline; each waiter knows its slot.
  std::vector<Timer> timers_;
  SpawnLinks* spawned_ = nullptr;
  SpawnLinks* to_start_ = nullptr;
  SpawnLinks* to_start_last_ = nullptr;
  std::size_t spawned_count_ = 0;
  // What is left of the running task's fair share.
  std::int32_t budget_ = fair_share;
  // Which process made it, counted in forks: a child's copy of the loop
  // shares the parent's kernel objects, so it must neither run them nor
  // take their registrations or requests away.
  std::uint32_t generation_;
  // Rounds of ready tasks run since the loop last looked for events, and
  // whether a task yielded, which asks it to look in the next round.
  static constexpr std::uint32_t rounds_between_looks = 64;
  std::uint32_t rounds_unlooked_ = 0;
  bool look_for_events_ = false;
  bool stopping_ = false;
  bool running_ = false;
  // Left unset: the kernel fills what a wait reports.
  std::array<PollEvent, 256> events_;  // NOLINT(cppcoreguidelines-pro-type-member-init)
};

/// A socket's part in the loop: the one reader and the one writer waiting
/// on it, and what it is known to be ready for. Registered under its
/// descriptor on the first wait, and for as long as it lives; moving it
/// (never while a task waits on it) moves the registration with it, with
/// no system call.
///
/// Readiness starts as "maybe" both ways, so the first call of each
/// direction is tried at once. A call that would block, or a stream call
/// that moved fewer bytes than it could have, marks its direction not
/// ready; the poll set's next event for it marks it ready again. A call in
/// a direction marked not ready waits for that event without trying, since
/// the socket is known drained (or full) and an edge-triggered
/// registration reports the next change.
class IoState {
 public:
  // epoll's bits: what a receive and a send may find. The hang-up and
  // error bits are never cleared, as those states are final: each call
  // after them is tried.
  static constexpr std::uint32_t readable_bits = 0x001 | 0x2000 | 0x008 | 0x010;
  static constexpr std::uint32_t writable_bits = 0x004 | 0x008 | 0x010;
  static constexpr std::uint32_t in_bit = 0x001;
  static constexpr std::uint32_t out_bit = 0x004;

  IoState(LoopCore& loop, std::int32_t descriptor) noexcept
      : loop_(&loop),
        descriptor_(descriptor),
        ready_(loop.on_ring() ? 0 : in_bit | out_bit),
        on_ring_(loop.on_ring()) {}
  IoState(IoState&& other) noexcept
      : loop_(other.loop_),
        descriptor_(std::exchange(other.descriptor_, -1)),
        ready_(other.ready_),
        received_record_(std::exchange(other.received_record_, no_receive)),
        hang_up_record_(std::exchange(other.hang_up_record_, no_receive)),
        received_end_(other.received_end_),
        first_chunk_(std::exchange(other.first_chunk_, no_chunk)),
        last_chunk_(std::exchange(other.last_chunk_, no_chunk)),
        queued_(std::exchange(other.queued_, 0)),
        receives_(other.receives_),
        registered_(std::exchange(other.registered_, false)),
        on_ring_(other.on_ring_),
        kept_(std::exchange(other.kept_, false)) {
    if (registered_ || received_record_ != no_receive || hang_up_record_ != no_receive) {
      loop_->moved(*this);
    }
    if (kept_) [[unlikely]] {
      loop_->moved_kept(other, *this);
    }
  }
  IoState& operator=(IoState&&) = delete;
  IoState(const IoState&) = delete;
  IoState& operator=(const IoState&) = delete;
  ~IoState() { forget(); }

  /// Ends the waits on it with ECANCELED and leaves the loop; the socket is
  /// closed after this, by its owner.
  void forget() noexcept {
    if (registered_ || reader_ != nullptr || writer_ != nullptr || received_record_ != no_receive ||
        hang_up_record_ != no_receive || queued_ != 0 || kept_) {
      loop_->forget(*this);
    }
    descriptor_ = -1;
  }

  [[nodiscard]] LoopCore& loop() const noexcept { return *loop_; }
  [[nodiscard]] std::int32_t descriptor() const noexcept { return descriptor_; }
  /// Whether its loop runs on the ring, kept here so that an operation
  /// reads it without following the loop.
  [[nodiscard]] bool on_ring() const noexcept { return on_ring_; }
  /// Whether it is registered in the poll set, which only epoll's first
  /// wait does: a socket on the ring never is.
  [[nodiscard]] bool registered() const noexcept { return registered_; }

  /// On the ring: whether its socket's receive has been armed, so that
  /// its bytes come through the ring.
  [[nodiscard]] bool receiving() const noexcept {
    return received_record_ != no_receive || first_chunk_ != no_chunk || received_end_ != not_ended;
  }
  /// On the ring: whether bytes or the stream's end wait to be taken.
  [[nodiscard]] bool has_received() const noexcept {
    return first_chunk_ != no_chunk || received_end_ != not_ended;
  }
  /// On the ring: whether an abandoned operation's bytes or connection
  /// were kept for the next, which then takes them before anything else.
  [[nodiscard]] bool kept() const noexcept { return kept_; }

  /// Whether a call in `direction` may not block.
  [[nodiscard]] bool maybe_ready(Direction direction) const noexcept {
    return (ready_ & (direction == Direction::read ? readable_bits : writable_bits)) != 0;
  }
  /// Marks `direction` not ready until the next event for it.
  void not_ready(Direction direction) noexcept {
    ready_ &= ~(direction == Direction::read ? in_bit : out_bit);
  }

 private:
  friend class LoopCore;
  friend class Ring;
  static constexpr std::uint32_t no_receive = UINT32_MAX;
  static constexpr std::uint16_t no_chunk = UINT16_MAX;
  static constexpr std::int32_t not_ended = 1;

  LoopCore* loop_;
  Waiter* reader_ = nullptr;
  Waiter* writer_ = nullptr;
  std::int32_t descriptor_;
  // Both ways "maybe" on epoll; on the ring, never ready, as its requests
  // are submitted rather than tried.
  std::uint32_t ready_;
  // On the ring: the record of the socket's multishot receive while it is
  // armed, and what it received that no receive has taken yet, in the
  // ring's buffers (a list through them, oldest first).
  std::uint32_t received_record_ = no_receive;
  // On the ring: the record of the poll for the peer's end, a reset or an
  // error, armed with the multishot receive, which can miss a reset.
  std::uint32_t hang_up_record_ = no_receive;
  // What ended the multishot receive for good: 0 the end of the stream, a
  // negative errno a failure, reported once.
  std::int32_t received_end_ = not_ended;
  std::uint16_t first_chunk_ = no_chunk;
  std::uint16_t last_chunk_ = no_chunk;
  std::uint16_t queued_ = 0;
  // Whether its receives go through a multishot receive: unknown until
  // the first, then yes for TCP only (an AF_UNIX stream's multishot
  // receive misses an end of stream already there when it is armed).
  enum class Receives : std::uint8_t { unknown, multishot, one_by_one };
  Receives receives_ = Receives::unknown;
  // Last, so that an owner's small member may sit in the padding after them.
  bool registered_ = false;
  bool on_ring_;
  bool kept_ = false;
};

inline Waiter*& LoopCore::slot_of(IoState& io, Direction direction) noexcept {
  return direction == Direction::read ? io.reader_ : io.writer_;
}

// A wait with a timer is the rare one; the resume is the last call, so
// that it jumps straight into the task.
template <bool timed>
inline void LoopCore::finish(Waiter& waiter, Direction direction) noexcept {
  IoState& io = *waiter.watched;
  slot_of(io, direction) = nullptr;
  waiter.place = Waiter::Place::none;
  if constexpr (timed) {
    if (waiter.timer_slot != Waiter::no_timer) [[unlikely]] {
      io.loop().remove_timer(waiter);
    }
  }
  io.loop().renew_share();
  waiter.resume();
}

inline int LoopCore::wait(IoState& io, Waiter& waiter, TimeoutCount timeout) noexcept {
  if (io.on_ring_) [[unlikely]] {
    check_thread("a socket's operation");
    return ring_wait(io, waiter, timeout);
  }
  return wait_for_event(io, waiter, timeout);
}

// An unregistered socket has no waiter: the slots are empty until the
// first wait, and its end empties them.
inline int LoopCore::wait_for_event(IoState& io, Waiter& waiter, TimeoutCount timeout) noexcept {
  if (!io.registered_) [[unlikely]] {
    if (const int failed = watch(io); failed != 0) {
      return failed;
    }
  }
  return wait_registered(io, waiter, waiter.side, timeout);
}

inline int LoopCore::wait_registered(IoState& io, Waiter& waiter, Direction direction,
                                     TimeoutCount timeout) noexcept {
  io.loop().check_thread("a socket's operation");
  Waiter*& slot = slot_of(io, direction);
  if (slot != nullptr) [[unlikely]] {
    return EBUSY;
  }
  slot = &waiter;
  waiter.place = Waiter::Place::socket;
  if (timeout != no_timeout) [[unlikely]] {
    if (const int failed = io.loop().add_timer(waiter, std::chrono::milliseconds(timeout));
        failed != 0) {
      unlink_socket(waiter);
      return failed;
    }
  }
  return 0;
}

}  // namespace detail
}  // namespace brantle
