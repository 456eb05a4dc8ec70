// SPDX-License-Identifier: MIT
// A bounded, seeded random run of the loop on each engine: dozens of
// streams, TCP over 127.0.0.1 and local pairs, each with a peer on the same
// loop or on a thread of its own, under random receives, sends, readiness
// waits and sleeps, with and without time-outs, while tasks are destroyed
// mid-wait and streams are closed, destroyed, reset and half-closed.
//
// Every direction of every stream carries a sequence of its own: the byte
// at offset k is a hash of the direction and k, so a byte that comes twice,
// comes early, comes from another stream or skips ahead does not fit where
// its receiver stands. The receiver keeps the offsets it may stand at: one,
// except after an operation that may have moved bytes nobody will see (a
// destroyed receive may have taken up to its buffer; a destroyed send may
// have sent any part of its bytes, after which its sender goes on past
// them), where it keeps every offset that allows, and narrows them with
// the bytes that follow. Each error must have a cause the run made (a
// time-out it asked for, a close of its own stream, a peer that went), an
// end of stream must come where its sender ended, each await resumes once,
// a final drain brings every byte still on its way, and no descriptor
// outlives the loop.
//
// BRANTLE_RANDOM_SEED=N replays seed N alone; without it a few fixed seeds
// run on each engine. Timing decides the order of events across tasks and
// threads, so a replay runs the same choices, not always the same rounds.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "brantle/async_listener.hpp"
#include "brantle/async_stream.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/listener.hpp"
#include "brantle/stream.hpp"
#include "brantle/task.hpp"
#include "descriptors.hpp"
#include "engines.hpp"
#include "owning.hpp"

namespace brantle {
namespace {

// Every task here ends, or is destroyed, while the run its reference
// parameters name still lives: the test body owns it.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Half of each kind over TCP, half over local pairs.
constexpr std::size_t looped_channels = 20;
constexpr std::size_t threaded_channels = 8;
constexpr std::size_t drivers = 4;
constexpr std::size_t steps_per_driver = 4000;
// The random part's wall-clock cap; the drain after it has bounds of its own.
constexpr auto random_phase = 1500ms;
// What any one wait of the drain may take before the run calls it stalled.
// A thread's wait for its stream's end lasts while the loop drains every
// other stream, which under a sanitizer on a busy machine took over 3 s.
constexpr auto drain_bound = 10s;
// A driver's sleep that resumes later than this was held up by something.
constexpr auto lateness_bound = 2s;

std::vector<std::uint64_t> seeds() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
  if (const char* chosen = std::getenv("BRANTLE_RANDOM_SEED"); chosen != nullptr && *chosen != 0) {
    return {std::strtoull(chosen, nullptr, 0)};
  }
  return {1, 2, 3};
}

std::byte pattern(std::uint64_t flow, std::uint64_t offset) {
  std::uint64_t x = (flow * 0x9E3779B97F4A7C15ULL) + offset;
  x ^= x >> 30U;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27U;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31U;
  return static_cast<std::byte>(x & 0xffU);
}

std::vector<std::byte> patterned(std::uint64_t flow, std::uint64_t offset, std::size_t size) {
  std::vector<std::byte> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = pattern(flow, offset + i);
  }
  return bytes;
}

// One direction of one stream: what its sender offered and where its
// receiver may stand. Guarded by the run's mutex, as threads share some.
struct Flow {
  std::uint64_t id = 0;
  std::string name;
  // The sender's side: where its next send starts, and the end of all it
  // ever offered, which no received byte may reach.
  std::uint64_t next = 0;
  std::uint64_t offered = 0;
  // Each destroyed send, [first, after]: a receiver standing anywhere in
  // it may find `after` next, where the sender went on.
  std::map<std::uint64_t, std::uint64_t> skips;
  // shutdown(Write): the stream ends at `next`. Aborted: closed,
  // destroyed or reset, so it may end or reset anywhere.
  bool sender_shut = false;
  bool sender_aborted = false;
  bool receiver_gone = false;
  // The receiver's side: the offsets it may stand at, sorted.
  std::vector<std::uint64_t> at{0};
  std::vector<std::uint64_t> spare;
  std::uint64_t received = 0;
  bool broken = false;
  // The last few things that moved it, for a failure's message.
  std::deque<std::string> history;

  void note(std::string what) {
    history.push_back(std::move(what));
    if (history.size() > 12) {
      history.pop_front();
    }
  }

  void add_skip(std::uint64_t first, std::uint64_t after) {
    note("a send of [" + std::to_string(first) + ", " + std::to_string(after) + ") destroyed");
    skips[first] = after;
    next = after;
    offered = std::max(offered, after);
  }

