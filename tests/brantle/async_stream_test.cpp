// SPDX-License-Identifier: MIT
// A stream's receives under load, on each engine: on io_uring a TCP
// stream's take what the socket's multishot receive put in the ring's
// buffers, so these hold that what comes through a shared, bounded pool
// comes whole and in order, whoever reads slowly, moves the stream or
// closes it unread, and that a reset is told once. Then a stream closed
// while its waits stand: each wait ends once, and leaves no timer and no
// request behind.
#include "brantle/async_stream.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "brantle/event_loop.hpp"
#include "brantle/owned_fd.hpp"
#include "brantle/stream.hpp"
#include "brantle/task.hpp"
#include "descriptors.hpp"
#include "engines.hpp"
#include "looped_pair.hpp"
#include "owning.hpp"

namespace brantle {
namespace {

// Every task here ends, or is destroyed, while what its reference
// parameters name still lives: the test body owns both.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

using namespace std::chrono_literals;

class ReceivesOn : public testing::EachEngine {};
INSTANTIATE_TEST_SUITE_P(, ReceivesOn, testing::every_engine(), testing::EngineInstanceName());

// The byte at `offset` of stream number `stream`'s pattern: no two
// neighbouring chunks, nor two streams, look alike.
std::byte pattern(std::size_t stream, std::size_t offset) {
  return static_cast<std::byte>((offset * 7 + offset / 251 + stream * 13) & 0xff);
}

std::vector<std::byte> patterned(std::size_t stream, std::size_t size) {
  std::vector<std::byte> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = pattern(stream, i);
  }
  return bytes;
}

// A TCP stream served by `loop` and its blocking peer.
struct ServedPair {
  std::unique_ptr<AsyncStream> served;
  Stream peer;
};
ServedPair served_pair(EventLoop& loop) {
  auto pair = testing::tcp_pair();
  EXPECT_TRUE(pair) << pair.error().str();
  auto adopted = loop.adopt(std::move((*pair)[0]));
  EXPECT_TRUE(adopted);
  return {.served = std::make_unique<AsyncStream>(std::move(*adopted)),
          .peer = std::move((*pair)[1])};
}

// The peer sends stream 0's pattern of `size` bytes from a thread, as fast
// as the reader takes them, then ends its sending.
std::thread send_and_end(Stream& peer, std::size_t size) {
  return std::thread([&peer, size] {
    EXPECT_TRUE(peer.send_all(patterned(0, size), 20s));
    EXPECT_TRUE(peer.shutdown(Shutdown::write));
  });
}

// Receives until the end of the stream with `piece`-byte receives, after
// `pause`; counts the bytes that match their place in the pattern.
Task<> read_to_end(EventLoop& loop, AsyncStream& stream, std::size_t number, std::size_t piece,
                   std::chrono::milliseconds pause, std::size_t& matched, std::size_t& total) {
  std::vector<std::byte> buffer(piece);
  if (pause.count() > 0) {
    // One receive first, so that the socket's receive is armed while the
    // task sleeps.
    auto first = co_await stream.recv(std::span(buffer).first(1));
    EXPECT_TRUE(first && *first == 1);
    if (first && *first == 1) {
      matched += buffer[0] == pattern(number, 0) ? 1U : 0U;
      ++total;
    }
    static_cast<void>(co_await loop.sleep_for(pause));
  }
  for (;;) {
    auto got = co_await stream.recv(buffer, 10s);
    if (!got) {
      ADD_FAILURE() << got.error().str();
      co_return {};
    }
    if (*got == 0) {
      co_return {};
    }
    for (std::int32_t i = 0; i < *got; ++i) {
      matched += buffer[static_cast<std::size_t>(i)] == pattern(number, total) ? 1U : 0U;
      ++total;
    }
  }
}

TEST_P(ReceivesOn, ASlowReaderGetsEveryByteInOrder) {
  constexpr std::size_t size = std::size_t{1} << 20;
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  auto [served, peer] = served_pair(*loop);
  ASSERT_TRUE(served);
  std::thread writer = send_and_end(peer, size);
  std::size_t matched = 0;
  std::size_t total = 0;
  // 1,000-byte receives cut across every chunk the ring's buffers hold.
  loop->spawn(read_to_end(*loop, *served, 0, 1000, 100ms, matched, total));
  EXPECT_TRUE(loop->run());
  writer.join();
  EXPECT_EQ(total, size);
  EXPECT_EQ(matched, size);
}

// More streams hold more unread bytes than the ring has buffers for, so
// some find the pool empty: those receive into their own buffers, and
// every stream still gets all its bytes in order.
TEST_P(ReceivesOn, ManyReadersHoldingBytesStarveNoOther) {
  constexpr std::size_t streams = 300;
  constexpr std::size_t size = std::size_t{24} * 1024;
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  const int before = testing::open_descriptor_count();
  {
    std::vector<std::unique_ptr<AsyncStream>> served;
    std::vector<Stream> peers;
    for (std::size_t i = 0; i < streams; ++i) {
      auto made = served_pair(*loop);
      ASSERT_TRUE(made.served);
      served.push_back(std::move(made.served));
      peers.push_back(std::move(made.peer));
      ASSERT_TRUE(peers.back().send_all(patterned(i, size), 5s));
      ASSERT_TRUE(peers.back().shutdown(Shutdown::write));
    }
    std::vector<std::size_t> matched(streams, 0);
    std::vector<std::size_t> total(streams, 0);
    for (std::size_t i = 0; i < streams; ++i) {
      loop->spawn(read_to_end(*loop, *served[i], i, 4096, 200ms, matched[i], total[i]));
    }
    EXPECT_TRUE(loop->run());
    for (std::size_t i = 0; i < streams; ++i) {
      EXPECT_EQ(total[i], size) << "stream " << i;
      EXPECT_EQ(matched[i], size) << "stream " << i;
    }
  }
  EXPECT_EQ(testing::open_descriptor_count(), before);
}

Task<> receive_then_hand_on(EventLoop& loop, std::unique_ptr<AsyncStream>& slot,
                            std::size_t& matched, std::size_t& total) {
  std::array<std::byte, 10> first{};
  auto got = co_await slot->recv(first);
  EXPECT_TRUE(got && *got == 10);
  for (std::size_t i = 0; got && i < static_cast<std::size_t>(*got); ++i) {
    matched += first[i] == pattern(0, total) ? 1U : 0U;
    ++total;
  }
  // The stream moves while its receive may be armed with bytes waiting.
  auto moved = std::make_unique<AsyncStream>(std::move(*slot));
  slot = std::move(moved);
  loop.spawn(read_to_end(loop, *slot, 0, 333, 0ms, matched, total));
  co_return {};
}

TEST_P(ReceivesOn, AStreamMovedBetweenReceivesKeepsItsBytes) {
  constexpr std::size_t size = 100'000;
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  auto [served, peer] = served_pair(*loop);
  ASSERT_TRUE(served);
  ASSERT_TRUE(peer.send_all(patterned(0, size), 5s));
  ASSERT_TRUE(peer.shutdown(Shutdown::write));
  std::size_t matched = 0;
  std::size_t total = 0;
  loop->spawn(receive_then_hand_on(*loop, served, matched, total));
  EXPECT_TRUE(loop->run());
  EXPECT_EQ(total, size);
  EXPECT_EQ(matched, size);
}

Task<> receive_one_then_close(EventLoop& loop, AsyncStream& stream) {
  std::array<std::byte, 1> first{};
  EXPECT_TRUE(co_await stream.recv(first));
  static_cast<void>(co_await loop.sleep_for(20ms));
  EXPECT_TRUE(stream.close());
  co_return {};
}

// Streams closed with bytes received but unread give their buffers back:
// after many such, a stream that moves more than the whole pool holds
// still gets every byte, and no descriptor is left open.
TEST_P(ReceivesOn, StreamsClosedWithBytesUnreadGiveEverythingBack) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  const int before = testing::open_descriptor_count();
  for (int round = 0; round < 4; ++round) {
    std::vector<std::unique_ptr<AsyncStream>> served;
    std::vector<Stream> peers;
    for (std::size_t i = 0; i < 100; ++i) {
      auto made = served_pair(*loop);
      ASSERT_TRUE(made.served);
      served.push_back(std::move(made.served));
      peers.push_back(std::move(made.peer));
      ASSERT_TRUE(peers.back().send_all(patterned(i, std::size_t{32} * 1024), 5s));
    }
    for (auto& stream : served) {
      loop->spawn(receive_one_then_close(*loop, *stream));
    }
    ASSERT_TRUE(loop->run());
  }
  EXPECT_EQ(testing::open_descriptor_count(), before);

