// SPDX-License-Identifier: MIT
// EventLoop::connect to a host or a list of addresses: Stream::connect's
// race, with the loop's waits in place of poll, after a lookup off the
// loop's thread. The connecting task waits
// on every attempt in flight at once, through a waiter of its own linked
// into each attempt's write slot and one more in the timers for the next
// start or the deadline; whichever the loop wakes resumes the task.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brantle/async_stream.hpp"
#include "brantle/connect.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/stream.hpp"
#include "connect_race.hpp"
#include "connecting.hpp"
#include "deadline.hpp"
#include "lookup.hpp"
#include "sys.hpp"

namespace brantle {

namespace detail {

namespace {

constexpr const char* operation = "AsyncStream.connect";

using Moment = std::optional<LoopClock::time_point>;

// A connect in flight has ended, in success or failure, once its socket is
// writable; a wake that finds it not so was a stale edge.
bool connect_ended(Waiter& waiter) noexcept {
  return ready_now(waiter.watched->descriptor(), Direction::write);
}

// On the ring, a poll is one-shot: a stale wake asks for the next.
void connect_event(Waiter& waiter, std::int32_t /*result*/) noexcept {
  if (connect_ended(waiter)) {
    LoopCore::finish(waiter);
    return;
  }
  if (waiter.watched->on_ring()) {
    if (const int refused = waiter.watched->loop().ring_poll(waiter); refused != 0) {
      waiter.set_failure(refused);
      LoopCore::finish(waiter);
    }
  }
}

}  // namespace

// One address's attempt: its stream, and the wait on it linked into its
// write slot, while the connect is in flight; then the errno it ended with.
struct RaceAttempt {
  const Address* address = nullptr;
  std::optional<AsyncStream> stream;
  Waiter waiter{nullptr, Direction::write};
  int error = 0;
};

// The race's state, in the connecting task's frame: the task's end, or the
// frame's destruction, unlinks every waiter before any socket closes, so
// nothing the loop holds still points into the frame.
class ConnectRace {
 public:
  ConnectRace(LoopCore& loop, std::string heading, std::span<const Address> addresses,
              Moment deadline, ConnectOptions options)
      : loop_(&loop),
        heading_(std::move(heading)),
        order_(interleaved(addresses)),
        attempts_(std::make_unique<RaceAttempt[]>(order_.size())),
        next_start_(LoopClock::now()),
        deadline_(deadline),
        options_(options) {
    // The timer waits on no socket and is linked only when it is set.
    timer_.on_event = nullptr;
    timer_.timer_slot = Waiter::no_timer;
  }
  ConnectRace(const ConnectRace&) = delete;
  ConnectRace& operator=(const ConnectRace&) = delete;
  ConnectRace(ConnectRace&&) = delete;
  ConnectRace& operator=(ConnectRace&&) = delete;
  ~ConnectRace() {
    if (timer_.linked()) {
      loop_->unlink(timer_);
    }
    for (RaceAttempt& attempt : started()) {
      if (attempt.waiter.linked()) {
        loop_->unlink(attempt.waiter);
      }
    }
  }

  [[nodiscard]] bool out_of_time() const noexcept {
    return deadline_ && LoopClock::now() >= *deadline_;
  }
  [[nodiscard]] bool in_flight() const noexcept { return in_flight_ != 0; }

  // Starts the next addresses whose turn has come, or one at once when
  // nothing is in flight; gives the stream of one that connected at once.
  AsyncStream* start_due() {
    while (started_ < order_.size() && (in_flight_ == 0 || LoopClock::now() >= next_start_)) {
      RaceAttempt& attempt = attempts_[started_];
      start(attempt, order_[started_++]);
      if (attempt.stream && !attempt.waiter.linked()) {
        return &*attempt.stream;
      }
    }
    return nullptr;
  }