  // Adds, for each offset, where a skip it stands in leads.
  void close_over_skips(std::vector<std::uint64_t>& offsets) const {
    if (skips.empty()) {
      return;
    }
    std::vector<std::uint64_t> reached;
    std::vector<std::uint64_t> work(offsets);
    while (!work.empty()) {
      const std::uint64_t offset = work.back();
      work.pop_back();
      auto skip = skips.upper_bound(offset);
      if (skip == skips.begin()) {
        continue;
      }
      --skip;
      const std::uint64_t after = skip->second;
      if (offset < after && std::ranges::find(reached, after) == reached.end()) {
        reached.push_back(after);
        work.push_back(after);
      }
    }
    offsets.insert(offsets.end(), reached.begin(), reached.end());
    std::ranges::sort(offsets);
    const auto repeated = std::ranges::unique(offsets);
    offsets.erase(repeated.begin(), repeated.end());
  }

  // Every offset `budget` bytes of the stream from `from` may lead to,
  // following the skips met on the way, as a receive's bytes may straddle
  // one.
  void widen(std::uint64_t from, std::size_t budget, std::vector<std::uint64_t>& into) const {
    const std::uint64_t last = std::min(from + budget, offered);
    for (std::uint64_t o = from; o <= last; ++o) {
      into.push_back(o);
    }
    auto skip = skips.upper_bound(from);
    if (skip != skips.begin() && std::prev(skip)->second > from) {
      --skip;
    }
    for (; skip != skips.end() && skip->first <= last; ++skip) {
      const std::uint64_t met = std::max(skip->first, from);
      if (skip->second > met) {
        widen(skip->second, budget - static_cast<std::size_t>(met - from), into);
      }
    }
  }

  // A receive that may have taken up to `most` bytes nobody saw.
  void allow_gap(std::size_t most) {
    note("a receive of " + std::to_string(most) + " destroyed " + where());
    // Widened a run of neighbouring offsets at a time, from its first.
    std::vector<std::uint64_t> wider;
    for (std::size_t first = 0; first < at.size();) {
      std::size_t last = first;
      while (last + 1 < at.size() && at[last + 1] == at[last] + 1) {
        ++last;
      }
      widen(at[first], most + static_cast<std::size_t>(at[last] - at[first]), wider);
      first = last + 1;
    }
    std::ranges::sort(wider);
    const auto repeated = std::ranges::unique(wider);
    wider.erase(repeated.begin(), repeated.end());
    if (!wider.empty()) {
      at = std::move(wider);
    }
  }

  [[nodiscard]] std::string recent() const {
    std::string text;
    for (const std::string& event : history) {
      text += "\n  after: " + event;
    }
    return text;
  }

  [[nodiscard]] std::string where() const {
    std::ostringstream text;
    text << "at " << at.front();
    if (at.size() > 1) {
      text << " (or " << at.size() - 1 << " other offsets up to " << at.back() << ")";
    }
    text << ", its sender at " << next << " having offered " << offered;
    return text.str();
  }

  // Takes received bytes: empty, or why they do not fit.
  [[nodiscard]] std::string take(std::span<const std::byte> bytes) {
    if (broken) {
      return {};
    }
    // A skip recorded since the last receive may start where it stands.
    close_over_skips(at);
    std::size_t i = 0;
    while (i < bytes.size()) {
      if (at.size() == 1) {
        std::uint64_t offset = at.front();
        const auto skip = skips.upper_bound(offset);
        const std::uint64_t limit = std::min(offered, skip == skips.end() ? offered : skip->first);
        while (i < bytes.size() && offset < limit && pattern(id, offset) == bytes[i]) {
          ++offset;
          ++i;
        }
        at.front() = offset;
        if (i == bytes.size()) {
          break;
        }
        if (offset < limit || offset >= offered) {
          return mismatch(bytes, i);
        }
        close_over_skips(at);  // reached a skip's start: go on as many
        if (at.size() == 1) {
          return mismatch(bytes, i);
        }
        continue;
      }
      spare.clear();
      for (const std::uint64_t offset : at) {
        if (offset < offered && pattern(id, offset) == bytes[i]) {
          spare.push_back(offset + 1);
        }
      }
      if (spare.empty()) {
        return mismatch(bytes, i);
      }
      close_over_skips(spare);
      std::swap(at, spare);
      ++i;
    }
    received += bytes.size();
    return {};
  }

  [[nodiscard]] std::string mismatch(std::span<const std::byte> bytes, std::size_t i) {
    broken = true;
    std::ostringstream text;
    text << name << ": byte " << i << " of a receive of " << bytes.size() << " (0x" << std::hex
         << static_cast<int>(bytes[i]) << std::dec
         << ") fits no place in its sequence; the receiver " << where() << ", " << received
         << " bytes taken before";
    for (const std::string& event : history) {
      text << "\n  after: " << event;
    }
    return text.str();
  }

  // An end of stream: empty, or why it should not have come there.
  [[nodiscard]] std::string end() {
    if (broken || sender_aborted) {
      return {};
    }
    close_over_skips(at);
    if (!sender_shut) {
      return name + ": the stream ended while its sender was still open; the receiver " + where();
    }
    if (!std::ranges::binary_search(at, next)) {
      return name + ": the stream ended short of where its sender shut it; the receiver " + where();
    }
    return {};
  }
};

