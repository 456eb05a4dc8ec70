// SPDX-License-Identifier: MIT
// What every awaited socket operation does with its wait (Operation), the
// awaited readiness of a socket (ReadyWait), and their errors. Included by
// event_loop.hpp; nothing here is the library's API.
#pragma once

#include <cerrno>
#include <concepts>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "brantle/address.hpp"
#include "brantle/detail/loop_core.hpp"
#include "brantle/error.hpp"
#include "brantle/stream.hpp"
#include "brantle/timeout.hpp"

namespace brantle::detail {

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

}  // namespace brantle::detail