  constexpr std::size_t size = std::size_t{8} * 1024 * 1024;
  auto [served, peer] = served_pair(*loop);
  ASSERT_TRUE(served);
  std::thread writer = send_and_end(peer, size);
  std::size_t matched = 0;
  std::size_t total = 0;
  loop->spawn(read_to_end(*loop, *served, 0, 65536, 0ms, matched, total));
  EXPECT_TRUE(loop->run());
  writer.join();
  EXPECT_EQ(total, size);
  EXPECT_EQ(matched, size);
}

Task<> receive_wait_readable_receive(AsyncStream& stream, Stream& peer, bool& readable,
                                     std::int32_t& second) {
  std::array<std::byte, 4> buffer{};
  EXPECT_TRUE(co_await stream.recv(buffer));
  EXPECT_TRUE(peer.send_all(std::as_bytes(std::span("more", 4)), 1s));
  readable = static_cast<bool>(co_await stream.readable(2s));
  auto got = co_await stream.recv(buffer, 0ms);
  second = got ? *got : -1;
  co_return {};
}

// Once a receive has armed the socket's receive on the ring, its bytes
// come through the ring, and readiness to read says what came there.
TEST_P(ReceivesOn, ReadableAfterAReceiveSeesWhatCame) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  auto [served, peer] = served_pair(*loop);
  ASSERT_TRUE(served);
  ASSERT_TRUE(peer.send_all(std::as_bytes(std::span("abcd", 4)), 1s));
  bool readable = false;
  std::int32_t second = 0;
  loop->spawn(receive_wait_readable_receive(*served, peer, readable, second));
  EXPECT_TRUE(loop->run());
  EXPECT_TRUE(readable);
  EXPECT_EQ(second, 4);
}

