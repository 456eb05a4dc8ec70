// SPDX-License-Identifier: MIT
#include "brantle/task_group.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "brantle/event_loop.hpp"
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

class GroupOn : public testing::EachEngine {};

using testing::Gone;

std::string said(const Result<void>& result) { return result ? "ok" : result.error().str(); }

// Sleeps, then adds `mark` to `log`; its frame's end sets `gone`.
Task<> marking(EventLoop& loop, std::chrono::milliseconds pause, std::string& log, char mark,
               bool& gone) {
  const Gone guard(gone);
  if (auto slept = co_await loop.sleep_for(pause); !slept) {
    co_return std::unexpected(slept.error());
  }
  log += mark;
  co_return {};
}

Task<> failing_after(EventLoop& loop, std::chrono::milliseconds pause, std::string what) {
  static_cast<void>(co_await loop.sleep_for(pause));
  co_return std::unexpected(MessageError(std::move(what), 5));
}

Task<int> value_after(EventLoop& loop, std::chrono::milliseconds pause, int value, bool& gone) {
  const Gone guard(gone);
  static_cast<void>(co_await loop.sleep_for(pause));
  co_return value;
}

Task<int> failing_value(EventLoop& loop, std::chrono::milliseconds pause) {
  static_cast<void>(co_await loop.sleep_for(pause));
  co_return std::unexpected(MessageError("failing_value: on purpose", 7));
}

// Runs `body` as the loop's one task, within a generous bound.
template <typename Body>
void run_alone(EventLoop& loop, Body body) {
  loop.spawn(std::move(body));
  const auto start = Clock::now();
  ASSERT_TRUE(loop.run());
  EXPECT_LT(Clock::now() - start, 5s);
}

// The wait ends after the last child, whatever order they end in.
TEST_P(GroupOn, AWaitEndsOnceEveryChildHasEnded) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  std::string log;
  std::string result;
  std::array<bool, 3> gone{};
  auto body = [](EventLoop& on, std::string& into, std::string& out,
                 std::array<bool, 3>& flags) -> Task<> {
    TaskGroup group(on);
    group.spawn(marking(on, 20ms, into, 'a', flags[0]));
    group.spawn(marking(on, 0ms, into, 'b', flags[1]));
    group.spawn(marking(on, 10ms, into, 'c', flags[2]));
    EXPECT_EQ(group.running(), 3U);
    out = said(co_await group.wait());
    EXPECT_EQ(into.size(), 3U);  // every child ended before the wait did
    EXPECT_EQ(group.running(), 0U);
    co_return {};
  };
  run_alone(*loop, body(*loop, log, result, gone));
  EXPECT_EQ(result, "ok");
  EXPECT_EQ(log, "bca");
  EXPECT_EQ(gone, (std::array<bool, 3>{true, true, true}));
}

// The first failure cancels a sleeping sibling at once, and a later one
// (ending in the same time) is not the group's result.
TEST_P(GroupOn, TheFirstFailureCancelsTheRestAndIsTheResult) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  std::string log;
  std::string result;
  bool sleeper_gone = false;
  auto body = [](EventLoop& on, std::string& into, std::string& out, bool& flag) -> Task<> {
    TaskGroup group(on);
    group.spawn(marking(on, std::chrono::hours(1), into, 's', flag));
    group.spawn(failing_after(on, 5ms, "first"));
    group.spawn(failing_after(on, 30ms, "second"));
    out = said(co_await group.wait());
    EXPECT_FALSE(group.failed());  // the wait took it
    co_return {};
  };
  run_alone(*loop, body(*loop, log, result, sleeper_gone));
  EXPECT_EQ(result, "first; code: 5");
  EXPECT_TRUE(sleeper_gone);
  EXPECT_EQ(log, "");
}