// A task the run holds, awaited by a spawned one, so that it can destroy
// it whenever it likes. What the task's operation started is kept here, so
// that a destruction knows what it may have taken with it.
struct Held {
  enum class Kind : std::uint8_t { receive, send, readiness };
  Task<> task;
  Kind kind = Kind::readiness;
  Flow* flow = nullptr;
  bool started = false;
  bool settled = false;
  std::uint64_t offset = 0;
  std::size_t length = 0;
};

// One stream end served by the loop.
struct End {
  std::unique_ptr<AsyncStream> stream;
  Flow* out = nullptr;
  Flow* in = nullptr;
  bool gone = false;
  bool write_shut = false;
  Held* reader = nullptr;
  Held* writer = nullptr;
};

[[nodiscard]] bool busy(const Held* held) { return held != nullptr && !held->settled; }

// A peer on a thread of its own, blocking.
struct ThreadPeer {
  Stream stream;
  Flow* out = nullptr;
  Flow* in = nullptr;
  Stream notice;
  std::thread thread;
};

struct Counts {
  std::size_t operations = 0;
  std::size_t timed_out = 0;
  std::size_t destroyed = 0;
  std::size_t closed = 0;
  std::size_t ends_destroyed = 0;
  std::size_t resets = 0;
  std::size_t half_closes = 0;
};

struct RandomRun {
  std::uint64_t seed = 0;
  std::mutex mutex;
  std::vector<std::string> failures;
  std::deque<Flow> flows;
  std::deque<End> ends;
  std::deque<ThreadPeer> peers;
  // The served ends of the threads' streams, by peer.
  std::vector<End*> threaded_ends;
  // Each looped channel's two ends.
  std::vector<std::pair<End*, End*>> looped;
  std::vector<std::unique_ptr<AsyncStream>> notices;
  std::deque<Held> held;
  std::vector<std::uint8_t> resumptions;
  std::unique_ptr<EventLoop> loop;
  std::optional<AsyncListener> listener;
  Counts counts;
  std::atomic<bool> threads_stop{false};
  std::size_t drivers_done = 0;
  std::size_t drains_left = 0;
  Clock::time_point deadline;

  void fail(std::string what) {
    const std::scoped_lock lock(mutex);
    failures.push_back(std::move(what));
  }
  void fail_if(std::string what) {
    if (!what.empty()) {
      fail(std::move(what));
    }
  }
  std::size_t open_await() {
    resumptions.push_back(0);
    return resumptions.size() - 1;
  }
  void resumed(std::size_t token) {
    if (++resumptions.at(token) != 1) {
      fail("an await (token " + std::to_string(token) + ") was resumed twice");
    }
  }
  Flow& new_flow(std::string name) {
    Flow& flow = flows.emplace_back();
    flow.id = seed * 1000 + flows.size();
    flow.name = std::move(name);
    return flow;
  }
};

// Whether a receive's error has a cause the run made.
[[nodiscard]] std::string receive_error(const Flow& in, const End& end, const IError& error,
                                        bool timed) {
  const int code = error.code();
  if ((code == ETIMEDOUT && timed) || (code == ECANCELED && end.gone) ||
      ((code == ECONNRESET || code == EPIPE) && in.sender_aborted)) {
    return {};
  }
  return in.name + ": a receive failed with no cause: " + error.str();
}

[[nodiscard]] std::string send_error(const Flow& out, bool gone, bool write_shut,
                                     const IError& error, bool timed) {
  const int code = error.code();
  if ((code == ETIMEDOUT && timed) || (code == ECANCELED && gone) ||
      ((code == ECONNRESET || code == EPIPE) && (out.receiver_gone || write_shut))) {
    return {};
  }
  return out.name + ": a send " + (timed ? "with" : "without") + " a time-out" +
         (gone ? " on a stream closed since" : "") + " failed with no cause: " + error.str();
}

Timeout random_timeout(std::mt19937_64& random) {
  switch (random() % 4) {
    case 0:
      return std::nullopt;
    case 1:
      return 0ms;
    default:
      return std::chrono::milliseconds(1 + (random() % 20));
  }
}

std::size_t random_size(std::mt19937_64& random) {
  switch (random() % 8) {
    case 0:
      return 1;
    case 1:
      return 1 + (random() % 16);
    case 7:
      return 1 + (random() % (std::uint64_t{256} * 1024));
    default:
      return 1 + (random() % (std::uint64_t{16} * 1024));
  }
}

// The receive's bytes, its end or its error, taken into the flow.
void settle_received(RandomRun& run, const End& end, std::span<const std::byte> got, bool ended,
                     const IError* error, bool timed) {
  const std::scoped_lock lock(run.mutex);
  Flow& in = *end.in;
  in.note("a receive of " + std::to_string(got.size()) + (ended ? " and the end" : "") +
          (error != nullptr ? " then " + error->str() : std::string()) + " " + in.where());
  if (auto wrong = in.take(got); !wrong.empty()) {
    run.failures.push_back(std::move(wrong));
  }
  if (ended) {
    if (auto wrong = in.end(); !wrong.empty()) {
      run.failures.push_back(std::move(wrong));
    }
  }
  if (error != nullptr) {
    if (error->code() == ETIMEDOUT) {
      ++run.counts.timed_out;
    }
    if (auto wrong = receive_error(in, end, *error, timed); !wrong.empty()) {
      run.failures.push_back(std::move(wrong));
    }
  }
}

