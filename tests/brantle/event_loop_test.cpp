// SPDX-License-Identifier: MIT
#include "brantle/event_loop.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "allocation_count.hpp"
#include "brantle/async_datagram_socket.hpp"
#include "brantle/async_listener.hpp"
#include "brantle/async_stream.hpp"
#include "brantle/datagram_socket.hpp"
#include "brantle/listener.hpp"
#include "brantle/stream.hpp"
#include "brantle/task.hpp"
#include "descriptors.hpp"
#include "owning.hpp"

namespace brantle {
namespace {

// Every task here runs to its end, or is destroyed, while what its
// reference parameters name still lives: the test body owns both.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

using namespace std::chrono_literals;
using testing::open_descriptor_count;

std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text));
}

// A loop and a connected pair of local streams, one end served by the loop
// and the other left blocking for the test to drive.
struct LoopedPair {
  LoopedPair() {
    auto created = EventLoop::create();
    EXPECT_TRUE(created) << created.error().str();
    loop = std::make_unique<EventLoop>(std::move(*created));
    auto pair = Stream::pair();
    EXPECT_TRUE(pair);
    auto adopted = loop->adopt(std::move((*pair)[0]));
    EXPECT_TRUE(adopted);
    served = std::make_unique<AsyncStream>(std::move(*adopted));
    peer = std::move((*pair)[1]);
  }
  // Runs `task` to its end.
  void run(Task<> task) const {
    loop->spawn(std::move(task));
    ASSERT_TRUE(loop->run());
  }
  std::unique_ptr<EventLoop> loop;
  std::unique_ptr<AsyncStream> served;
  Stream peer;
};

TEST(EventLoop, WithNothingToDoRunReturnsAtOnce) {
  auto loop = EventLoop::create();
  ASSERT_TRUE(loop);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(loop->run());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(EventLoop, SleepsEndInDeadlineOrder) {
  auto loop = EventLoop::create();
  ASSERT_TRUE(loop);
  std::vector<int> order;
  auto sleeper = [](EventLoop& on, std::chrono::milliseconds length, int name,
                    std::vector<int>& into) -> Task<> {
    EXPECT_TRUE(co_await on.sleep_for(length));
    into.push_back(name);
    co_return {};
  };
  loop->spawn(sleeper(*loop, 60ms, 3, order));
  loop->spawn(sleeper(*loop, 20ms, 1, order));
  loop->spawn(sleeper(*loop, 40ms, 2, order));
  loop->spawn(sleeper(*loop, 0ms, 0, order));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(loop->run());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(AsyncStream, ReceivesWhatIsWaitingAndWhatComesLater) {
  LoopedPair pair;
  auto task = [](LoopedPair& on) -> Task<> {
    std::array<std::byte, 16> buffer{};
    EXPECT_TRUE(on.peer.send(bytes_of("now")));
    auto got = co_await on.served->recv(buffer);
    EXPECT_EQ(got, 3);
    // Nothing waits now: the receive suspends until the peer sends.
    auto later = [](LoopedPair& inner) -> Task<> {
      EXPECT_TRUE(co_await inner.loop->sleep_for(20ms));
      EXPECT_TRUE(inner.peer.send(bytes_of("later")));
      co_return {};
    };
    on.loop->spawn(later(on));
    got = co_await on.served->recv(buffer, 5s);
    EXPECT_EQ(got, 5);
    // recv_exact gathers what comes in pieces.
    EXPECT_TRUE(on.peer.send(bytes_of("ab")));
    on.loop->spawn([](LoopedPair& inner) -> Task<> {
      EXPECT_TRUE(co_await inner.loop->sleep_for(10ms));
      EXPECT_TRUE(inner.peer.send(bytes_of("cd")));
      co_return {};
    }(on));
    EXPECT_TRUE(co_await on.served->recv_exact(std::span(buffer).first(4)));
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buffer.data()), 4), "abcd");
    co_return {};
  };
  pair.run(task(pair));
}