// A child that spawns into its own group while the group is awaited: the
// wait lasts until the grandchild has ended too.
TEST_P(GroupOn, ChildrenSpawnedWhileTheGroupIsAwaitedAreWaitedFor) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  std::string log;
  std::string result;
  bool child_gone = false;
  bool grandchild_gone = false;
  auto spawning = [](EventLoop& on, TaskGroup& into, std::string& to, bool& flag) -> Task<> {
    static_cast<void>(co_await on.sleep_for(5ms));
    into.spawn(marking(on, 20ms, to, 'g', flag));
    to += 'c';
    co_return {};
  };
  auto body = [](EventLoop& on, std::string& into, std::string& out, bool& first, bool& second,
                 decltype(spawning) make) -> Task<> {
    TaskGroup group(on);
    const Gone guard(first);
    group.spawn(make(on, group, into, second));
    out = said(co_await group.wait());
    EXPECT_TRUE(second);
    co_return {};
  };
  run_alone(*loop, body(*loop, log, result, child_gone, grandchild_gone, spawning));
  EXPECT_EQ(result, "ok");
  EXPECT_EQ(log, "cg");
}

// However the task holding a group goes (it returns early, its handle
// cancels it, its loop is destroyed), the children still running go with
// it, each frame once.
enum class Ending : std::uint8_t { returns, cancelled, loop_destroyed };

class GroupGoes : public ::testing::TestWithParam<std::tuple<Engine, Ending>> {
 protected:
  void SetUp() override { testing::require_engine(std::get<0>(GetParam())); }
};

TEST_P(GroupGoes, ItsChildrenGoWithIt) {
  const Ending ending = std::get<1>(GetParam());
  std::array<bool, 2> gone{};
  std::string log;
  {
    auto loop = EventLoop::create(std::get<0>(GetParam()));
    ASSERT_TRUE(loop) << loop.error().str();
    auto holding = [](EventLoop& on, std::string& into, std::array<bool, 2>& flags,
                      bool wait) -> Task<> {
      TaskGroup group(on);
      group.spawn(marking(on, std::chrono::hours(1), into, 'a', flags[0]));
      group.spawn(marking(on, std::chrono::hours(1), into, 'b', flags[1]));
      if (wait) {
        co_return co_await group.wait();
      }
      static_cast<void>(co_await on.sleep_for(5ms));
      co_return {};  // early, the children sleeping
    };
    auto handle = loop->spawn(holding(*loop, log, gone, ending != Ending::returns));
    if (ending == Ending::returns) {
      ASSERT_TRUE(loop->run());
    } else {
      loop->stop();
      ASSERT_TRUE(loop->run());  // one round: the children started
      EXPECT_EQ(gone, (std::array<bool, 2>{false, false}));
      if (ending == Ending::cancelled) {
        handle.cancel();
        EXPECT_EQ(gone, (std::array<bool, 2>{true, true}));
        ASSERT_TRUE(loop->run());  // nothing left to run
      }
    }
  }
  EXPECT_EQ(gone, (std::array<bool, 2>{true, true}));
  EXPECT_EQ(log, "");
}

std::string ending_name(const ::testing::TestParamInfo<std::tuple<Engine, Ending>>& info) {
  constexpr std::array<const char*, 3> names{"returns", "cancelled", "loop_destroyed"};
  return std::string(testing::engine_name(std::get<0>(info.param))) + "_" +
         names.at(static_cast<std::size_t>(std::get<1>(info.param)));
}

INSTANTIATE_TEST_SUITE_P(, GroupGoes,
                         ::testing::Combine(testing::every_engine(),
                                            ::testing::Values(Ending::returns, Ending::cancelled,
                                                              Ending::loop_destroyed)),
                         ending_name);

// cancel() ends every child and fails the group, so that a wait under way
// does not pass for success.
TEST_P(GroupOn, CancellingEndsEveryChildAndTheWait) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  std::string log;
  std::string result;
  bool gone = false;
  TaskGroup group(*loop);
  group.spawn(marking(*loop, std::chrono::hours(1), log, 'a', gone));
  auto waiting = [](TaskGroup& on, std::string& out) -> Task<> {
    out = said(co_await on.wait());
    co_return {};
  };
  auto cancelling = [](EventLoop& on, TaskGroup& of, const bool& flag) -> Task<> {
    static_cast<void>(co_await on.sleep_for(5ms));
    EXPECT_FALSE(flag);
    of.cancel();
    EXPECT_TRUE(flag);  // at once
    EXPECT_EQ(of.running(), 0U);
    co_return {};
  };
  loop->spawn(waiting(group, result));
  loop->spawn(cancelling(*loop, group, gone));
  const auto start = Clock::now();
  ASSERT_TRUE(loop->run());
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(result, "TaskGroup.cancel: Operation canceled; code: 125");
  EXPECT_FALSE(group.failed());
}

