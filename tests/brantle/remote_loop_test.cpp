// SPDX-License-Identifier: MIT
#include "brantle/remote_loop.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brantle/async_stream.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/stream.hpp"
#include "brantle/task.hpp"
#include "engines.hpp"
#include "looped_pair.hpp"

namespace brantle {
namespace {

// Every task here runs to its end, or is destroyed with its loop, while
// what its reference parameters name still lives: the test body owns both.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

// Far beyond any test's bound: a loop that waits this long was never woken.
constexpr auto long_sleep = 60s;
constexpr auto bound = 20s;

class RemoteOn : public testing::EachEngine {
 protected:
  [[nodiscard]] std::unique_ptr<EventLoop> make_loop() const {
    auto made = create_loop();
    EXPECT_TRUE(made) << made.error().str();
    return made ? std::make_unique<EventLoop>(std::move(*made)) : nullptr;
  }
};

// Keeps a loop running, asleep in its wait, until it is stopped.
Task<> keep_running(EventLoop& loop) {
  static_cast<void>(co_await loop.sleep_for(long_sleep));
  co_return {};
}

// Runs a loop to its stop on a thread of its own, which then destroys it:
// an io_uring loop's thread is its ring's for good.
class LoopThread {
 public:
  explicit LoopThread(std::unique_ptr<EventLoop> loop)
      : loop_(loop.get()), remote_(loop->remote()) {
    loop->spawn(keep_running(*loop));
    thread_ = std::jthread([this, owned = std::move(loop)]() mutable {
      ran_ = owned->run();
      owned.reset();
    });
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  LoopThread(LoopThread&&) = delete;
  LoopThread& operator=(LoopThread&&) = delete;
  ~LoopThread() {
    const Result<void> ran = stop();
    EXPECT_TRUE(ran) << ran.error().str();
  }
  // Stops the loop and waits for its thread: what its run gave.
  Result<void> stop() {
    if (thread_.joinable()) {
      remote_.stop();
      thread_.join();
    }
    return ran_;
  }
  // The loop, for its own tasks to use while it runs.
  [[nodiscard]] EventLoop& loop() const noexcept { return *loop_; }
  [[nodiscard]] const RemoteLoop& remote() const noexcept { return remote_; }
  [[nodiscard]] std::thread::id id() const noexcept { return thread_.get_id(); }

 private:
  EventLoop* loop_;
  RemoteLoop remote_;
  Result<void> ran_;
  std::jthread thread_;
};

// Posts from four threads, while the loop sleeps and while it runs them:
// each runs once, on the loop's thread, in its poster's order.
TEST_P(RemoteOn, PostsFromSeveralThreadsRunOnceEachInTheirPostersOrder) {
  auto loop = make_loop();
  ASSERT_NE(loop, nullptr);
  constexpr int posters = 4;
  constexpr int each = 5000;
  std::vector<std::vector<int>> ran(posters);
  std::thread::id ran_on;
  int total = 0;
  loop->spawn(keep_running(*loop));
  std::vector<std::jthread> threads;
  threads.reserve(posters);
  for (int poster = 0; poster < posters; ++poster) {
    threads.emplace_back([&, poster, remote = loop->remote()] {
      for (int i = 0; i < each; ++i) {
        EXPECT_TRUE(remote.post([&, poster, i] {
          ran[static_cast<std::size_t>(poster)].push_back(i);
          ran_on = std::this_thread::get_id();
          if (++total == posters * each) {
            loop->stop();
          }
        }));
        if (i % 512 == 0) {
          std::this_thread::sleep_for(1ms);  // lets the loop fall asleep now and then
        }
      }
    });
  }
  const auto start = Clock::now();
  ASSERT_TRUE(loop->run());
  EXPECT_LT(Clock::now() - start, bound);
  threads.clear();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  std::vector<int> in_order(each);
  for (int i = 0; i < each; ++i) {
    in_order[static_cast<std::size_t>(i)] = i;
  }
  for (const auto& one : ran) {
    EXPECT_EQ(one, in_order);
  }
}

// Each post reaches a loop asleep in a wait far longer than the test: the
// next is posted only once the last has run, so each finds it asleep, and
// a lost wake would hold the poster past its bound.
TEST_P(RemoteOn, APostWakesALoopAsleepInALongWait) {
  auto loop = make_loop();
  ASSERT_NE(loop, nullptr);
  constexpr int wakes = 50;
  std::atomic<int> ran{0};
  bool late = false;
  {
    const LoopThread running(std::move(loop));
    for (int i = 0; i < wakes && !late; ++i) {
      std::this_thread::sleep_for(2ms);
      running.remote().post([&ran] { ran.fetch_add(1, std::memory_order_release); });
      const auto posted = Clock::now();
      while (ran.load(std::memory_order_acquire) <= i && !late) {
        std::this_thread::yield();
        late = Clock::now() - posted > bound;
      }
    }
  }
  EXPECT_FALSE(late) << "a post after " << ran.load() << " did not wake the loop";
  EXPECT_EQ(ran.load(), wakes);
}

// Work posted to a loop that is gone is refused, and destroyed then.
TEST_P(RemoteOn, APostToALoopGoneIsRefusedAndItsWorkDestroyed) {
  auto loop = make_loop();
  ASSERT_NE(loop, nullptr);
  const RemoteLoop remote = loop->remote();
  auto kept = std::make_shared<int>(0);
  EXPECT_TRUE(remote.post([kept] {}));  // queued, never run
  EXPECT_EQ(kept.use_count(), 2);
  loop.reset();
  EXPECT_EQ(kept.use_count(), 1);
  EXPECT_FALSE(remote.post([kept] {}));
  EXPECT_EQ(kept.use_count(), 1);
}

// A stop asked from another thread ends a run whose tasks never wait long:
// two streams echoing to each other without pause.
TEST_P(RemoteOn, AStopFromAnotherThreadEndsARunWhileConnectionsAreBusy) {
  auto loop = make_loop();
  ASSERT_NE(loop, nullptr);
  std::vector<AsyncStream> ends;
  for (int pair = 0; pair < 4; ++pair) {
    auto made = testing::stream_pair(testing::Transport::tcp);
    ASSERT_TRUE(made) << made.error().str();
    for (Stream& end : *made) {
      auto served = loop->adopt(std::move(end));
      ASSERT_TRUE(served) << served.error().str();
      ends.push_back(std::move(*served));
    }
  }
  std::size_t round_trips = 0;
  auto echo = [](AsyncStream& stream, std::size_t& count, bool first) -> Task<> {
    std::array<std::byte, 64> buffer{};
    if (first) {
      if (auto sent = co_await stream.send_all(std::span(buffer)); !sent) {
        co_return std::unexpected(sent.error().cause());
      }
    }
    for (;;) {
      auto got = co_await stream.recv(buffer);
      if (!got || *got == 0) {
        co_return {};
      }
      ++count;
      if (auto sent =
              co_await stream.send_all(std::span(buffer).first(static_cast<std::size_t>(*got)));
          !sent) {
        co_return {};
      }
    }
  };
  for (std::size_t i = 0; i < ends.size(); ++i) {
    loop->spawn(echo(ends[i], round_trips, i % 2 == 0));
  }
  std::jthread stopper([&loop] {
    std::this_thread::sleep_for(100ms);
    loop->stop();
  });
  const auto start = Clock::now();
  ASSERT_TRUE(loop->run());
  EXPECT_LT(Clock::now() - start, bound);
  EXPECT_GT(round_trips, 0U);
}

// The value a task gives on loop B, awaited by a task on loop A, each
// loop on its own thread: the task runs on B's, the awaiter resumes on A's;
// and the same for an error, and for a cancel from A.
TEST_P(RemoteOn, ATaskOnOneLoopAwaitsTheResultOfATaskOnAnother) {
  struct Case {
    const char* name;
    int value;  // 0 gives an error, -1 waits until cancelled
    std::string expected;
  };
  const std::array cases{
      Case{.name = "value", .value = 42, .expected = "42"},
      Case{.name = "error", .value = 0, .expected = "remote: on purpose; code: 5"},
      Case{.name = "cancelled",
           .value = -1,
           .expected = "TaskHandle.cancel: Operation canceled; code: 125"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    auto a = make_loop();
    auto b = make_loop();
    ASSERT_TRUE(a != nullptr && b != nullptr);
    std::thread::id ran_on;
    std::thread::id resumed_on;
    std::string got;
    auto on_b = [](EventLoop& loop, int value, std::thread::id& where) -> Task<int> {
      where = std::this_thread::get_id();
      static_cast<void>(co_await loop.sleep_for(value < 0 ? long_sleep : 5ms));
      if (value == 0) {
        co_return std::unexpected(MessageError("remote: on purpose", 5));
      }
      co_return value;
    };
    auto on_a = [](EventLoop& home, RemoteHandle<int> handle, bool cancel, std::string& into,
                   std::thread::id& where) -> Task<> {
      if (cancel) {
        static_cast<void>(co_await home.sleep_for(20ms));
        handle.cancel();
      }
      const Result<int> result = co_await handle;
      where = std::this_thread::get_id();
      into = result ? std::to_string(*result) : result.error().str();
      EXPECT_TRUE(handle.done());
      home.stop();
      co_return {};
    };
    const LoopThread b_running(std::move(b));
    RemoteHandle<int> handle =
        b_running.remote().post_spawn(on_b(b_running.loop(), one.value, ran_on));
    a->spawn(on_a(*a, std::move(handle), one.value < 0, got, resumed_on));
    const auto start = Clock::now();
    ASSERT_TRUE(a->run());
    EXPECT_LT(Clock::now() - start, bound);
    EXPECT_EQ(got, one.expected);
    EXPECT_EQ(ran_on, b_running.id());
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
  }
}

// A task posted to a loop destroyed before it ran is cancelled: its
// awaiter on another loop is woken with that, and is not left waiting.
TEST_P(RemoteOn, ATaskPostedToALoopDestroyedUnrunGivesTheCancellation) {
  auto a = make_loop();
  auto b = make_loop();
  ASSERT_TRUE(a != nullptr && b != nullptr);
  bool started = false;
  auto never = [](bool& flag) -> Task<int> {
    flag = true;
    co_return 1;
  };
  RemoteHandle<int> handle = b->post_spawn(never(started));
  b.reset();
  std::string got;
  auto awaiting = [](RemoteHandle<int>& remote, std::string& into) -> Task<> {
    const Result<int> result = co_await remote;
    into = result ? std::to_string(*result) : result.error().str();
    co_return {};
  };
  a->spawn(awaiting(handle, got));
  ASSERT_TRUE(a->run());
  EXPECT_FALSE(started);
  EXPECT_EQ(got, "TaskHandle.cancel: Operation canceled; code: 125");
}

// A loop runs on another thread than the one that made it; on io_uring
// every later run stays on the first's thread, which destroys it too.
TEST_P(RemoteOn, ALoopRunsOnAnotherThreadThanItsMakersAndOnIoUringStaysThere) {
  auto loop = make_loop();
  ASSERT_NE(loop, nullptr);
  auto once = [](EventLoop& on) -> Task<> {
    static_cast<void>(co_await on.yield());
    co_return {};
  };
  loop->spawn(once(*loop));
  Result<void> first;
  Result<void> second;
  std::jthread([&] {
    first = loop->run();
    loop->spawn(once(*loop));
    std::jthread([&] { second = loop->run(); }).join();
    loop.reset();
  }).join();
  EXPECT_TRUE(first) << first.error().str();
  if (GetParam() == Engine::epoll) {
    EXPECT_TRUE(second) << second.error().str();
  } else {
    EXPECT_EQ(second ? "ran" : second.error().str(),
              "EventLoop.run: an io_uring loop runs on the thread that first ran it, not on "
              "another; code: 1");
  }
}

// A debug build names the call made from the wrong thread, and ends there.
TEST_P(RemoteOn, ASpawnFromAnotherThreadWhileTheLoopRunsEndsADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is a debug build's";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto loop = make_loop();
  ASSERT_NE(loop, nullptr);
  auto nothing = []() -> Task<> { co_return {}; };
  EXPECT_DEATH(
      {
        std::atomic<bool> running{false};
        EventLoop& target = *loop;
        const LoopThread thread(std::move(loop));
        target.post([&running] { running = true; });
        while (!running) {
          std::this_thread::yield();
        }
        target.spawn(nothing());
      },
      "EventLoop.spawn called from a thread other than the one its loop runs on");
#endif
}

INSTANTIATE_TEST_SUITE_P(, RemoteOn, testing::every_engine(), testing::EngineInstanceName());

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace
}  // namespace brantle
