// SPDX-License-Identifier: MIT
#include "brantle/task_handle.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "brantle/async_stream.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/stream.hpp"
#include "brantle/task.hpp"
#include "engines.hpp"
#include "gone.hpp"

namespace brantle {
namespace {

// Every task here runs to its end, or is cancelled, while what its
// reference parameters name still lives: the test body owns both.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

class HandleOn : public testing::EachEngine {};

using testing::Gone;

Task<int> answer_after(EventLoop& loop, std::chrono::milliseconds pause, int value) {
  if (auto slept = co_await loop.sleep_for(pause); !slept) {
    co_return std::unexpected(slept.error());
  }
  co_return value;
}

Task<int> failing(EventLoop& loop) {
  static_cast<void>(co_await loop.yield());
  co_return std::unexpected(MessageError("failing: on purpose", 5));
}

// The result of a task that ends before, or after, its handle is awaited.
TEST_P(HandleOn, AwaitingAHandleGivesItsTasksResultWhenItEndsBeforeOrAfter) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  std::vector<Result<int>> got;
  auto joining = [](EventLoop& on, std::vector<Result<int>>& into) -> Task<> {
    auto slow = on.spawn(answer_after(on, 30ms, 1));
    auto quick = on.spawn(answer_after(on, 0ms, 2));
    auto bad = on.spawn(failing(on));
    EXPECT_TRUE(co_await on.sleep_for(10ms));  // quick and bad have ended by now
    EXPECT_TRUE(quick.done());
    EXPECT_FALSE(slow.done());
    into.push_back(co_await slow);
    into.push_back(co_await quick);
    into.push_back(co_await bad);
    co_return {};
  };
  loop->spawn(joining(*loop, got));
  ASSERT_TRUE(loop->run());
  ASSERT_EQ(got.size(), 3U);
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(*got[0], 1);
  ASSERT_TRUE(got[1]);
  EXPECT_EQ(*got[1], 2);
  ASSERT_FALSE(got[2]);
  EXPECT_EQ(got[2].error().str(), "failing: on purpose; code: 5");
}

// A cancelled task's frame goes at once, with what it awaited; its handle
// then gives the cancellation, and so does a wait on it that was under way.
TEST_P(HandleOn, CancellingEndsTheTaskAndWakesItsAwaiter) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  bool gone = false;
  auto sleeper = [](EventLoop& on, bool& flag) -> Task<int> {
    const Gone guard(flag);
    static_cast<void>(co_await on.sleep_for(std::chrono::hours(1)));
    co_return 0;
  };
  auto handle = loop->spawn(sleeper(*loop, gone));
  std::string said;
  auto joining = [](TaskHandle<int>& of, std::string& into) -> Task<> {
    const auto ended = co_await of;
    into = ended ? "a value" : ended.error().str();
    co_return {};
  };
  auto cancelling = [](EventLoop& on, TaskHandle<int>& of, const bool& flag) -> Task<> {
    EXPECT_TRUE(co_await on.sleep_for(10ms));
    EXPECT_FALSE(flag);
    of.cancel();
    EXPECT_TRUE(flag);  // at once, not at the next round
    of.cancel();        // nothing more
    co_return {};
  };
  loop->spawn(joining(handle, said));
  loop->spawn(cancelling(*loop, handle, gone));
  const auto start = Clock::now();
  ASSERT_TRUE(loop->run());  // nothing is left: the hour's sleep went with its task
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(said, "TaskHandle.cancel: Operation canceled; code: 125");
  EXPECT_TRUE(handle.done());
}

// A task cancelled before its first round never runs, and the loop's list
// of tasks to start is left whole.
TEST_P(HandleOn, ATaskCancelledBeforeItStartsNeverRuns) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  std::string ran;
  auto marking = [](std::string& into, char mark) -> Task<int> {
    into += mark;
    co_return 0;
  };
  auto first = loop->spawn(marking(ran, 'a'));
  auto middle = loop->spawn(marking(ran, 'b'));
  auto last = loop->spawn(marking(ran, 'c'));
  middle.cancel();
  last.cancel();
  auto after = loop->spawn(marking(ran, 'd'));
  ASSERT_TRUE(loop->run());
  EXPECT_EQ(ran, "ad");
  EXPECT_TRUE(first.done());
  EXPECT_TRUE(after.done());
}

// A dropped handle leaves the task to the loop, which runs it to its end.
TEST_P(HandleOn, ADroppedHandleLeavesTheTaskRunning) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  int ended = 0;
  auto counting = [](EventLoop& on, int& count) -> Task<int> {
    EXPECT_TRUE(co_await on.sleep_for(5ms));
    ++count;
    co_return count;
  };
  {
    auto dropped = loop->spawn(counting(*loop, ended));
  }
  loop->spawn(counting(*loop, ended));
  ASSERT_TRUE(loop->run());
  EXPECT_EQ(ended, 2);
}

