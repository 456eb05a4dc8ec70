// SPDX-License-Identifier: MIT
// The ring: submissions batched into one io_uring_enter each round of the
// loop, completions reaped from the shared ring without a system call.
#include "ring.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "forks.hpp"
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

// The ring's receive buffers: enough that a thousand connections each with
// a message come in at once find one, small enough that the pool stays
// a few MiB. A socket keeps at most `most_queued` of them before its
// multishot receive is stopped until its receives catch up.
constexpr unsigned buffer_count = 2048;
constexpr unsigned buffer_size = 2048;
constexpr std::uint16_t most_queued = 8;
constexpr int buffer_group = 0;
constexpr std::size_t buffer_bytes = std::size_t{buffer_count} * buffer_size;

// The completion of a cancel the loop sent, which nothing waits for.
constexpr std::uint64_t no_waiter = 0;

// An abandoned request is cancelled again, after a wait of up to a
// millisecond for the next completion, until its own has come: at most
// about a second, which only a fault of the kernel's would reach.
constexpr int most_cancel_passes = 1000;
constexpr long cancel_pass_wait_ns = 1'000'000;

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
  // Made disabled, so that the one thread is the first to submit (the
  // thread that runs the loop) rather than the one that made it.
  int made = set_up(ring->ring_, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN |
                                     IORING_SETUP_SUBMIT_ALL | IORING_SETUP_R_DISABLED);
  ring->enabled_ = made < 0;
  if (made == -EINVAL) {
    made = set_up(ring->ring_, 0);
  }
  if (made < 0) {
    return std::unexpected(-made);
  }
  ring->initialised_ = true;
  ring->generation_ = fork_generation();
  try {
    ring->records_.reserve(initial_records);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ENOMEM);
  }
  // Without buffer rings (before Linux 5.19) each receive goes into its
  // own buffer as a request of its own.
  static_cast<void>(ring->set_up_buffers());
  return ring;
}

bool Ring::set_up_buffers() noexcept {
  const std::size_t ring_bytes = buffer_count * sizeof(io_uring_buf);
  void* entries = sys::map_memory(ring_bytes);
  if (entries == nullptr) {
    return false;
  }
  io_uring_buf_reg registration{};
  registration.ring_addr = reinterpret_cast<std::uintptr_t>(entries);
  registration.ring_entries = buffer_count;
  registration.bgid = buffer_group;
  auto* memory = static_cast<std::byte*>(sys::map_memory(buffer_bytes));
  if (memory == nullptr || io_uring_register_buf_ring(&ring_, &registration, 0) != 0) {
    if (memory != nullptr) {
      sys::unmap_memory(memory, buffer_bytes);
    }
    sys::unmap_memory(entries, ring_bytes);
    return false;
  }
  try {
    chunks_.assign(buffer_count, Chunk{.size = 0, .taken = 0, .next = IoState::no_chunk});
  } catch (const std::bad_alloc&) {
    static_cast<void>(io_uring_unregister_buf_ring(&ring_, buffer_group));
    sys::unmap_memory(memory, buffer_bytes);
    sys::unmap_memory(entries, ring_bytes);
    return false;
  }
  buffer_ring_ = static_cast<io_uring_buf_ring*>(entries);
  buffer_memory_ = memory;
  io_uring_buf_ring_init(buffer_ring_);
  const int mask = io_uring_buf_ring_mask(buffer_count);
  for (unsigned i = 0; i < buffer_count; ++i) {
    io_uring_buf_ring_add(buffer_ring_, buffer_memory_ + (std::size_t{i} * buffer_size),
                          buffer_size, static_cast<unsigned short>(i), mask, static_cast<int>(i));
  }
  io_uring_buf_ring_advance(buffer_ring_, buffer_count);
  return true;
}