// Streams closed or ended while their waits stand, on each transport.
class ClosingOn : public testing::EachEngine {};
INSTANTIATE_TEST_SUITE_P(, ClosingOn, testing::every_engine(), testing::EngineInstanceName());

std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text));
}

std::string text_of(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Sends on `stream`, not served by a loop, until its send buffer is full:
// the bytes it took.
std::size_t fill_send_buffer(const Stream& stream) {
  const std::vector<std::byte> chunk(std::size_t{64} * 1024);
  std::size_t filled = 0;
  // Bounded, should the buffer never fill.
  while (filled < (std::size_t{64} << 20U)) {
    const auto sent = stream.send(chunk);
    if (!sent) {
      EXPECT_TRUE(sent.error() == std::errc::resource_unavailable_try_again) << sent.error().str();
      break;
    }
    filled += static_cast<std::size_t>(*sent);
  }
  return filled;
}

// A reader and a writer wait on one stream, whose send buffer is full;
// the peer sends a byte and drains the buffer in one go, so that both
// waits end in one round of the loop (one poll set's event, one batch of
// the ring's completions). Whichever task resumes first closes the
// stream while the other's wake-up is still to be handed out: that one is
// then resumed once, with ECANCELED, and nothing resumes either again.
TEST_P(ClosingOn, AStreamClosedAsItsReaderAndWriterWakeResumesEachOnce) {
  for (const auto transport : {testing::Transport::local, testing::Transport::tcp}) {
    SCOPED_TRACE(testing::transport_name(transport));
    testing::LoopedPair pair(GetParam(), transport);
    const std::size_t filled = fill_send_buffer(pair.served->stream());
    ASSERT_GT(filled, 0U);
    // Each task's count of resumes: 1 when it ended, 2 when it was resumed
    // again while it slept.
    struct Ends {
      std::array<int, 2> resumed{};
      std::array<std::optional<Result<std::int32_t>>, 2> got;
      std::optional<std::size_t> first;
    };
    Ends ends;
    // What a woken task does: note its result and, as the first, close.
    const auto settle = [](Ends& all, std::size_t self, Result<std::int32_t> got,
                           AsyncStream& stream) {
      ++all.resumed.at(self);
      all.got.at(self) = std::move(got);
      if (!all.first) {
        all.first = self;
        EXPECT_TRUE(stream.close());
      }
    };
    auto reading = [](EventLoop& loop, AsyncStream& stream, Ends& all, auto then) -> Task<> {
      std::array<std::byte, 16> buffer{};
      then(all, 0, co_await stream.recv(buffer), stream);
      // A second resume of this frame would end the sleep early.
      static_cast<void>(co_await loop.sleep_for(std::chrono::hours(1)));
      ++all.resumed[0];
      co_return {};
    };
    auto writing = [](EventLoop& loop, AsyncStream& stream, Ends& all, auto then) -> Task<> {
      const std::vector<std::byte> bytes(std::size_t{64} * 1024);
      then(all, 1, co_await stream.send(bytes), stream);
      static_cast<void>(co_await loop.sleep_for(std::chrono::hours(1)));
      ++all.resumed[1];
      co_return {};
    };
    auto waking = [](EventLoop& loop, const Stream& peer, std::size_t drain) -> Task<> {
      EXPECT_TRUE(co_await loop.sleep_for(20ms));
      EXPECT_TRUE(peer.send(bytes_of("x")));
      std::vector<std::byte> buffer(std::size_t{64} * 1024);
      for (std::size_t drained = 0; drained < drain;) {
        const auto got = peer.recv(buffer, 5s);
        if (!got || *got == 0) {
          ADD_FAILURE() << (got ? "end of stream" : got.error().str());
          break;
        }
        drained += static_cast<std::size_t>(*got);
      }
      // Rounds enough for any second resume, then the sleepers end with
      // the loop.
      EXPECT_TRUE(co_await loop.sleep_for(100ms));
      loop.stop();
      co_return {};
    };
    pair.loop->spawn(reading(*pair.loop, *pair.served, ends, settle));
    pair.loop->spawn(writing(*pair.loop, *pair.served, ends, settle));
    pair.loop->spawn(waking(*pair.loop, pair.peer, filled));
    ASSERT_TRUE(pair.loop->run());
    // The sleepers end with their loop, the stream (closed) first.
    pair.served.reset();
    pair.loop.reset();
    EXPECT_EQ(ends.resumed, (std::array<int, 2>{1, 1}));
    if (!ends.first) {
      FAIL() << "neither task resumed";
    }
    const std::size_t first = *ends.first;
    const auto& woken_got = ends.got.at(first);
    const auto& cancelled_got = ends.got.at(1 - first);
    if (!woken_got || !cancelled_got) {
      FAIL() << "a task resumed without its result";
    }
    const auto& woken = *woken_got;
    ASSERT_TRUE(woken) << woken.error().str();
    if (first == 0) {
      EXPECT_EQ(*woken, 1);  // the peer's byte
    } else {
      EXPECT_GT(*woken, 0);
    }
    const auto& cancelled = *cancelled_got;
    EXPECT_TRUE(!cancelled && cancelled.error() == std::errc::operation_canceled)
        << (cancelled ? "succeeded" : cancelled.error().str());
  }
}

// How a wait on a stream closed before its time-out then goes on.
constexpr auto closed_at = 10ms;
constexpr auto old_deadline = 100ms;
constexpr auto past_the_deadline = 250ms;
enum class Next : std::uint8_t { sleep, timed_receive };

// What one of those waits ended with, and how its next wait ended.
struct ClosedWait {
  int first = 0;
  std::string next;
  std::chrono::steady_clock::duration next_ended{};
};

// Waits on `stream` to receive (or, `sending`, to send more than it takes)
// within the old deadline; once that ends, waits past the deadline as
// `next` says, the second wait in the same frame as the first.
Task<> wait_then_wait_on(EventLoop& loop, AsyncStream& stream, AsyncStream& other, bool sending,
                         Next next, std::chrono::steady_clock::time_point start, ClosedWait& into) {
  std::array<std::byte, 16> buffer{};
  if (sending) {
    const std::vector<std::byte> bytes(std::size_t{4} << 20U);
    const auto sent = co_await stream.send_all(bytes, old_deadline);
    into.first = sent ? 0 : sent.error().code();
  } else {
    const auto got = co_await stream.recv(buffer, old_deadline);
    into.first = got ? 0 : got.error().code();
  }
  if (next == Next::sleep) {
    const auto slept = co_await loop.sleep_until(start + past_the_deadline);
    into.next = slept ? "slept" : slept.error().str();
  } else {
    const auto got = co_await other.recv(buffer, 2s);
    into.next =
        got ? text_of(std::span(buffer).first(static_cast<std::size_t>(*got))) : got.error().str();
  }
  into.next_ended = std::chrono::steady_clock::now() - start;
  co_return {};
}

// A timed receive and a timed send wait on a stream that is closed before
// their time-outs run out: both end with ECANCELED, and their timers go
// with them. Each task then waits past the old deadline, in a sleep or in
// a timed receive on a stream of its own that gets its byte only after
// that deadline: neither may end early, as a timer left behind would end
// it.
TEST_P(ClosingOn, ClosingAStreamTakesItsWaitsTimersAway) {
  for (const Next next : {Next::sleep, Next::timed_receive}) {
    SCOPED_TRACE(next == Next::sleep ? "then a sleep" : "then a timed receive");
    testing::LoopedPair pair(GetParam());
    std::vector<AsyncStream> others;
    std::vector<Stream> other_peers;
    for (int i = 0; i < 2; ++i) {
      auto made = Stream::pair();
      ASSERT_TRUE(made);
      auto adopted = pair.loop->adopt(std::move((*made)[0]));
      ASSERT_TRUE(adopted);
      others.push_back(std::move(*adopted));
      other_peers.push_back(std::move((*made)[1]));
    }
    std::array<ClosedWait, 2> ended;
    const auto start = std::chrono::steady_clock::now();
    auto closing = [](EventLoop& loop, AsyncStream& stream,
                      std::chrono::steady_clock::time_point from) -> Task<> {
      EXPECT_TRUE(co_await loop.sleep_until(from + closed_at));
      EXPECT_TRUE(stream.close());
      co_return {};
    };
    auto sending_later = [](EventLoop& loop, const std::vector<Stream>& to,
                            std::chrono::steady_clock::time_point from) -> Task<> {
      EXPECT_TRUE(co_await loop.sleep_until(from + past_the_deadline));
      for (const Stream& peer : to) {
        EXPECT_TRUE(peer.send(bytes_of("x")));
      }
      co_return {};
    };
    for (std::size_t i = 0; i < 2; ++i) {
      pair.loop->spawn(
          wait_then_wait_on(*pair.loop, *pair.served, others[i], i == 1, next, start, ended[i]));
    }
    pair.loop->spawn(closing(*pair.loop, *pair.served, start));
    pair.loop->spawn(sending_later(*pair.loop, other_peers, start));
    ASSERT_TRUE(pair.loop->run());
    for (std::size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i == 0 ? "the receive" : "the send");
      EXPECT_EQ(ended[i].first, ECANCELED);
      EXPECT_EQ(ended[i].next, next == Next::sleep ? "slept" : "x");
      EXPECT_GE(ended[i].next_ended, past_the_deadline);
    }
  }
}

