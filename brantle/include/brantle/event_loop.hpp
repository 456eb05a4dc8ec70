// SPDX-License-Identifier: MIT
// EventLoop: tasks on one thread over a poll set, woken by their sockets'
// readiness and by their timers.
#pragma once

#include <array>
#include <cerrno>
#include <chrono>
#include <concepts>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "brantle/address.hpp"
#include "brantle/connect.hpp"
#include "brantle/constants.hpp"
#include "brantle/datagram_socket.hpp"
#include "brantle/error.hpp"
#include "brantle/listener.hpp"
#include "brantle/owned_fd.hpp"
#include "brantle/poll_set.hpp"
#include "brantle/socket.hpp"
#include "brantle/stream.hpp"
#include "brantle/task.hpp"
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

/// @}

namespace detail {

using LoopClock = std::chrono::steady_clock;

class IoState;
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

  // A frame starts with its resume function, as GCC and Clang lay frames
  // out. Called as one that lets nothing out (a task's body ends the
  // program instead), so that a resume in last place is a jump.
  void resume() const noexcept {
    using Resume = void (*)(void*) noexcept;
    (*static_cast<Resume*>(frame))(frame);
  }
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

  [[nodiscard]] Result<void> run();
  void stop() noexcept { stopping_ = true; }
  void spawn(std::coroutine_handle<> frame, SpawnLinks& links) noexcept;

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
  [[nodiscard]] bool made_by_this_process() const noexcept;
  void dispatch(std::size_t count) noexcept;
  void push_woken(Waiter& waiter) noexcept;
  void run_woken() noexcept;
  void start_spawned() noexcept;
  bool expire(LoopClock::time_point now) noexcept;
  [[nodiscard]] Timeout until_next_timer(LoopClock::time_point now) const noexcept;
  void remove_timer(Waiter& waiter) noexcept;
  void sift_up(std::size_t slot) noexcept;
  void sift_down(std::size_t slot) noexcept;
  void place_timer(const Timer& timer, std::size_t slot) noexcept;

  PollSet set_;
  // The io_uring engine's ring; null on epoll.
  std::unique_ptr<Ring> ring_;
  Engine engine_ = Engine::epoll;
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
/// only after a call that would block, or at once when its direction is
/// known not ready, is tried again on each event for it, ends with
/// ETIMEDOUT when its time-out runs out and with ECANCELED when its socket
/// goes first. `Derived::step()` makes the call: true when done (`fail`
/// called for a failure), false when it would block. `Derived::retry()`,
/// where given, is what an event runs in its place. An operation of one
/// direction names it as `Derived::fixed_direction`, so that the hot path
/// reads a constant where it would read the waiter; one made without a
/// time-out says so with `timed` false.
///
/// On the ring, an operation that describes itself as a `RingRequest`
/// (`Derived::ring_request()`, with `Derived::complete(result)` taking the
/// completion: true when done, false to submit the rest) is submitted there
/// rather than tried; any other waits for readiness with a ring poll and
/// is tried on it, as on epoll. A time-out that runs out cancels the
/// request on the ring, and the completion ends the wait: ETIMEDOUT when
/// it was cancelled, else the operation's own result, so that nothing the
/// call did is lost.
template <typename Derived, bool timed = true>
class Operation : private Waiter {
 public:
  // Deleted, so none is made but through a derived operation.
  // NOLINTBEGIN(bugprone-crtp-constructor-accessibility)
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  Operation(Operation&&) = delete;
  Operation& operator=(Operation&&) = delete;
  // NOLINTEND(bugprone-crtp-constructor-accessibility)

  [[nodiscard]] bool await_ready() noexcept {
    if (timeout_.count() <= 0) [[unlikely]] {
      return zero_or_refused();
    }
    // On the ring a socket is never known ready, so every operation goes
    // there.
    if (!watched->maybe_ready(way())) {
      return false;
    }
    if (!loop().spend()) [[unlikely]] {
      failure = yielding;  // the task has had its share: others go first
      return false;
    }
    if (self().step()) [[likely]] {
      return true;
    }
    watched->not_ready(way());
    return false;
  }