  // Suspends the task until an attempt ends, the next start is due or the
  // deadline comes; gives 0, or the errno of a timer that could not be set.
  [[nodiscard]] auto next_event() noexcept {
    // Never ready: the race calls it only when it must wait.
    struct Awaiter : std::suspend_always {
      ConnectRace* race;
      [[nodiscard]] bool await_suspend(std::coroutine_handle<> task) const noexcept {
        return race->suspend(task);
      }
      [[nodiscard]] int await_resume() const noexcept { return race->resumed(); }
    };
    return Awaiter{{}, this};
  }

  // Takes in the attempts that ended: gives the first that connected, the
  // earliest started and so the one preferred; closes those that failed.
  AsyncStream* collect() noexcept {
    for (RaceAttempt& attempt : started()) {
      if (!attempt.stream || !ended(attempt)) {
        continue;
      }
      attempt.error = sys::pending_error(attempt.stream->io_.descriptor());
      if (attempt.error == 0) {
        return &*attempt.stream;
      }
      attempt.stream.reset();
      --in_flight_;
      next_start_ = LoopClock::now();  // a failure hands its turn on at once
    }
    return nullptr;
  }

  [[nodiscard]] ConnectError timed_out() const {
    return detail::timed_out(heading_, failed_attempts(started(), true),
                             options_.timeout.value_or(std::chrono::milliseconds::zero()));
  }
  [[nodiscard]] ConnectError all_failed() const {
    return detail::all_failed(heading_, failed_attempts(started(), false));
  }
  [[nodiscard]] ConnectError failed(int error) const {
    return failed_call(heading_, error, failed_attempts(started(), false));
  }

 private:
  [[nodiscard]] std::span<RaceAttempt> started() const noexcept {
    return {attempts_.get(), started_};
  }

  // A connect that fails at once, or whose socket the loop cannot watch,
  // is an attempt that failed; one in flight waits in its write slot.
  void start(RaceAttempt& attempt, const Address* address) {
    attempt.address = address;
    OwnedFd socket;
    const Started outcome = start_connect(*address, socket);
    if (outcome == Started::failed) {
      attempt.error = errno;
      return;
    }
    attempt.stream.emplace(AsyncStream(*loop_, Stream(std::move(socket))));
    if (outcome == Started::connected) {
      return;
    }
    attempt.waiter.watched = &attempt.stream->io_;
    attempt.waiter.on_event = &connect_event;
    attempt.waiter.timer_slot = Waiter::no_timer;
    if (const int refused = loop_->wait(attempt.stream->io_, attempt.waiter, no_timeout);
        refused != 0) {
      attempt.error = refused;
      attempt.stream.reset();
      return;
    }
    ++in_flight_;
    next_start_ = Deadline::later(LoopClock::now(), options_.stagger);
  }

  bool suspend(std::coroutine_handle<> task) noexcept {
    for (RaceAttempt& attempt : started()) {
      attempt.waiter.frame = task.address();
    }
    timer_.frame = task.address();
    Moment due = deadline_;
    if (started_ < order_.size()) {
      due = due ? std::min(*due, next_start_) : next_start_;
    }
    if (due) {
      failure_ = loop_->add_timer(timer_, *due);
      if (failure_ == 0) {
        timer_.place = Waiter::Place::timer;
      }
    }
    return failure_ == 0;
  }

  // An attempt's wake takes the timer out, to be set afresh.
  int resumed() noexcept {
    if (timer_.linked()) {
      loop_->unlink(timer_);
    }
    timer_.failure = 0;
    return std::exchange(failure_, 0);
  }

  // Whether the loop has woken the attempt's wait, or has it queued to be
  // woken in this round and the socket is writable already: the connect
  // has ended either way.
  bool ended(RaceAttempt& attempt) noexcept {
    switch (attempt.waiter.place) {
      case Waiter::Place::none:
        return true;
      case Waiter::Place::socket:
      case Waiter::Place::timer:  // an attempt has no timer of its own
        return false;
      case Waiter::Place::woken:
        if (!connect_ended(attempt.waiter)) {
          return false;
        }
        loop_->unlink(attempt.waiter);
        return true;
    }
    return false;
  }

