// SPDX-License-Identifier: MIT
// Channels between the tasks of one loop: a bounded queue (Channel), a
// value sent once (OneShot) and an event that wakes every waiter (Event).
#pragma once

#include <cerrno>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "brantle/detail/loop_core.hpp"
#include "brantle/error.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/timeout.hpp"

namespace brantle {

namespace detail {

/// The errors of the channels: `operation` with the system's text for
/// `errnum` (ETIMEDOUT, EBUSY, EAGAIN, ENOMEM, EINVAL for a negative
/// time-out), or with a text of their own for a closed channel (EPIPE), a
/// one-shot sender gone without sending (EPIPE), a value taken already
/// (EINVAL) and a channel or event destroyed under a wait (ECANCELED).
[[nodiscard, gnu::cold]] MessageError channel_error(std::string_view operation, int errnum);
[[nodiscard, gnu::cold]] MessageError channel_closed(std::string_view operation);
[[nodiscard, gnu::cold]] MessageError sender_gone(std::string_view operation);
[[nodiscard, gnu::cold]] MessageError already_received(std::string_view operation);

/// What ended a wait on a channel, one-shot value or event, set by what
/// woke it; `pending` after a wake by its timer alone.
enum class WaitOutcome : std::uint8_t { pending, done, closed, cancelled, busy, no_timer };

template <typename Node>
class WaitQueue;

/// The links of one waiter in a `WaitQueue`, kept in its own frame.
template <typename Node>
class QueueLinks {
  friend Node;
  friend class WaitQueue<Node>;
  QueueLinks() noexcept = default;

  Node* next_queued = nullptr;
  Node* previous_queued = nullptr;
  bool queued = false;
};

/// A first-in, first-out list of waiters through links in the waiters
/// themselves, so that waiting allocates nothing.
template <typename Node>
class WaitQueue {
 public:
  [[nodiscard]] bool empty() const noexcept { return first_ == nullptr; }
  [[nodiscard]] Node* front() const noexcept { return first_; }
  void push_back(Node& node) noexcept {
    QueueLinks<Node>& links = node;
    links.previous_queued = last_;
    links.next_queued = nullptr;
    links.queued = true;
    if (last_ != nullptr) {
      static_cast<QueueLinks<Node>&>(*last_).next_queued = &node;
    } else {
      first_ = &node;
    }
    last_ = &node;
  }
  /// Takes `node` out, if it is in.
  void remove(Node& node) noexcept {
    QueueLinks<Node>& links = node;
    if (!links.queued) {
      return;
    }
    (links.previous_queued != nullptr
         ? static_cast<QueueLinks<Node>&>(*links.previous_queued).next_queued
         : first_) = links.next_queued;
    (links.next_queued != nullptr
         ? static_cast<QueueLinks<Node>&>(*links.next_queued).previous_queued
         : last_) = links.previous_queued;
    links.next_queued = nullptr;
    links.previous_queued = nullptr;
    links.queued = false;
  }
  /// Takes the first out and gives it, or null when it is empty.
  Node* pop_front() noexcept {
    Node* first = first_;
    if (first != nullptr) {
      remove(*first);
    }
    return first;
  }
  /// Calls `each` on every node in order; `each` may not remove them.
  template <typename Each>
  void for_each(const Each& each) const noexcept {
    for (Node* at = first_; at != nullptr; at = static_cast<QueueLinks<Node>&>(*at).next_queued) {
      each(*at);
    }
  }

 private:
  Node* first_ = nullptr;
  Node* last_ = nullptr;
};

/// A wait on no socket, woken through the loop by what it waits for, or
/// by its timer: the part every awaiter here shares.
class QueuedWait : public Waiter {
 public:
  QueuedWait(LoopCore& loop, const Timeout& timeout) noexcept
      : Waiter(nullptr, Direction::read), loop_(&loop), timeout_(count_of(timeout)) {}
  QueuedWait(const QueuedWait&) = delete;
  QueuedWait& operator=(const QueuedWait&) = delete;
  QueuedWait(QueuedWait&&) = delete;
  QueuedWait& operator=(QueuedWait&&) = delete;
  ~QueuedWait() = default;