  // A socket registered already is on epoll; its first wait, and every
  // wait on the ring, takes the longer way.
  bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
    frame = awaiting.address();
    timer_slot = no_timer;
    if (failure != 0) [[unlikely]] {
      return yield();
    }
    if (!watched->registered()) [[unlikely]] {
      return suspend_first();
    }
    on_event = &again;
    return waiting(LoopCore::wait_registered(*watched, *this, way(), timeout_.count()));
  }

 protected:
  ~Operation() {
    if (linked()) [[unlikely]] {
      release();
    }
  }

  // The socket's state is read only while the socket lives: never after
  // the wait ended with ECANCELED.
  [[nodiscard]] LoopCore& loop() const noexcept { return watched->loop(); }
  [[nodiscard]] std::int32_t descriptor() const noexcept { return watched->descriptor(); }
  [[nodiscard]] IoState* watched_state() const noexcept { return watched; }
  // The errno that ended the operation, 0 for none. Read by `await_resume`,
  // when the wait is linked nowhere, which the compiler is told so that
  // the destructor's check after it folds away.
  [[nodiscard]] int error() const noexcept {
    if (linked()) {
      __builtin_unreachable();
    }
    return failure;
  }
  // As `error()`, for an `await_resume` whose result has a destructor of
  // its own: that destructor runs between it and the operation's and
  // hides from the compiler what `error()` tells, so the place the wait
  // has, none, is stored for the operation's check to fold away.
  [[nodiscard]] int settled_error() noexcept {
    place = Place::none;
    return failure;
  }
  [[nodiscard]] Direction direction() const noexcept { return side; }
  void fail(int errnum) noexcept { set_failure(errnum); }
  // A ring completion that failed (`result` negative): false when it only
  // would have blocked, so that it is submitted again; else the failure,
  // kept.
  bool failed_on_ring(std::int32_t result) noexcept {
    if (result == -EAGAIN) {
      return false;
    }
    set_failure(-result);
    return true;
  }
  // A stream call that moved fewer bytes than asked: the socket is drained
  // (or full), so the next call in this direction waits for an event. The
  // operation names its direction, a constant, where `side` is read from
  // memory.
  void drained(Direction direction) noexcept { watched->not_ready(direction); }

 private:
  friend Derived;
  Operation(IoState& io, Direction direction, Timeout timeout) noexcept
      : Waiter(&io, direction, TimerSlotLater{}), timeout_(timeout) {}

  Derived& self() noexcept { return static_cast<Derived&>(*this); }
  [[nodiscard]] Direction way() const noexcept {
    if constexpr (requires { Derived::fixed_direction; }) {
      return Derived::fixed_direction;
    } else {
      return side;
    }
  }

  // Asked where Derived is complete: in the members' bodies.
  static constexpr bool submitted_on_ring() noexcept {
    return requires(Derived& derived, std::int32_t result) {
      { derived.ring_request() } -> std::same_as<RingRequest>;
      { derived.complete(result) } -> std::same_as<bool>;
    };
  }

  // A stream's receive takes what its socket's multishot receive brought
  // (`Derived::take()`: true when done) before it waits, where
  // `Derived::receives_on_ring()` says it does.
  static constexpr bool received_on_ring() noexcept {
    return requires(Derived& derived) {
      { derived.take() } -> std::same_as<bool>;
      { derived.receives_on_ring() } -> std::same_as<bool>;
    };
  }

  // What an operation abandoned on the ring had taken for its socket, the
  // front of the stream or of the queue, comes before anything else
  // (`Derived::take_kept()`: true when done).
  static constexpr bool takes_kept() noexcept {
    return requires(Derived& derived) {
      { derived.take_kept() } -> std::same_as<bool>;
    };
  }
  [[nodiscard]] bool took_kept() noexcept {
    if constexpr (takes_kept()) {
      if (watched->kept()) [[unlikely]] {
        return self().take_kept();
      }
    }
    return false;
  }