  LoopCore* loop_;
  std::string heading_;
  std::vector<const Address*> order_;
  // As many as there are addresses, made at once: the loop holds pointers
  // into them, so they never move.
  std::unique_ptr<RaceAttempt[]> attempts_;
  std::size_t started_ = 0;
  std::size_t in_flight_ = 0;
  LoopClock::time_point next_start_;
  Moment deadline_;
  ConnectOptions options_;
  Waiter timer_{nullptr, Direction::read};
  int failure_ = 0;
};

namespace {

Moment deadline_of(const Timeout& timeout) noexcept {
  if (!timeout) {
    return std::nullopt;
  }
  return Deadline::later(LoopClock::now(), *timeout);
}

// The race itself; the deadline was set when the connect began.
Task<AsyncStream, ConnectError> raced(LoopCore* loop, std::string heading,
                                      std::vector<Address> addresses, Moment deadline,
                                      ConnectOptions options) {
  if (addresses.empty()) {
    co_return std::unexpected(no_address(heading));
  }
  ConnectRace race(*loop, std::move(heading), addresses, deadline, options);
  for (;;) {
    if (race.out_of_time()) {
      co_return std::unexpected(race.timed_out());
    }
    if (AsyncStream* connected = race.start_due(); connected != nullptr) {
      co_return std::move(*connected);
    }
    if (!race.in_flight()) {
      co_return std::unexpected(race.all_failed());
    }
    if (const int failed = co_await race.next_event(); failed != 0) {
      co_return std::unexpected(race.failed(failed));
    }
    if (AsyncStream* connected = race.collect(); connected != nullptr) {
      co_return std::move(*connected);
    }
  }
}

Task<AsyncStream, ConnectError> to_addresses(LoopCore* loop, std::vector<Address> addresses,
                                             ConnectOptions options) {
  if (auto refused = refused_options(operation, options)) {
    co_return std::unexpected(std::move(*refused));
  }
  co_return co_await raced(loop, operation, std::move(addresses), deadline_of(options.timeout),
                           options);
}

// The lookup runs on a worker thread while the loop goes on, within the
// same deadline as the race; running out while it runs is the race's own
// time-out, with no address tried.
Task<AsyncStream, ConnectError> to_host(LoopCore* loop, std::string host, std::string service,
                                        ConnectOptions options) {
  if (auto refused = refused_options(operation, options)) {
    co_return std::unexpected(std::move(*refused));
  }
  const Moment deadline = deadline_of(options.timeout);
  std::string heading = race_heading(operation, host, service);
  auto answer = co_await looked_up(CoreWaker::make(*loop), name_request(host, service), deadline);
  if (!answer) {
    if (answer.error() == ETIMEDOUT) {
      co_return std::unexpected(
          timed_out(heading, {}, options.timeout.value_or(std::chrono::milliseconds::zero())));
    }
    co_return std::unexpected(failed_call(heading, answer.error(), {}));
  }
  auto addresses = addresses_of(heading, *answer);
  if (!addresses) {
    co_return std::unexpected(std::move(addresses.error()));
  }
  co_return co_await raced(loop, std::move(heading), std::move(*addresses), deadline, options);
}

}  // namespace

}  // namespace detail

// The arguments are copied into the task, which may start long after this
// returns.
Task<AsyncStream, ConnectError> EventLoop::connect(std::span<const Address> addresses,
                                                   ConnectOptions options) const {
  return detail::to_addresses(core_.get(), std::vector<Address>(addresses.begin(), addresses.end()),
                              options);
}

Task<AsyncStream, ConnectError> EventLoop::connect(std::string_view host, std::string_view service,
                                                   ConnectOptions options) const {
  return detail::to_host(core_.get(), std::string(host), std::string(service), options);
}

}  // namespace brantle