// An empty group's wait gives {} at once; a failure with no one waiting is
// kept for the next wait, refuses spawns until then, and the group is
// fresh after it.
TEST_P(GroupOn, AFailureWithNoWaitIsKeptForTheNextWait) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  std::vector<std::string> results;
  std::string log;
  auto body = [](EventLoop& on, std::vector<std::string>& out, std::string& into) -> Task<> {
    TaskGroup group(on);
    out.push_back(said(co_await group.wait()));
    group.spawn(failing_after(on, 0ms, "unwaited"));
    static_cast<void>(co_await on.sleep_for(10ms));
    EXPECT_TRUE(group.failed());
    bool refused_gone = false;
    group.spawn(marking(on, 0ms, into, 'r', refused_gone));
    EXPECT_EQ(group.running(), 0U);  // destroyed unstarted: 'r' is never logged
    out.push_back(said(co_await group.wait()));
    bool again_gone = false;
    group.spawn(marking(on, 0ms, into, 'x', again_gone));
    out.push_back(said(co_await group.wait()));
    out.push_back(said(co_await group.wait()));
    co_return {};
  };
  run_alone(*loop, body(*loop, results, log));
  const std::vector<std::string> expected{"ok", "unwaited; code: 5", "ok", "ok"};
  EXPECT_EQ(results, expected);
  EXPECT_EQ(log, "x");
}

// A second wait while one is under way is refused rather than stealing it.
TEST_P(GroupOn, OneWaitAtATime) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  std::vector<std::string> results;
  std::string log;
  bool gone = false;
  TaskGroup group(*loop);
  group.spawn(marking(*loop, 10ms, log, 'a', gone));
  auto waiting = [](TaskGroup& on, std::vector<std::string>& out) -> Task<> {
    out.push_back(said(co_await on.wait()));
    co_return {};
  };
  loop->spawn(waiting(group, results));
  loop->spawn(waiting(group, results));
  ASSERT_TRUE(loop->run());
  const std::vector<std::string> expected{"TaskGroup.wait: Device or resource busy; code: 16",
                                          "ok"};
  EXPECT_EQ(results, expected);
}

// The race: the quickest wins, failing or not, and every other frame is
// gone by the time the awaiting task resumes.
struct RaceCase {
  const char* name;
  bool quickest_fails;
};

class RaceOn : public ::testing::TestWithParam<std::tuple<Engine, RaceCase>> {
 protected:
  void SetUp() override { testing::require_engine(std::get<0>(GetParam())); }
};

TEST_P(RaceOn, TheFirstToEndWinsAndTheOthersAreCancelled) {
  const bool quickest_fails = std::get<1>(GetParam()).quickest_fails;
  auto loop = EventLoop::create(std::get<0>(GetParam()));
  ASSERT_TRUE(loop) << loop.error().str();
  std::array<bool, 3> gone{};
  std::size_t index = 99;
  std::string result;
  auto body = [](EventLoop& on, std::array<bool, 3>& flags, bool fails, std::size_t& won,
                 std::string& out) -> Task<> {
    std::vector<Task<int>> tasks;
    tasks.push_back(value_after(on, std::chrono::hours(1), 1, flags[0]));
    tasks.push_back(value_after(on, 30ms, 2, flags[1]));
    if (fails) {
      tasks.push_back(failing_value(on, 5ms));
    } else {
      tasks.push_back(value_after(on, 5ms, 3, flags[2]));
    }
    auto winner = co_await first_of(on, std::move(tasks));
    EXPECT_TRUE(flags[0]);
    EXPECT_TRUE(flags[1]);
    if (!winner) {
      co_return std::unexpected(winner.error());
    }
    won = winner->index;
    out = winner->result ? std::to_string(*winner->result) : winner->result.error().str();
    co_return {};
  };
  run_alone(*loop, body(*loop, gone, quickest_fails, index, result));
  EXPECT_EQ(index, 2U);
  EXPECT_EQ(result, quickest_fails ? "failing_value: on purpose; code: 7" : "3");
}

