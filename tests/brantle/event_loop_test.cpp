// SPDX-License-Identifier: MIT
#include "brantle/event_loop.hpp"

#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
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
#include "engines.hpp"
#include "forked_child.hpp"
#include "looped_pair.hpp"
#include "owning.hpp"

namespace brantle {
namespace {

// Every task here runs to its end, or is destroyed, while what its
// reference parameters name still lives: the test body owns both.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

using namespace std::chrono_literals;
using testing::LoopedPair;
using testing::open_descriptor_count;

std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text));
}

// Each suite runs once per engine.
class EventLoopOn : public testing::EachEngine {};
class AsyncStreamOn : public testing::EachEngine {};
class AsyncListenerOn : public testing::EachEngine {};
class AsyncDatagramSocketOn : public testing::EachEngine {};

// Sends a few bytes through a local pair on `loop`, the receiver waiting
// before they are sent: empty when they came through, else what went
// wrong. For children, where a failed expectation would go unseen.
std::string pass_bytes_on(EventLoop& loop) {
  auto pair = Stream::pair();
  if (!pair) {
    return pair.error().str();
  }
  auto sender = loop.adopt(std::move((*pair)[0]));
  auto receiver = loop.adopt(std::move((*pair)[1]));
  if (!sender || !receiver) {
    return "adopt failed";
  }
  std::string failed = "the receive never ended";
  auto receiving = [](AsyncStream& from, std::string& into) -> Task<> {
    std::array<std::byte, 4> got{};
    const auto all = co_await from.recv_exact(got, 5s);
    if (!all) {
      into = all.error().str();
    } else if (std::string_view(reinterpret_cast<const char*>(got.data()), got.size()) != "ping") {
      into = "other bytes came through";
    } else {
      into.clear();
    }
    co_return {};
  };
  auto sending = [](AsyncStream& to) -> Task<> {
    static_cast<void>(co_await to.send_all(bytes_of("ping"), 5s));
    co_return {};
  };
  loop.spawn(receiving(*receiver, failed));
  loop.spawn(sending(*sender));
  if (auto ran = loop.run(); !ran) {
    return ran.error().str();
  }
  return failed;
}

void set_engine_variable(const char* value) {
  // Only children call it, each of one thread.
  if (value == nullptr) {
    ::unsetenv("BRANTLE_ENGINE");  // NOLINT(concurrency-mt-unsafe)
  } else {
    ::setenv("BRANTLE_ENGINE", value, 1);  // NOLINT(concurrency-mt-unsafe)
  }
}