  /// Whether its time-out asks it not to wait: zero (try once), or
  /// negative (refused, with `refused_failure`).
  [[nodiscard]] bool may_not_wait() const noexcept { return timeout_ <= 0; }
  [[nodiscard]] int refused_failure() const noexcept { return timeout_ < 0 ? -1 : ETIMEDOUT; }
  /// Suspends `awaiting` with its timer, if any: false when the timers
  /// could not grow, its outcome then `no_timer`.
  bool suspend(std::coroutine_handle<> awaiting) noexcept {
    frame = awaiting.address();
    timer_slot = no_timer;
    if (timeout_ != no_timeout) {
      if (loop_->add_timer(*this, std::chrono::milliseconds(timeout_)) != 0) {
        outcome = WaitOutcome::no_timer;
        return false;
      }
      place = Place::timer;
    }
    return true;
  }
  /// Ends the wait with `how`, the loop to resume it in its next round.
  void wake(WaitOutcome how) noexcept {
    outcome = how;
    loop_->wake(*this);
  }
  /// Takes it out of the loop, where it is linked.
  void leave() noexcept {
    if (linked()) {
      loop_->unlink(*this);
    }
  }
  /// The error of a wait that ended without its thing: `operation` with
  /// ETIMEDOUT, ENOMEM, EINVAL (a negative time-out) or ECANCELED.
  [[nodiscard]] MessageError failed(std::string_view operation) const;

  WaitOutcome outcome = WaitOutcome::pending;

 private:
  LoopCore* loop_;
  TimeoutCount timeout_;
};

inline MessageError QueuedWait::failed(std::string_view operation) const {
  switch (outcome) {
    case WaitOutcome::no_timer:
      return channel_error(operation, ENOMEM);
    case WaitOutcome::cancelled:
      return channel_error(operation, ECANCELED);
    case WaitOutcome::busy:
      return channel_error(operation, EBUSY);
    default:
      return channel_error(operation, may_not_wait() ? refused_failure() : ETIMEDOUT);
  }
}

}  // namespace detail

/// \addtogroup coroutines
/// @{

/// A bounded queue of `T` from many sending tasks to one receiving task,
/// all on one loop: `co_await channel.send(value)` waits while it is full,
/// so that a fast sender waits for its receiver; `co_await
/// channel.recv()` waits while it is empty; `try_send` and `try_recv`
/// never wait.
///
/// \code
/// auto jobs = brantle::Channel<std::string>::create(loop, 16);
/// // a producer:  if (auto sent = co_await jobs->send(line, 1s); !sent) { /* closed, timed out */
/// }
/// // the consumer:
/// for (;;) {
///   auto got = co_await jobs->recv();
///   if (!got) { /* its error */ }
///   if (!*got) break;  // closed, and everything queued taken
///   handle(**got);
/// }
/// \endcode
///
/// Senders that wait are served first come, first served: when the
/// receiver takes a value, the first waiting sender's value moves into the
/// freed place there and then, and the loop resumes that sender in its next
/// round. The receiver is resumed the same way, never from inside another
/// task's call. A hand-over allocates nothing: the queue's `capacity`
/// places are allocated once by `create`, and a waiting task waits in its
/// own frame.
///
/// `close()` ends it: sends fail ("Channel.send: channel closed; code:
/// 32", EPIPE), waiting ones too, their values dropped with their
/// awaiters; the receiver still gets what was queued, then the end, an
/// empty `std::optional`. Destroying a task that waits takes its wait
/// away: a sender whose value was taken in has sent it, one whose value
/// was not keeps it, to go with its frame; a woken receiver's value stays
/// queued for the next receive. Destroying the channel ends every wait as
/// `close()` does, and drops what is queued. Moving it keeps its waits,
/// which follow it. Everything here belongs to the loop's thread.
template <typename T>
class Channel {
 public:
  class Send;
  class Recv;