// Each form is awaited in a branch of its own: g++ 12 destroys the result
// of a conditional expression over two awaits twice.
enum class ReceiveKind : std::uint8_t { recv, recv_exact, streaming, readable };

Task<> receiving(RandomRun& run, End& end, Held& held, ReceiveKind kind, std::size_t size,
                 Timeout timeout) {
  if (end.gone) {
    held.settled = true;
    co_return {};
  }
  held.started = true;
  std::vector<std::byte> buffer(size);
  AsyncStream& stream = *end.stream;
  const bool timed = timeout.has_value();
  switch (kind) {
    case ReceiveKind::readable: {
      const std::size_t token = run.open_await();
      const auto ready = co_await stream.readable(timeout);
      run.resumed(token);
      if (!ready) {
        settle_received(run, end, {}, false, &ready.error(), timed);
      }
      break;
    }
    case ReceiveKind::recv_exact: {
      const std::size_t token = run.open_await();
      TransferResult all;
      if (timed) {
        all = co_await stream.recv_exact(buffer, timeout);
      } else {
        all = co_await stream.recv_exact(buffer);
      }
      run.resumed(token);
      if (all) {
        settle_received(run, end, buffer, false, nullptr, timed);
      } else {
        const auto moved = std::span(buffer).first(all.error().transferred());
        const bool ended = all.error().end_of_stream();
        settle_received(run, end, moved, ended, ended ? nullptr : &all.error(), timed);
      }
      break;
    }
    case ReceiveKind::recv:
    case ReceiveKind::streaming: {
      // A streaming receive goes on until it took eight buffers' worth.
      std::size_t left = kind == ReceiveKind::streaming ? size * 8 : 1;
      while (left > 0 && !end.gone) {
        const std::size_t token = run.open_await();
        Result<std::int32_t> got;
        if (timed) {
          got = co_await stream.recv(buffer, timeout);
        } else {
          got = co_await stream.recv(buffer);
        }
        run.resumed(token);
        ++run.counts.operations;
        if (!got) {
          settle_received(run, end, {}, false, &got.error(), timed);
          break;
        }
        const auto count = static_cast<std::size_t>(*got);
        settle_received(run, end, std::span(buffer).first(count), count == 0, nullptr, timed);
        if (count == 0) {
          break;
        }
        left = kind == ReceiveKind::streaming ? left - std::min(left, count) : 0;
      }
      break;
    }
  }
  held.settled = true;
  co_return {};
}

enum class SendKind : std::uint8_t { send, send_all, writable };

Task<> sending(RandomRun& run, End& end, Held& held, SendKind kind, std::size_t size,
               Timeout timeout) {
  if (end.gone || end.write_shut) {
    held.settled = true;
    co_return {};
  }
  held.started = true;
  AsyncStream& stream = *end.stream;
  const bool timed = timeout.has_value();
  if (kind == SendKind::writable) {
    const std::size_t token = run.open_await();
    const auto ready = co_await stream.writable(timeout);
    run.resumed(token);
    if (!ready) {
      const std::scoped_lock lock(run.mutex);
      if (auto wrong = send_error(*end.out, end.gone, end.write_shut, ready.error(), timed);
          !wrong.empty()) {
        run.failures.push_back(std::move(wrong));
      }
    }
    held.settled = true;
    co_return {};
  }
  Flow& out = *end.out;
  {
    const std::scoped_lock lock(run.mutex);
    held.offset = out.next;
    held.length = size;
    out.offered = std::max(out.offered, out.next + size);
  }
  const std::vector<std::byte> bytes = patterned(out.id, held.offset, size);
  std::size_t moved = 0;
  std::string wrong;
  const std::size_t token = run.open_await();
  if (kind == SendKind::send) {
    Result<std::int32_t> sent;
    if (timed) {
      sent = co_await stream.send(bytes, timeout);
    } else {
      sent = co_await stream.send(bytes);
    }
    run.resumed(token);
    if (sent) {
      moved = static_cast<std::size_t>(*sent);
    } else {
      const std::scoped_lock lock(run.mutex);
      run.counts.timed_out += sent.error().code() == ETIMEDOUT ? 1U : 0U;
      wrong = send_error(out, end.gone, end.write_shut, sent.error(), timed);
    }
  } else {
    TransferResult all;
    if (timed) {
      all = co_await stream.send_all(bytes, timeout);
    } else {
      all = co_await stream.send_all(bytes);
    }
    run.resumed(token);
    if (all) {
      moved = size;
    } else {
      moved = all.error().transferred();
      const std::scoped_lock lock(run.mutex);
      run.counts.timed_out += all.error().code() == ETIMEDOUT ? 1U : 0U;
      wrong = send_error(out, end.gone, end.write_shut, all.error(), timed);
    }
  }
  {
    const std::scoped_lock lock(run.mutex);
    ++run.counts.operations;
    out.next = held.offset + moved;
    out.note("a send of [" + std::to_string(held.offset) + ", " +
             std::to_string(held.offset + size) + ") moved " + std::to_string(moved) +
             (wrong.empty() && moved == size ? "" : " and ended early"));
    if (!wrong.empty()) {
      run.failures.push_back(std::move(wrong));
    }
  }
  held.settled = true;
  co_return {};
}