// A receive that stores fewer bytes than its buffer holds leaves the next
// one waiting for the socket's next event; a peer's end that came in the
// same event as its last bytes must still reach that next receive.
TEST(AsyncStream, TheEndThatCameWithTheLastBytesEndsTheNextReceive) {
  LoopedPair pair;
  std::vector<Result<std::int32_t>> got;
  auto receiving = [](AsyncStream& served, std::vector<Result<std::int32_t>>& into) -> Task<> {
    std::array<std::byte, 16> buffer{};
    into.push_back(co_await served.recv(buffer, 5s));  // suspends: registered before the bytes
    into.push_back(co_await served.recv(buffer, 1s));
    co_return {};
  };
  auto ending = [](LoopedPair& on) -> Task<> {
    EXPECT_TRUE(co_await on.loop->sleep_for(10ms));
    EXPECT_TRUE(on.peer.send(bytes_of("last")));
    EXPECT_TRUE(on.peer.close());
    co_return {};
  };
  pair.loop->spawn(receiving(*pair.served, got));
  pair.loop->spawn(ending(pair));
  ASSERT_TRUE(pair.loop->run());
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0], 4);
  EXPECT_EQ(got[1], 0) << (got[1] ? "" : got[1].error().str());
}

TEST(AsyncStream, TimeOutsRunOutAsTimedOutAndNegativeOnesAreRefused) {
  LoopedPair pair;
  auto task = [](LoopedPair& on) -> Task<> {
    std::array<std::byte, 16> buffer{};
    const auto start = std::chrono::steady_clock::now();
    auto got = co_await on.served->recv(buffer, 50ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_FALSE(got);
    EXPECT_TRUE(got.error() == std::errc::timed_out);
    EXPECT_EQ(got.error().str(), "AsyncStream.recv: Connection timed out; code: 110");
    got = co_await on.served->recv(buffer, 0ms);
    EXPECT_TRUE(!got && got.error() == std::errc::timed_out);
    got = co_await on.served->recv(buffer, -1ms);
    EXPECT_TRUE(!got && got.error() == std::errc::invalid_argument);
    EXPECT_FALSE(co_await on.served->readable(30ms));
    const auto exact = co_await on.served->recv_exact(buffer, 30ms);
    EXPECT_TRUE(!exact && exact.error() == std::errc::timed_out);
    // The wait's timer went with it: data sent now is still received.
    EXPECT_TRUE(on.peer.send(bytes_of("x")));
    EXPECT_TRUE(co_await on.served->readable(1s));
    EXPECT_EQ(co_await on.served->recv(buffer), 1);
    co_return {};
  };
  pair.run(task(pair));
}

TEST(AsyncStream, SendAllWaitsForASlowReaderAndLosesNothing) {
  LoopedPair pair;
  std::vector<std::byte> sent(4 << 20);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    sent[i] = static_cast<std::byte>(i * 7);
  }
  std::vector<std::byte> back(sent.size());
  // The peer, served by the loop too, reads slowly in small pieces.
  auto pair_peer = pair.loop->adopt(std::move(pair.peer));
  ASSERT_TRUE(pair_peer);
  AsyncStream reader = std::move(*pair_peer);
  auto sending = [](AsyncStream& stream, std::span<const std::byte> bytes) -> Task<> {
    EXPECT_TRUE(co_await stream.writable(0ms));  // room at the start
    auto all = co_await stream.send_all(bytes, 20s);
    EXPECT_TRUE(all) << all.error().str();
    co_return {};
  };
  auto reading = [](EventLoop& loop, AsyncStream& stream, std::span<std::byte> into) -> Task<> {
    std::size_t done = 0;
    while (done < into.size()) {
      if (done % (1 << 20) == 0) {
        EXPECT_TRUE(co_await loop.sleep_for(5ms));
      }
      auto got =
          co_await stream.recv(into.subspan(done, std::min<std::size_t>(4096, into.size() - done)));
      EXPECT_TRUE(got && *got > 0);
      if (!got || *got == 0) {
        co_return {};
      }
      done += static_cast<std::size_t>(*got);
    }
    co_return {};
  };
  pair.loop->spawn(sending(*pair.served, sent));
  pair.loop->spawn(reading(*pair.loop, reader, back));
  ASSERT_TRUE(pair.loop->run());
  EXPECT_EQ(sent, back);
}

TEST(AsyncStream, ErrorsNameTheOperation) {
  LoopedPair pair;
  auto task = [](LoopedPair& on) -> Task<> {
    std::array<std::byte, 4> buffer{};
    EXPECT_TRUE(on.peer.send(bytes_of("ab")));
    EXPECT_TRUE(on.peer.close());
    const auto exact = co_await on.served->recv_exact(buffer);
    EXPECT_TRUE(!exact && exact.error().end_of_stream());
    EXPECT_EQ(exact.error().transferred(), 2U);
    EXPECT_EQ(exact.error().str(), "AsyncStream.recv_exact: end of stream after 2 of 4 bytes");
    const auto sent = co_await on.served->send(bytes_of("x"));
    EXPECT_TRUE(!sent && sent.error() == std::errc::broken_pipe);  // and no SIGPIPE
    EXPECT_EQ(sent.error().str(), "AsyncStream.send: Broken pipe; code: 32");
    co_return {};
  };
  pair.run(task(pair));
}