Ring::~Ring() {
  if (initialised_) {
    clean_up_all();
    io_uring_queue_exit(&ring_);
  }
  if (buffer_ring_ != nullptr) {
    sys::unmap_memory(buffer_ring_, buffer_count * sizeof(io_uring_buf));
    sys::unmap_memory(buffer_memory_, buffer_bytes);
  }
}

// Every waiter is gone by now (the loop destroys its tasks first), so what
// completes still is only cleaned up.
void Ring::clean_up_all() noexcept {
  for (KeptCompletion& kept : kept_) {
    if (kept.connection >= 0) {
      static_cast<void>(sys::close(kept.connection));
    }
  }
  kept_.clear();
  if (!made_by_this_process()) {
    return;
  }
  enable();
  static_cast<void>(io_uring_submit(&ring_));
  static_cast<void>(io_uring_get_events(&ring_));
  for (;;) {
    std::array<io_uring_cqe*, 64> ready{};
    const unsigned count = io_uring_peek_batch_cqe(&ring_, ready.data(), ready.size());
    if (count == 0) {
      return;
    }
    for (unsigned i = 0; i < count; ++i) {
      hand_over(ready[i]->user_data, ready[i]->res, ready[i]->flags);
    }
    io_uring_cq_advance(&ring_, count);
  }
}

io_uring_sqe* Ring::next_submission() noexcept {
  io_uring_sqe* submission = io_uring_get_sqe(&ring_);
  if (submission == nullptr) [[unlikely]] {
    // A full queue goes to the kernel now, making room.
    enable();
    static_cast<void>(io_uring_submit(&ring_));
    submission = io_uring_get_sqe(&ring_);
  }
  return submission;
}

std::uint32_t Ring::take_record(Waiter* waiter, IoState* stream, bool closes_result) noexcept {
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
  records_[index] = {.waiter = waiter,
                     .stream = stream,
                     .data = nullptr,
                     .length = nullptr,
                     .next_free = none,
                     .closes_result = closes_result,
                     .watches_hang_up = false};
  if (waiter != nullptr) {
    waiter->ring_record = index;
  }
  return index;
}

void Ring::free_record(std::uint32_t index) noexcept {
  records_[index].next_free = free_;
  free_ = index;
}

Ring::Started Ring::start(Waiter* waiter, IoState* stream, bool closes_result) noexcept {
  io_uring_sqe* submission = next_submission();
  if (submission == nullptr) [[unlikely]] {
    return {.submission = nullptr, .record = none, .refused = EAGAIN};
  }
  const std::uint32_t record = take_record(waiter, stream, closes_result);
  if (record == none) [[unlikely]] {
    io_uring_prep_nop(submission);
    io_uring_sqe_set_data64(submission, no_waiter);
    return {.submission = nullptr, .record = none, .refused = ENOMEM};
  }
  return {.submission = submission, .record = record, .refused = 0};
}

void Ring::started(const Started& request) noexcept {
  io_uring_sqe_set_data64(request.submission, std::uint64_t{request.record} + 1);
}

bool Ring::made_by_this_process() const noexcept { return generation_ == fork_generation(); }

// The completion of a cancelled request is work the kernel defers to the
// ring's next wait, and until it is done the request holds its socket's
// file: a close would then reach the peer only at the next round. So that
// work is run here.
void Ring::cancel_now(std::uint32_t record) noexcept {
  if (!made_by_this_process()) [[unlikely]] {
    return;
  }
  enable();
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
  static_cast<void>(io_uring_get_events(&ring_));
}

void Ring::cancel_later(std::uint32_t record) noexcept {
  io_uring_sqe* submission = next_submission();
  if (submission == nullptr) [[unlikely]] {
    cancel_now(record);  // needs no room in the queue
    return;
  }
  io_uring_prep_cancel64(submission, std::uint64_t{record} + 1, 0);
  io_uring_sqe_set_data64(submission, no_waiter);
}