  /// A channel on `loop` with room for `capacity` values: its one
  /// allocation (which may throw `std::bad_alloc`). Fails for a capacity
  /// of 0 ("Channel.create: Invalid argument; code: 22").
  [[nodiscard]] static Result<Channel> create(const EventLoop& loop, std::size_t capacity) {
    if (capacity == 0) {
      return std::unexpected(detail::channel_error("Channel.create", EINVAL));
    }
    return Channel(detail::LoopAccess::core(loop), capacity);
  }

  /// Takes `other`'s queue and waits over; `other` is left closed and
  /// empty.
  Channel(Channel&& other) noexcept
      : loop_(other.loop_),
        places_(std::move(other.places_)),
        capacity_(std::exchange(other.capacity_, 0)),
        head_(std::exchange(other.head_, 0)),
        count_(std::exchange(other.count_, 0)),
        senders_(std::exchange(other.senders_, {})),
        receiver_(std::exchange(other.receiver_, nullptr)),
        closed_(std::exchange(other.closed_, true)) {
    senders_.for_each([this](Send& sender) { sender.channel_ = this; });
    if (receiver_ != nullptr) {
      receiver_->channel_ = this;
    }
  }
  Channel& operator=(Channel&&) = delete;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  /// Ends every wait as `close()` does; what is queued goes with it.
  ~Channel() {
    close();
    if (receiver_ != nullptr) {
      receiver_->channel_ = nullptr;
    }
  }

  /// Waits until `value` is queued: gives `Result<void>`, or the error
  /// ("Channel.send: channel closed; code: 32" once closed, ETIMEDOUT when
  /// `timeout` runs out while it is full, ENOMEM when the timers cannot
  /// grow, EINVAL for a negative time-out). Zero tries once.
  [[nodiscard]] Send send(T value, Timeout timeout = std::nullopt) noexcept(
      std::is_nothrow_move_constructible_v<T>) {
    return Send(*this, std::move(value), timeout);
  }
  /// Waits for a value: gives `Result<std::optional<T>>`, the value, or
  /// an empty optional once it is closed and everything queued was taken;
  /// or the error: ETIMEDOUT when `timeout` runs out while it is empty,
  /// EBUSY when another task waits to receive, ENOMEM, EINVAL as `send`.
  [[nodiscard]] Recv recv(Timeout timeout = std::nullopt) noexcept { return Recv(*this, timeout); }

  /// Queues `value` if there is room, never waiting; `value` is moved
  /// from only when it is queued. Fails with EAGAIN ("Channel.try_send:
  /// Resource temporarily unavailable; code: 11") when full, and as
  /// `send` once closed.
  [[nodiscard]] Result<void> try_send(T&& value) {
    if (const int refused = refusal(); refused != 0) {
      return std::unexpected(refused == EPIPE ? detail::channel_closed("Channel.try_send")
                                              : detail::channel_error("Channel.try_send", refused));
    }
    push(std::move(value));
    return {};
  }
  /// As above, for a copy of `value`.
  [[nodiscard]] Result<void> try_send(const T& value) { return try_send(T(value)); }

  /// The next value if one is queued, never waiting; an empty optional
  /// once closed and drained. Fails with EAGAIN when it is empty, and with
  /// EBUSY while a task waits to receive, which has the first claim.
  [[nodiscard]] Result<std::optional<T>> try_recv() {
    if (receiver_ != nullptr) {
      return std::unexpected(detail::channel_error("Channel.try_recv", EBUSY));
    }
    if (count_ != 0) {
      return take();
    }
    if (closed_) {
      return std::optional<T>();
    }
    return std::unexpected(detail::channel_error("Channel.try_recv", EAGAIN));
  }

  /// Ends the channel: waiting senders are woken with the closed error, the
  /// receiver with what is queued and then the end. Nothing the second
  /// time.
  void close() noexcept {
    closed_ = true;
    while (Send* sender = senders_.pop_front()) {
      sender->channel_ = nullptr;
      sender->wake(detail::WaitOutcome::closed);
    }
    wake_receiver();
  }

  /// Whether `close()` was called.
  [[nodiscard]] bool closed() const noexcept { return closed_; }
  /// How many values are queued.
  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  /// How many values it holds at most.
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

