// SPDX-License-Identifier: MIT
// The ring: submissions batched into one io_uring_enter each round of the
// loop, completions reaped from the shared ring without a system call.
#include "ring.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>

#include "sys.hpp"

namespace brantle::detail {

namespace {

// Room for the requests of a server of a thousand connections, each with a
// receive and a send in flight, before a submission needs a system call of
// its own; completions have four times the room, and overflow beyond it
// is kept by the kernel (IORING_FEAT_NODROP) rather than lost.
constexpr unsigned submission_entries = 2048;
constexpr unsigned completion_entries = 8192;
constexpr std::size_t initial_records = 1024;

// The completion of a cancel the loop sent, which nothing waits for.
constexpr std::uint64_t no_waiter = 0;

int set_up(io_uring& ring, unsigned flags) noexcept {
  io_uring_params params{};
  params.flags = flags | IORING_SETUP_CQSIZE;
  params.cq_entries = completion_entries;
  return io_uring_queue_init_params(submission_entries, &ring, &params);
}

}  // namespace

std::expected<std::unique_ptr<Ring>, int> Ring::create() noexcept {
  std::unique_ptr<Ring> ring(new (std::nothrow) Ring());
  if (ring == nullptr) {
    return std::unexpected(ENOMEM);
  }
  // One thread submits, and completions' work runs only when it waits:
  // the kernel then does that work in batches. Older kernels lack both.
  int made = set_up(ring->ring_, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN |
                                     IORING_SETUP_SUBMIT_ALL);
  if (made == -EINVAL) {
    made = set_up(ring->ring_, 0);
  }
  if (made < 0) {
    return std::unexpected(-made);
  }
  ring->initialised_ = true;
  try {
    ring->records_.reserve(initial_records);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ENOMEM);
  }
  return ring;
}

Ring::~Ring() {
  if (initialised_) {
    clean_up_all();
    io_uring_queue_exit(&ring_);
  }
}

// Every waiter is gone by now (the loop destroys its tasks first), so what
// completes still is only cleaned up.
void Ring::clean_up_all() noexcept {
  static_cast<void>(io_uring_submit(&ring_));
  static_cast<void>(io_uring_get_events(&ring_));
  for (;;) {
    std::array<io_uring_cqe*, 64> ready{};
    const unsigned count = io_uring_peek_batch_cqe(&ring_, ready.data(), ready.size());
    if (count == 0) {
      return;
    }
    for (unsigned i = 0; i < count; ++i) {
      hand_over(ready[i]->user_data, ready[i]->res);
    }
    io_uring_cq_advance(&ring_, count);
  }
}

io_uring_sqe* Ring::next_submission() noexcept {
  io_uring_sqe* submission = io_uring_get_sqe(&ring_);
  if (submission == nullptr) [[unlikely]] {
    // A full queue goes to the kernel now, making room.
    static_cast<void>(io_uring_submit(&ring_));
    submission = io_uring_get_sqe(&ring_);
  }
  return submission;
}

std::uint32_t Ring::take_record(Waiter& waiter, bool closes_result) noexcept {
  std::uint32_t index = free_;
  if (index != none) {
    free_ = records_[index].next_free;
  } else {
    if (records_.size() >= none - 1) {
      return none;
    }
    try {
      records_.push_back({});
    } catch (const std::bad_alloc&) {
      return none;
    }
    index = static_cast<std::uint32_t>(records_.size() - 1);
  }
  records_[index] = {.waiter = &waiter, .next_free = none, .closes_result = closes_result};
  waiter.ring_record = index;
  return index;
}

int Ring::submit(Waiter& waiter, const RingRequest& request) noexcept {
  io_uring_sqe* submission = next_submission();
  if (submission == nullptr) [[unlikely]] {
    return EAGAIN;
  }
  const bool accepts = request.call == RingRequest::Call::accept;
  const std::uint32_t record = take_record(waiter, accepts);
  if (record == none) [[unlikely]] {
    io_uring_prep_nop(submission);
    io_uring_sqe_set_data64(submission, no_waiter);
    return ENOMEM;
  }
  switch (request.call) {
    case RingRequest::Call::recv:
      io_uring_prep_recv(submission, request.descriptor, request.data, request.size,
                         static_cast<int>(request.flags));
      break;
    case RingRequest::Call::send:
      io_uring_prep_send(submission, request.descriptor, request.data, request.size,
                         static_cast<int>(request.flags));
      break;
    case RingRequest::Call::accept:
      io_uring_prep_accept(submission, request.descriptor, static_cast<sockaddr*>(request.data),
                           static_cast<socklen_t*>(request.length),
                           static_cast<int>(request.flags));
      break;
  }
  io_uring_sqe_set_data64(submission, std::uint64_t{record} + 1);
  return 0;
}