int Ring::submit(Waiter& waiter, const RingRequest& request) noexcept {
  const Started begun = start(&waiter, nullptr, request.call == RingRequest::Call::accept);
  if (begun.refused != 0) [[unlikely]] {
    return begun.refused;
  }
  io_uring_sqe* submission = begun.submission;
  // A send's completion keeps nothing: what it sent is gone anyway.
  if (request.call != RingRequest::Call::send) {
    records_[begun.record].data = request.data;
    records_[begun.record].length = request.length;
  }
  switch (request.call) {
    case RingRequest::Call::recv:
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): a receive's buffer is its own
      io_uring_prep_recv(submission, request.descriptor, const_cast<void*>(request.data),
                         request.size, static_cast<int>(request.flags));
      break;
    case RingRequest::Call::send:
      io_uring_prep_send(submission, request.descriptor, request.data, request.size,
                         static_cast<int>(request.flags));
      break;
    case RingRequest::Call::accept: {
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): the address is the accept's own
      auto* address = static_cast<sockaddr*>(const_cast<void*>(request.data));
      io_uring_prep_accept(submission, request.descriptor, address,
                           static_cast<socklen_t*>(request.length),
                           static_cast<int>(request.flags));
      break;
    }
  }
  started(begun);
  return 0;
}

int Ring::read(Waiter& waiter, std::span<std::byte> into) noexcept {
  const Started begun = start(&waiter, nullptr, false);
  if (begun.refused != 0) [[unlikely]] {
    return begun.refused;
  }
  io_uring_prep_read(begun.submission, waiter.watched->descriptor(), into.data(),
                     static_cast<unsigned>(into.size()), 0);
  started(begun);
  return 0;
}

int Ring::poll(Waiter& waiter) noexcept {
  const Started begun = start(&waiter, nullptr, false);
  if (begun.refused != 0) [[unlikely]] {
    return begun.refused;
  }
  const unsigned mask = waiter.side == Direction::read ? POLLIN | POLLRDHUP : POLLOUT;
  io_uring_prep_poll_add(begun.submission, waiter.watched->descriptor(), mask);
  started(begun);
  return 0;
}

void Ring::cancel(const Waiter& waiter) noexcept { cancel_later(waiter.ring_record); }

// A completion that came before the cancel is still to be handed over, in
// this batch or in the ring: a receive's bytes in the waiter's buffer and
// an accept's connection are what epoll would have left in the socket.
void Ring::abandon(Waiter& waiter, Kept kept) noexcept {
  const std::uint32_t record = std::exchange(waiter.ring_record, Waiter::no_record);
  records_[record].waiter = nullptr;
  const std::optional<std::int32_t> came = cancel_until_completed(record);
  if (!came) {
    return;
  }
  const Record taken = records_[record];
  free_record(record);
  if (kept == Kept::for_the_socket && waiter.watched != nullptr) {
    keep(taken, *came, *waiter.watched);
  } else if (taken.closes_result && *came >= 0) {
    static_cast<void>(sys::close(*came));
  }
}

// A cancel can return before the kernel is through with the request: it
// finds none that waits as deferred work to be tried again (its socket was
// ready when its poll was armed, or the poll has fired), and one that a
// worker thread of the kernel's runs is only interrupted. Either can go on
// in that worker, reading or filling the waiter's buffer after the waiter
// is gone and sending its bytes after later sends. So the cancel is made
// again, after a short wait for the ring's next completion, until the
// request's own has come; the bound only keeps a fault of the kernel's
// from hanging the loop.
template <typename Found>
auto Ring::cancel_until(std::uint32_t record, Found found) noexcept {
  for (int pass = 0; pass < most_cancel_passes && made_by_this_process(); ++pass) {
    cancel_now(record);
    if (auto got = found()) {
      return got;
    }
    wait_for_next_completion();
  }
  return decltype(found()){};
}

std::optional<std::int32_t> Ring::cancel_until_completed(std::uint32_t record) noexcept {
  return cancel_until(record, [this, record] { return take_completion(record); });
}

