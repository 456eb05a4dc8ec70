// SPDX-License-Identifier: MIT
// The loop's rounds: each task's fair share, yields, a stop before a run,
// runs it refuses, and the loop's own timers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "brantle/async_listener.hpp"
#include "brantle/async_stream.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/listener.hpp"
#include "brantle/stream.hpp"
#include "brantle/task.hpp"
#include "engines.hpp"
#include "forked_child.hpp"
#include "owning.hpp"

namespace brantle {
namespace {

// Every task here runs to its end, or is destroyed, while what its
// reference parameters name still lives: the test body owns both.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class RoundsOn : public testing::EachEngine {};

// A receive buffer that holds `size` bytes unread, where root may force it.
void make_room(const Stream& stream, int size) {
  const int fd = stream.handle().descriptor();
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
  }
}

// A reader whose every receive finds a full buffer's worth waiting never
// needs to suspend; beside it, a timer must still fire in its time.
TEST_P(RoundsOn, ATimerFiresBesideAReaderThatAlwaysHasBytes) {
  constexpr std::size_t size = std::size_t{11} << 20;
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  auto pair = testing::tcp_pair();
  ASSERT_TRUE(pair) << pair.error().str();
  make_room((*pair)[0], 64 << 20);
  std::thread sender(
      [&peer = (*pair)[1]] { EXPECT_TRUE(peer.send_all(std::vector<std::byte>(size), 20s)); });
  auto served = loop->adopt(std::move((*pair)[0]));
  ASSERT_TRUE(served);
  // Most of it is waiting before the reader starts.
  std::this_thread::sleep_for(300ms);

  std::size_t received = 0;
  std::size_t received_when_timer_fired = 0;
  Clock::duration timer_late{};
  // Small receives, each with some work of its own, so that the whole
  // takes far longer than the timer on either engine.
  auto read_all = [](AsyncStream& stream, std::size_t& got) -> Task<> {
    std::array<std::byte, 64> buffer{};
    while (got < size) {
      for (const auto until = Clock::now() + 1us; Clock::now() < until;) {
      }
      const auto part = co_await stream.recv(buffer, 20s);
      if (!part || *part == 0) {
        ADD_FAILURE() << (part ? "the end of the stream" : part.error().str());
        co_return {};
      }
      got += static_cast<std::size_t>(*part);
    }
    co_return {};
  };
  auto time_it = [](EventLoop& on, const std::size_t& got, std::size_t& seen,
                    Clock::duration& late) -> Task<> {
    const auto start = Clock::now();
    EXPECT_TRUE(co_await on.sleep_for(10ms));
    late = Clock::now() - start - 10ms;
    seen = got;
    co_return {};
  };
  loop->spawn(read_all(*served, received));
  loop->spawn(time_it(*loop, received, received_when_timer_fired, timer_late));
  EXPECT_TRUE(loop->run());
  sender.join();
  EXPECT_EQ(received, size);
  EXPECT_LT(received_when_timer_fired, size) << "the timer waited for the reader to finish";
  EXPECT_LT(timer_late, 200ms);
}

// Each yield lets the other task run: the two take turns.
TEST_P(RoundsOn, TasksThatYieldTakeTurns) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  std::string order;
  auto by_sleep = [](EventLoop& on, std::string& into, char name) -> Task<> {
    for (int i = 0; i < 5; ++i) {
      into += name;
      EXPECT_TRUE(co_await on.sleep_for(0ms));
    }
    co_return {};
  };
  auto by_yield = [](EventLoop& on, std::string& into, char name) -> Task<> {
    for (int i = 0; i < 5; ++i) {
      into += name;
      EXPECT_TRUE(co_await on.yield());
    }
    co_return {};
  };
  loop->spawn(by_sleep(*loop, order, 'a'));
  loop->spawn(by_yield(*loop, order, 'b'));
  loop->spawn(by_sleep(*loop, order, 'c'));
  ASSERT_TRUE(loop->run());
  EXPECT_EQ(order, "abcabcabcabcabc");
}