// A receive started and ended in the same round of the loop, before the
// loop next enters the kernel: on the ring its request (or its stream's
// multishot receive) is still in the submission queue, and the cancel
// made at once must find it there. Its task is destroyed, or its stream
// closed and the descriptor's number taken at once by another stream;
// either way bytes sent after it go to the next receive, and the ended
// wait is resumed only for a close, once.
TEST_P(ClosingOn, AReceiveEndedInTheRoundItStartedTakesNothing) {
  enum class Ending : std::uint8_t { destroy_the_task, close_the_stream };
  for (const auto transport : {testing::Transport::local, testing::Transport::tcp}) {
    for (const Ending ending : {Ending::destroy_the_task, Ending::close_the_stream}) {
      SCOPED_TRACE(
          std::string(testing::transport_name(transport)) +
          (ending == Ending::destroy_the_task ? ", destroying the task" : ", closing the stream"));
      testing::LoopedPair pair(GetParam(), transport);
      int resumed = 0;
      int ended_with = 0;
      bool awaiter_resumed = false;
      auto waiting = [](AsyncStream& stream, int& count, int& code) -> Task<> {
        std::array<std::byte, 16> buffer{};
        const auto got = co_await stream.recv(buffer);
        ++count;
        code = got ? 0 : got.error().code();
        co_return {};
      };
      auto held = std::make_unique<Task<>>(waiting(*pair.served, resumed, ended_with));
      auto awaiting = [](Task<>& task, bool& flag) -> Task<> {
        static_cast<void>(co_await task);
        flag = true;
        co_return {};
      };
      std::string next;
      auto ending_it = [](testing::LoopedPair& on, std::unique_ptr<Task<>>& task, Ending how,
                          testing::Transport kind, std::string& into) -> Task<> {
        if (how == Ending::destroy_the_task) {
          task.reset();
        } else {
          const int descriptor = on.served->stream().handle().descriptor();
          EXPECT_TRUE(on.served->close());
          // Another stream under the same number, where a request the
          // cancel missed would still receive: Linux hands out the lowest
          // free number, else one end is moved there.
          auto made = testing::stream_pair(kind);
          if (!made) {
            ADD_FAILURE() << made.error().str();
            co_return {};
          }
          if ((*made)[1].handle().descriptor() == descriptor) {
            std::swap((*made)[0], (*made)[1]);  // either end serves
          }
          Stream& end = (*made)[0];
          if (end.handle().descriptor() != descriptor) {
            EXPECT_EQ(::dup2(end.handle().descriptor(), descriptor), descriptor);
            EXPECT_TRUE(end.close());
            end = Stream(OwnedFd(descriptor));
          }
          auto adopted = on.loop->adopt(std::move(end));
          EXPECT_TRUE(adopted) << adopted.error().str();
          if (!adopted) {
            co_return {};
          }
          on.served = std::make_unique<AsyncStream>(std::move(*adopted));
          on.peer = std::move((*made)[1]);
        }
        EXPECT_TRUE(on.peer.send(bytes_of("kept")));
        // A round in the kernel before the next receive is asked for,
        // where a request left in flight would take the bytes.
        EXPECT_TRUE(co_await on.loop->sleep_for(20ms));
        std::array<std::byte, 16> buffer{};
        const auto got = co_await on.served->recv(buffer, 2s);
        into = got ? text_of(std::span(buffer).first(static_cast<std::size_t>(*got)))
                   : got.error().str();
        on.loop->stop();
        co_return {};
      };
      pair.loop->spawn(awaiting(*held, awaiter_resumed));
      pair.loop->spawn(ending_it(pair, held, ending, transport, next));
      ASSERT_TRUE(pair.loop->run());
      EXPECT_EQ(next, "kept");
      if (ending == Ending::destroy_the_task) {
        EXPECT_EQ(resumed, 0);
        EXPECT_FALSE(awaiter_resumed);
      } else {
        EXPECT_EQ(resumed, 1);
        EXPECT_EQ(ended_with, ECANCELED);
        EXPECT_TRUE(awaiter_resumed);
      }
    }
  }
}

