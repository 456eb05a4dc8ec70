// SPDX-License-Identifier: MIT
// The event loop's rounds: start what was spawned, resume what woke, wait
// in the poll set until the next timer, hand each event to its socket's
// waiters.
#include "brantle/event_loop.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <span>
#include <string>
#include <utility>

#include "brantle/async_datagram_socket.hpp"
#include "brantle/async_listener.hpp"
#include "brantle/async_stream.hpp"
#include "connecting.hpp"
#include "deadline.hpp"
#include "failure.hpp"
#include "forks.hpp"
#include "ring.hpp"
#include "sys.hpp"

namespace brantle {

namespace detail {

namespace {

// Room for the descriptors and timers of a small server before either
// grows; they grow to their high-water mark and no further.
constexpr std::size_t initial_descriptors = 1024;
constexpr std::size_t initial_timers = 64;

// What wakes a reader and a writer: an error or a hang-up wakes both, so
// that their next call reports it.
constexpr std::uint32_t wakes_reader = EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP;
constexpr std::uint32_t wakes_writer = EPOLLOUT | EPOLLERR | EPOLLHUP;

}  // namespace

void forget_spawned(SpawnLinks& links) noexcept { links.owner->forget(links); }

// NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): events_ is the kernel's to fill
LoopCore::LoopCore(PollSet set)
    : set_(std::move(set)),
      unwatched_(std::make_unique<IoState>(*this, -1)),
      watched_(initial_descriptors, unwatched_.get()),
      woken_{.previous = &woken_, .next = &woken_},
      generation_(fork_generation()) {
  timers_.reserve(initial_timers);
}

// NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): events_ serves epoll alone
LoopCore::LoopCore(std::unique_ptr<Ring> ring)
    : ring_(std::move(ring)),
      engine_(Engine::io_uring),
      woken_{.previous = &woken_, .next = &woken_},
      generation_(fork_generation()) {
  timers_.reserve(initial_timers);
}

// The tasks go first, while the lists their waits unlink from still stand;
// then what was posted and not run, which may post to other loops; last
// the wake's read or registration.
LoopCore::~LoopCore() {
#ifndef NDEBUG
  // Elsewhere the ring refuses the cancels that free the buffers of its
  // requests in flight.
  if (ring_ != nullptr && ring_thread_ != std::thread::id() &&
      ring_thread_ != std::this_thread::get_id() && made_by_this_process()) [[unlikely]] {
    called_from_wrong_thread("the destruction of an io_uring EventLoop");
  }
#endif
  to_start_ = to_start_last_ = nullptr;
  while (spawned_ != nullptr) {
    spawned_->handle.destroy();
  }
  if (remote_ == nullptr) {
    return;
  }
  remote_->close();
  posted_.clear();
  if (ring_ != nullptr && wake_waiter_.ring_record != Waiter::no_record) {
    ring_->abandon(wake_waiter_, Ring::Kept::nothing);
  }
  wake_io_->reader_ = nullptr;
  wake_io_.reset();
}

// A blocking eventfd: the ring's read of it then waits for a write, where
// a non-blocking one could complete at once with EAGAIN. Nothing else
// reads it, and a write blocks only at a count no loop reaches.
int LoopCore::open_remote() noexcept {
  OwnedFd wake(::eventfd(0, EFD_CLOEXEC));
  if (wake.descriptor() < 0) {
    return errno;
  }
  const std::int32_t descriptor = wake.descriptor();
  try {
    remote_ = std::make_shared<Remote>(*this, std::move(wake));
    wake_io_ = std::make_unique<IoState>(*this, descriptor);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  wake_waiter_.watched = wake_io_.get();
  wake_waiter_.on_event = &LoopCore::on_wake;
  wake_waiter_.timer_slot = Waiter::no_timer;
  wake_waiter_.ring_record = Waiter::no_record;
  if (ring_ != nullptr) {
    return arm_wake();
  }
  return wait_for_event(*wake_io_, wake_waiter_, no_timeout);
}

int LoopCore::arm_wake() noexcept {
  return ring_->read(wake_waiter_, std::as_writable_bytes(std::span(&wake_count_, 1)));
}

// On epoll the waiter stays in its slot for the next edge; on the ring its
// read goes in again, with the next submission. A read that failed (the
// ring torn down) is not armed again.
void LoopCore::on_wake(Waiter& waiter, std::int32_t result) noexcept {
  LoopCore& loop = waiter.watched->loop();
  if (loop.ring_ != nullptr && result >= 0) {
    static_cast<void>(loop.arm_wake());
  }
}

void LoopCore::spawn_here(std::coroutine_handle<> frame, SpawnLinks& links) noexcept {
  links.owner = this;
  links.handle = frame;
  links.previous = nullptr;
  links.next = spawned_;
  if (spawned_ != nullptr) {
    spawned_->previous = &links;
  }
  spawned_ = &links;
  links.next_to_start = nullptr;
  (to_start_last_ != nullptr ? to_start_last_->next_to_start : to_start_) = &links;
  to_start_last_ = &links;
  ++spawned_count_;
}

// A task not yet started is also on the list of those to start, unless
// the loop's destructor emptied that list first.
void LoopCore::forget(SpawnLinks& links) noexcept {
  (links.previous != nullptr ? links.previous->next : spawned_) = links.next;
  if (links.next != nullptr) {
    links.next->previous = links.previous;
  }
  if (links.next_to_start != nullptr || to_start_last_ == &links) [[unlikely]] {
    forget_unstarted(links);
  }
  links.owner = nullptr;
  --spawned_count_;
}

// A task cancelled through its handle before its first round: the list of
// those to start is short and singly linked, so it is walked.
void LoopCore::forget_unstarted(SpawnLinks& links) noexcept {
  SpawnLinks* before = nullptr;
  for (SpawnLinks* at = to_start_; at != nullptr; before = at, at = at->next_to_start) {
    if (at != &links) {
      continue;
    }
    (before != nullptr ? before->next_to_start : to_start_) = links.next_to_start;
    if (to_start_last_ == &links) {
      to_start_last_ = before;
    }
    links.next_to_start = nullptr;
    return;
  }
}

void end_joined(LoopCore& loop, Joined& joined) noexcept {
  joined.ended = true;
  if (Waiter* joiner = std::exchange(joined.joiner, nullptr); joiner != nullptr) {
    loop.wake(*joiner);
  }
}

// A joiner may wait on several tasks, or with a time-out: it is woken once,
// by the first, and its timer goes.
void LoopCore::wake(Waiter& waiter) noexcept {
  if (waiter.place == Waiter::Place::woken) {
    return;
  }
  unlink(waiter);
  push_woken(waiter);
}

void LoopCore::start_spawned() noexcept {
  while (to_start_ != nullptr) {
    SpawnLinks& started = *to_start_;
    to_start_ = started.next_to_start;
    if (to_start_ == nullptr) {
      to_start_last_ = nullptr;
    }
    started.next_to_start = nullptr;
    renew_share();
    started.handle.resume();
  }
}

bool LoopCore::made_by_this_process() const noexcept { return generation_ == fork_generation(); }

namespace {

[[gnu::cold]] MessageError run_from_own_task() {
  return MessageError("EventLoop.run: called from one of the loop's own tasks", EDEADLK);
}

[[gnu::cold]] MessageError run_on_another_ring_thread() {
  return MessageError(
      "EventLoop.run: an io_uring loop runs on the thread that first ran it, not on another",
      EPERM);
}

[[gnu::cold]] MessageError run_in_child() {
  return MessageError(
      "EventLoop.run: the loop belongs to the process that made it, not to this child of it",
      EPERM);
}

}  // namespace

// A run inside one of its own tasks would wait for that task to end, and
// so for ever.
Result<void> LoopCore::run() {
  if (running_) [[unlikely]] {
    return std::unexpected(run_from_own_task());
  }
  if (!made_by_this_process()) [[unlikely]] {
    return std::unexpected(run_in_child());
  }
  if (ring_ != nullptr) {
    if (ring_thread_ == std::thread::id()) {
      ring_thread_ = std::this_thread::get_id();
    } else if (ring_thread_ != std::this_thread::get_id()) [[unlikely]] {
      return std::unexpected(run_on_another_ring_thread());
    }
  }
  running_ = true;
  runner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  // However the run ends: a stop is for the run it ends.
  class Ended {
   public:
    explicit Ended(LoopCore& loop) noexcept : loop_(loop), before_(run_here(&loop)) {}
    Ended(const Ended&) = delete;
    Ended& operator=(const Ended&) = delete;
    Ended(Ended&&) = delete;
    Ended& operator=(Ended&&) = delete;
    ~Ended() {
      loop_.running_ = false;
      loop_.stopping_ = false;
      loop_.runner_.store(std::thread::id(), std::memory_order_relaxed);
      run_here(before_);
    }

   private:
    LoopCore& loop_;
    LoopCore* before_;
  };
  const Ended ended(*this);
  return run_rounds();
}

// Each round runs what is ready as it begins: what yields or wakes during
// it waits for the next, after the timers and the events, so that a task
// that is always ready holds up nobody.
Result<void> LoopCore::run_rounds() {
  for (;;) {
    if (remote_->pending()) [[unlikely]] {
      run_posted();
    }
    start_spawned();
    run_woken();
    if (stopping_ || spawned_count_ == 0) {
      return {};
    }
    const std::optional<Timeout> wait = next_wait();
    if (!wait) {
      continue;
    }
    if (const int failed = wait_for_events(*wait); failed != 0) [[unlikely]] {
      return std::unexpected(operation_error("EventLoop.run", failed));
    }
  }
}

// How long the next wait for events may last, or none when the next round
// comes first: a timer resumed a task, or tasks are ready and the loop
// looked for events a short while ago. With tasks ready, events are looked
// for without waiting: at once after a yield, else once in a while, so
// that tasks that only hand each other values make no system call for it.
std::optional<Timeout> LoopCore::next_wait() noexcept {
  Timeout wait = std::nullopt;
  if (!timers_.empty()) [[unlikely]] {
    const auto now = LoopClock::now();
    if (expire(now)) {
      return std::nullopt;
    }
    // The last timer may have been a ring request's, now cancelled.
    if (!timers_.empty()) {
      wait = until_next_timer(now);
    }
  }
  if (to_start_ != nullptr || woken_.next != &woken_) [[unlikely]] {
    if (!look_for_events_ && ++rounds_unlooked_ < rounds_between_looks) {
      return std::nullopt;
    }
    wait = std::chrono::milliseconds(0);
  }
  look_for_events_ = false;
  rounds_unlooked_ = 0;
  return wait;
}

// Work posted from other threads runs first in its round, each piece with
// a task's full share, as it may resume one.
void LoopCore::run_posted() {
  if (remote_->take(posted_)) {
    stopping_ = true;
  }
  for (Posted& work : posted_) {
    renew_share();
    work();
  }
  posted_.clear();
}

// 0, or the errno of a wait the engine refused. A wait that may block
// tells the door first, so that a post from now on wakes it; one with
// something posted already only looks.
int LoopCore::wait_for_events(const Timeout& wait) noexcept {
  const bool may_block = !wait || wait->count() != 0;
  const Timeout until =
      may_block && !remote_->sleep() ? Timeout(std::chrono::milliseconds(0)) : wait;
  const int failed = wait_on_engine(until);
  if (may_block) {
    remote_->awake();
  }
  return failed;
}

int LoopCore::wait_on_engine(const Timeout& wait) noexcept {
  if (ring_ != nullptr) {
    return ring_->complete(wait);
  }
  const auto ready = set_.wait(events_, wait);
  if (!ready) [[unlikely]] {
    return ready.error() == std::errc::interrupted ? 0 : ready.error().code();
  }
  dispatch(*ready);
  return 0;
}

// Each event marks its socket ready the ways it reports, and resumes the
// wait of each such way. With both a reader and a writer woken, the writer
// goes on the woken list and the reader is tried at once: after a task
// runs, its socket may be gone, and the other wait with it, which then
// ends with ECANCELED from that list.
void LoopCore::dispatch(std::size_t count) noexcept {
  for (const PollEvent& event : std::span(events_).first(count)) {
    // Every token is an index that was registered, and the table never
    // shrinks; a socket closed since the wait reported it left the state
    // with no waiter in its place.
    IoState* io = watched_[event.token()];
    const std::uint32_t bits = event.bits();
    io->ready_ |= bits;
    // A writer waits only while a send finds no room, which is rare; so
    // its slot is looked at before the bits.
    Waiter* reader = io->reader_;
    Waiter* writer = io->writer_;
    const bool wake_reader = reader != nullptr && (bits & wakes_reader) != 0;
    if (writer != nullptr && (bits & wakes_writer) != 0 && writer->place == Waiter::Place::socket)
        [[unlikely]] {
      if (!wake_reader) {
        writer->on_event(*writer, 0);
        continue;
      }
      push_woken(*writer);
    }
    // Only a writer is ever put on the woken list while it keeps its slot,
    // so a reader in its slot is one waiting on the socket.
    if (wake_reader) {
      reader->on_event(*reader, 0);
    }
  }
}

// A woken waiter keeps its socket slot, so that the socket's end finds it.
void LoopCore::push_woken(Waiter& waiter) noexcept {
  waiter.place = Waiter::Place::woken;
  waiter.next = &woken_;
  waiter.previous = woken_.previous;
  woken_.previous->next = &waiter;
  woken_.previous = &waiter;
}

// The woken are taken over as a batch, around a node of the batch's own,
// so that what is woken while it runs waits for the next round; a waiter
// still leaves the batch by itself when its task is destroyed.
void LoopCore::run_woken() noexcept {
  if (woken_.next == &woken_) [[likely]] {
    return;
  }
  WokenLinks batch{.previous = woken_.previous, .next = woken_.next};
  batch.next->previous = &batch;
  batch.previous->next = &batch;
  woken_.next = woken_.previous = &woken_;
  while (batch.next != &batch) {
    // Only waiters are linked into the ring besides its own node.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-static-cast-downcast): see above
    auto& waiter = static_cast<Waiter&>(*batch.next);
    batch.next = waiter.next;
    waiter.next->previous = &batch;
    waiter.place = Waiter::Place::none;
    renew_share();
    if (waiter.watched == nullptr) {
      waiter.resume();  // cancelled, its socket gone, or a sleep that yielded
    } else {
      waiter.place = Waiter::Place::socket;
      waiter.on_event(waiter, 0);
    }
  }
}

// On epoll the socket is registered first, as any wait does, since its
// operation may then have to wait for an event.
int LoopCore::yield_turn(IoState& io, Waiter& waiter, TimeoutCount timeout) noexcept {
  if (slot_of(io, waiter.side) != nullptr) [[unlikely]] {
    return EBUSY;
  }
  if (!io.on_ring_ && !io.registered_) {
    if (const int failed = watch(io); failed != 0) {
      return failed;
    }
  }
  waiter.ring_record = Waiter::no_record;
  if (const int failed = link_and_time(io, waiter, timeout); failed != 0) {
    return failed;
  }
  look_for_events_ = true;
  push_woken(waiter);
  return 0;
}

void LoopCore::yield_turn(Waiter& waiter) noexcept {
  look_for_events_ = true;
  push_woken(waiter);
}

int LoopCore::watch(IoState& io) noexcept {
  const std::int32_t descriptor = io.descriptor_;
  if (descriptor < 0) {
    return EBADF;
  }
  const auto index = static_cast<std::size_t>(descriptor);
  if (index >= watched_.size()) {
    try {
      watched_.resize(std::max(index + 1, watched_.size() * 2), unwatched_.get());
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
  }
  const auto added = set_.add(Socket(descriptor),
                              PollEvents::readable | PollEvents::writable |
                                  PollEvents::peer_shut_down | PollEvents::edge_triggered,
                              index);
  if (!added) {
    return added.error().code();
  }
  watched_[index] = &io;
  io.registered_ = true;
  return 0;
}

int LoopCore::link_and_time(IoState& io, Waiter& waiter, TimeoutCount timeout) noexcept {
  slot_of(io, waiter.side) = &waiter;
  waiter.place = Waiter::Place::socket;
  if (timeout != no_timeout) {
    if (const int failed = add_timer(waiter, std::chrono::milliseconds(timeout)); failed != 0) {
      unlink_socket(waiter);
      return failed;
    }
  }
  return 0;
}

int LoopCore::ring_wait(IoState& io, Waiter& waiter, TimeoutCount timeout) noexcept {
  if (slot_of(io, waiter.side) != nullptr) {
    return EBUSY;
  }
  if (const int refused = ring_->poll(waiter); refused != 0) {
    return refused;
  }
  return link_and_time(io, waiter, timeout);
}

int LoopCore::ring_start(IoState& io, Waiter& waiter, const RingRequest& request,
                         TimeoutCount timeout) noexcept {
  check_thread("a socket's operation");
  if (slot_of(io, waiter.side) != nullptr) [[unlikely]] {
    return EBUSY;
  }
  if (const int refused = ring_->submit(waiter, request); refused != 0) [[unlikely]] {
    return refused;
  }
  return link_and_time(io, waiter, timeout);
}

int LoopCore::ring_again(Waiter& waiter, const RingRequest& request) noexcept {
  return ring_->submit(waiter, request);
}

int LoopCore::ring_poll(Waiter& waiter) noexcept { return ring_->poll(waiter); }

bool LoopCore::ring_receives(IoState& io) const noexcept { return ring_->receives(io); }

std::int64_t LoopCore::ring_take(IoState& io, std::span<std::byte> into) noexcept {
  return ring_->take(io, into);
}

int LoopCore::ring_receive(IoState& io, Waiter& waiter, TimeoutCount timeout) noexcept {
  check_thread("AsyncStream.recv");
  if (slot_of(io, waiter.side) != nullptr) {
    return EBUSY;
  }
  waiter.ring_record = Waiter::no_record;
  if (const int refused = ring_->arm(io); refused != 0) {
    return refused;
  }
  return link_and_time(io, waiter, timeout);
}

int LoopCore::ring_rearm(IoState& io) noexcept { return ring_->arm(io); }

std::size_t LoopCore::ring_take_kept(IoState& io, std::span<std::byte> into) noexcept {
  return ring_->take_kept(io, into);
}

std::int32_t LoopCore::ring_take_kept_connection(IoState& io, void* address,
                                                 std::uint32_t* length) noexcept {
  return ring_->take_kept_connection(io, address, length);
}

void LoopCore::moved_kept(const IoState& from, IoState& to) noexcept {
  ring_->moved_kept(from, to);
}

void LoopCore::moved(IoState& io) noexcept {
  if (ring_ != nullptr) {
    ring_->moved(io);
    return;
  }
  watched_[static_cast<std::size_t>(io.descriptor_)] = &io;
}

// The socket is still open: its registration is taken out of the poll set
// here, since another descriptor of the same file (a dup, one passed or
// inherited) would keep it, and its events, after the close. Nothing is
// taken from a loop this process did not make.
void LoopCore::forget(IoState& io) noexcept {
  for (Waiter** slot : {&io.reader_, &io.writer_}) {
    Waiter* waiter = std::exchange(*slot, nullptr);
    if (waiter == nullptr) {
      continue;
    }
    if (waiter->timer_slot != Waiter::no_timer) {
      remove_timer(*waiter);
    }
    if (ring_ != nullptr && waiter->place == Waiter::Place::socket &&
        waiter->ring_record != Waiter::no_record) {
      ring_->abandon(*waiter, Ring::Kept::nothing);
    }
    waiter->failure = ECANCELED;
    waiter->watched = nullptr;
    if (waiter->place != Waiter::Place::woken) {
      push_woken(*waiter);
    }
  }
  if (io.registered_) {
    const auto index = static_cast<std::size_t>(io.descriptor_);
    watched_[index] = unwatched_.get();
    io.registered_ = false;
    if (made_by_this_process()) {
      // A refusal leaves nothing to do: the descriptor is closed next.
      const auto removed = set_.remove(Socket(io.descriptor_));
      static_cast<void>(removed);
    }
  }
  if (ring_ != nullptr) {
    ring_->drop(io);
  }
}

void LoopCore::unlink_socket(Waiter& waiter) noexcept {
  if (waiter.place == Waiter::Place::socket && waiter.watched->on_ring() &&
      waiter.ring_record != Waiter::no_record) {
    waiter.watched->loop().ring_->abandon(waiter, Ring::Kept::for_the_socket);
  }
  if (waiter.place == Waiter::Place::woken) {
    waiter.previous->next = waiter.next;
    waiter.next->previous = waiter.previous;
  }
  if (waiter.place == Waiter::Place::socket ||
      (waiter.place == Waiter::Place::woken && waiter.watched != nullptr)) {
    slot_of(*waiter.watched, waiter.side) = nullptr;
  }
  waiter.place = Waiter::Place::none;
}

void LoopCore::unlink(Waiter& waiter) noexcept {
  unlink_socket(waiter);
  if (waiter.timer_slot != Waiter::no_timer) {
    remove_timer(waiter);
  }
}

int LoopCore::add_timer(Waiter& waiter, LoopClock::time_point deadline) noexcept {
  if (timers_.size() >= Waiter::no_timer) [[unlikely]] {
    return ENOMEM;
  }
  try {
    timers_.push_back({.due = deadline, .waiter = &waiter});
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  waiter.timer_slot = static_cast<std::uint32_t>(timers_.size() - 1);
  sift_up(waiter.timer_slot);
  return 0;
}

int LoopCore::add_timer(Waiter& waiter, std::chrono::milliseconds timeout) noexcept {
  return add_timer(waiter, Deadline::later(LoopClock::now(), timeout));
}

// Resumes every wait whose deadline has come: a socket's ends with
// ETIMEDOUT, a sleep with nothing. Whether any was.
bool LoopCore::expire(LoopClock::time_point now) noexcept {
  bool resumed = false;
  while (!timers_.empty() && timers_.front().due <= now) {
    Waiter& waiter = *timers_.front().waiter;
    if (ring_ != nullptr && waiter.watched != nullptr && waiter.ring_record != Waiter::no_record) {
      // Its request's completion ends it, as ETIMEDOUT once cancelled.
      remove_timer(waiter);
      waiter.failure = ETIMEDOUT;
      ring_->cancel(waiter);
      continue;
    }
    unlink(waiter);
    if (waiter.watched != nullptr) {
      waiter.failure = ETIMEDOUT;
    }
    renew_share();
    waiter.resume();
    resumed = true;
  }
  return resumed;
}

Timeout LoopCore::until_next_timer(LoopClock::time_point now) const noexcept {
  return std::chrono::ceil<std::chrono::milliseconds>(timers_.front().due - now);
}

void LoopCore::place_timer(const Timer& timer, std::size_t slot) noexcept {
  timers_[slot] = timer;
  timer.waiter->timer_slot = static_cast<std::uint32_t>(slot);
}

void LoopCore::remove_timer(Waiter& waiter) noexcept {
  const std::size_t slot = waiter.timer_slot;
  const Timer last = timers_.back();
  timers_.pop_back();
  waiter.timer_slot = Waiter::no_timer;
  if (slot < timers_.size()) {
    place_timer(last, slot);
    sift_up(slot);
    sift_down(last.waiter->timer_slot);
  }
}

void LoopCore::sift_up(std::size_t slot) noexcept {
  const Timer moving = timers_[slot];
  while (slot > 0) {
    const std::size_t parent = (slot - 1) / 2;
    if (timers_[parent].due <= moving.due) {
      break;
    }
    place_timer(timers_[parent], slot);
    slot = parent;
  }
  place_timer(moving, slot);
}

void LoopCore::sift_down(std::size_t slot) noexcept {
  const Timer moving = timers_[slot];
  const std::size_t size = timers_.size();
  for (;;) {
    std::size_t child = (2 * slot) + 1;
    if (child >= size) {
      break;
    }
    if (child + 1 < size && timers_[child + 1].due < timers_[child].due) {
      ++child;
    }
    if (moving.due <= timers_[child].due) {
      break;
    }
    place_timer(timers_[child], slot);
    slot = child;
  }
  place_timer(moving, slot);
}

MessageError cancelled_error() { return operation_error("TaskHandle.cancel", ECANCELED); }
MessageError join_timed_out() { return operation_error("TaskHandle.wait", ETIMEDOUT); }
MessageError no_task_error() { return MessageError("TaskHandle: no task", EINVAL); }
MessageError timeout_error() { return operation_error("EventLoop.timeout", ETIMEDOUT); }

MessageError wait_error(std::string_view operation, int errnum) {
  if (errnum == refused_timeout) {
    return negative_timeout(operation);
  }
  return operation_error(operation, errnum);
}

MessageError wait_error(std::string_view operation, const Address& address, int errnum) {
  if (errnum == refused_timeout) {
    return named(operation, address, negative_timeout(operation));
  }
  return operation_error(operation, address, errnum);
}

TransferError transfer_error(std::string_view operation, int errnum, std::size_t done,
                             std::size_t size) {
  if (errnum == 0) {
    return {MessageError(std::string(operation) + ": end of stream after " + std::to_string(done) +
                         " of " + std::to_string(size) + " bytes"),
            done, true};
  }
  return {wait_error(operation, errnum), done};
}

bool ready_now(std::int32_t descriptor, Direction direction) noexcept {
  std::array<pollfd, 1> watched{
      {{.fd = descriptor,
        .events = static_cast<short>(direction == Direction::read ? POLLIN | POLLRDHUP : POLLOUT),
        .revents = 0}}};
  return sys::poll(watched, 0) != 0;
}

}  // namespace detail

namespace {

constexpr const char* engine_variable = "BRANTLE_ENGINE";

[[gnu::cold]] MessageError unknown_engine(std::string_view named) {
  return MessageError(std::string("EventLoop.create: ") + engine_variable + " is \"" +
                          std::string(named) + "\", not epoll or io_uring",
                      EINVAL);
}

}  // namespace

Result<EventLoop> EventLoop::create() {
  const char* named = std::getenv(engine_variable);  // NOLINT(concurrency-mt-unsafe): read only
  if (named == nullptr || *named == '\0') {
    auto ring = create(Engine::io_uring);
    return ring ? std::move(ring) : create(Engine::epoll);
  }
  const std::string_view name(named);
  if (name == "epoll") {
    return create(Engine::epoll);
  }
  if (name == "io_uring") {
    return create(Engine::io_uring);
  }
  return std::unexpected(unknown_engine(name));
}

Result<EventLoop> EventLoop::create(Engine engine) {
  if (engine == Engine::io_uring) {
    auto ring = detail::Ring::create();
    if (!ring) {
      return std::unexpected(detail::operation_error("EventLoop.create io_uring", ring.error()));
    }
    return with_remote(std::make_unique<detail::LoopCore>(std::move(*ring)));
  }
  auto set = PollSet::create();
  if (!set) {
    return std::unexpected(detail::named("EventLoop.create", set.error()));
  }
  return with_remote(std::make_unique<detail::LoopCore>(std::move(*set)));
}

Result<EventLoop> EventLoop::with_remote(std::unique_ptr<detail::LoopCore> core) {
  if (const int failed = core->open_remote(); failed != 0) {
    return std::unexpected(detail::operation_error("EventLoop.create eventfd", failed));
  }
  return EventLoop(std::move(core));
}

EventLoop::Sleep EventLoop::sleep_for(std::chrono::milliseconds duration) const noexcept {
  return {*core_, detail::Deadline::later(detail::LoopClock::now(), duration)};
}

// A socket handed to the loop is made non-blocking first.
template <typename Async, typename Owned>
Result<Async> EventLoop::adopted(Owned owned) const {
  if (auto switched = owned.set_nonblocking(true); !switched) {
    return std::unexpected(detail::named("EventLoop.adopt", switched.error()));
  }
  return Async(*core_, std::move(owned));
}

Result<AsyncStream> EventLoop::adopt(Stream stream) const {
  return adopted<AsyncStream>(std::move(stream));
}

Result<AsyncListener> EventLoop::adopt(Listener listener) const {
  return adopted<AsyncListener>(std::move(listener));
}

Result<AsyncDatagramSocket> EventLoop::adopt(DatagramSocket socket) const {
  return adopted<AsyncDatagramSocket>(std::move(socket));
}

// The socket is non-blocking from the start; the wait for the handshake is
// a wait to write, and SO_ERROR says how it went.
Task<AsyncStream> EventLoop::connect(Address to, Timeout timeout) const {
  constexpr const char* operation = "AsyncStream.connect";
  if (timeout && timeout->count() < 0) {
    co_return std::unexpected(detail::named(operation, to, detail::negative_timeout(operation)));
  }
  OwnedFd socket;
  const detail::Started started = detail::start_connect(to, socket);
  if (started == detail::Started::failed) {
    co_return std::unexpected(detail::operation_error(operation, to, errno));
  }
  AsyncStream stream(*core_, Stream(std::move(socket)));
  if (started == detail::Started::in_flight) {
    if (auto written = co_await stream.writable(timeout); !written) {
      co_return std::unexpected(detail::operation_error(operation, to, written.error().code()));
    }
    if (const int failed = detail::sys::pending_error(stream.stream().handle().descriptor());
        failed != 0) {
      co_return std::unexpected(detail::operation_error(operation, to, failed));
    }
  }
  co_return stream;
}

}  // namespace brantle