// As `cancel_until_completed`, for a request whose completions are left
// to be handed over: a multishot receive's or a poll's.
void Ring::cancel_until_ended(std::uint32_t record) noexcept {
  static_cast<void>(cancel_until(record, [this, record] {
    return waiting_completion(record, Look::last_only, false).has_value();
  }));
}

void Ring::wait_for_next_completion() noexcept {
  __kernel_timespec limit{.tv_sec = 0, .tv_nsec = cancel_pass_wait_ns};
  io_uring_cqe* first = nullptr;
  static_cast<void>(
      io_uring_wait_cqes(&ring_, &first, io_uring_cq_ready(&ring_) + 1, &limit, nullptr));
}

std::optional<std::int32_t> Ring::waiting_completion(std::uint32_t record, Look look,
                                                     bool take) noexcept {
  const std::uint64_t wanted = std::uint64_t{record} + 1;
  const auto is_it = [wanted, look](std::uint64_t user_data, std::uint32_t flags) {
    return user_data == wanted && (look == Look::any || (flags & IORING_CQE_F_MORE) == 0);
  };
  // Marked, when taken, as a completion of the loop's own, which nothing
  // takes.
  for (unsigned i = batch_next_; i < batch_count_; ++i) {
    if (is_it(batch_[i].user_data, batch_[i].flags)) {
      if (take) {
        batch_[i].user_data = no_waiter;
      }
      return batch_[i].result;
    }
  }
  if (!made_by_this_process()) [[unlikely]] {
    return std::nullopt;
  }
  unsigned head = 0;
  io_uring_cqe* completion = nullptr;
  io_uring_for_each_cqe(&ring_, head, completion) {
    if (is_it(completion->user_data, completion->flags)) {
      if (take) {
        completion->user_data = no_waiter;
      }
      return completion->res;
    }
  }
  return std::nullopt;
}

std::optional<std::int32_t> Ring::take_completion(std::uint32_t record) noexcept {
  return waiting_completion(record, Look::any, true);
}

// Kept in memory of the loop's own; should that not be had, it is lost
// as it was before.
void Ring::keep(const Record& record, std::int32_t result, IoState& io) noexcept {
  // An accept takes a descriptor (0 included), a receive at least a byte;
  // a send or a poll takes nothing, and an end or a failure is found again.
  const bool took = record.closes_result ? result >= 0 : result > 0;
  if (record.data == nullptr || !took) {
    return;
  }
  try {
    KeptCompletion* kept = kept_for(io);
    if (kept == nullptr) {
      kept = &kept_.emplace_back(KeptCompletion{
          .io = &io, .bytes = {}, .taken = 0, .connection = -1, .address_size = 0, .address = {}});
      io.kept_ = true;
    }
    if (record.closes_result) {
      kept->connection = result;
      kept->address_size = std::min(*static_cast<const std::uint32_t*>(record.length),
                                    static_cast<std::uint32_t>(Address::capacity));
      std::memcpy(kept->address.data(), record.data, kept->address_size);
      return;
    }
    const auto* bytes = static_cast<const std::byte*>(record.data);
    kept->bytes.insert(kept->bytes.end(), bytes, bytes + result);
  } catch (const std::bad_alloc&) {
    if (record.closes_result) {
      static_cast<void>(sys::close(result));
    }
  }
}

Ring::KeptCompletion* Ring::kept_for(const IoState& io) noexcept {
  if (!io.kept_) {
    return nullptr;
  }
  const auto found = std::ranges::find(kept_, &io, &KeptCompletion::io);
  return found == kept_.end() ? nullptr : &*found;
}

void Ring::forget_kept(IoState& io) noexcept {
  const auto found = std::ranges::find(kept_, &io, &KeptCompletion::io);
  if (found != kept_.end()) {
    if (found->connection >= 0) {
      static_cast<void>(sys::close(found->connection));
    }
    *found = std::move(kept_.back());
    kept_.pop_back();
  }
  io.kept_ = false;
}