  /// The awaited form of `send`: neither copied nor moved.
  class Send : private detail::QueuedWait, private detail::QueueLinks<Send> {
   public:
    Send(const Send&) = delete;
    Send& operator=(const Send&) = delete;
    Send(Send&&) = delete;
    Send& operator=(Send&&) = delete;
    /// Takes a wait its task left away from the channel and the loop.
    ~Send() {
      if (channel_ != nullptr) {
        channel_->senders_.remove(*this);
      }
      leave();
    }

    /// Queues the value at once where it can, or fails at once.
    [[nodiscard]] bool await_ready() {
      if (const int refused = channel_->refusal(); refused != EAGAIN) {
        if (refused == 0) {
          channel_->push(std::move(value_));
        }
        outcome = refused == 0 ? detail::WaitOutcome::done : detail::WaitOutcome::closed;
        return true;
      }
      return may_not_wait();
    }
    /// Waits last in line, or goes on when the timers cannot grow.
    bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
      if (!suspend(awaiting)) {
        return false;
      }
      channel_->senders_.push_back(*this);
      return true;
    }
    /// `Result<void>`, or the error, as `Channel::send` tells.
    [[nodiscard]] Result<void> await_resume() {
      if (outcome == detail::WaitOutcome::done) {
        return {};
      }
      if (outcome == detail::WaitOutcome::closed) {
        return std::unexpected(detail::channel_closed("Channel.send"));
      }
      if (channel_ != nullptr) {
        channel_->senders_.remove(*this);  // its timer ran out while it waited
      }
      return std::unexpected(failed("Channel.send"));
    }

   private:
    friend class Channel;
    friend class detail::WaitQueue<Send>;
    Send(Channel& channel, T value,
         const Timeout& timeout) noexcept(std::is_nothrow_move_constructible_v<T>)
        : QueuedWait(*channel.loop_, timeout), channel_(&channel), value_(std::move(value)) {}

    // The channel while the send may still queue its value: null once it
    // is queued or refused.
    Channel* channel_;
    T value_;
  };

  /// The awaited form of `recv`: neither copied nor moved.
  class Recv : private detail::QueuedWait {
   public:
    Recv(const Recv&) = delete;
    Recv& operator=(const Recv&) = delete;
    Recv(Recv&&) = delete;
    Recv& operator=(Recv&&) = delete;
    /// Takes a wait its task left away from the channel and the loop; a
    /// value it was woken for stays queued.
    ~Recv() {
      if (channel_ != nullptr && channel_->receiver_ == this) {
        channel_->receiver_ = nullptr;
      }
      leave();
    }

    /// Takes a queued value, or the end, at once where it can.
    [[nodiscard]] bool await_ready() {
      if (channel_->receiver_ != nullptr) {
        outcome = detail::WaitOutcome::busy;
        return true;
      }
      if (channel_->count_ != 0) {
        taken_ = channel_->take();
        outcome = detail::WaitOutcome::done;
        return true;
      }
      if (channel_->closed_) {
        outcome = detail::WaitOutcome::closed;
        return true;
      }
      return may_not_wait();
    }
    /// Waits as the channel's receiver, or goes on when the timers cannot
    /// grow.
    bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
      if (!suspend(awaiting)) {
        return false;
      }
      channel_->receiver_ = this;
      return true;
    }
    /// The value, the end, or the error, as `Channel::recv` tells.
    [[nodiscard]] Result<std::optional<T>> await_resume() {
      if (channel_ != nullptr && channel_->receiver_ == this) {
        channel_->receiver_ = nullptr;
        if (channel_->count_ != 0) {
          return channel_->take();
        }
        if (channel_->closed_) {
          return std::optional<T>();
        }
      }
      switch (outcome) {
        case detail::WaitOutcome::done:
          return std::move(taken_);
        case detail::WaitOutcome::closed:
          return std::optional<T>();
        default:
          return std::unexpected(failed("Channel.recv"));
      }
    }

   private:
    friend class Channel;
    Recv(Channel& channel, const Timeout& timeout) noexcept
        : QueuedWait(*channel.loop_, timeout), channel_(&channel) {}

