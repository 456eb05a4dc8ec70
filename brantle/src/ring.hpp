// SPDX-License-Identifier: MIT
// The io_uring engine's ring: the requests the loop's waiters have in
// flight, submitted in batches and completed to their waiters.
#pragma once

#include <liburing.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "brantle/event_loop.hpp"
#include "brantle/timeout.hpp"

namespace brantle::detail {

/// One ring per loop. Each request in flight has a record, whose index
/// (plus one) is the request's user data; the record names its waiter
/// until the waiter gives it up, after which its completion is only
/// cleaned up (an accepted descriptor closed). A record goes free only
/// with its completion, so a completion reaped in the same batch as the
/// waiter's end still finds the record, and no waiter is resumed twice.
class Ring {
 public:
  /// A ring, or the errno that refused one: ENOSYS without io_uring,
  /// EPERM where it is disabled or filtered out.
  [[nodiscard]] static std::expected<std::unique_ptr<Ring>, int> create() noexcept;

  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  Ring(Ring&&) = delete;
  Ring& operator=(Ring&&) = delete;
  ~Ring();

  /// Queues `request` for `waiter`: 0, or ENOMEM when no record is left.
  [[nodiscard]] int submit(Waiter& waiter, const RingRequest& request) noexcept;
  /// Queues a read of `waiter`'s descriptor into `into` (the loop's wake
  /// eventfd): 0, or ENOMEM when no record is left.
  [[nodiscard]] int read(Waiter& waiter, std::span<std::byte> into) noexcept;
  /// Queues a one-shot poll of `waiter`'s socket for its direction.
  [[nodiscard]] int poll(Waiter& waiter) noexcept;
  /// Queues the cancel of `waiter`'s request, whose completion then ends
  /// the wait (-ECANCELED, or its own result when it came first); cancels
  /// it at once when the queue has no room left.
  void cancel(const Waiter& waiter) noexcept;
  /// What becomes of what an abandoned request took before it was
  /// cancelled: kept for the socket's next operation (the bytes a receive
  /// took, at the front of the stream; a connection an accept took, at the
  /// front of the queue), or let go with the socket (a connection closed).
  enum class Kept : std::uint8_t { for_the_socket, nothing };
  /// Gives up `waiter`'s request for good: once this returns, the kernel
  /// no longer touches the waiter's buffers or holds its socket's file, and
  /// its completion reaches no waiter; what it took is `kept`.
  void abandon(Waiter& waiter, Kept kept) noexcept;
  /// What an abandoned receive took for `io`, taken into `into`: the count.
  [[nodiscard]] std::size_t take_kept(IoState& io, std::span<std::byte> into) noexcept;
  /// The connection an abandoned accept took for `io`, its address written
  /// to `address` (`Address::capacity` bytes) and its length to `length`.
  [[nodiscard]] std::int32_t take_kept_connection(IoState& io, void* address,
                                                  std::uint32_t* length) noexcept;

  /// Whether `io`'s receives go through a multishot receive into the
  /// ring's own buffers: asked of the socket once.
  [[nodiscard]] bool receives(IoState& io) const noexcept;
  /// Arms `io`'s multishot receive unless it is armed or has ended: 0, or
  /// the errno that refused it.
  [[nodiscard]] int arm(IoState& io) noexcept;
  /// Takes what `io` received into `into`, as `LoopCore::ring_take` says.
  [[nodiscard]] std::int64_t take(IoState& io, std::span<std::byte> into) noexcept;
  /// Ends `io`'s receive for good: its multishot receive abandoned, what
  /// it received given back to the ring.
  void drop(IoState& io) noexcept;
  /// `io` moved: its receive's completions now reach it there.
  void moved(IoState& io) noexcept;
  /// What was kept for `from` is now `to`'s.
  void moved_kept(const IoState& from, IoState& to) noexcept;

  /// Submits what is queued, waits for a completion for at most `wait`
  /// (none: without limit) unless some are there already, and hands every
  /// completion there to its waiter. 0, or the errno of a failed wait.
  [[nodiscard]] int complete(const Timeout& wait) noexcept;

 private:
  struct Record {
    Waiter* waiter;
    // A socket's multishot receive, which outlives the receives that take
    // from it.
    IoState* stream;
    // What a receive fills, or where an accept puts the address and its
    // length: read when the request is abandoned after it completed. Null
    // for every other request.
    const void* data;
    void* length;
    std::uint32_t next_free;
    // An accept: a completion nobody takes closes its descriptor.
    bool closes_result;
    // A stream's poll for the peer's end, beside its multishot receive.
    bool watches_hang_up;
  };
  // What an abandoned request had taken, for its socket's next operation.
  struct KeptCompletion {
    IoState* io;
    std::vector<std::byte> bytes;
    std::size_t taken;
    std::int32_t connection;
    std::uint32_t address_size;
    std::array<std::byte, Address::capacity> address;
  };
  static constexpr std::uint32_t none = UINT32_MAX;