std::size_t Ring::take_kept(IoState& io, std::span<std::byte> into) noexcept {
  KeptCompletion* kept = kept_for(io);
  if (kept == nullptr) {
    return 0;
  }
  const std::size_t count = std::min(into.size(), kept->bytes.size() - kept->taken);
  std::memcpy(into.data(), kept->bytes.data() + kept->taken, count);
  kept->taken += count;
  if (kept->taken == kept->bytes.size()) {
    forget_kept(io);
  }
  return count;
}

std::int32_t Ring::take_kept_connection(IoState& io, void* address,
                                        std::uint32_t* length) noexcept {
  KeptCompletion* kept = kept_for(io);
  if (kept == nullptr) {
    return -1;
  }
  const std::int32_t connection = std::exchange(kept->connection, -1);
  std::memcpy(address, kept->address.data(), kept->address_size);
  *length = kept->address_size;
  forget_kept(io);
  return connection;
}

void Ring::hand_over(std::uint64_t user_data, std::int32_t result, std::uint32_t flags) noexcept {
  if (user_data == no_waiter) {
    return;
  }
  const auto index = static_cast<std::uint32_t>(user_data - 1);
  const Record record = records_[index];
  if ((flags & IORING_CQE_F_MORE) == 0) {
    free_record(index);
  }
  if (record.stream != nullptr) {
    if (record.watches_hang_up) {
      hung_up(*record.stream);
    } else {
      received(*record.stream, result, flags);
    }
    return;
  }
  if (record.waiter == nullptr) {
    // Given up: only what the completion holds is cleaned up.
    if ((flags & IORING_CQE_F_BUFFER) != 0) {
      give_back(static_cast<std::uint16_t>(flags >> IORING_CQE_BUFFER_SHIFT));
    } else if (record.closes_result && result >= 0) {
      static_cast<void>(sys::close(result));
    }
    return;
  }
  record.waiter->ring_record = Waiter::no_record;
  record.waiter->on_event(*record.waiter, result);
}

// A multishot receive's completion: a chunk for the socket's list, or its
// end. A socket with `most_queued` chunks unread stops receiving until its
// receives take them, so that a reader that never reads holds no more.
void Ring::received(IoState& io, std::int32_t result, std::uint32_t flags) noexcept {
  const bool goes_on = (flags & IORING_CQE_F_MORE) != 0;
  if (!goes_on) {
    io.received_record_ = IoState::no_receive;
  }
  bool ran_out = false;
  if ((flags & IORING_CQE_F_BUFFER) != 0) {
    const auto buffer = static_cast<std::uint16_t>(flags >> IORING_CQE_BUFFER_SHIFT);
    if (result > 0) {
      chunks_[buffer] = {
          .size = static_cast<std::uint32_t>(result), .taken = 0, .next = IoState::no_chunk};
      if (io.last_chunk_ == IoState::no_chunk) {
        io.first_chunk_ = buffer;
      } else {
        chunks_[io.last_chunk_].next = buffer;
      }
      io.last_chunk_ = buffer;
      ++io.queued_;
      if (io.queued_ >= most_queued && goes_on) {
        cancel_later(io.received_record_);
      }
    } else {
      // The end, or a failure, may come with a buffer it did not fill.
      give_back(buffer);
    }
  }
  if (result == -ENOBUFS) {
    ran_out = true;
  } else if (result == 0 || (result < 0 && result != -ECANCELED)) {
    io.received_end_ = result;
  }
  Waiter* reader = io.reader_;
  if (reader != nullptr && reader->ring_record == Waiter::no_record) {
    reader->on_event(*reader, ran_out ? LoopCore::buffers_ran_out : 0);
  }
}