// A yield while a socket waits to be read lets its reader go first.
TEST_P(RoundsOn, AYieldLetsAWokenReaderGoFirst) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  auto pair = Stream::pair();
  ASSERT_TRUE(pair);
  auto served = loop->adopt(std::move((*pair)[0]));
  ASSERT_TRUE(served);
  std::string order;
  auto reading = [](AsyncStream& stream, std::string& into) -> Task<> {
    std::array<std::byte, 8> buffer{};
    EXPECT_TRUE(co_await stream.recv(buffer, 5s));
    into += 'r';
    co_return {};
  };
  auto yielding = [](EventLoop& on, Stream& peer, std::string& into) -> Task<> {
    EXPECT_TRUE(co_await on.yield());  // the reader waits by now
    EXPECT_TRUE(peer.send(std::as_bytes(std::span("x", 1))));
    for (int i = 0; i < 3 && into.find('r') == std::string::npos; ++i) {
      into += std::to_string(i);
      EXPECT_TRUE(co_await on.yield());
    }
    into += 'y';
    co_return {};
  };
  loop->spawn(reading(*served, order));
  loop->spawn(yielding(*loop, (*pair)[1], order));
  ASSERT_TRUE(loop->run());
  // The ring may hand the receive over a round later.
  EXPECT_TRUE(order == "0ry" || (GetParam() == Engine::io_uring && order == "01ry")) << order;
}

// The operation that finds the share spent may be the first on its
// socket; after its turn it waits for the socket's events as any other.
TEST_P(RoundsOn, AnOperationThatYieldsOnAFreshSocketStillWaitsForIt) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  auto busy = Stream::pair();
  auto fresh = Stream::pair();
  ASSERT_TRUE(busy && fresh);
  auto sending = loop->adopt(std::move((*busy)[0]));
  auto receiving = loop->adopt(std::move((*fresh)[0]));
  ASSERT_TRUE(sending && receiving);
  std::string got;
  auto body = [](AsyncStream& out, AsyncStream& in, std::string& into) -> Task<> {
    // Sends that each complete at once spend the task's share.
    for (std::int32_t i = 0; i < detail::LoopCore::fair_share; ++i) {
      EXPECT_TRUE(co_await out.send(std::as_bytes(std::span("s", 1))));
    }
    std::array<char, 8> buffer{};
    const auto part = co_await in.recv(std::as_writable_bytes(std::span(buffer)), 5s);
    into = part ? std::string(buffer.data(), static_cast<std::size_t>(*part)) : part.error().str();
    co_return {};
  };
  auto later = [](EventLoop& on, Stream& peer) -> Task<> {
    EXPECT_TRUE(co_await on.sleep_for(50ms));
    EXPECT_TRUE(peer.send(std::as_bytes(std::span("late", 4))));
    co_return {};
  };
  loop->spawn(body(*sending, *receiving, got));
  loop->spawn(later(*loop, (*fresh)[1]));
  ASSERT_TRUE(loop->run());
  EXPECT_EQ(got, "late");
}

TEST_P(RoundsOn, ARunFromOneOfItsOwnTasksIsRefused) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  std::string said;
  auto nested = [](EventLoop& on, std::string& into) -> Task<> {
    const auto ran = on.run();
    EXPECT_FALSE(ran);
    if (!ran) {
      EXPECT_EQ(ran.error().code(), EDEADLK);
      into = ran.error().str();
    }
    co_return {};
  };
  loop->spawn(nested(*loop, said));
  ASSERT_TRUE(loop->run());
  EXPECT_EQ(said, "EventLoop.run: called from one of the loop's own tasks; code: 35");
  // The refusal left the loop fit to run again.
  loop->spawn(nested(*loop, said));
  EXPECT_TRUE(loop->run());
}

TEST_P(RoundsOn, AnEmptyTaskIsATaskOfNothing) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  bool ran = false;
  auto body = [](bool& flag) -> Task<> {
    flag = true;
    co_return {};
  };
  Task<> moved_from = body(ran);
  Task<> taken = std::move(moved_from);
  loop->spawn(Task<>());
  loop->spawn(std::move(moved_from));  // NOLINT(bugprone-use-after-move): what is tested
  EXPECT_TRUE(loop->run());
  EXPECT_FALSE(ran);
  loop->spawn(std::move(taken));
  EXPECT_TRUE(loop->run());
  EXPECT_TRUE(ran);
}

