// SPDX-License-Identifier: MIT
#include "brantle/loop_group.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <span>
#include <system_error>
#include <tuple>
#include <utility>

#include "brantle/signals.hpp"
#include "failure.hpp"

namespace brantle {

namespace {

using Clock = EventLoop::Clock;
using namespace std::chrono_literals;

// How often a stopping loop looks whether its tasks have all ended: the
// most a stop outlasts the last of them.
constexpr auto stop_look = 10ms;

// Pid 0 asks for the calling thread's mask, so a thread held to CPUs 0 to 3 of a larger machine
// counts 4. A mask that cannot be read counts as one CPU, which still gives a group a thread.
std::size_t cpus_of_process() noexcept {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) {
    return 1;
  }
  return static_cast<std::size_t>(CPU_COUNT(&cpus));
}

// An explicit count wins even when it disagrees with `cpus`, and `start` then refuses the pair:
// threads 4 with cpus {2, 3} gives 4 here and EINVAL there. With threads 0 the same list gives 2.
std::size_t thread_count(const LoopGroupOptions& options) noexcept {
  if (options.threads != 0) {
    return options.threads;
  }
  return options.cpus.empty() ? cpus_of_process() : options.cpus.size();
}

// 0 or the errno.
int pin_to(std::int32_t cpu) noexcept {
  // Checked before the cast below, which would turn -1 into a huge index. The pthread call returns
  // its error instead of setting errno, so its result is passed on as it is.
  if (cpu < 0 || cpu >= CPU_SETSIZE) {
    return EINVAL;
  }
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(static_cast<std::size_t>(cpu), &cpus);
  return ::pthread_setaffinity_np(::pthread_self(), sizeof cpus, &cpus);
}

// Keeps the loop running, asleep, for what other threads post to it: the
// stop cancels it.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the loop outlives it
Task<> keep_running(const EventLoop& loop) {
  static_cast<void>(co_await loop.sleep_until(Clock::time_point::max()));
  co_return {};
}

// Stops the loop once only this task is left, or at `deadline`, when the
// loop's destruction takes the rest.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the loop outlives it
Task<> stop_by(EventLoop& loop, Clock::time_point deadline) {
  // The count includes this task, so 1 means it is alone. With a deadline 25 ms away the looks
  // come at about 0, 10, 20 and 25 ms, the last sleep being cut short by the `min`.
  while (detail::LoopAccess::core(loop).spawned_count() > 1) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      break;
    }
    static_cast<void>(co_await loop.sleep_until(std::min(deadline, now + stop_look)));
  }
  loop.stop();
  co_return {};
}

// Takes the first signal of `signals`, then stops the group.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the group outlives it
Task<> stop_on_signal(LoopGroup& group, SignalSet signals, std::chrono::milliseconds grace) {
  auto signal = co_await signals.next();
  if (!signal) {
    co_return std::unexpected(signal.error());
  }
  group.stop_within(grace);
  co_return {};
}

}  // namespace

GroupLoop::~GroupLoop() = default;

void GroupLoop::on_stop(StopAction action) {
  // Once the stop has begun the list has already been run, so a late action is called at once
  // instead of being stored and missed.
  if (deadline_) {
    action(*deadline_);
    return;
  }
  stop_actions_.push_back(std::move(action));
}

void GroupLoop::begin_stop(Clock::time_point deadline) {
  if (deadline_) {
    return;
  }
  // Set before the actions run, and the list is swapped out first: an action that itself calls
  // `on_stop` then has the new one run directly, and does not grow the vector being walked.
  deadline_ = deadline;
  for (const StopAction& action : std::exchange(stop_actions_, {})) {
    action(deadline);
  }
  keep_running_.cancel();
  signal_watch_.cancel();
  // With no grace left the loop stops without looking at its tasks; otherwise `stop_by` gives them
  // until the deadline.
  if (Clock::now() >= deadline) {
    loop_->stop();
  } else {
    loop_->spawn(stop_by(*loop_, deadline));
  }
}

LoopGroup::LoopGroup(LoopGroupOptions options)
    : options_(std::move(options)), threads_(thread_count(options_)) {}