void Ring::give_back(std::uint16_t buffer) noexcept {
  io_uring_buf_ring_add(buffer_ring_, buffer_memory_ + (std::size_t{buffer} * buffer_size),
                        buffer_size, buffer, io_uring_buf_ring_mask(buffer_count), 0);
  io_uring_buf_ring_advance(buffer_ring_, 1);
}

bool Ring::receives(IoState& io) const noexcept {
  if (io.receives_ == IoState::Receives::unknown) [[unlikely]] {
    int domain = 0;
    socklen_t size = sizeof domain;
    const bool tcp = sys::get_option(io.descriptor_, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 &&
                     (domain == AF_INET || domain == AF_INET6);
    io.receives_ = tcp && buffer_ring_ != nullptr ? IoState::Receives::multishot
                                                  : IoState::Receives::one_by_one;
  }
  return io.receives_ == IoState::Receives::multishot;
}

int Ring::arm(IoState& io) noexcept {
  if (io.received_record_ != IoState::no_receive || io.received_end_ != IoState::not_ended) {
    return 0;
  }
  const Started begun = start(nullptr, &io, false);
  if (begun.refused != 0) [[unlikely]] {
    return begun.refused;
  }
  io_uring_sqe* submission = begun.submission;
  io_uring_prep_recv_multishot(submission, io.descriptor_, nullptr, 0, 0);
  submission->flags |= IOSQE_BUFFER_SELECT;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): the kernel's layout
  submission->buf_group = buffer_group;
  started(begun);
  io.received_record_ = begun.record;
  if (io.hang_up_record_ == IoState::no_receive) [[unlikely]] {
    watch_hang_up(io);
  }
  return 0;
}

// A multishot receive can miss the peer's reset (the connection closed,
// the receive still armed with nothing more completing): so the peer's
// end, a reset or an error is watched apart, with each arming of the
// receive, and when it comes the receive is cancelled, to be armed anew by
// the next reader, which then finds what is left. Without room or a record
// the stream goes unwatched.
void Ring::watch_hang_up(IoState& io) noexcept {
  const Started begun = start(nullptr, &io, false);
  if (begun.refused != 0) [[unlikely]] {
    return;
  }
  records_[begun.record].watches_hang_up = true;
  io_uring_prep_poll_add(begun.submission, io.descriptor_, POLLRDHUP);
  started(begun);
  io.hang_up_record_ = begun.record;
}

// The watch is armed again with the next receive, which then reads what
// is left, the end or the failure included.
void Ring::hung_up(IoState& io) noexcept {
  io.hang_up_record_ = IoState::no_receive;
  if (io.received_record_ != IoState::no_receive && io.received_end_ == IoState::not_ended) {
    cancel_later(io.received_record_);
  }
}

std::int64_t Ring::take(IoState& io, std::span<std::byte> into) noexcept {
  if (io.first_chunk_ == IoState::no_chunk) {
    if (io.received_end_ == IoState::not_ended) {
      return LoopCore::received_nothing;
    }
    // A failure is reported once; the end of the stream stays.
    return std::exchange(io.received_end_, io.received_end_ < 0 ? 0 : io.received_end_);
  }
  std::size_t moved = 0;
  while (moved < into.size() && io.first_chunk_ != IoState::no_chunk) {
    const std::uint16_t buffer = io.first_chunk_;
    Chunk& chunk = chunks_[buffer];
    const std::size_t count = std::min<std::size_t>(chunk.size - chunk.taken, into.size() - moved);
    std::memcpy(into.data() + moved,
                buffer_memory_ + (std::size_t{buffer} * buffer_size) + chunk.taken, count);
    moved += count;
    chunk.taken += static_cast<std::uint32_t>(count);
    if (chunk.taken == chunk.size) {
      io.first_chunk_ = chunk.next;
      if (io.first_chunk_ == IoState::no_chunk) {
        io.last_chunk_ = IoState::no_chunk;
      }
      --io.queued_;
      give_back(buffer);
    }
  }
  return static_cast<std::int64_t>(moved);
}