// A stop before the run ends it after its first round; what waits then
// goes on at the next run.
TEST_P(RoundsOn, AStopBeforeARunEndsItAfterOneRound) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  std::string steps;
  auto body = [](EventLoop& on, std::string& into) -> Task<> {
    into += "started ";
    EXPECT_TRUE(co_await on.sleep_for(20ms));
    into += "woke";
    co_return {};
  };
  loop->spawn(body(*loop, steps));
  loop->stop();
  const auto start = Clock::now();
  ASSERT_TRUE(loop->run());
  EXPECT_LT(Clock::now() - start, 15ms);
  EXPECT_EQ(steps, "started ");
  ASSERT_TRUE(loop->run());  // the stop was for that run alone
  EXPECT_EQ(steps, "started woke");
}

// A ring request's time-out is the loop's only timer; once it runs out
// the loop waits for the cancel's completion alone.
TEST_P(RoundsOn, AnOperationWhoseTimeOutIsTheOnlyTimerEndsAtIt) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  auto listener = Listener::bind(testing::loopback_address(testing::Loopback::ipv4));
  ASSERT_TRUE(listener) << listener.error().str();
  auto served = loop->adopt(std::move(*listener));
  ASSERT_TRUE(served);
  int ended = 0;
  auto accepting = [](AsyncListener& from, int& into) -> Task<> {
    const auto taken = co_await from.accept(50ms);
    EXPECT_FALSE(taken);
    if (!taken) {
      into = taken.error().code();
    }
    co_return {};
  };
  loop->spawn(accepting(*served, ended));
  ASSERT_TRUE(loop->run());
  EXPECT_EQ(ended, ETIMEDOUT);
}

// A loop belongs to the process that made it: a child may not run its
// copy, may destroy it without taking anything from the parent, and may
// make and run a loop of its own.
TEST_P(RoundsOn, AChildRunsALoopOfItsOwnAndNotItsParents) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  auto pair = Stream::pair();
  ASSERT_TRUE(pair);
  auto served = loop->adopt(std::move((*pair)[0]));
  ASSERT_TRUE(served);
  std::string got;
  auto receiving = [](AsyncStream& stream, std::string& into) -> Task<> {
    std::array<char, 8> buffer{};
    const auto part = co_await stream.recv(std::as_writable_bytes(std::span(buffer)), 10s);
    into = part ? std::string(buffer.data(), static_cast<std::size_t>(*part)) : part.error().str();
    co_return {};
  };
  loop->spawn(receiving(*served, got));
  // The receive is in flight, or registered, before the fork.
  loop->stop();
  ASSERT_TRUE(loop->run());
  ASSERT_TRUE(got.empty());

  const Engine engine = GetParam();
  const testing::ChildEnd child = testing::in_child([&]() -> std::string {
    const auto refused = loop->run();
    if (refused) {
      return "the child ran its parent's loop";
    }
    if (refused.error().str() !=
        "EventLoop.run: the loop belongs to the process that made it, not to this child of it; "
        "code: 1") {
      return "refused as " + refused.error().str();
    }
    {
      const EventLoop gone = std::move(*loop);
    }
    auto own = EventLoop::create(engine);
    if (!own) {
      return own.error().str();
    }
    bool slept = false;
    auto sleeping = [](EventLoop& on, bool& done) -> Task<> {
      done = static_cast<bool>(co_await on.sleep_for(1ms));
      co_return {};
    };
    own->spawn(sleeping(*own, slept));
    if (auto ran = own->run(); !ran) {
      return ran.error().str();
    }
    return slept ? "" : "the child's own loop did not run its task";
  });
  EXPECT_EQ(child.status, 0) << child.said;
  // The parent's wait outlived the child's copy of it.
  ASSERT_TRUE((*pair)[1].send(std::as_bytes(std::span("kept", 4))));
  ASSERT_TRUE(loop->run());
  EXPECT_EQ(got, "kept");
}

INSTANTIATE_TEST_SUITE_P(, RoundsOn, testing::every_engine(), testing::EngineInstanceName());

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace
}  // namespace brantle