Task<> awaiting(Held& held) {
  if (held.task) {
    static_cast<void>(co_await held.task);
  }
  co_return {};
}

Held& hold(RandomRun& run, Held::Kind kind, Flow* flow) {
  Held& held = run.held.emplace_back();
  held.kind = kind;
  held.flow = flow;
  return held;
}

void start(RandomRun& run, Held& held, Task<> task) {
  held.task = std::move(task);
  run.loop->spawn(awaiting(held));
}

// Destroys a held task that has not ended, and records what it may have
// taken with it.
void destroy(RandomRun& run, Held* held) {
  if (!busy(held)) {
    return;
  }
  if (held->started) {
    const std::scoped_lock lock(run.mutex);
    if (held->kind == Held::Kind::receive) {
      held->flow->allow_gap(held->length);
    } else if (held->kind == Held::Kind::send && held->length > 0) {
      held->flow->add_skip(held->offset, held->offset + held->length);
    }
  }
  held->settled = true;
  held->task = Task<>();
  ++run.counts.destroyed;
}

// What goes when an end is closed, destroyed or reset, recorded first.
// Its waiting tasks stay, to end with ECANCELED.
void abandon(RandomRun& run, End& end) {
  const std::scoped_lock lock(run.mutex);
  end.gone = true;
  end.out->sender_aborted = true;
  end.in->receiver_gone = true;
}

void start_receive(RandomRun& run, End& end, std::mt19937_64& random) {
  if (end.gone || busy(end.reader)) {
    return;
  }
  const auto kind = static_cast<ReceiveKind>(random() % 4);
  const std::size_t size = std::min<std::size_t>(random_size(random), std::size_t{16} * 1024);
  const Timeout timeout = random_timeout(random);
  Held& held = hold(
      run, kind == ReceiveKind::readable ? Held::Kind::readiness : Held::Kind::receive, end.in);
  held.length = size;
  end.reader = &held;
  start(run, held, receiving(run, end, held, kind, size, timeout));
}

void start_send(RandomRun& run, End& end, std::mt19937_64& random) {
  if (end.gone || end.write_shut || busy(end.writer)) {
    return;
  }
  const auto kind = static_cast<SendKind>(random() % 3);
  Held& held =
      hold(run, kind == SendKind::writable ? Held::Kind::readiness : Held::Kind::send, end.out);
  end.writer = &held;
  start(run, held, sending(run, end, held, kind, random_size(random), random_timeout(random)));
}

// One end's rare, final turn: closed, destroyed, reset or half-closed.
// The calls' results go unchecked: the peer may have reset the stream first.
void end_abruptly(RandomRun& run, End& end, std::mt19937_64& random) {
  if (end.gone) {
    return;
  }
  switch (random() % 4) {
    case 0:
      abandon(run, end);
      std::ignore = end.stream->close();
      ++run.counts.closed;
      break;
    case 1:
      abandon(run, end);
      end.stream.reset();
      ++run.counts.ends_destroyed;
      break;
    case 2:
      abandon(run, end);
      std::ignore = end.stream->stream().set_linger(0s);
      std::ignore = end.stream->close();
      ++run.counts.resets;
      break;
    default:
      if (end.write_shut || busy(end.writer)) {
        return;
      }
      {
        const std::scoped_lock lock(run.mutex);
        end.write_shut = true;
        end.out->sender_shut = true;
      }
      std::ignore = end.stream->stream().shutdown(Shutdown::write);
      ++run.counts.half_closes;
      break;
  }
}

Task<> driving(RandomRun& run, std::size_t number) {
  std::mt19937_64 random((run.seed * 7919) + number);
  for (std::size_t step = 0; step < steps_per_driver && Clock::now() < run.deadline; ++step) {
    End& end = run.ends[random() % run.ends.size()];
    const auto choice = random() % 1000;
    if (choice < 330) {
      start_receive(run, end, random);
    } else if (choice < 640) {
      start_send(run, end, random);
    } else if (choice < 740) {
      destroy(run, end.reader);
    } else if (choice < 800) {
      destroy(run, end.writer);
    } else if (choice < 805) {
      end_abruptly(run, end, random);
    } else {
      const auto pause = std::chrono::milliseconds(random() % 3);
      const auto before = Clock::now();
      const std::size_t token = run.open_await();
      const auto slept = co_await run.loop->sleep_for(pause);
      run.resumed(token);
      const auto late = Clock::now() - before - pause;
      if (!slept || late > lateness_bound) {
        run.fail(
            "a driver's sleep of " + std::to_string(pause.count()) + " ms resumed " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(late).count()) +
            " ms late: something held the loop");
      }
    }
  }
  ++run.drivers_done;
  co_return {};
}