void Ring::drop(IoState& io) noexcept {
  if (io.hang_up_record_ != IoState::no_receive) {
    const std::uint32_t record = std::exchange(io.hang_up_record_, IoState::no_receive);
    records_[record].stream = nullptr;
    cancel_until_ended(record);
  }
  io.hang_up_record_ = IoState::no_receive;
  if (io.kept_) [[unlikely]] {
    forget_kept(io);
  }
  if (io.received_record_ != IoState::no_receive) {
    const std::uint32_t record = std::exchange(io.received_record_, IoState::no_receive);
    records_[record].stream = nullptr;
    cancel_until_ended(record);
  }
  while (io.first_chunk_ != IoState::no_chunk) {
    const std::uint16_t buffer = io.first_chunk_;
    io.first_chunk_ = chunks_[buffer].next;
    give_back(buffer);
  }
  io.last_chunk_ = IoState::no_chunk;
  io.queued_ = 0;
}

void Ring::moved(IoState& io) noexcept {
  if (io.received_record_ != IoState::no_receive) {
    records_[io.received_record_].stream = &io;
  }
  if (io.hang_up_record_ != IoState::no_receive) {
    records_[io.hang_up_record_].stream = &io;
  }
}

void Ring::moved_kept(const IoState& from, IoState& to) noexcept {
  for (KeptCompletion& kept : kept_) {
    if (kept.io == &from) {
      kept.io = &to;
    }
  }
}

// The thread that enables the ring is its one submitter from then on.
void Ring::enable() noexcept {
  if (!enabled_) [[unlikely]] {
    enabled_ = true;
    // Through the system call: this liburing declares io_uring_enable_rings
    // but does not export it.
    // NOLINTBEGIN(cppcoreguidelines-pro-type-vararg): the one way in
    static_cast<void>(
        ::syscall(__NR_io_uring_register, ring_.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0));
    // NOLINTEND(cppcoreguidelines-pro-type-vararg)
  }
}

int Ring::complete(const Timeout& wait) noexcept {
  enable();
  if (io_uring_cq_ready(&ring_) == 0) {
    io_uring_cqe* first = nullptr;
    int waited = 0;
    if (wait && wait->count() == 0) {
      // A look that does not wait: no timer to arm in the kernel, which
      // costs far more than the look itself.
      waited = io_uring_submit_and_get_events(&ring_);
    } else if (wait) {
      const auto nanoseconds = std::chrono::nanoseconds(*wait).count();
      __kernel_timespec limit{.tv_sec = nanoseconds / 1'000'000'000,
                              .tv_nsec = nanoseconds % 1'000'000'000};
      waited = io_uring_submit_and_wait_timeout(&ring_, &first, 1, &limit, nullptr);
    } else {
      waited = io_uring_submit_and_wait(&ring_, 1);
    }
    if (waited < 0 && waited != -ETIME && waited != -EINTR && waited != -EAGAIN && waited != -EBUSY)
        [[unlikely]] {
      return -waited;
    }
  }
  std::array<io_uring_cqe*, 256> ready{};
  const unsigned count = io_uring_peek_batch_cqe(&ring_, ready.data(), ready.size());
  for (unsigned i = 0; i < count; ++i) {
    batch_[i] = {
        .user_data = ready[i]->user_data, .result = ready[i]->res, .flags = ready[i]->flags};
  }
  io_uring_cq_advance(&ring_, count);
  // A waiter resumed here may abandon a request whose completion is later
  // in the batch, which `take_completion` then finds from `batch_next_`.
  batch_count_ = count;
  for (batch_next_ = 0; batch_next_ < batch_count_;) {
    const Completion completion = batch_[batch_next_++];
    hand_over(completion.user_data, completion.result, completion.flags);
  }
  batch_count_ = batch_next_ = 0;
  return 0;
}

}  // namespace brantle::detail