LoopGroup::~LoopGroup() {
  // `joined` empties `workers_`, so a group already waited for skips this. Otherwise the threads
  // must be joined here, as destroying a joinable std::thread ends the program.
  if (!workers_.empty()) {
    stop_within(options_.stop_grace);
    std::ignore = wait();
  }
}

bool LoopGroup::started() const noexcept {
  const std::scoped_lock locked(mutex_);
  return started_;
}

Result<void> LoopGroup::start(Setup setup) {
  constexpr std::string_view starting = "LoopGroup.start";
  {
    const std::scoped_lock locked(mutex_);
    if (start_called_ || threads_ == 0 ||
        (!options_.cpus.empty() && options_.cpus.size() != threads_)) {
      return std::unexpected(detail::operation_error(starting, EINVAL));
    }
    // Set before the signals are checked, so a start refused for a bad signal still uses up the
    // group's one start.
    start_called_ = true;
  }
  if (!options_.stop_signals.empty()) {
    sigset_t wanted;
    sigset_t before;
    sigemptyset(&wanted);
    for (const std::int32_t signal : options_.stop_signals) {
      if (sigaddset(&wanted, signal) != 0 || signal == SIGKILL || signal == SIGSTOP) {
        return std::unexpected(detail::operation_error(starting, EINVAL));
      }
    }
    // Blocked before any worker is created, because a new thread inherits its creator's mask.
    if (const int failed = ::pthread_sigmask(SIG_BLOCK, &wanted, &before); failed != 0) {
      return std::unexpected(detail::operation_error(starting, failed));
    }
    sigset_t anew;
    sigemptyset(&anew);
    // Remembers just the signals this call blocked, for `joined` to unblock. If SIGTERM was
    // blocked before and SIGINT was not, stop signals {SIGINT, SIGTERM} leave only SIGINT here.
    for (const std::int32_t signal : options_.stop_signals) {
      if (sigismember(&before, signal) == 0) {
        sigaddset(&anew, signal);
      }
    }
    blocked_anew_ = anew;
  }
  setup_ = std::move(setup);
  // Sized before the first thread starts: workers write to their own slots by index, so these
  // vectors must not grow under them.
  remotes_.resize(threads_);
  members_.assign(threads_, nullptr);
  workers_.reserve(threads_);
  for (std::size_t index = 0; index < threads_; ++index) {
    try {
      workers_.emplace_back([this, index] { serve(index); });
    } catch (const std::system_error& error) {
      record_error(detail::operation_error(starting, error.code().value()));
      break;
    }
  }
  bool failed = false;
  {
    std::unique_lock locked(mutex_);
    // Compares with the threads that were really created, not `threads_`: if the third of four
    // cannot start, two reports are enough.
    starting_.wait(locked, [this] { return ready_ == workers_.size(); });
    failed = first_error_.has_value();
    started_ = !failed;
  }
  if (failed) {
    stop();
    return joined();
  }
  return {};
}

// Each return path first calls `started_one` exactly once; without that report `start` would wait
// for ever.
void LoopGroup::serve(std::size_t index) {
  if (!options_.cpus.empty()) {
    if (const int failed = pin_to(options_.cpus[index]); failed != 0) {
      started_one(index, nullptr,
                  std::unexpected(detail::operation_error("LoopGroup.start pin", failed)));
      return;
    }
  }
  auto made = options_.engine ? EventLoop::create(*options_.engine) : EventLoop::create();
  if (!made) {
    started_one(index, nullptr, std::unexpected(made.error()));
    return;
  }
  EventLoop& loop = *made;
  remotes_[index] = loop.remote();
  {
    GroupLoop member(loop, index, *this);
    member.keep_running_ = loop.spawn(keep_running(loop));
    Result<void> set = setup_(member);
    // Only the first loop watches the signals, so one task takes the signal and stops the whole
    // group.
    if (set && index == 0 && !options_.stop_signals.empty()) {
      auto signals = SignalSet::create(loop, options_.stop_signals);
      if (signals) {
        member.signal_watch_ =
            loop.spawn(stop_on_signal(*this, std::move(*signals), options_.stop_grace));
      } else {
        set = std::unexpected(signals.error());
      }
    }
    // Read before `set` is moved from on the next line.
    const bool run = set.has_value();
    started_one(index, &member, std::move(set));
    if (run) {
      if (auto ran = loop.run(); !ran) {
        record_error(ran.error());
        stop();
      }
    }
    // Cleared under the mutex before `member` is destroyed, so `stop_within` cannot reach a member
    // or loop that is gone.
    const std::scoped_lock locked(mutex_);
    members_[index] = nullptr;
  }
  // The loop goes here, on its thread, and with it every task still left.
}