// The ring's buffers run dry while many streams hold what they received
// unread (each a few of the pool's buffers, more than the pool has in
// all), and stay dry until one more stream's reader has all its bytes.
// Each of that reader's receives finds its multishot receive run out at
// once: it goes on into its own buffer, so every byte comes, in order. A
// receive that armed the multishot receive again instead would find it
// run out again, round after round, and never end. On epoll the bytes
// wait in the sockets, and the reader's come all the same.
TEST_P(ReceivesOn, AReceiveThatFindsThePoolDryGoesOnIntoItsOwnBuffer) {
  constexpr std::size_t holders = 320;
  constexpr std::size_t held = std::size_t{32} * 1024;
  constexpr std::size_t size = std::size_t{256} * 1024;
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  std::vector<std::unique_ptr<AsyncStream>> holding_streams;
  std::vector<Stream> holding_peers;
  for (std::size_t i = 0; i < holders; ++i) {
    auto made = served_pair(*loop);
    ASSERT_TRUE(made.served);
    holding_streams.push_back(std::move(made.served));
    holding_peers.push_back(std::move(made.peer));
    ASSERT_TRUE(holding_peers.back().send_all(patterned(i + 1, held), 5s));
  }
  auto [served, peer] = served_pair(*loop);
  ASSERT_TRUE(served);
  std::thread writer = send_and_end(peer, size);
  std::size_t holding = 0;
  bool done = false;
  auto hold = [](EventLoop& on, AsyncStream& stream, std::size_t& count,
                 const bool& finished) -> Task<> {
    std::array<std::byte, 1> first{};
    EXPECT_EQ(co_await stream.recv(first, 5s), 1);
    ++count;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!finished && std::chrono::steady_clock::now() < give_up) {
      EXPECT_TRUE(co_await on.sleep_for(20ms));
    }
    co_return {};
  };
  std::size_t matched = 0;
  std::size_t total = 0;
  auto read_when_dry = [](EventLoop& on, AsyncStream& stream, const std::size_t& count,
                          std::size_t wanted, bool& finished, std::size_t& right,
                          std::size_t& all) -> Task<> {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (count < wanted && std::chrono::steady_clock::now() < give_up) {
      EXPECT_TRUE(co_await on.sleep_for(5ms));
    }
    EXPECT_EQ(count, wanted);
    static_cast<void>(co_await read_to_end(on, stream, 0, 4096, 0ms, right, all));
    finished = true;
    co_return {};
  };
  for (auto& stream : holding_streams) {
    loop->spawn(hold(*loop, *stream, holding, done));
  }
  loop->spawn(read_when_dry(*loop, *served, holding, holders, done, matched, total));
  EXPECT_TRUE(loop->run());
  // A sender left blocked by a reader that gave up ends now.
  served.reset();
  writer.join();
  EXPECT_EQ(total, size);
  EXPECT_EQ(matched, size);
}