  // A submission begun: its queue entry and its record, or why there is
  // none (EAGAIN with the queue full, ENOMEM with no record left).
  struct Started {
    io_uring_sqe* submission;
    std::uint32_t record;
    int refused;
  };

  Ring() noexcept = default;
  // Enables the ring, made disabled, on its first submission.
  void enable() noexcept;
  [[nodiscard]] Started start(Waiter* waiter, IoState* stream, bool closes_result) noexcept;
  // Gives the prepared submission its record's user data, last, as the
  // preparation resets the entry.
  static void started(const Started& request) noexcept;
  // Cancels `record`'s request where the kernel can find it, waits for a
  // worker that runs it, and posts the completions that are due, with
  // their hold on the file let go.
  void cancel_now(std::uint32_t record) noexcept;
  // Cancels `record`'s request until its completion has come, which it
  // then takes as `take_completion` does: only then is the kernel through
  // with the request's memory. None for a ring this process did not make.
  [[nodiscard]] std::optional<std::int32_t> cancel_until_completed(std::uint32_t record) noexcept;
  // Cancels `record`'s request until its last completion has come, and
  // leaves them all to be handed over.
  void cancel_until_ended(std::uint32_t record) noexcept;
  // Cancels `record`'s request, with a short wait for the next completion
  // after each pass, until `found()` gives what it looks for (truthy).
  template <typename Found>
  auto cancel_until(std::uint32_t record, Found found) noexcept;
  // Waits, briefly, for one more completion than the ring holds.
  void wait_for_next_completion() noexcept;
  // The result of `record`'s completion (its last one, for `last_only`)
  // when it waits to be handed over, later in the batch or still in the
  // ring; `take` marks it handed over.
  enum class Look : std::uint8_t { any, last_only };
  [[nodiscard]] std::optional<std::int32_t> waiting_completion(std::uint32_t record, Look look,
                                                               bool take) noexcept;
  // Queues the cancel of `record`'s request, or cancels it now.
  void cancel_later(std::uint32_t record) noexcept;
  // Whether this process made the ring: a child's copy shares the parent's
  // queues and requests, so it touches neither.
  [[nodiscard]] bool made_by_this_process() const noexcept;
  // The result of `record`'s completion when it came and no waiter has had
  // it (later in the batch being handed over, or still in the ring), which
  // is then marked handed over.
  [[nodiscard]] std::optional<std::int32_t> take_completion(std::uint32_t record) noexcept;
  void keep(const Record& record, std::int32_t result, IoState& io) noexcept;
  [[nodiscard]] KeptCompletion* kept_for(const IoState& io) noexcept;
  void forget_kept(IoState& io) noexcept;
  [[nodiscard]] io_uring_sqe* next_submission() noexcept;
  [[nodiscard]] std::uint32_t take_record(Waiter* waiter, IoState* stream,
                                          bool closes_result) noexcept;
  void free_record(std::uint32_t index) noexcept;
  void hand_over(std::uint64_t user_data, std::int32_t result, std::uint32_t flags) noexcept;
  void received(IoState& io, std::int32_t result, std::uint32_t flags) noexcept;
  void hung_up(IoState& io) noexcept;
  void watch_hang_up(IoState& io) noexcept;
  void give_back(std::uint16_t buffer) noexcept;
  [[nodiscard]] bool set_up_buffers() noexcept;
  void clean_up_all() noexcept;

  io_uring ring_{};
  bool initialised_ = false;
  bool enabled_ = true;
  std::vector<Record> records_;
  std::uint32_t free_ = none;
  // Completions copied out of the ring before any waiter runs, so that the
  // kernel may reuse their slots while tasks go on.
  struct Completion {
    std::uint64_t user_data;
    std::int32_t result;
    std::uint32_t flags;
  };
  // The ring's own buffers for multishot receives, and for each what it
  // holds while a socket's list of received chunks has it.
  struct Chunk {
    std::uint32_t size;
    std::uint32_t taken;
    std::uint16_t next;
  };
  io_uring_buf_ring* buffer_ring_ = nullptr;
  std::byte* buffer_memory_ = nullptr;
  std::vector<Chunk> chunks_;
  std::array<Completion, 256> batch_{};
  // The batch being handed over: its next completion and its end.
  unsigned batch_next_ = 0;
  unsigned batch_count_ = 0;
  std::vector<KeptCompletion> kept_;
  std::uint32_t generation_ = 0;
};

}  // namespace brantle::detail