void LoopGroup::started_one(std::size_t index, GroupLoop* member, Result<void> outcome) {
  // Recorded before the lock below, since `record_error` takes the same mutex.
  if (!outcome) {
    record_error(outcome.error());
  }
  const std::scoped_lock locked(mutex_);
  if (member != nullptr) {
    members_[index] = member;
    // A stop that came before this member was listed could not post to it, so it is posted here.
    // Both sides hold the mutex, so a member gets the stop from one of them, not both.
    if (stop_deadline_) {
      member->loop().post([member, deadline = *stop_deadline_] { member->begin_stop(deadline); });
    }
  }
  // Failures count too: it means the worker has reported, not that its loop runs.
  ++ready_;
  starting_.notify_all();
}

void LoopGroup::record_error(const MessageError& error) {
  {
    const std::scoped_lock locked(mutex_);
    if (!first_error_) {
      first_error_ = error;
    }
  }
  stop();
}

void LoopGroup::stop_within(std::chrono::milliseconds grace) {
  const std::scoped_lock locked(mutex_);
  // The first stop fixes the deadline: after a stop with 30 s of grace, one with 5 s changes
  // nothing.
  if (!start_called_ || stop_deadline_) {
    return;
  }
  const Clock::time_point deadline = Clock::now() + grace;
  stop_deadline_ = deadline;
  for (GroupLoop* member : members_) {
    if (member != nullptr) {
      // Posted, so that `begin_stop` runs on the loop's own thread and can use the member's state
      // without a lock.
      member->loop().post([member, deadline] { member->begin_stop(deadline); });
    }
  }
}

Result<void> LoopGroup::wait() { return joined(); }

Result<void> LoopGroup::joined() {
  for (std::thread& worker : workers_) {
    if (worker.joinable()) {
      worker.join();
    }
  }
  // A second call finds no threads to join and gives the same first error again.
  workers_.clear();
  if (blocked_anew_) {
    ::pthread_sigmask(SIG_UNBLOCK, &*blocked_anew_, nullptr);
    blocked_anew_.reset();
  }
  const std::scoped_lock locked(mutex_);
  if (first_error_) {
    return std::unexpected(*first_error_);
  }
  return {};
}

SharedPort::SharedPort(Address address, ListenOptions options) noexcept
    : address_(address), options_(options) {
  // Forced on whatever the caller chose, as several sockets are to listen on one address.
  options_.reuse_port = true;
}

Result<AsyncListener> SharedPort::listen(const EventLoop& loop) {
  // Held across the bind, so that two loops asking for port 0 at once cannot each be given a
  // different port.
  const std::scoped_lock locked(mutex_);
  auto listener = Listener::bind(address_, options_);
  if (!listener) {
    return std::unexpected(listener.error());
  }
  // With port 0 the first bind lets the system choose, say 40001; that address is kept, and later
  // calls bind 40001. If reading it fails, `bound_` stays false and the next call begins afresh.
  if (!bound_) {
    auto bound = listener->local_addr();
    if (!bound) {
      return std::unexpected(bound.error());
    }
    address_ = *bound;
    bound_ = true;
  }
  return loop.adopt(std::move(*listener));
}

// Gives the address as asked for, port 0 included, until a first `listen` has stored the real one.
Address SharedPort::address() const {
  const std::scoped_lock locked(mutex_);
  return address_;
}

}  // namespace brantle