// Reads `end` to its end of stream, each wait within the drain's bound.
Task<> draining(RandomRun& run, End& end) {
  std::vector<std::byte> buffer(std::size_t{16} * 1024);
  while (!end.gone) {
    const auto got = co_await end.stream->recv(buffer, drain_bound);
    if (!got) {
      const std::scoped_lock lock(run.mutex);
      if (got.error().code() == ETIMEDOUT) {
        run.failures.push_back(end.in->name + ": the drain stalled for " +
                               std::to_string(drain_bound.count()) + " s; the receiver " +
                               end.in->where() + end.in->recent());
      } else if (auto wrong = receive_error(*end.in, end, got.error(), false); !wrong.empty()) {
        run.failures.push_back(std::move(wrong));
      }
      break;
    }
    settle_received(run, end, std::span(buffer).first(static_cast<std::size_t>(*got)), *got == 0,
                    nullptr, false);
    if (*got == 0) {
      break;
    }
  }
  --run.drains_left;
  co_return {};
}

void shut_for_drain(RandomRun& run, End& end) {
  if (end.gone || end.write_shut) {
    return;
  }
  {
    const std::scoped_lock lock(run.mutex);
    end.write_shut = true;
    end.out->sender_shut = true;
  }
  std::ignore = end.stream->stream().shutdown(Shutdown::write);
}

// Drives the random part, then drains what is left: each looped channel's
// live ends shut their sending and read to the end; each threaded end
// reads what its thread sent until the thread's shutdown, then closes, and
// the thread says over its notice stream that it saw the close.
Task<> conducting(RandomRun& run) {
  for (std::size_t i = 0; i < drivers; ++i) {
    run.loop->spawn(driving(run, i));
  }
  while (run.drivers_done < drivers) {
    static_cast<void>(co_await run.loop->sleep_for(5ms));
  }
  for (End& end : run.ends) {
    destroy(run, end.reader);
    destroy(run, end.writer);
  }
  run.threads_stop = true;
  for (auto [first, second] : run.looped) {
    shut_for_drain(run, *first);
    shut_for_drain(run, *second);
  }
  std::vector<End*> to_drain;
  for (auto [first, second] : run.looped) {
    to_drain.push_back(first);
    to_drain.push_back(second);
  }
  to_drain.insert(to_drain.end(), run.threaded_ends.begin(), run.threaded_ends.end());
  for (End* end : to_drain) {
    if (!end->gone) {
      ++run.drains_left;
      run.loop->spawn(draining(run, *end));
    }
  }
  const auto drain_cap = Clock::now() + 4 * drain_bound;
  while (run.drains_left > 0 && Clock::now() < drain_cap) {
    static_cast<void>(co_await run.loop->sleep_for(2ms));
  }
  if (run.drains_left > 0) {
    run.fail(std::to_string(run.drains_left) + " drains never ended");
  }
  for (End* end : run.threaded_ends) {
    if (!end->gone) {
      {
        const std::scoped_lock lock(run.mutex);
        end->gone = true;
        end->out->sender_shut = true;  // every send ended, every byte read: a clean end
        end->in->receiver_gone = true;
      }
      std::ignore = end->stream->close();
    }
  }
  // Nothing else runs now: a close that waited for another round would
  // reach no thread before these time out.
  for (std::size_t i = 0; i < run.notices.size(); ++i) {
    std::array<std::byte, 1> byte{};
    const auto got = co_await run.notices[i]->recv(byte, drain_bound + 2s);
    if (!got || *got != 1) {
      run.fail("thread peer " + std::to_string(i) +
               " never said it saw its stream end: " + (got ? "end of stream" : got.error().str()));
    }
  }
  run.loop->stop();
  co_return {};
}