// A handle moved while its task runs still gets the result.
TEST_P(HandleOn, AMovedHandleStillGetsTheResult) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  Result<int> got = 0;
  auto joining = [](EventLoop& on, Result<int>& into) -> Task<> {
    auto first = on.spawn(answer_after(on, 5ms, 7));
    TaskHandle<int> second = std::move(first);
    TaskHandle<int> third;
    third = std::move(second);
    into = co_await third;
    auto none = co_await second;  // NOLINT(bugprone-use-after-move): what is tested
    EXPECT_FALSE(none);
    co_return {};
  };
  loop->spawn(joining(*loop, got));
  ASSERT_TRUE(loop->run());
  ASSERT_TRUE(got) << got.error().str();
  EXPECT_EQ(*got, 7);
}

// A wait with a time-out ends at it and leaves the task running; the
// loop's time-out over a task cancels the task.
TEST_P(HandleOn, AWaitsTimeOutLeavesTheTaskAndTheLoopsTimeOutCancelsIt) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  bool gone = false;
  auto sleeper = [](EventLoop& on, bool& flag) -> Task<int> {
    const Gone guard(flag);
    static_cast<void>(co_await on.sleep_for(std::chrono::hours(1)));
    co_return 0;
  };
  std::vector<std::string> said;
  auto checking = [](EventLoop& on, std::vector<std::string>& into, bool& flag,
                     decltype(sleeper) make) -> Task<> {
    auto handle = on.spawn(answer_after(on, 50ms, 3));
    const auto early = co_await handle.wait_for(5ms);
    into.push_back(early ? "a value" : early.error().str());
    EXPECT_FALSE(handle.done());
    const auto late = co_await handle.wait_for(5s);
    into.push_back(late ? std::to_string(*late) : late.error().str());
    const auto cut = co_await on.timeout(make(on, flag), 10ms);
    into.push_back(cut ? "a value" : cut.error().str());
    EXPECT_TRUE(flag);
    const auto in_time = co_await on.timeout(answer_after(on, 1ms, 4), 5s);
    into.push_back(in_time ? std::to_string(*in_time) : in_time.error().str());
    co_return {};
  };
  loop->spawn(checking(*loop, said, gone, sleeper));
  const auto start = Clock::now();
  ASSERT_TRUE(loop->run());
  EXPECT_LT(Clock::now() - start, 5s);
  const std::vector<std::string> expected{"TaskHandle.wait: Connection timed out; code: 110", "3",
                                          "EventLoop.timeout: Connection timed out; code: 110",
                                          "4"};
  EXPECT_EQ(said, expected);
}

// Several calls under one deadline: the second finds what is left of it.
TEST_P(HandleOn, CallsUnderOneDeadlineShareIt) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  auto pair = Stream::pair();
  ASSERT_TRUE(pair);
  auto served = loop->adopt(std::move((*pair)[0]));
  ASSERT_TRUE(served);
  std::string said;
  Clock::duration took{};
  auto receiving = [](EventLoop& on, AsyncStream& from, std::string& into,
                      Clock::duration& spent) -> Task<> {
    const auto start = Clock::now();
    const auto deadline = start + 60ms;
    EXPECT_TRUE(co_await on.sleep_for(40ms));
    std::array<std::byte, 4> buffer{};
    const auto got = co_await from.recv(buffer, until(deadline));
    into = got ? "bytes" : got.error().str();
    spent = Clock::now() - start;
    co_return {};
  };
  loop->spawn(receiving(*loop, *served, said, took));
  ASSERT_TRUE(loop->run());
  EXPECT_EQ(said, "AsyncStream.recv: Connection timed out; code: 110");
  EXPECT_GE(took, 60ms);
  EXPECT_LT(took, 1s);
}

// A loop destroyed while a task waits on a time-out over another: the
// loop destroys the inner task's frame first, and the waiting task's own
// end must not cancel it again.
TEST_P(HandleOn, ALoopDestroyedUnderATimeOutDestroysEachFrameOnce) {
  bool gone = false;
  {
    auto loop = create_loop();
    ASSERT_TRUE(loop) << loop.error().str();
    auto sleeper = [](EventLoop& on, bool& flag) -> Task<int> {
      const Gone guard(flag);
      static_cast<void>(co_await on.sleep_for(std::chrono::hours(1)));
      co_return 0;
    };
    auto holding = [](EventLoop& on, bool& flag, decltype(sleeper) make) -> Task<> {
      static_cast<void>(co_await on.timeout(make(on, flag), std::chrono::hours(1)));
      co_return {};
    };
    loop->spawn(holding(*loop, gone, sleeper));
    loop->stop();
    ASSERT_TRUE(loop->run());  // one round: both wait
    EXPECT_FALSE(gone);
  }
  EXPECT_TRUE(gone);
}

INSTANTIATE_TEST_SUITE_P(, HandleOn, testing::every_engine(), testing::EngineInstanceName());

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace
}  // namespace brantle