  [[gnu::noinline]] bool suspend_first() noexcept {
    if (watched->on_ring()) {
      return suspend_on_ring();
    }
    on_event = &again;
    return waiting(loop().wait_for_event(*watched, *this, timeout_.count()));
  }

  // What `failure` holds between an `await_ready` that found the task's
  // share spent and the `await_suspend` that yields.
  static constexpr std::int16_t yielding = -2;

  [[gnu::cold, gnu::noinline]] bool yield() noexcept {
    failure = 0;
    on_event = &after_yield;
    return waiting(loop().yield_turn(*watched, *this, timeout_.count()));
  }

  // The event of a yielded operation: none while it waits its turn on the
  // woken list (its socket's readiness is kept meanwhile); when its turn
  // comes, the operation is tried as after any event, and then waits as
  // any other.
  static void after_yield(Waiter& waiter, std::int32_t result) noexcept {
    if (waiter.place == Place::woken) {
      return;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-static-cast-downcast): the loop links Operations
    // only
    auto& operation = static_cast<Operation&>(waiter);
    if constexpr (received_on_ring()) {
      if (operation.watched->on_ring()) {
        operation.on_event = &delivered;
        delivered(waiter, result);
        return;
      }
    }
    operation.on_event = &again;
    again(waiter, result);
  }

  // `failure` is 0 until then, as nothing has failed yet.
  bool waiting(int refused) noexcept {
    if (refused != 0) [[unlikely]] {
      set_failure(refused);
      return false;
    }
    return true;
  }

  [[gnu::noinline]] bool suspend_on_ring() noexcept {
    if (took_kept()) {
      return false;
    }
    if constexpr (received_on_ring()) {
      if (loop().ring_receives(*watched) && self().receives_on_ring()) {
        if (watched->has_received() && !loop().spend()) [[unlikely]] {
          return yield();
        }
        if (self().take()) {
          return false;
        }
        on_event = &delivered;
        return waiting(loop().ring_receive(*watched, *this, timeout_.count()));
      }
    }
    if constexpr (submitted_on_ring()) {
      on_event = &completed;
      return waiting(loop().ring_start(*watched, *this, self().ring_request(), timeout_.count()));
    } else {
      on_event = &polled;
      return waiting(loop().wait(*watched, *this, timeout_.count()));
    }
  }

  // What a request's completion says when its time-out's cancel ended it:
  // ECANCELED, or EINTR for one the kernel was running on a worker of its
  // own (a local stream's send that waits for room), which it interrupts.
  static constexpr bool cancelled_on_ring(std::int32_t result) noexcept {
    return result == -ECANCELED || result == -EINTR;
  }