// A peer's thread: random sends, receives, sleeps, and rarely a reset or a
// half-close, until told to stop; then it shuts its sending, reads to the
// end within the drain's bound, and says so.
void peer_thread(RandomRun& run, ThreadPeer& peer, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::byte> buffer(std::size_t{16} * 1024);
  bool closed = false;
  bool write_shut = false;
  bool ended = false;
  auto receive = [&](Timeout timeout) {
    const auto got = peer.stream.recv(buffer, timeout);
    const std::scoped_lock lock(run.mutex);
    if (!got) {
      const int code = got.error().code();
      if (code == ECONNRESET && peer.in->sender_aborted) {
        ended = true;
      } else if (code != ETIMEDOUT) {
        run.failures.push_back(peer.in->name +
                               ": a receive failed with no cause: " + got.error().str());
        ended = true;
      }
      return code == ETIMEDOUT;
    }
    const auto count = static_cast<std::size_t>(*got);
    if (auto wrong = peer.in->take(std::span(buffer).first(count)); !wrong.empty()) {
      run.failures.push_back(std::move(wrong));
    }
    if (count == 0) {
      ended = true;
      if (auto wrong = peer.in->end(); !wrong.empty()) {
        run.failures.push_back(std::move(wrong));
      }
    }
    return false;
  };
  while (!run.threads_stop && !closed) {
    const auto choice = random() % 100;
    if (choice < 40 && !write_shut) {
      std::uint64_t offset = 0;
      const std::size_t size = random_size(random);
      {
        const std::scoped_lock lock(run.mutex);
        offset = peer.out->next;
        peer.out->offered = std::max(peer.out->offered, offset + size);
      }
      const auto sent = peer.stream.send_all(patterned(peer.out->id, offset, size), 10ms);
      const std::scoped_lock lock(run.mutex);
      peer.out->next = offset + (sent ? size : sent.error().transferred());
      if (!sent) {
        if (auto wrong = send_error(*peer.out, false, false, sent.error(), true); !wrong.empty()) {
          run.failures.push_back(std::move(wrong));
        }
      }
    } else if (choice < 85 && !ended) {
      static_cast<void>(receive(10ms));
    } else if (choice < 99) {
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 3));
    } else if (random() % 2 == 0) {
      {
        const std::scoped_lock lock(run.mutex);
        peer.out->sender_aborted = true;
        peer.in->receiver_gone = true;
      }
      std::ignore = peer.stream.set_linger(0s);
      std::ignore = peer.stream.close();
      closed = true;
    } else if (!write_shut) {
      {
        const std::scoped_lock lock(run.mutex);
        peer.out->sender_shut = true;
      }
      write_shut = true;
      std::ignore = peer.stream.shutdown(Shutdown::write);
    }
  }
  if (!closed) {
    if (!write_shut) {
      {
        const std::scoped_lock lock(run.mutex);
        peer.out->sender_shut = true;
      }
      std::ignore = peer.stream.shutdown(Shutdown::write);
    }
    const auto cap = Clock::now() + 4 * drain_bound;
    while (!ended && Clock::now() < cap) {
      if (receive(drain_bound)) {
        const std::scoped_lock lock(run.mutex);
        run.failures.push_back(peer.in->name + ": the thread's drain stalled for " +
                               std::to_string(drain_bound.count()) + " s; the receiver " +
                               peer.in->where());
        break;
      }
    }
  }
  std::ignore = peer.notice.send(std::as_bytes(std::span("!", 1)));
}

// Connects `count` TCP streams to the run's `listener`, each accepted on
// the loop: the loop's ends in `accepted`, the connecting ends in `connected`.
Task<> accepting(RandomRun& run, AsyncListener& listener, Address to, std::size_t count,
                 std::vector<AsyncStream>& accepted, std::vector<Stream>& connected) {
  for (std::size_t i = 0; i < count; ++i) {
    auto client = Stream::connect(to, 5s);
    if (!client) {
      run.fail("connect: " + client.error().str());
      co_return {};
    }
    auto connection = co_await listener.accept(5s);
    if (!connection) {
      run.fail("accept: " + connection.error().str());
      co_return {};
    }
    accepted.push_back(std::move(connection->stream));
    connected.push_back(std::move(*client));
  }
  co_return {};
}

struct Pairs {
  std::vector<std::unique_ptr<AsyncStream>> served;
  std::vector<Stream> others;
};

// `count` connected pairs: one end served by the loop, the other blocking;
// the first half over TCP, the rest local.
[[nodiscard]] bool make_pairs(RandomRun& run, AsyncListener& listener, std::size_t count,
                              Pairs& into) {
  const std::size_t tcp = count / 2;
  std::vector<AsyncStream> accepted;
  std::vector<Stream> connected;
  auto bound = listener.listener().local_addr();
  if (!bound) {
    run.fail(bound.error().str());
    return false;
  }
  run.loop->spawn(accepting(run, listener, *bound, tcp, accepted, connected));
  if (!run.loop->run() || accepted.size() != tcp) {
    return false;
  }
  for (std::size_t i = 0; i < tcp; ++i) {
    into.served.push_back(std::make_unique<AsyncStream>(std::move(accepted[i])));
    into.others.push_back(std::move(connected[i]));
  }
  for (std::size_t i = tcp; i < count; ++i) {
    auto pair = Stream::pair();
    auto adopted = pair ? run.loop->adopt(std::move((*pair)[0])) : std::unexpected(pair.error());
    if (!adopted) {
      run.fail("pair: " + adopted.error().str());
      return false;
    }
    into.served.push_back(std::make_unique<AsyncStream>(std::move(*adopted)));
    into.others.push_back(std::move((*pair)[1]));
  }
  return true;
}