std::string race_name(const ::testing::TestParamInfo<std::tuple<Engine, RaceCase>>& info) {
  return std::string(testing::engine_name(std::get<0>(info.param))) + "_" +
         std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(, RaceOn,
                         ::testing::Combine(testing::every_engine(),
                                            ::testing::Values(RaceCase{"succeeds", false},
                                                              RaceCase{"fails", true})),
                         race_name);

// Destroying the task that awaits a race or a join cancels every task of
// it; a race of no task fails.
TEST_P(GroupOn, DestroyingTheAwaitingTaskCancelsTheRaceAndTheJoin) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  std::array<bool, 4> gone{};
  auto racing = [](EventLoop& on, bool& first, bool& second) -> Task<> {
    std::vector<Task<int>> tasks;
    tasks.push_back(value_after(on, std::chrono::hours(1), 1, first));
    tasks.push_back(value_after(on, std::chrono::hours(1), 2, second));
    static_cast<void>(co_await first_of(on, std::move(tasks)));
    co_return {};
  };
  auto joining = [](EventLoop& on, bool& first, bool& second) -> Task<> {
    std::vector<Task<int>> tasks;
    tasks.push_back(value_after(on, std::chrono::hours(1), 1, first));
    tasks.push_back(value_after(on, 0ms, 2, second));
    static_cast<void>(co_await all_of(on, std::move(tasks)));
    co_return {};
  };
  auto race = loop->spawn(racing(*loop, gone[0], gone[1]));
  auto join = loop->spawn(joining(*loop, gone[2], gone[3]));
  auto cancelling = [](EventLoop& on, TaskHandle<>& first, TaskHandle<>& second,
                       std::array<bool, 4>& flags) -> Task<> {
    static_cast<void>(co_await on.sleep_for(10ms));
    EXPECT_EQ(flags, (std::array<bool, 4>{false, false, false, true}));
    first.cancel();
    second.cancel();
    EXPECT_EQ(flags, (std::array<bool, 4>{true, true, true, true}));
    std::vector<Task<int>> none;
    auto empty = co_await first_of(on, std::move(none));
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.error().str(), "first_of: no task; code: 22");
    co_return {};
  };
  loop->spawn(cancelling(*loop, race, join, gone));
  const auto start = Clock::now();
  ASSERT_TRUE(loop->run());
  EXPECT_LT(Clock::now() - start, 5s);
}

// all_of keeps each result at its task's place, whatever order they end
// in; a failure ends only its own task.
TEST_P(GroupOn, AllOfGivesEachResultInOrder) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  std::vector<std::string> results;
  std::array<bool, 3> gone{};
  auto body = [](EventLoop& on, std::vector<std::string>& out,
                 std::array<bool, 3>& flags) -> Task<> {
    std::vector<Task<int>> tasks;
    tasks.push_back(value_after(on, 30ms, 1, flags[0]));
    tasks.push_back(failing_value(on, 0ms));
    tasks.push_back(value_after(on, 10ms, 3, flags[1]));
    tasks.emplace_back();
    tasks.push_back(value_after(on, 0ms, 5, flags[2]));
    auto all = co_await all_of(on, std::move(tasks));
    if (!all) {
      co_return std::unexpected(all.error());
    }
    for (const Result<int>& each : *all) {
      out.push_back(each ? std::to_string(*each) : each.error().str());
    }
    std::vector<Task<int>> none;
    auto empty = co_await all_of(on, std::move(none));
    EXPECT_TRUE(empty && empty->empty());
    co_return {};
  };
  run_alone(*loop, body(*loop, results, gone));
  const std::vector<std::string> expected{"1", "failing_value: on purpose; code: 7", "3",
                                          "TaskHandle: no task; code: 22", "5"};
  EXPECT_EQ(results, expected);
}

INSTANTIATE_TEST_SUITE_P(, GroupOn, testing::every_engine(), testing::EngineInstanceName());

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace
}  // namespace brantle