  // A completion on the ring: the time-out's cancel, or the operation's
  // own result, which counts even when its time-out ran out meanwhile.
  static void completed(Waiter& waiter, std::int32_t result) noexcept {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-static-cast-downcast): the loop links Operations
    // only
    auto& operation = static_cast<Operation&>(waiter);
    const bool timed_out = std::exchange(operation.failure, 0) == ETIMEDOUT;
    const bool cancelled = timed_out && cancelled_on_ring(result);
    if (!cancelled && operation.self().complete(result)) {
      LoopCore::finish(waiter, operation.way());
      return;
    }
    if (timed_out) {
      operation.failure = ETIMEDOUT;
    } else {
      const int refused = operation.loop().ring_again(waiter, operation.self().ring_request());
      if (refused == 0) {
        return;
      }
      operation.set_failure(refused);
    }
    LoopCore::finish(waiter, operation.way());
  }

  // What the socket's receive brought, or its end, for a receive waiting
  // on it; when the ring's buffers ran out, the rest comes into the
  // operation's own buffer, as a request of its own.
  static void delivered(Waiter& waiter, std::int32_t result) noexcept {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-static-cast-downcast): see above
    auto& operation = static_cast<Operation&>(waiter);
    if (operation.self().take()) {
      LoopCore::finish(waiter, operation.way());
      return;
    }
    int refused = 0;
    if (result == LoopCore::buffers_ran_out) {
      if constexpr (submitted_on_ring()) {
        operation.on_event = &completed;
        refused = operation.loop().ring_again(waiter, operation.self().ring_request());
      } else {
        operation.on_event = &polled;
        refused = operation.loop().ring_poll(waiter);
      }
    } else {
      refused = operation.loop().ring_rearm(*operation.watched);
    }
    if (refused != 0) [[unlikely]] {
      operation.set_failure(refused);
      LoopCore::finish(waiter, operation.way());
    }
  }

  // A ring poll's completion for an operation that is tried on readiness.
  static void polled(Waiter& waiter, std::int32_t result) noexcept {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-static-cast-downcast): see above
    auto& operation = static_cast<Operation&>(waiter);
    const bool timed_out = std::exchange(operation.failure, 0) == ETIMEDOUT;
    const bool cancelled = timed_out && cancelled_on_ring(result);
    if (!cancelled && operation.self().retry()) {
      LoopCore::finish(waiter, operation.way());
      return;
    }
    if (timed_out) {
      operation.failure = ETIMEDOUT;
    } else {
      const int refused = operation.loop().ring_poll(waiter);
      if (refused == 0) {
        return;
      }
      operation.set_failure(refused);
    }
    LoopCore::finish(waiter, operation.way());
  }

  // A socket's waiter with a timer always still has its socket: the
  // socket's end takes the timer away.
  [[gnu::cold]] void release() noexcept {
    if (timer_slot != no_timer) {
      watched->loop().unlink(*this);
    } else {
      LoopCore::unlink_socket(*this);
    }
  }

  // A zero time-out tries once, whatever the socket was known to be; a
  // negative one is refused before any call.
  //
  // On the ring, a socket whose receive is armed has its bytes taken by
  // the ring: what came is what this finds, and the socket is left alone,
  // so that no byte overtakes those the ring holds.
  [[gnu::cold]] bool zero_or_refused() noexcept {
    if (timeout_.count() < 0) {
      failure = refused_timeout;
      return true;
    }
    if (watched->on_ring() && took_kept()) {
      return true;
    }
    if constexpr (received_on_ring()) {
      if (watched->on_ring() && loop().ring_receives(*watched) && self().receives_on_ring()) {
        if (self().take()) {
          return true;
        }
        if (watched->receiving()) {
          failure = ETIMEDOUT;
          return true;
        }
      }
    }
    if (!self().step()) {
      watched->not_ready(way());
      failure = ETIMEDOUT;
    }
    return true;
  }

  bool retry() noexcept { return self().step(); }

  static void again(Waiter& waiter, std::int32_t /*epoll*/) noexcept {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-static-cast-downcast): the loop links Operations
    // only
    auto& operation = static_cast<Operation&>(waiter);
    if (operation.self().retry()) [[likely]] {
      LoopCore::finish<timed>(waiter, operation.way());
      return;
    }
    operation.watched->not_ready(operation.way());
  }

  [[no_unique_address]] TimeoutSlot<timed> timeout_;
};

/// The awaited form of every socket type's `readable` and `writable`: a
/// direction known not ready waits for its event, one that may be ready is
/// asked with a poll that does not wait, and an event for it ends the wait
/// as it reports it (a later call may still find nothing, as with any
/// readiness).
class ReadyWait : public Operation<ReadyWait> {
 public:
  ReadyWait(IoState& io, Direction direction, const char* operation, Timeout timeout) noexcept
      : Operation(io, direction, timeout), operation_(operation) {}

  [[nodiscard]] Result<void> await_resume() const {
    if (error() != 0) [[unlikely]] {
      return std::unexpected(wait_error(operation_, error()));
    }
    return {};
  }

