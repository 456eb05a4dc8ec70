// SPDX-License-Identifier: MIT
// A TCP stream's receives under load, on each engine: on io_uring they
// take what the socket's multishot receive put in the ring's buffers, so
// these hold that what comes through a shared, bounded pool comes whole
// and in order, whoever reads slowly, moves the stream or closes it
// unread.
#include "brantle/async_stream.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "brantle/event_loop.hpp"
#include "brantle/stream.hpp"
#include "brantle/task.hpp"
#include "descriptors.hpp"
#include "engines.hpp"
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

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace
}  // namespace brantle