int Ring::poll(Waiter& waiter) noexcept {
  io_uring_sqe* submission = next_submission();
  if (submission == nullptr) [[unlikely]] {
    return EAGAIN;
  }
  const std::uint32_t record = take_record(waiter, false);
  if (record == none) [[unlikely]] {
    io_uring_prep_nop(submission);
    io_uring_sqe_set_data64(submission, no_waiter);
    return ENOMEM;
  }
  const unsigned mask = waiter.side == Direction::read ? POLLIN | POLLRDHUP : POLLOUT;
  io_uring_prep_poll_add(submission, waiter.watched->descriptor(), mask);
  io_uring_sqe_set_data64(submission, std::uint64_t{record} + 1);
  return 0;
}

void Ring::cancel(const Waiter& waiter) noexcept {
  io_uring_sqe* submission = next_submission();
  if (submission == nullptr) [[unlikely]] {
    return;  // the time-out then waits for the request's own end
  }
  io_uring_prep_cancel64(submission, std::uint64_t{waiter.ring_record} + 1, 0);
  io_uring_sqe_set_data64(submission, no_waiter);
}

void Ring::abandon(Waiter& waiter) noexcept {
  const std::uint32_t record = std::exchange(waiter.ring_record, Waiter::no_record);
  records_[record].waiter = nullptr;
  // A request still in the queue is one the kernel has not seen: it goes
  // first, so that the cancel finds it.
  if (io_uring_sq_ready(&ring_) != 0) {
    static_cast<void>(io_uring_submit(&ring_));
  }
  io_uring_sync_cancel_reg cancel{};
  cancel.addr = std::uint64_t{record} + 1;
  cancel.fd = -1;
  cancel.timeout.tv_sec = -1;
  cancel.timeout.tv_nsec = -1;
  // Cancelled, or done already: either way the kernel is through with it.
  static_cast<void>(io_uring_register_sync_cancel(&ring_, &cancel));
}

void Ring::hand_over(std::uint64_t user_data, std::int32_t result) noexcept {
  if (user_data == no_waiter) {
    return;
  }
  const auto index = static_cast<std::uint32_t>(user_data - 1);
  Record& record = records_[index];
  Waiter* waiter = record.waiter;
  const bool closes_result = record.closes_result;
  record.next_free = free_;
  free_ = index;
  if (waiter == nullptr) {
    if (closes_result && result >= 0) {
      static_cast<void>(sys::close(result));
    }
    return;
  }
  waiter->ring_record = Waiter::no_record;
  waiter->on_event(*waiter, result);
}

int Ring::complete(const Timeout& wait) noexcept {
  if (io_uring_cq_ready(&ring_) == 0) {
    io_uring_cqe* first = nullptr;
    int waited = 0;
    if (wait) {
      const auto nanoseconds = std::chrono::nanoseconds(*wait).count();
      __kernel_timespec limit{.tv_sec = nanoseconds / 1'000'000'000,
                              .tv_nsec = nanoseconds % 1'000'000'000};
      waited = io_uring_submit_and_wait_timeout(&ring_, &first, 1, &limit, nullptr);
    } else {
      waited = io_uring_submit_and_wait(&ring_, 1);
    }
    if (waited < 0 && waited != -ETIME && waited != -EINTR && waited != -EAGAIN &&
        waited != -EBUSY) [[unlikely]] {
      return -waited;
    }
  }
  std::array<io_uring_cqe*, 256> ready{};
  const unsigned count = io_uring_peek_batch_cqe(&ring_, ready.data(), ready.size());
  for (unsigned i = 0; i < count; ++i) {
    batch_[i] = {.user_data = ready[i]->user_data, .result = ready[i]->res};
  }
  io_uring_cq_advance(&ring_, count);
  for (unsigned i = 0; i < count; ++i) {
    hand_over(batch_[i].user_data, batch_[i].result);
  }
  return 0;
}

}  // namespace brantle::detail