// The io_uring instances of every suite skip where the system refuses
// io_uring; here, where nothing refuses it, a loop on it must be made, so
// that a broken engine cannot pass for a refusing system.
TEST(EventLoopEngines, IoUringIsThereWhereTheSystemAllowsIt) {
  if (const std::string why = testing::why_io_uring_is_refused(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  auto loop = EventLoop::create(Engine::io_uring);
  ASSERT_TRUE(loop) << loop.error().str();
  EXPECT_EQ(loop->engine(), Engine::io_uring);
}

// Each case in a child of its own, whose environment it may change.
TEST(EventLoopEngines, BrantleEngineNamesTheDefault) {
  const Engine by_default =
      testing::why_io_uring_is_refused().empty() ? Engine::io_uring : Engine::epoll;
  struct Case {
    const char* value;  // null: unset
    std::optional<Engine> engine;
    std::string error;
  };
  std::vector<Case> cases{
      {.value = nullptr, .engine = by_default, .error = {}},
      {.value = "", .engine = by_default, .error = {}},
      {.value = "epoll", .engine = Engine::epoll, .error = {}},
  };
  if (by_default == Engine::io_uring) {
    cases.push_back({.value = "io_uring", .engine = Engine::io_uring, .error = {}});
  }
  for (const char* bad : {"uring", "EPOLL", "epoll ", "io_uring,epoll"}) {
    cases.push_back({.value = bad,
                     .engine = std::nullopt,
                     .error = std::string("EventLoop.create: BRANTLE_ENGINE is \"") + bad +
                              "\", not epoll or io_uring; code: 22"});
  }
  for (const Case& test : cases) {
    SCOPED_TRACE(test.value == nullptr ? "unset" : "\"" + std::string(test.value) + "\"");
    const auto end = testing::in_child([&test]() -> std::string {
      set_engine_variable(test.value);
      auto loop = EventLoop::create();
      if (!test.engine) {
        if (loop) {
          return std::string("made a loop on ") + testing::engine_name(loop->engine());
        }
        if (loop.error().str() != test.error || loop.error().code() != EINVAL) {
          return "failed otherwise: " + loop.error().str();
        }
        return {};
      }
      if (!loop) {
        return "failed: " + loop.error().str();
      }
      if (loop->engine() != *test.engine) {
        return std::string("runs on ") + testing::engine_name(loop->engine());
      }
      return pass_bytes_on(*loop);
    });
    EXPECT_EQ(end.status, 0) << end.said;
  }
}

// Under a seccomp filter that refuses io_uring_setup, as container
// runtimes install: asking for io_uring fails with the kernel's EPERM,
// asking for the default gives a working loop on epoll, and BRANTLE_ENGINE
// set to io_uring makes the default fail rather than fall back.
TEST(EventLoopEngines, WhereIoUringIsRefusedTheDefaultFallsBackToEpoll) {
  const auto end = testing::in_child(
      []() -> std::string {
        // The filter itself, so that what follows is tested under it.
        if (io_uring_params params{};
            ::syscall(__NR_io_uring_setup, 1, &params) != -1 || errno != EPERM) {
          return "the filter let io_uring_setup through";
        }
        const auto refused = [](const Result<EventLoop>& made, const char* asked) -> std::string {
          if (made) {
            return std::string(asked) + " made a loop on " + testing::engine_name(made->engine());
          }
          if (made.error().code() != EPERM ||
              !made.error().str().starts_with("EventLoop.create io_uring: ")) {
            return std::string(asked) + " failed otherwise: " + made.error().str();
          }
          return {};
        };
        set_engine_variable(nullptr);
        if (auto why = refused(EventLoop::create(Engine::io_uring), "create(io_uring)");
            !why.empty()) {
          return why;
        }
        auto fallback = EventLoop::create();
        if (!fallback) {
          return "create() failed: " + fallback.error().str();
        }
        if (fallback->engine() != Engine::epoll) {
          return std::string("create() runs on ") + testing::engine_name(fallback->engine());
        }
        if (auto why = pass_bytes_on(*fallback); !why.empty()) {
          return "on the fallback: " + why;
        }
        set_engine_variable("io_uring");
        return refused(EventLoop::create(), "create() with BRANTLE_ENGINE=io_uring");
      },
      testing::ChildFilter::refuse_io_uring_setup);
  EXPECT_EQ(end.status, 0) << end.said;
}

TEST_P(EventLoopOn, RunsOnTheEngineAskedFor) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  EXPECT_EQ(loop->engine(), GetParam());
  EXPECT_TRUE(pass_bytes_on(*loop).empty());
}

TEST_P(EventLoopOn, WithNothingToDoRunReturnsAtOnce) {
  auto loop = create_loop();
  ASSERT_TRUE(loop);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(loop->run());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

Task<> sleep_a_little(EventLoop& loop) {
  static_cast<void>(co_await loop.sleep_for(50ms));
  co_return {};
}

// A loop whose wait the system refuses says so and ends its run, rather
// than spinning or waiting for ever.
TEST_P(EventLoopOn, RunReportsAWaitTheSystemRefuses) {
  const Engine engine = GetParam();
  const auto end = testing::in_child(
      [engine]() -> std::string {
        auto loop = EventLoop::create(engine);
        if (!loop) {
          return "create: " + loop.error().str();
        }
        loop->spawn(sleep_a_little(*loop));
        auto ran = loop->run();
        if (ran) {
          return "run succeeded";
        }
        const std::string said = ran.error().str();
        if (said != "EventLoop.run: Operation not permitted; code: 1") {
          return "run failed with: " + said;
        }
        return {};
      },
      testing::ChildFilter::refuse_waits);
  EXPECT_EQ(end.status, 0) << end.said;
}

TEST_P(EventLoopOn, SleepsEndInDeadlineOrder) {
  auto loop = create_loop();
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

TEST_P(AsyncStreamOn, ReceivesWhatIsWaitingAndWhatComesLater) {
  LoopedPair pair(GetParam());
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
TEST_P(AsyncStreamOn, TheEndThatCameWithTheLastBytesEndsTheNextReceive) {
  LoopedPair pair(GetParam());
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

TEST_P(AsyncStreamOn, TimeOutsRunOutAsTimedOutAndNegativeOnesAreRefused) {
  LoopedPair pair(GetParam());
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

TEST_P(AsyncStreamOn, SendAllWaitsForASlowReaderAndLosesNothing) {
  LoopedPair pair(GetParam());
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

TEST_P(AsyncStreamOn, ErrorsNameTheOperation) {
  LoopedPair pair(GetParam());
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

TEST_P(AsyncStreamOn, ASecondReaderIsRefusedWhileTheFirstWaits) {
  LoopedPair pair(GetParam());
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

TEST_P(AsyncStreamOn, ClosingItEndsAWaitOnItWithCanceled) {
  LoopedPair pair(GetParam());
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

TEST_P(AsyncStreamOn, ClosingItEndsAWaitingSendWithCanceled) {
  LoopedPair pair(GetParam());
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

TEST_P(AsyncStreamOn, DestroyingItEndsAWaitOnItWithCanceled) {
  LoopedPair pair(GetParam());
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
TEST_P(AsyncStreamOn, AnEventForAStreamDestroyedInTheSameRoundWakesNothing) {
  LoopedPair first(GetParam());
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
TEST_P(EventLoopOn, DestroyingTheLoopCancelsEveryWait) {
  const int before = open_descriptor_count();
  bool stopped_early = false;
  {
    auto loop = create_loop();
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

TEST_P(AsyncListenerOn, AcceptsConnectsAndTimesOut) {
  auto loop = create_loop();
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

TEST_P(AsyncDatagramSocketOn, SendsReceivesAndTimesOut) {
  auto loop = create_loop();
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
TEST_P(EventLoopOn, RoundTripsAllocateNothing) {
  LoopedPair pair(GetParam());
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

// A transfer whose time-out runs out says how much it moved, and that is
// what moved: a send_all nobody reads sent exactly the bytes the peer then
// finds, in order; a recv_exact given half its bytes holds that half.
TEST_P(AsyncStreamOn, ATransferThatTimesOutCountsWhatMoved) {
  LoopedPair pair(GetParam());
  std::vector<std::byte> sent(std::size_t{4} << 20U);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    sent[i] = static_cast<std::byte>(i * 7);
  }
  std::vector<TransferResult> results;
  std::array<std::byte, 4> half{};
  auto transferring = [](LoopedPair& on, std::span<const std::byte> bytes,
                         std::span<std::byte> into, std::vector<TransferResult>& got) -> Task<> {
    got.push_back(co_await on.served->send_all(bytes, 50ms));
    EXPECT_TRUE(on.peer.send(bytes_of("ab")));
    got.push_back(co_await on.served->recv_exact(into, 50ms));
    co_return {};
  };
  pair.run(transferring(pair, sent, half, results));
  ASSERT_EQ(results.size(), 2U);
  const TransferResult& sending = results[0];
  ASSERT_FALSE(sending);
  EXPECT_EQ(sending.error().code(), ETIMEDOUT) << sending.error().str();
  const std::size_t moved = sending.error().transferred();
  EXPECT_GT(moved, 0U);
  EXPECT_LT(moved, sent.size());
  ASSERT_TRUE(pair.served->stream().shutdown(Shutdown::write));
  std::vector<std::byte> arrived;
  std::array<std::byte, 65536> chunk{};
  for (;;) {
    const auto got = pair.peer.recv(chunk, 5s);
    ASSERT_TRUE(got) << got.error().str();
    if (*got == 0) {
      break;
    }
    arrived.insert(arrived.end(), chunk.begin(), chunk.begin() + *got);
  }
  EXPECT_EQ(arrived.size(), moved);
  EXPECT_TRUE(std::equal(arrived.begin(), arrived.end(), sent.begin()));
  const TransferResult& receiving = results[1];
  ASSERT_FALSE(receiving);
  EXPECT_EQ(receiving.error().code(), ETIMEDOUT) << receiving.error().str();
  EXPECT_EQ(receiving.error().transferred(), 2U);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(half.data()), 2), "ab");
}

// A peer that resets ends only its own connection: the receive waiting on
// it fails with ECONNRESET, named, and another connection on the same loop
// still echoes.
TEST_P(AsyncStreamOn, APeerThatResetsEndsOnlyItsOwnConnection) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  auto listener = Listener::bind(*Address::parse("127.0.0.1:0"));
  ASSERT_TRUE(listener);
  const Address bound = *listener->local_addr();
  std::vector<Stream> clients;
  std::vector<AsyncStream> served;
  for (int i = 0; i < 2; ++i) {
    auto client = Stream::connect(bound, 5s);
    ASSERT_TRUE(client) << client.error().str();
    auto accepted = listener->accept(5s);
    ASSERT_TRUE(accepted) << accepted.error().str();
    auto adopted = loop->adopt(std::move(accepted->stream));
    ASSERT_TRUE(adopted);
    clients.push_back(std::move(*client));
    served.push_back(std::move(*adopted));
  }
  auto other_client = loop->adopt(std::move(clients[1]));
  ASSERT_TRUE(other_client);
  std::vector<std::string> ended;
  auto waiting = [](AsyncStream& stream, std::vector<std::string>& into) -> Task<> {
    std::array<std::byte, 8> buffer{};
    const auto got = co_await stream.recv(buffer, 5s);
    into.push_back(got ? "received" : got.error().str());
    co_return {};
  };
  auto echoing = [](AsyncStream& stream) -> Task<> {
    std::array<std::byte, 4> buffer{};
    EXPECT_TRUE(co_await stream.recv_exact(buffer, 5s));
    EXPECT_TRUE(co_await stream.send_all(buffer, 5s));
    co_return {};
  };
  auto resetting = [](EventLoop& on, Stream& reset, AsyncStream& other,
                      std::vector<std::string>& into) -> Task<> {
    EXPECT_TRUE(co_await on.sleep_for(20ms));
    EXPECT_TRUE(reset.set_linger(0s));
    EXPECT_TRUE(reset.close());
    EXPECT_TRUE(co_await other.send_all(bytes_of("ping"), 5s));
    std::array<std::byte, 4> back{};
    const auto got = co_await other.recv_exact(back, 5s);
    into.push_back(got ? std::string(reinterpret_cast<const char*>(back.data()), back.size())
                       : got.error().str());
    co_return {};
  };
  loop->spawn(waiting(served[0], ended));
  loop->spawn(echoing(served[1]));
  loop->spawn(resetting(*loop, clients[0], *other_client, ended));
  ASSERT_TRUE(loop->run());
  std::ranges::sort(ended);
  EXPECT_EQ(ended, (std::vector<std::string>{
                       "AsyncStream.recv: Connection reset by peer; code: 104", "ping"}));
}

// Many readers that have received once and then fall idle while their
// peers send more than a reader may have held for it: more bytes wait than
// the ring's own buffers hold, so some wait in the socket. Each reader then
// takes its bytes in pieces that cut across whatever was held, and gets
// every byte once, in order.
TEST_P(AsyncStreamOn, BytesHeldForManyIdleReadersComeThroughWholeAndInOrder) {
  constexpr std::size_t readers = 400;
  constexpr std::size_t size = std::size_t{20} * 1024;
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  std::vector<AsyncStream> served;
  std::vector<Stream> peers;
  for (std::size_t i = 0; i < readers; ++i) {
    auto made = Stream::pair();
    ASSERT_TRUE(made) << made.error().str();
    auto adopted = loop->adopt(std::move((*made)[0]));
    ASSERT_TRUE(adopted) << adopted.error().str();
    served.push_back(std::move(*adopted));
    peers.push_back(std::move((*made)[1]));
  }
  const auto byte_of = [](std::size_t reader, std::size_t at) {
    return static_cast<std::byte>((reader * 31) + (at * 7));
  };
  std::vector<std::vector<std::byte>> got(readers);
  auto reading = [](EventLoop& on, AsyncStream& stream, std::vector<std::byte>& into) -> Task<> {
    std::array<std::byte, 999> piece{};
    const auto first = co_await stream.recv(std::span(piece).first(1), 5s);
    EXPECT_EQ(first, 1);
    into.push_back(piece[0]);
    // Idle while the rest comes.
    EXPECT_TRUE(co_await on.sleep_for(100ms));
    while (into.size() < size) {
      const auto more = co_await stream.recv(piece, 5s);
      EXPECT_TRUE(more && *more > 0) << (more ? "end of stream" : more.error().str());
      if (!more || *more <= 0) {
        co_return {};
      }
      into.insert(into.end(), piece.begin(), piece.begin() + *more);
    }
    co_return {};
  };
  auto sending = [](EventLoop& on, const std::vector<Stream>& to, auto of) -> Task<> {
    for (std::size_t i = 0; i < to.size(); ++i) {
      const std::array<std::byte, 1> one{of(i, 0)};
      EXPECT_TRUE(to[i].send(one));
    }
    // A round first, so that every reader has had its first byte.
    EXPECT_TRUE(co_await on.sleep_for(20ms));
    std::vector<std::byte> rest(size - 1);
    for (std::size_t i = 0; i < to.size(); ++i) {
      for (std::size_t at = 1; at < size; ++at) {
        rest[at - 1] = of(i, at);
      }
      EXPECT_TRUE(to[i].send_all(rest));
    }
    co_return {};
  };
  for (std::size_t i = 0; i < readers; ++i) {
    loop->spawn(reading(*loop, served[i], got[i]));
  }
  loop->spawn(sending(*loop, peers, byte_of));
  ASSERT_TRUE(loop->run());
  for (std::size_t i = 0; i < readers; ++i) {
    std::vector<std::byte> expected(size);
    for (std::size_t at = 0; at < size; ++at) {
      expected[at] = byte_of(i, at);
    }
    if (got[i] != expected) {
      ADD_FAILURE() << "reader " << i << " got " << got[i].size() << " bytes, not its " << size
                    << " in order";
      break;
    }
  }
}

// Destroying a task whose receive is in flight takes the receive back
// before anything arrives for it: bytes sent right after are left for the
// next receive, not taken into the freed frame.
TEST_P(AsyncStreamOn, DestroyingAWaitingTaskLeavesItsBytesForTheNextReceive) {
  LoopedPair pair(GetParam());
  int resumed = 0;
  auto waiting = [](AsyncStream& served, int& count) -> Task<> {
    std::array<std::byte, 16> buffer{};
    static_cast<void>(co_await served.recv(buffer, 10s));
    ++count;
    co_return {};
  };
  auto held = std::make_unique<Task<>>(waiting(*pair.served, resumed));
  auto awaiting = [](Task<>& task) -> Task<> {
    static_cast<void>(co_await task);
    ADD_FAILURE() << "resumed by a task destroyed before it ended";
    co_return {};
  };
  std::vector<Result<std::int32_t>> next;
  std::array<std::byte, 16> buffer{};
  auto destroying = [](LoopedPair& on, std::unique_ptr<Task<>>& task, std::span<std::byte> into,
                       std::vector<Result<std::int32_t>>& got) -> Task<> {
    EXPECT_TRUE(co_await on.loop->sleep_for(20ms));
    task.reset();
    EXPECT_TRUE(on.peer.send(bytes_of("kept")));
    // A round in the kernel before the next receive is asked for, where a
    // receive left in flight would take the bytes.
    EXPECT_TRUE(co_await on.loop->sleep_for(20ms));
    got.push_back(co_await on.served->recv(into, 5s));
    on.loop->stop();
    co_return {};
  };
  pair.loop->spawn(awaiting(*held));
  pair.loop->spawn(destroying(pair, held, buffer, next));
  ASSERT_TRUE(pair.loop->run());
  EXPECT_EQ(resumed, 0);
  ASSERT_EQ(next.size(), 1U);
  const auto& received = next.front();
  ASSERT_TRUE(received) << received.error().str();
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buffer.data()),
                             static_cast<std::size_t>(*received)),
            "kept");
}

// A receive whose time-out runs out while its bytes are there: they are
// either its result or left for the next receive, never lost behind the
// ETIMEDOUT. The bytes wait before the receive starts, and a task started
// beside it holds the loop past the time-out, so that on the ring the
// receive reaches the kernel in the same batch as its time-out's cancel.
TEST_P(AsyncStreamOn, ATimeOutThatRunsOutAsTheBytesComeLosesNone) {
  LoopedPair pair(GetParam());
  ASSERT_TRUE(pair.peer.send(bytes_of("z")));
  std::vector<std::string> got;
  auto receiving = [](AsyncStream& stream, std::vector<std::string>& into) -> Task<> {
    std::array<std::byte, 4> buffer{};
    auto first = co_await stream.recv(buffer, 20ms);
    if (!first) {
      into.push_back(first.error().str());
      first = co_await stream.recv(buffer, 2s);
    }
    into.push_back(first ? std::string(reinterpret_cast<const char*>(buffer.data()),
                                       static_cast<std::size_t>(*first))
                         : first.error().str());
    co_return {};
  };
  auto holding = []() -> Task<> {
    const auto until = std::chrono::steady_clock::now() + 40ms;
    while (std::chrono::steady_clock::now() < until) {
    }
    co_return {};
  };
  pair.loop->spawn(receiving(*pair.served, got));
  pair.loop->spawn(holding());
  ASSERT_TRUE(pair.loop->run());
  // Either ending holds; what matters is that "z" came, once.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "z");
  if (got.size() == 2) {
    EXPECT_EQ(got.front(), "AsyncStream.recv: Connection timed out; code: 110");
  }
}

// Two tasks each wait to receive on a stream of their own, and a third
// sends to both at once, so that both completions come in one round (one
// poll set's events, one batch of the ring's completions). Whichever task
// the loop resumes first ends the other's wait, whose completion is then
// already there: by destroying its task, or by closing its stream. The
// destroyed frame is never resumed (ASan would see a resumed freed frame);
// the closed stream's waiter is resumed once, with ECANCELED; the next wait
// gets nothing of the ended one's.
TEST_P(EventLoopOn, AWaitEndedAfterItsCompletionCameIsNotResumedTwice) {
  enum class Ending { destroy_the_task, close_the_stream };
  struct Waits {
    std::array<std::unique_ptr<Task<>>, 2> tasks;
    std::array<AsyncStream*, 2> streams{};
    // What each wait ended with, once for each time it was resumed.
    std::array<std::vector<Result<std::int32_t>>, 2> got;
    std::optional<std::size_t> first;
  };
  for (const Ending ending : {Ending::destroy_the_task, Ending::close_the_stream}) {
    SCOPED_TRACE(ending == Ending::destroy_the_task ? "destroying the task" : "closing the stream");
    const int before = open_descriptor_count();
    {
      auto loop = create_loop();
      ASSERT_TRUE(loop) << loop.error().str();
      std::vector<AsyncStream> served;
      std::vector<Stream> peers;
      for (int i = 0; i < 2; ++i) {
        auto pair = Stream::pair();
        ASSERT_TRUE(pair);
        auto adopted = loop->adopt(std::move((*pair)[0]));
        ASSERT_TRUE(adopted);
        served.push_back(std::move(*adopted));
        peers.push_back(std::move((*pair)[1]));
      }
      Waits waits;
      auto waiting = [](EventLoop& on, Waits& all, std::size_t self, Ending how) -> Task<> {
        std::array<std::byte, 8> buffer{};
        auto got = co_await all.streams.at(self)->recv(buffer, 5s);
        all.got.at(self).push_back(std::move(got));
        if (all.first) {
          co_return {};
        }
        all.first = self;
        const std::size_t other = 1 - self;
        if (how == Ending::destroy_the_task) {
          all.tasks.at(other).reset();
        } else {
          EXPECT_TRUE(all.streams.at(other)->close());
        }
        // A new wait, which may take over what the ended one left: the
        // ended one's completion must not reach it. It times out, as
        // nothing more is sent.
        const auto after = co_await all.streams.at(self)->recv(buffer, 50ms);
        EXPECT_TRUE(!after && after.error() == std::errc::timed_out)
            << (after ? "received" : after.error().str());
        on.stop();
        co_return {};
      };
      auto awaiting = [](Task<>& task) -> Task<> {
        static_cast<void>(co_await task);
        co_return {};
      };
      auto sending = [](EventLoop& on, std::vector<Stream>& to) -> Task<> {
        EXPECT_TRUE(co_await on.sleep_for(20ms));
        for (const Stream& peer : to) {
          EXPECT_TRUE(peer.send(bytes_of("x")));
        }
        co_return {};
      };
      for (std::size_t i = 0; i < 2; ++i) {
        waits.streams.at(i) = &served.at(i);
        waits.tasks.at(i) = std::make_unique<Task<>>(waiting(*loop, waits, i, ending));
        loop->spawn(awaiting(*waits.tasks.at(i)));
      }
      loop->spawn(sending(*loop, peers));
      ASSERT_TRUE(loop->run());
      if (!waits.first) {
        FAIL() << "neither wait ended";
      }
      const std::size_t first = *waits.first;
      const std::size_t other = 1 - first;
      ASSERT_EQ(waits.got.at(first).size(), 1U);
      EXPECT_EQ(waits.got.at(first).front(), 1);
      if (ending == Ending::destroy_the_task) {
        EXPECT_TRUE(waits.got.at(other).empty());
      } else {
        ASSERT_EQ(waits.got.at(other).size(), 1U);
        const auto& cancelled = waits.got.at(other).front();
        EXPECT_TRUE(!cancelled && cancelled.error() == std::errc::operation_canceled)
            << (cancelled ? "bytes" : cancelled.error().str());
      }
    }
    EXPECT_EQ(open_descriptor_count(), before);
  }
}

// More waits at once than a ring's submission queue holds, each with a
// time-out: a third find their byte there already, a third get it while
// they wait, a third time out. Each ends once, with its own stream's byte
// or ETIMEDOUT; none is lost, none crosses to another waiter.
TEST_P(EventLoopOn, ThousandsOfWaitsAtOnceEachEndOnce) {
  constexpr std::size_t count = 3000;
  enum Outcome : std::uint8_t { pending, own_byte, timed_out, other };
  const int before = open_descriptor_count();
  {
    auto loop = create_loop();
    ASSERT_TRUE(loop) << loop.error().str();
    std::vector<AsyncStream> served;
    std::vector<Stream> peers;
    served.reserve(count);
    peers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto pair = Stream::pair();
      ASSERT_TRUE(pair) << pair.error().str();
      auto adopted = loop->adopt(std::move((*pair)[0]));
      ASSERT_TRUE(adopted) << adopted.error().str();
      served.push_back(std::move(*adopted));
      peers.push_back(std::move((*pair)[1]));
    }
    const auto byte_of = [](std::size_t i) { return static_cast<std::byte>(i % 251); };
    std::vector<int> outcomes(count, pending);
    std::size_t ended = 0;
    auto waiting = [](AsyncStream& stream, std::byte expected, int& outcome,
                      std::size_t& ends) -> Task<> {
      std::array<std::byte, 4> buffer{};
      const auto got = co_await stream.recv(buffer, 2s);
      if (outcome != pending) {
        outcome = other;  // ended twice
      } else if (got) {
        outcome = *got == 1 && buffer[0] == expected ? own_byte : other;
      } else {
        outcome = got.error() == std::errc::timed_out ? timed_out : other;
      }
      ++ends;
      co_return {};
    };
    for (std::size_t i = 0; i < count; i += 3) {
      const std::array<std::byte, 1> one{byte_of(i)};
      ASSERT_TRUE(peers.at(i).send(one));
    }
    for (std::size_t i = 0; i < count; ++i) {
      loop->spawn(waiting(served.at(i), byte_of(i), outcomes.at(i), ended));
    }
    auto sending = [](EventLoop& on, std::vector<Stream>& to, auto of) -> Task<> {
      EXPECT_TRUE(co_await on.sleep_for(100ms));
      for (std::size_t i = 1; i < to.size(); i += 3) {
        const std::array<std::byte, 1> one{of(i)};
        EXPECT_TRUE(to[i].send(one));
      }
      co_return {};
    };
    // Stops the loop should a wait never end, so that the count below says
    // which.
    auto watching = [](EventLoop& on, const std::size_t& ends) -> Task<> {
      const auto give_up = std::chrono::steady_clock::now() + 30s;
      while (ends < count && std::chrono::steady_clock::now() < give_up) {
        EXPECT_TRUE(co_await on.sleep_for(50ms));
      }
      on.stop();
      co_return {};
    };
    loop->spawn(sending(*loop, peers, byte_of));
    loop->spawn(watching(*loop, ended));
    ASSERT_TRUE(loop->run());
    std::array<std::size_t, 4> seen{};
    for (std::size_t i = 0; i < count; ++i) {
      const int expected = i % 3 == 2 ? timed_out : own_byte;
      if (outcomes.at(i) != expected && seen.at(static_cast<std::size_t>(outcomes.at(i))) == 0) {
        constexpr std::array<const char*, 4> names{"never", "with its own byte", "timed out",
                                                   "otherwise"};
        ADD_FAILURE() << "wait " << i << " ended "
                      << names.at(static_cast<std::size_t>(outcomes.at(i))) << ", not "
                      << names.at(static_cast<std::size_t>(expected));
      }
      ++seen.at(static_cast<std::size_t>(outcomes.at(i)));
    }
    EXPECT_EQ(ended, count);
    EXPECT_EQ(seen[own_byte], count / 3 * 2);
    EXPECT_EQ(seen[timed_out], count / 3);
  }
  EXPECT_EQ(open_descriptor_count(), before);
}

// More completions at once than a ring's completion queue holds (8,192
// entries here): both ends of 5,200 pairs have a byte waiting from the
// other, and all 10,400 receives start in one round. On the ring each
// completes as it is submitted, a full submission queue at a time, before
// any is reaped; those the completion queue has no room for are held by
// the kernel until it has. Each wait still ends once, with its own byte.
TEST_P(EventLoopOn, MoreCompletionsAtOnceThanTheRingHoldsEachComeThrough) {
  constexpr std::size_t pairs = 5200;
  constexpr std::size_t count = 2 * pairs;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t needed = count + static_cast<rlim_t>(open_descriptor_count()) + 64;
  if (limit.rlim_cur < needed) {
    if (limit.rlim_max < needed) {
      GTEST_SKIP() << "needs " << needed << " descriptors, RLIMIT_NOFILE allows " << limit.rlim_max;
    }
    rlimit raised = limit;
    raised.rlim_cur = needed;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  const int before = open_descriptor_count();
  {
    auto loop = create_loop();
    ASSERT_TRUE(loop) << loop.error().str();
    std::vector<AsyncStream> ends;
    ends.reserve(count);
    for (std::size_t i = 0; i < pairs; ++i) {
      auto pair = Stream::pair();
      ASSERT_TRUE(pair) << pair.error().str();
      for (Stream& end : *pair) {
        auto adopted = loop->adopt(std::move(end));
        ASSERT_TRUE(adopted) << adopted.error().str();
        ends.push_back(std::move(*adopted));
      }
    }
    // End i receives what its partner (i ^ 1) sends: i's own byte.
    const auto byte_of = [](std::size_t i) { return static_cast<std::byte>(i % 251); };
    std::vector<int> right(count, 0);
    std::size_t ended = 0;
    auto waiting = [](AsyncStream& stream, std::byte expected, int& times_right,
                      std::size_t& ends_so_far) -> Task<> {
      std::array<std::byte, 4> buffer{};
      const auto got = co_await stream.recv(buffer, 20s);
      times_right += got && *got == 1 && buffer[0] == expected ? 1 : 100;
      ++ends_so_far;
      co_return {};
    };
    for (std::size_t i = 0; i < count; ++i) {
      const std::array<std::byte, 1> one{byte_of(i ^ 1U)};
      ASSERT_EQ(ends.at(i).stream().send(one), 1);
    }
    for (std::size_t i = 0; i < count; ++i) {
      loop->spawn(waiting(ends.at(i), byte_of(i), right.at(i), ended));
    }
    auto watching = [](EventLoop& on, const std::size_t& ends_so_far) -> Task<> {
      const auto give_up = std::chrono::steady_clock::now() + 30s;
      while (ends_so_far < count && std::chrono::steady_clock::now() < give_up) {
        EXPECT_TRUE(co_await on.sleep_for(50ms));
      }
      on.stop();
      co_return {};
    };
    loop->spawn(watching(*loop, ended));
    ASSERT_TRUE(loop->run());
    EXPECT_EQ(ended, count);
    EXPECT_EQ(std::count(right.begin(), right.end(), 1), static_cast<std::ptrdiff_t>(count));
  }
  EXPECT_EQ(open_descriptor_count(), before);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

// Closing a socket ends the wait on it with ECANCELED, whatever the
// operation: an accept, a datagram receive, a stream's readiness.
TEST_P(EventLoopOn, ClosingASocketEndsAnyWaitOnItWithCanceled) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  auto listener = Listener::bind(*Address::parse("127.0.0.1:0"));
  auto datagram = DatagramSocket::bind(*Address::parse("127.0.0.1:0"));
  auto pair = Stream::pair();
  ASSERT_TRUE(listener && datagram && pair);
  auto served_listener = loop->adopt(std::move(*listener));
  auto served_datagram = loop->adopt(std::move(*datagram));
  auto served_stream = loop->adopt(std::move((*pair)[0]));
  ASSERT_TRUE(served_listener && served_datagram && served_stream);
  std::vector<std::string> ended;
  auto accepting = [](AsyncListener& socket, std::vector<std::string>& into) -> Task<> {
    const auto got = co_await socket.accept(10s);
    into.push_back(got ? "accepted" : got.error().str());
    co_return {};
  };
  auto receiving = [](AsyncDatagramSocket& socket, std::vector<std::string>& into) -> Task<> {
    std::array<std::byte, 8> buffer{};
    const auto got = co_await socket.recv_from(buffer, 10s);
    into.push_back(got ? "received" : got.error().str());
    co_return {};
  };
  auto waiting = [](AsyncStream& stream, std::vector<std::string>& into) -> Task<> {
    const auto got = co_await stream.readable(10s);
    into.push_back(got ? "readable" : got.error().str());
    co_return {};
  };
  auto closing = [](EventLoop& on, AsyncListener& first, AsyncDatagramSocket& second,
                    AsyncStream& third) -> Task<> {
    EXPECT_TRUE(co_await on.sleep_for(20ms));
    EXPECT_TRUE(first.close());
    EXPECT_TRUE(second.close());
    EXPECT_TRUE(third.close());
    co_return {};
  };
  loop->spawn(accepting(*served_listener, ended));
  loop->spawn(receiving(*served_datagram, ended));
  loop->spawn(waiting(*served_stream, ended));
  loop->spawn(closing(*loop, *served_listener, *served_datagram, *served_stream));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(loop->run());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(ended, (std::vector<std::string>{
                       "AsyncListener.accept: Operation canceled; code: 125",
                       "AsyncDatagramSocket.recv_from: Operation canceled; code: 125",
                       "AsyncStream.readable: Operation canceled; code: 125"}));
}

// An accept in flight whose listener stops listening (shut down for
// reading, which Linux allows a listener) ends with the system's EINVAL,
// named, rather than waiting on.
TEST_P(AsyncListenerOn, AnAcceptWhoseListenerStopsListeningFailsNamed) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  auto listener = Listener::bind(*Address::parse("127.0.0.1:0"));
  ASSERT_TRUE(listener);
  auto served = loop->adopt(std::move(*listener));
  ASSERT_TRUE(served);
  std::vector<std::string> ended;
  auto accepting = [](AsyncListener& socket, std::vector<std::string>& into) -> Task<> {
    const auto got = co_await socket.accept(5s);
    into.push_back(got ? "accepted" : got.error().str());
    co_return {};
  };
  auto stopping = [](EventLoop& on, const AsyncListener& socket) -> Task<> {
    EXPECT_TRUE(co_await on.sleep_for(20ms));
    EXPECT_EQ(::shutdown(socket.listener().handle().descriptor(), SHUT_RD), 0);
    co_return {};
  };
  loop->spawn(accepting(*served, ended));
  loop->spawn(stopping(*loop, *served));
  ASSERT_TRUE(loop->run());
  EXPECT_EQ(ended, (std::vector<std::string>{"AsyncListener.accept: Invalid argument; code: 22"}));
}

// What the system refuses comes back as the awaited operation's error: a
// datagram larger than UDP carries.
TEST_P(AsyncDatagramSocketOn, ADatagramTooLargeIsRefusedNamed) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  auto socket = DatagramSocket::bind(*Address::parse("127.0.0.1:0"));
  ASSERT_TRUE(socket);
  const Address to = *socket->local_addr();
  auto served = loop->adopt(std::move(*socket));
  ASSERT_TRUE(served);
  std::vector<Result<std::int32_t>> sent;
  auto sending = [](AsyncDatagramSocket& from, const Address& address,
                    std::vector<Result<std::int32_t>>& into) -> Task<> {
    const std::vector<std::byte> too_large(70000);
    into.push_back(co_await from.send_to(too_large, address, 5s));
    co_return {};
  };
  loop->spawn(sending(*served, to, sent));
  ASSERT_TRUE(loop->run());
  ASSERT_EQ(sent.size(), 1U);
  ASSERT_FALSE(sent.front());
  EXPECT_EQ(sent.front().error().str(),
            "AsyncDatagramSocket.send_to " + to.to_string() + ": Message too long; code: 90");
}

// An accepted stream is non-blocking on either engine, whether the
// connection waited before the accept (on epoll taken at once, on the ring
// by the ring's accept) or came while it waited: a receive tried at once
// (a zero time-out) and a timed one both end with ETIMEDOUT rather than
// block the loop. Should one block, a watchdog thread ends the peer's
// sending after a few seconds, and it ends with the end of the stream.
TEST_P(AsyncListenerOn, AcceptedStreamsAreNonBlocking) {
  for (const bool waiting_first : {true, false}) {
    SCOPED_TRACE(waiting_first ? "connection waiting first" : "connection while accepting");
    auto loop = create_loop();
    ASSERT_TRUE(loop);
    auto listener = Listener::bind(*Address::parse("127.0.0.1:0"));
    ASSERT_TRUE(listener);
    const Address bound = *listener->local_addr();
    auto served = loop->adopt(std::move(*listener));
    ASSERT_TRUE(served);
    std::optional<Stream> client;
    // The client's descriptor, for the watchdog.
    std::atomic<int> client_descriptor = -1;
    if (waiting_first) {
      auto connected = Stream::connect(bound, 5s);
      ASSERT_TRUE(connected) << connected.error().str();
      client = std::move(*connected);
      client_descriptor = client->handle().descriptor();
    }
    struct Accepted {
      bool nonblocking = false;
      bool cloexec = false;
      std::vector<std::string> receives;
    };
    Accepted accepted;
    std::atomic<bool> finished = false;
    auto accepting = [](AsyncListener& listening, Accepted& into,
                        std::atomic<bool>& done) -> Task<> {
      auto connection = co_await listening.accept(5s);
      EXPECT_TRUE(connection) << connection.error().str();
      if (connection) {
        const int descriptor = connection->stream.stream().handle().descriptor();
        into.nonblocking = testing::is_nonblocking(descriptor);
        into.cloexec = testing::has_cloexec(descriptor);
        std::array<std::byte, 8> buffer{};
        for (const auto timeout : {0ms, 50ms}) {
          const auto got = co_await connection->stream.recv(buffer, timeout);
          into.receives.push_back(got ? "received " + std::to_string(*got) : got.error().str());
        }
      }
      done = true;
      co_return {};
    };
    auto connecting = [](EventLoop& on, Address to, std::optional<Stream>& into,
                         std::atomic<int>& descriptor) -> Task<> {
      EXPECT_TRUE(co_await on.sleep_for(20ms));
      auto connected = Stream::connect(to, 5s);
      EXPECT_TRUE(connected) << connected.error().str();
      if (connected) {
        into = std::move(*connected);
        descriptor = into->handle().descriptor();
      }
      co_return {};
    };
    loop->spawn(accepting(*served, accepted, finished));
    if (!waiting_first) {
      loop->spawn(connecting(*loop, bound, client, client_descriptor));
    }
    std::thread watchdog([&finished, &client_descriptor] {
      const auto give_up = std::chrono::steady_clock::now() + 5s;
      while (!finished && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
      }
      if (!finished && client_descriptor >= 0) {
        ::shutdown(client_descriptor, SHUT_WR);
      }
    });
    const auto ran = loop->run();
    finished = true;
    watchdog.join();
    ASSERT_TRUE(ran);
    EXPECT_TRUE(accepted.nonblocking);
    EXPECT_TRUE(accepted.cloexec);
    const std::string timed_out = "AsyncStream.recv: Connection timed out; code: 110";
    EXPECT_EQ(accepted.receives, (std::vector<std::string>{timed_out, timed_out}));
  }
}

// An empty datagram is one: an awaited receive gives it as size 0 with its
// sender, whether it waited before the receive or came while it waited,
// and the datagram after it comes next, whole.
TEST_P(AsyncDatagramSocketOn, AnEmptyDatagramIsReceivedAsSizeZero) {
  for (const bool waiting_first : {true, false}) {
    SCOPED_TRACE(waiting_first ? "sent before the receive" : "sent while it waits");
    auto loop = create_loop();
    ASSERT_TRUE(loop);
    auto sending = DatagramSocket::bind(*Address::parse("127.0.0.1:0"));
    auto receiving = DatagramSocket::bind(*Address::parse("127.0.0.1:0"));
    ASSERT_TRUE(sending && receiving);
    const Address from = *sending->local_addr();
    const Address to = *receiving->local_addr();
    auto served = loop->adopt(std::move(*receiving));
    ASSERT_TRUE(served);
    const auto send_both = [](const DatagramSocket& socket, const Address& address) {
      EXPECT_EQ(socket.send_to(std::span<const std::byte>(), address), 0);
      EXPECT_EQ(socket.send_to(bytes_of("next"), address), 4);
    };
    if (waiting_first) {
      send_both(*sending, to);
    }
    std::vector<std::string> got;
    auto receive_two = [](AsyncDatagramSocket& socket, Address sender,
                          std::vector<std::string>& into) -> Task<> {
      std::array<std::byte, 16> buffer{};
      for (int i = 0; i < 2; ++i) {
        const auto datagram = co_await socket.recv_from(buffer, 2s);
        if (!datagram) {
          into.push_back(datagram.error().str());
          continue;
        }
        EXPECT_EQ(datagram->from, sender);
        into.emplace_back(reinterpret_cast<const char*>(buffer.data()),
                          static_cast<std::size_t>(datagram->size));
      }
      co_return {};
    };
    auto sending_later = [](EventLoop& on, const DatagramSocket& socket, Address address,
                            auto send) -> Task<> {
      EXPECT_TRUE(co_await on.sleep_for(20ms));
      send(socket, address);
      co_return {};
    };
    loop->spawn(receive_two(*served, from, got));
    if (!waiting_first) {
      loop->spawn(sending_later(*loop, *sending, to, send_both));
    }
    ASSERT_TRUE(loop->run());
    EXPECT_EQ(got, (std::vector<std::string>{"", "next"}));
  }
}

INSTANTIATE_TEST_SUITE_P(, EventLoopOn, testing::every_engine(), testing::EngineInstanceName());
INSTANTIATE_TEST_SUITE_P(, AsyncStreamOn, testing::every_engine(), testing::EngineInstanceName());
INSTANTIATE_TEST_SUITE_P(, AsyncListenerOn, testing::every_engine(), testing::EngineInstanceName());
INSTANTIATE_TEST_SUITE_P(, AsyncDatagramSocketOn, testing::every_engine(),
                         testing::EngineInstanceName());

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
}  // namespace
}  // namespace brantle