// A peer that resets (SO_LINGER {1, 0}, then close): the stream's receives
// give what came before the reset, then the reset once (ECONNRESET), then
// the end of the stream, as the system's own receives do on epoll. On the
// ring it is the socket's multishot receive that fails.
TEST_P(ReceivesOn, AResetIsReportedOnceThenTheEnd) {
  enum class When : std::uint8_t { before_any_receive, while_a_receive_waits, after_some_bytes };
  const std::string reset = "AsyncStream.recv: Connection reset by peer; code: 104";
  struct Case {
    const char* name;
    When when;
    std::vector<std::string> receives;
  };
  const std::vector<Case> cases{
      {.name = "before any receive",
       .when = When::before_any_receive,
       .receives = {reset, "end", "end"}},
      {.name = "while a receive waits",
       .when = When::while_a_receive_waits,
       .receives = {reset, "end", "end"}},
      {.name = "after some bytes",
       .when = When::after_some_bytes,
       .receives = {"abc", reset, "end", "end"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto loop = create_loop();
    ASSERT_TRUE(loop) << loop.error().str();
    auto [served, peer] = served_pair(*loop);
    ASSERT_TRUE(served);
    if (test.when == When::after_some_bytes) {
      ASSERT_TRUE(peer.send_all(bytes_of("abc"), 1s));
    }
    if (test.when != When::while_a_receive_waits) {
      ASSERT_TRUE(peer.set_linger(0s));
      ASSERT_TRUE(peer.close());
    }
    std::vector<std::string> got;
    auto receiving = [](AsyncStream& stream, std::size_t count,
                        std::vector<std::string>& into) -> Task<> {
      std::array<std::byte, 16> buffer{};
      for (std::size_t i = 0; i < count; ++i) {
        const auto received = co_await stream.recv(buffer, 2s);
        if (!received) {
          into.push_back(received.error().str());
        } else if (*received == 0) {
          into.emplace_back("end");
        } else {
          into.push_back(text_of(std::span(buffer).first(static_cast<std::size_t>(*received))));
        }
      }
      co_return {};
    };
    auto resetting = [](EventLoop& on, Stream& to_reset) -> Task<> {
      EXPECT_TRUE(co_await on.sleep_for(20ms));
      EXPECT_TRUE(to_reset.set_linger(0s));
      EXPECT_TRUE(to_reset.close());
      co_return {};
    };
    loop->spawn(receiving(*served, test.receives.size(), got));
    if (test.when == When::while_a_receive_waits) {
      loop->spawn(resetting(*loop, peer));
    }
    ASSERT_TRUE(loop->run());
    EXPECT_EQ(got, test.receives);
  }
}

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace
}  // namespace brantle