TEST(AsyncStream, ASecondReaderIsRefusedWhileTheFirstWaits) {
  LoopedPair pair;
  auto first = [](LoopedPair& on) -> Task<> {
    std::array<std::byte, 4> buffer{};
    EXPECT_EQ(co_await on.served->recv(buffer), 1);
    co_return {};
  };
  auto second = [](LoopedPair& on) -> Task<> {
    std::array<std::byte, 4> buffer{};
    const auto refused = co_await on.served->recv(buffer);
    EXPECT_TRUE(!refused && refused.error() == std::errc::device_or_resource_busy);
    // A writer beside the reader is fine.
    EXPECT_EQ(co_await on.served->send(bytes_of("y")), 1);
    EXPECT_TRUE(on.peer.send(bytes_of("z")));
    co_return {};
  };
  pair.loop->spawn(first(pair));
  pair.loop->spawn(second(pair));
  ASSERT_TRUE(pair.loop->run());
}

TEST(AsyncStream, ClosingItEndsAWaitOnItWithCanceled) {
  LoopedPair pair;
  std::vector<Result<std::int32_t>> got;
  auto waiting = [](LoopedPair& on, std::vector<Result<std::int32_t>>& into) -> Task<> {
    std::array<std::byte, 4> buffer{};
    into.push_back(co_await on.served->recv(buffer, 10s));
    co_return {};
  };
  auto closing = [](LoopedPair& on) -> Task<> {
    EXPECT_TRUE(co_await on.loop->sleep_for(10ms));
    EXPECT_TRUE(on.served->close());
    co_return {};
  };
  pair.loop->spawn(waiting(pair, got));
  pair.loop->spawn(closing(pair));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(pair.loop->run());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_EQ(got.size(), 1U);
  ASSERT_FALSE(got.front());
  EXPECT_EQ(got.front().error().str(), "AsyncStream.recv: Operation canceled; code: 125");
}

TEST(AsyncStream, ClosingItEndsAWaitingSendWithCanceled) {
  LoopedPair pair;
  std::vector<TransferResult> sent;
  auto sending = [](AsyncStream& served, std::vector<TransferResult>& into) -> Task<> {
    // More than a local stream's buffers hold, with nobody reading.
    std::vector<std::byte> bytes(std::size_t{4} << 20U);
    into.push_back(co_await served.send_all(bytes, 10s));
    co_return {};
  };
  auto closing = [](LoopedPair& on) -> Task<> {
    EXPECT_TRUE(co_await on.loop->sleep_for(10ms));
    EXPECT_TRUE(on.served->close());
    co_return {};
  };
  pair.loop->spawn(sending(*pair.served, sent));
  pair.loop->spawn(closing(pair));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(pair.loop->run());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_EQ(sent.size(), 1U);
  ASSERT_FALSE(sent.front());
  EXPECT_EQ(sent.front().error().code(), ECANCELED) << sent.front().error().str();
  EXPECT_GT(sent.front().error().transferred(), 0U);
}

TEST(AsyncStream, DestroyingItEndsAWaitOnItWithCanceled) {
  LoopedPair pair;
  std::vector<TransferResult> got;
  auto waiting = [](LoopedPair& on, std::vector<TransferResult>& into) -> Task<> {
    std::array<std::byte, 4> buffer{};
    into.push_back(co_await on.served->recv_exact(buffer));
    co_return {};
  };
  auto destroying = [](LoopedPair& on) -> Task<> {
    EXPECT_TRUE(co_await on.loop->sleep_for(10ms));
    on.served.reset();
    co_return {};
  };
  pair.loop->spawn(waiting(pair, got));
  pair.loop->spawn(destroying(pair));
  ASSERT_TRUE(pair.loop->run());
  ASSERT_EQ(got.size(), 1U);
  EXPECT_TRUE(!got.front() && got.front().error() == std::errc::operation_canceled);
}