    Channel* channel_;
    std::optional<T> taken_;
  };

 private:
  Channel(detail::LoopCore& loop, std::size_t capacity)
      : loop_(&loop),
        places_(std::make_unique<std::optional<T>[]>(capacity)),
        capacity_(capacity) {}

  // 0 when a value may be queued now, EPIPE once closed, EAGAIN when full.
  [[nodiscard]] int refusal() const noexcept {
    if (closed_) {
      return EPIPE;
    }
    return count_ == capacity_ ? EAGAIN : 0;
  }
  void push(T&& value) noexcept(std::is_nothrow_move_constructible_v<T>) {
    places_[(head_ + count_) % capacity_].emplace(std::move(value));
    ++count_;
    wake_receiver();
  }
  // The oldest value, its place then filled from the first waiting sender,
  // so that waiting senders keep their order ahead of any later send.
  [[nodiscard]] std::optional<T> take() noexcept(std::is_nothrow_move_constructible_v<T>) {
    std::optional<T>& oldest = places_[head_];
    std::optional<T> taken(std::exchange(oldest, std::nullopt));
    head_ = (head_ + 1) % capacity_;
    --count_;
    if (Send* sender = senders_.pop_front()) {
      places_[(head_ + count_) % capacity_].emplace(std::move(sender->value_));
      ++count_;
      sender->channel_ = nullptr;
      sender->wake(detail::WaitOutcome::done);
    }
    return taken;
  }
  // A woken receiver stays the receiver until it runs, so that its value
  // is kept for it.
  void wake_receiver() noexcept {
    if (receiver_ != nullptr) {
      receiver_->wake(detail::WaitOutcome::done);
    }
  }

  detail::LoopCore* loop_;
  std::unique_ptr<std::optional<T>[]> places_;
  std::size_t capacity_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  detail::WaitQueue<Send> senders_;
  Recv* receiver_ = nullptr;
  bool closed_ = false;
};

/// One value sent once from one task to another on the same loop: the
/// receiving task holds the `OneShot` and awaits `recv()`; the sending end,
/// from `sender()`, goes to whoever answers, whose `send(value)` wakes the
/// receiver through the loop.
///
/// \code
/// brantle::OneShot<int> answer(loop);
/// loop.spawn(work(loop, answer.sender()));        // calls sender.send(42) once
/// Result<int> got = co_await answer.recv(1s);      // 42, or why not
/// \endcode
///
/// A sender destroyed without sending ends the receive with
/// "OneShot.recv: the sender went without sending; code: 32". Allocates
/// nothing. Moving either end keeps the pair, and a waiting receive,
/// together. Everything here belongs to the loop's thread.
template <typename T>
class OneShot {
 public:
  class Sender;
  class Recv;