 private:
  friend Operation;
  [[nodiscard]] bool step() const noexcept { return ready_now(descriptor(), direction()); }
  [[nodiscard]] static bool retry() noexcept { return true; }
  // A stream whose receive is armed on the ring has its bytes taken there
  // as they come, so its readiness to read is what it has received.
  [[nodiscard]] bool receives_on_ring() const noexcept {
    return direction() == Direction::read && watched_state()->receiving();
  }
  [[nodiscard]] bool take() const noexcept { return watched_state()->has_received(); }
  // Kept bytes, or a kept connection, are there to be read.
  [[nodiscard]] bool take_kept() const noexcept { return direction() == Direction::read; }

  const char* operation_;
};

/// A wait for `deadline` alone; fails only when the timers cannot grow
/// (ENOMEM). One whose deadline has passed yields: the task goes last
/// among those ready, so that every other ready task runs first.
class Sleep : private Waiter {
 public:
  Sleep(LoopCore& loop, LoopClock::time_point deadline) noexcept
      : Waiter(nullptr, Direction::read), loop_(&loop), deadline_(deadline) {}
  Sleep(const Sleep&) = delete;
  Sleep& operator=(const Sleep&) = delete;
  Sleep(Sleep&&) = delete;
  Sleep& operator=(Sleep&&) = delete;
  ~Sleep() {
    if (linked()) {
      loop_->unlink(*this);
    }
  }

  // NOLINTNEXTLINE(readability-convert-member-functions-to-static): called on the awaiter
  [[nodiscard]] bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
    frame = awaiting.address();
    timer_slot = no_timer;
    if (deadline_ <= LoopClock::now()) {
      loop_->yield_turn(*this);
      return true;
    }
    set_failure(loop_->add_timer(*this, deadline_));
    if (failure != 0) [[unlikely]] {
      return false;
    }
    place = Place::timer;
    return true;
  }
  [[nodiscard]] Result<void> await_resume() const {
    if (failure != 0) [[unlikely]] {
      return std::unexpected(wait_error("EventLoop.sleep", failure));
    }
    return {};
  }

 private:
  LoopCore* loop_;
  LoopClock::time_point deadline_;
};

}  // namespace detail

/// \addtogroup coroutines
/// @{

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
/// stay on the thread that made it; the sockets and tasks must not outlive
/// it. Move-only.
class EventLoop {
 public:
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
  /// destroys its frame when it ends. Its result is dropped: a spawned
  /// task deals with its own errors. An empty task (made by `Task()`, or
  /// moved from) is a task of nothing: the loop runs nothing for it.
  void spawn(Task<> task) noexcept {
    auto frame = task.release();
    if (!frame) [[unlikely]] {
      return;
    }
    core_->spawn(frame, frame.promise());
  }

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
  /// and run a loop of its own. Tasks still waiting when it returns go on
  /// at the next `run()`; destroying the loop destroys them, and so
  /// cancels their waits.
  [[nodiscard]] Result<void> run() { return core_->run(); }

  /// Makes `run()` return at the end of the round it is in, after the
  /// tasks woken in it. Called while the loop is not running, it makes the
  /// next `run()` return after its first round: the tasks ready then run
  /// once, and whatever waits goes on at the `run()` after that.
  void stop() noexcept { core_->stop(); }

  /// Resumes the awaiting task once `duration` has passed (at the clock's
  /// end for one beyond it); for zero or less it yields, as `yield()`
  /// does. The await gives a `Result<void>`, an error only when the timers
  /// cannot grow.
  [[nodiscard]] detail::Sleep sleep_for(std::chrono::milliseconds duration) const noexcept;
  /// Resumes the awaiting task at `deadline`; for one passed it yields.
  [[nodiscard]] detail::Sleep sleep_until(detail::LoopClock::time_point deadline) const noexcept {
    return {*core_, deadline};
  }
  /// Lets every other task that is ready, every timer that is due and
  /// every event that has come go first, then resumes the awaiting task;
  /// the await gives a `Result<void>` that is never an error.
  [[nodiscard]] detail::Sleep yield() const noexcept {
    return {*core_, detail::LoopClock::time_point::min()};
  }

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