// Two streams get bytes in one round of the loop, and whichever reader
// wakes first destroys the other stream while its event is still to be
// handed out: that event must wake nothing (ASan sees any read of the
// freed state), and the other reader ends with ECANCELED.
TEST(AsyncStream, AnEventForAStreamDestroyedInTheSameRoundWakesNothing) {
  LoopedPair first;
  auto pair = Stream::pair();
  ASSERT_TRUE(pair);
  auto adopted = first.loop->adopt(std::move((*pair)[0]));
  ASSERT_TRUE(adopted);
  std::array<std::unique_ptr<AsyncStream>, 2> served{
      std::move(first.served), std::make_unique<AsyncStream>(std::move(*adopted))};
  std::array<Stream, 2> peers{std::move(first.peer), std::move((*pair)[1])};
  // Which stream each reader waited on, and what it got, in the order
  // they ended.
  std::vector<std::pair<std::size_t, Result<std::int32_t>>> got;
  auto reading = [](std::array<std::unique_ptr<AsyncStream>, 2>& streams, std::size_t mine,
                    std::vector<std::pair<std::size_t, Result<std::int32_t>>>& into) -> Task<> {
    std::array<std::byte, 8> buffer{};
    auto received = co_await streams.at(mine)->recv(buffer, 5s);
    const bool woken = received.has_value();
    into.emplace_back(mine, std::move(received));
    if (woken) {
      streams.at(1 - mine).reset();
    }
    co_return {};
  };
  auto writing = [](EventLoop& loop, std::array<Stream, 2>& to) -> Task<> {
    EXPECT_TRUE(co_await loop.sleep_for(10ms));
    EXPECT_TRUE(to[0].send(bytes_of("one")));
    EXPECT_TRUE(to[1].send(bytes_of("two")));
    co_return {};
  };
  first.loop->spawn(reading(served, 0, got));
  first.loop->spawn(reading(served, 1, got));
  first.loop->spawn(writing(*first.loop, peers));
  ASSERT_TRUE(first.loop->run());
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].second, 3);
  EXPECT_EQ(got[1].first, 1 - got[0].first);
  ASSERT_FALSE(got[1].second);
  EXPECT_EQ(got[1].second.error().str(), "AsyncStream.recv: Operation canceled; code: 125");
}