  /// An unsent value on `loop`.
  explicit OneShot(const EventLoop& loop) noexcept : loop_(&detail::LoopAccess::core(loop)) {}
  /// Takes `other`'s value, sender and waiting receive over.
  OneShot(OneShot&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
      : loop_(other.loop_),
        value_(std::move(other.value_)),
        state_(std::exchange(other.state_, State::taken)),
        sender_(std::exchange(other.sender_, nullptr)),
        waiting_(std::exchange(other.waiting_, nullptr)),
        sender_made_(std::exchange(other.sender_made_, true)) {
    if (sender_ != nullptr) {
      sender_->shot_ = this;
    }
    if (waiting_ != nullptr) {
      waiting_->shot_ = this;
    }
  }
  OneShot& operator=(OneShot&&) = delete;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  /// Its sender's `send` then fails; a waiting receive ends with
  /// ECANCELED.
  ~OneShot() {
    if (sender_ != nullptr) {
      sender_->shot_ = nullptr;
    }
    if (waiting_ != nullptr) {
      waiting_->shot_ = nullptr;
      waiting_->wake(detail::WaitOutcome::cancelled);
    }
  }

  /// The sending end, once: a second call gives an empty sender, whose
  /// `send` fails.
  [[nodiscard]] Sender sender() noexcept {
    if (sender_made_) {
      return Sender();
    }
    sender_made_ = true;
    return Sender(*this);
  }

  /// Waits for the value: gives `Result<T>`, or the error: "OneShot.recv:
  /// the sender went without sending; code: 32"; ETIMEDOUT when `timeout`
  /// runs out first; EINVAL when the value was received already (or for a
  /// negative time-out); EBUSY while another receive waits; ECANCELED
  /// when the `OneShot` is destroyed under it.
  [[nodiscard]] Recv recv(Timeout timeout = std::nullopt) noexcept { return Recv(*this, timeout); }

  /// Whether the value was sent and waits to be received.
  [[nodiscard]] bool ready() const noexcept { return state_ == State::sent; }

  /// The sending end of a `OneShot`: move-only, used once.
  class Sender {
   public:
    /// An end of no value: `send` fails.
    Sender() noexcept = default;
    /// Takes `other`'s place as the sending end.
    Sender(Sender&& other) noexcept : shot_(std::exchange(other.shot_, nullptr)) {
      if (shot_ != nullptr) {
        shot_->sender_ = this;
      }
    }
    /// Gives up its own value, as destroying it does, then takes `other`'s
    /// place.
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        abandon();
        shot_ = std::exchange(other.shot_, nullptr);
        if (shot_ != nullptr) {
          shot_->sender_ = this;
        }
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    /// Unsent, it ends the receive with the error that says so.
    ~Sender() { abandon(); }

    /// Whether it can still send: it has a receiver and has not sent.
    [[nodiscard]] explicit operator bool() const noexcept { return shot_ != nullptr; }

    /// Hands `value` over and wakes a waiting receive through the loop.
    /// Fails with "OneShot.send: channel closed; code: 32" when it has sent
    /// already, is empty, or its `OneShot` is gone.
    [[nodiscard]] Result<void> send(T value) noexcept(std::is_nothrow_move_constructible_v<T>) {
      if (shot_ == nullptr) {
        return std::unexpected(detail::channel_closed("OneShot.send"));
      }
      OneShot& shot = *std::exchange(shot_, nullptr);
      shot.sender_ = nullptr;
      shot.value_.emplace(std::move(value));
      shot.settle(State::sent);
      return {};
    }

   private:
    friend class OneShot;
    explicit Sender(OneShot& shot) noexcept : shot_(&shot) { shot.sender_ = this; }
    void abandon() noexcept {
      if (shot_ != nullptr) {
        OneShot& shot = *std::exchange(shot_, nullptr);
        shot.sender_ = nullptr;
        shot.settle(State::abandoned);
      }
    }

    OneShot* shot_ = nullptr;
  };

  /// The awaited form of `recv`: neither copied nor moved.
  class Recv : private detail::QueuedWait {
   public:
    Recv(const Recv&) = delete;
    Recv& operator=(const Recv&) = delete;
    Recv(Recv&&) = delete;
    Recv& operator=(Recv&&) = delete;
    /// Takes a wait its task left away; a value sent stays for the next.
    ~Recv() {
      if (shot_ != nullptr && shot_->waiting_ == this) {
        shot_->waiting_ = nullptr;
      }
      leave();
    }

    /// Ready when the value, or its sender's end, is there already.
    [[nodiscard]] bool await_ready() noexcept {
      if (shot_->waiting_ != nullptr) {
        outcome = detail::WaitOutcome::busy;
        return true;
      }
      return shot_->state_ != State::unsent || may_not_wait();
    }
    /// Waits for the sender, or goes on when the timers cannot grow.
    bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
      if (!suspend(awaiting)) {
        return false;
      }
      shot_->waiting_ = this;
      return true;
    }
    /// The value, or the error, as `OneShot::recv` tells.
    [[nodiscard]] Result<T> await_resume() {
      if (shot_ == nullptr || outcome == detail::WaitOutcome::busy) {
        return std::unexpected(failed("OneShot.recv"));
      }
      if (shot_->waiting_ == this) {
        shot_->waiting_ = nullptr;
      }
      switch (shot_->state_) {
        case State::sent: {
          shot_->state_ = State::taken;
          T value = std::move(*shot_->value_);  // NOLINT(bugprone-unchecked-optional-access)
          shot_->value_.reset();
          return value;
        }
        case State::abandoned:
          return std::unexpected(detail::sender_gone("OneShot.recv"));
        case State::taken:
          return std::unexpected(detail::already_received("OneShot.recv"));
        default:
          return std::unexpected(failed("OneShot.recv"));
      }
    }

   private:
    friend class OneShot;
    Recv(OneShot& shot, const Timeout& timeout) noexcept
        : QueuedWait(*shot.loop_, timeout), shot_(&shot) {}

    OneShot* shot_;
  };