[[nodiscard]] bool set_up(RandomRun& run) {
  auto listener = Listener::bind(testing::loopback_address(testing::Loopback::ipv4));
  auto adopted =
      listener ? run.loop->adopt(std::move(*listener)) : std::unexpected(listener.error());
  if (!adopted) {
    run.fail("listener: " + adopted.error().str());
    return false;
  }
  AsyncListener& tcp_listener = run.listener.emplace(std::move(*adopted));
  Pairs looped;
  Pairs threaded;
  if (!make_pairs(run, tcp_listener, looped_channels, looped) ||
      !make_pairs(run, tcp_listener, threaded_channels, threaded)) {
    return false;
  }
  for (std::size_t i = 0; i < looped_channels; ++i) {
    const std::string kind = i < looped_channels / 2 ? " (tcp)" : " (local)";
    auto other = run.loop->adopt(std::move(looped.others[i]));
    if (!other) {
      run.fail("adopt: " + other.error().str());
      return false;
    }
    Flow& forth = run.new_flow("looped " + std::to_string(i) + kind + " a->b");
    Flow& back = run.new_flow("looped " + std::to_string(i) + kind + " b->a");
    End& a = run.ends.emplace_back();
    a.stream = std::move(looped.served[i]);
    a.out = &forth;
    a.in = &back;
    End& b = run.ends.emplace_back();
    b.stream = std::make_unique<AsyncStream>(std::move(*other));
    b.out = &back;
    b.in = &forth;
    run.looped.emplace_back(&a, &b);
  }
  for (std::size_t i = 0; i < threaded_channels; ++i) {
    const std::string kind = i < threaded_channels / 2 ? " (tcp)" : " (local)";
    auto notice = Stream::pair();
    auto notice_end =
        notice ? run.loop->adopt(std::move((*notice)[0])) : std::unexpected(notice.error());
    if (!notice_end) {
      run.fail("notice: " + notice_end.error().str());
      return false;
    }
    run.notices.push_back(std::make_unique<AsyncStream>(std::move(*notice_end)));
    Flow& forth = run.new_flow("threaded " + std::to_string(i) + kind + " loop->thread");
    Flow& back = run.new_flow("threaded " + std::to_string(i) + kind + " thread->loop");
    End& served = run.ends.emplace_back();
    served.stream = std::move(threaded.served[i]);
    served.out = &forth;
    served.in = &back;
    run.threaded_ends.push_back(&served);
    ThreadPeer& peer = run.peers.emplace_back();
    peer.stream = std::move(threaded.others[i]);
    peer.out = &back;
    peer.in = &forth;
    peer.notice = std::move((*notice)[1]);
  }
  return true;
}

std::string summary(const RandomRun& run, Engine engine, Clock::duration took) {
  std::uint64_t bytes = 0;
  for (const Flow& flow : run.flows) {
    bytes += flow.received;
  }
  std::ostringstream text;
  text << "seed " << run.seed << " on " << testing::engine_name(engine) << ": "
       << run.counts.operations << " transfers, " << run.counts.timed_out << " timed out, "
       << run.counts.destroyed << " tasks destroyed, " << run.counts.closed << " closes, "
       << run.counts.ends_destroyed << " streams destroyed, " << run.counts.resets << " resets, "
       << run.counts.half_closes << " half-closes, " << bytes << " bytes checked, "
       << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  return text.str();
}

class RandomRunOn : public testing::EachEngine {};
INSTANTIATE_TEST_SUITE_P(, RandomRunOn, testing::every_engine(), testing::EngineInstanceName());

TEST_P(RandomRunOn, EveryByteArrivesOnceInOrderAndEveryWaitEndsOnce) {
  for (const std::uint64_t seed : seeds()) {
    const std::string replay = "replay with BRANTLE_RANDOM_SEED=" + std::to_string(seed);
    SCOPED_TRACE(replay);
    const auto began = Clock::now();
    const int before = testing::open_descriptor_count();
    RandomRun run;
    run.seed = seed;
    {
      auto created = create_loop();
      ASSERT_TRUE(created) << created.error().str();
      run.loop = std::make_unique<EventLoop>(std::move(*created));
      const bool ready = set_up(run);
      if (ready) {
        for (std::size_t i = 0; i < run.peers.size(); ++i) {
          ThreadPeer& peer = run.peers[i];
          peer.thread =
              std::thread(peer_thread, std::ref(run), std::ref(peer), (seed * 104729) + i);
        }
        run.deadline = Clock::now() + random_phase;
        run.loop->spawn(conducting(run));
        const auto ran = run.loop->run();
        EXPECT_TRUE(ran) << ran.error().str();
      }
      run.threads_stop = true;
      for (ThreadPeer& peer : run.peers) {
        if (peer.thread.joinable()) {
          peer.thread.join();
        }
      }
      // The held tasks, then the sockets, then the loop with the tasks it
      // still has.
      for (Held& held : run.held) {
        held.task = Task<>();
      }
      run.ends.clear();
      run.notices.clear();
      run.listener.reset();
      run.loop.reset();
      run.peers.clear();
    }
    const auto took = Clock::now() - began;
    std::cout << summary(run, GetParam(), took) << "\n";
    for (std::size_t i = 0; i < run.failures.size() && i < 20; ++i) {
      ADD_FAILURE() << "seed " << seed << " on " << testing::engine_name(GetParam()) << ": "
                    << run.failures[i];
    }
    if (run.failures.size() > 20) {
      ADD_FAILURE() << run.failures.size() - 20 << " more failures";
    }
    EXPECT_EQ(testing::open_descriptor_count(), before) << "descriptors left open";
    // A run that moved nothing or ended nothing proves nothing.
    EXPECT_GT(run.counts.operations, 0U);
    EXPECT_GT(run.counts.destroyed, 0U);
  }
}

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace
}  // namespace brantle