// Each awaitable, suspended with a time-out, then its task destroyed with
// the loop: nothing is left to resume it, its descriptor closes, and ASan
// finds no frame left behind.
TEST(EventLoop, DestroyingTheLoopCancelsEveryWait) {
  const int before = open_descriptor_count();
  bool stopped_early = false;
  {
    auto loop = EventLoop::create();
    ASSERT_TRUE(loop);
    auto pair = Stream::pair();
    ASSERT_TRUE(pair);
    auto stream = loop->adopt(std::move((*pair)[0]));
    ASSERT_TRUE(stream);
    auto listener = Listener::bind(*Address::parse("127.0.0.1:0"));
    ASSERT_TRUE(listener);
    auto served_listener = loop->adopt(std::move(*listener));
    ASSERT_TRUE(served_listener);
    auto datagram = DatagramSocket::bind(*Address::parse("127.0.0.1:0"));
    ASSERT_TRUE(datagram);
    auto served_datagram = loop->adopt(std::move(*datagram));
    ASSERT_TRUE(served_datagram);
    auto reading = [](AsyncStream owned) -> Task<> {
      std::array<std::byte, 8> buffer{};
      static_cast<void>(co_await owned.recv_exact(buffer, 1h));
      ADD_FAILURE() << "resumed after its loop ended";
      co_return {};
    };
    auto accepting = [](AsyncListener owned) -> Task<> {
      static_cast<void>(co_await owned.accept(1h));
      ADD_FAILURE() << "resumed after its loop ended";
      co_return {};
    };
    auto receiving = [](AsyncDatagramSocket socket) -> Task<> {
      std::array<std::byte, 8> buffer{};
      static_cast<void>(co_await socket.recv_from(buffer));
      ADD_FAILURE() << "resumed after its loop ended";
      co_return {};
    };
    auto sleeping = [](EventLoop& on) -> Task<> {
      static_cast<void>(co_await on.sleep_for(1h));
      ADD_FAILURE() << "resumed after its loop ended";
      co_return {};
    };
    auto stopping = [](EventLoop& on, bool& flag) -> Task<> {
      EXPECT_TRUE(co_await on.sleep_for(20ms));
      flag = true;
      on.stop();
      co_return {};
    };
    loop->spawn(reading(std::move(*stream)));
    loop->spawn(accepting(std::move(*served_listener)));
    loop->spawn(receiving(std::move(*served_datagram)));
    loop->spawn(sleeping(*loop));
    loop->spawn(stopping(*loop, stopped_early));
    ASSERT_TRUE(loop->run());
    EXPECT_TRUE(stopped_early);
  }
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST(AsyncListener, AcceptsConnectsAndTimesOut) {
  auto loop = EventLoop::create();
  ASSERT_TRUE(loop);
  auto listener = Listener::bind(*Address::parse("127.0.0.1:0"));
  ASSERT_TRUE(listener);
  const auto bound = *listener->local_addr();
  auto served = loop->adopt(std::move(*listener));
  ASSERT_TRUE(served);
  auto task = [](EventLoop& on, AsyncListener& listening, Address to) -> Task<> {
    const auto none = co_await listening.accept(20ms);
    EXPECT_TRUE(!none && none.error() == std::errc::timed_out);
    auto connected = co_await on.connect(to, 5s);
    EXPECT_TRUE(connected) << connected.error().str();
    auto accepted = co_await listening.accept(5s);
    EXPECT_TRUE(accepted) << accepted.error().str();
    if (!connected || !accepted) {
      co_return {};
    }
    EXPECT_EQ(accepted->peer, *connected->stream().local_addr());
    EXPECT_EQ(co_await connected->send(bytes_of("hi")), 2);
    std::array<std::byte, 4> buffer{};
    EXPECT_EQ(co_await accepted->stream.recv(buffer, 5s), 2);
    // Refused: the listener is gone, its port closed.
    EXPECT_TRUE(listening.close());
    const auto refused = co_await on.connect(to, 5s);
    EXPECT_TRUE(!refused && refused.error() == std::errc::connection_refused);
    EXPECT_EQ(refused.error().msg().rfind("AsyncStream.connect 127.0.0.1:", 0), 0U)
        << refused.error().msg();
    co_return {};
  };
  loop->spawn(task(*loop, *served, bound));
  ASSERT_TRUE(loop->run());
}

TEST(AsyncDatagramSocket, SendsReceivesAndTimesOut) {
  auto loop = EventLoop::create();
  ASSERT_TRUE(loop);
  auto first = DatagramSocket::bind(*Address::parse("127.0.0.1:0"));
  auto second = DatagramSocket::bind(*Address::parse("127.0.0.1:0"));
  ASSERT_TRUE(first && second);
  const auto second_address = *second->local_addr();
  const auto first_address = *first->local_addr();
  auto sender = loop->adopt(std::move(*first));
  auto receiver = loop->adopt(std::move(*second));
  ASSERT_TRUE(sender && receiver);
  auto task = [](AsyncDatagramSocket& from, AsyncDatagramSocket& to, Address to_address,
                 Address from_address) -> Task<> {
    std::array<std::byte, 16> buffer{};
    const auto nothing = co_await to.recv_from(buffer, 20ms);
    EXPECT_TRUE(!nothing && nothing.error() == std::errc::timed_out);
    EXPECT_EQ(co_await from.send_to(bytes_of("ping"), to_address), 4);
    const auto got = co_await to.recv_from(buffer, 5s);
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(got->size, 4);
      EXPECT_EQ(got->from, from_address);
    }
    co_return {};
  };
  loop->spawn(task(*sender, *receiver, second_address, first_address));
  ASSERT_TRUE(loop->run());
}

// Once a connection's task runs, round trips allocate nothing: no node per
// wait, no error, no timer.
TEST(EventLoop, RoundTripsAllocateNothing) {
  LoopedPair pair;
  auto peer = pair.loop->adopt(std::move(pair.peer));
  ASSERT_TRUE(peer);
  AsyncStream client = std::move(*peer);
  auto echo = [](AsyncStream& stream) -> Task<> {
    std::array<std::byte, 64> buffer{};
    for (;;) {
      const auto got = co_await stream.recv(buffer);
      if (!got || *got == 0) {
        co_return {};
      }
      if (!co_await stream.send_all(std::span(buffer).first(static_cast<std::size_t>(*got)))) {
        co_return {};
      }
    }
  };
  auto drive = [](AsyncStream& stream, long& allocated) -> Task<> {
    std::array<std::byte, 64> message{};
    std::array<std::byte, 64> back{};
    long before = 0;
    for (int trip = 0; trip < 1010; ++trip) {
      if (trip == 10) {
        before = testing::allocations_so_far();
      }
      EXPECT_TRUE(co_await stream.send_all(message));
      EXPECT_TRUE(co_await stream.recv_exact(back));
    }
    allocated = testing::allocations_so_far() - before;
    EXPECT_TRUE(stream.stream().shutdown(Shutdown::write));
    co_return {};
  };
  long allocated = -1;
  pair.loop->spawn(echo(*pair.served));
  pair.loop->spawn(drive(client, allocated));
  ASSERT_TRUE(pair.loop->run());
  EXPECT_EQ(allocated, 0);
}

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
}  // namespace
}  // namespace brantle