 private:
  enum class State : std::uint8_t { unsent, sent, abandoned, taken };

  void settle(State state) noexcept {
    state_ = state;
    if (waiting_ != nullptr) {
      waiting_->wake(detail::WaitOutcome::done);
    }
  }

  detail::LoopCore* loop_;
  std::optional<T> value_;
  State state_ = State::unsent;
  Sender* sender_ = nullptr;
  Recv* waiting_ = nullptr;
  bool sender_made_ = false;
};

/// A flag that tasks of one loop wait on: `set()` wakes every task waiting
/// in `wait()`, through the loop, and lets later waits through at once
/// until `reset()`.
///
/// \code
/// brantle::Event ready(loop);
/// // tasks:  if (auto up = co_await ready.wait(2s); !up) { /* timed out */ }
/// ready.set();   // every waiting task runs on in the loop's next round
/// \endcode
///
/// A task woken by `set()` gets its `Result<void>` even if `reset()`
/// comes before it runs. Waiting allocates nothing; destroying the event
/// ends its waits with ECANCELED; moving it keeps them. Everything here
/// belongs to the loop's thread.
class Event {
 public:
  class Wait;

  /// An event on `loop`, not set.
  explicit Event(const EventLoop& loop) noexcept : loop_(&detail::LoopAccess::core(loop)) {}
  /// Takes `other`'s state and waits over.
  Event(Event&& other) noexcept;
  Event& operator=(Event&&) = delete;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  /// Ends every wait with "Event.wait: Operation canceled; code: 125".
  ~Event();

  /// Sets it and wakes every waiting task, in the order they came.
  void set() noexcept;
  /// Clears it, so that later waits wait for the next `set()`.
  void reset() noexcept { set_ = false; }
  /// Whether it is set.
  [[nodiscard]] bool is_set() const noexcept { return set_; }

  /// Waits until it is set: gives `Result<void>` at once when it is, or
  /// the error: ETIMEDOUT when `timeout` runs out first (zero tries once),
  /// ENOMEM when the timers cannot grow, EINVAL for a negative time-out,
  /// ECANCELED when the event is destroyed first.
  [[nodiscard]] Wait wait(Timeout timeout = std::nullopt) noexcept;

  /// The awaited form of `wait`: neither copied nor moved.
  class Wait : private detail::QueuedWait, private detail::QueueLinks<Wait> {
   public:
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    Wait(Wait&&) = delete;
    Wait& operator=(Wait&&) = delete;
    /// Takes a wait its task left away from the event and the loop.
    ~Wait();

    /// Ready when the event is set, or the time-out asks not to wait.
    [[nodiscard]] bool await_ready() const noexcept { return event_->set_ || may_not_wait(); }
    /// Waits last in line, or goes on when the timers cannot grow.
    bool await_suspend(std::coroutine_handle<> awaiting) noexcept;
    /// `Result<void>`, or the error, as `Event::wait` tells.
    [[nodiscard]] Result<void> await_resume();

   private:
    friend class Event;
    friend class detail::WaitQueue<Wait>;
    Wait(Event& event, const Timeout& timeout) noexcept
        : QueuedWait(*event.loop_, timeout), event_(&event) {}

    Event* event_;
  };

 private:
  detail::LoopCore* loop_;
  detail::WaitQueue<Wait> waiting_;
  bool set_ = false;
};

/// @}

}  // namespace brantle
