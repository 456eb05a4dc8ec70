// SPDX-License-Identifier: MIT
#include "brantle/task.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "brantle/error.hpp"
#include "brantle/event_loop.hpp"
#include "engines.hpp"

namespace brantle {
namespace {

// Every task here runs to its end, or is destroyed, while what its
// reference parameters name still lives: the test body owns both.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

// Sets its flag when the frame that holds it goes.
struct Guard {  // NOLINT(cppcoreguidelines-special-member-functions): neither copied nor moved
  explicit Guard(bool* flag) noexcept : gone(flag) {}
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { *gone = true; }
  bool* gone;
};

Task<int> value(int given) { co_return given; }

Task<int> failure() { co_return std::unexpected(MessageError("failure: why", EIO)); }

Task<int> sum_down(int depth) {
  if (depth == 0) {
    co_return 0;
  }
  auto below = co_await sum_down(depth - 1);
  co_return *below + 1;
}

Task<std::string> text() { co_return std::string(64, 'x'); }

// Runs `task` on a loop of its own, on `engine`, and gives its result.
template <typename T>
std::expected<T, MessageError> run_one(Engine engine, Task<T> task) {
  std::optional<std::expected<T, MessageError>> got;
  auto loop = EventLoop::create(engine);
  EXPECT_TRUE(loop) << loop.error().str();
  auto wrapper = [](Task<T> inner, std::optional<std::expected<T, MessageError>>& into) -> Task<> {
    into.emplace(co_await inner);
    co_return {};
  };
  loop->spawn(wrapper(std::move(task), got));
  EXPECT_TRUE(loop->run());
  if (!got) {
    ADD_FAILURE() << "the task never finished";
    return std::unexpected(MessageError("never finished"));
  }
  return std::move(*got);
}

// Each task runs once on each engine's loop.
class TaskOn : public testing::EachEngine {
 protected:
  template <typename T>
  [[nodiscard]] std::expected<T, MessageError> run_one(Task<T> task) const {
    return brantle::run_one(GetParam(), std::move(task));
  }
};

TEST_P(TaskOn, AwaitGivesTheValueOrTheErrorReturned) {
  EXPECT_EQ(run_one(value(42)), 42);
  const auto failed = run_one(failure());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().str(), "failure: why; code: 5");
  EXPECT_EQ(run_one(text()), std::string(64, 'x'));
}

TEST_P(TaskOn, StartsOnlyWhenAwaited) {
  bool ran = false;
  auto body = [](bool& flag) -> Task<> {
    flag = true;
    co_return {};
  };
  auto task = body(ran);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(task.done());
  auto ended = run_one(std::move(task));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(ended);
}

TEST_P(TaskOn, DestroyingATaskDestroysItsFrame) {
  bool gone = false;
  {
    auto body = [](bool* flag) -> Task<> {
      const Guard guard(flag);
      co_return {};
    };
    auto task = body(&gone);
    // Not started, so the guard was never built: the frame goes all the same.
    EXPECT_TRUE(task);
  }
  EXPECT_FALSE(gone);
  auto started = [](bool* flag, EventLoop& loop) -> Task<> {
    const Guard guard(flag);
    static_cast<void>(co_await loop.sleep_for(std::chrono::hours(1)));
    co_return {};
  };
  {
    auto loop = create_loop();
    ASSERT_TRUE(loop);
    loop->spawn(started(&gone, *loop));
    auto stopper = [](EventLoop& inner) -> Task<> {
      inner.stop();
      co_return {};
    };
    loop->spawn(stopper(*loop));
    ASSERT_TRUE(loop->run());
    EXPECT_FALSE(gone);  // suspended in its sleep
  }
  EXPECT_TRUE(gone);  // the loop's end destroyed it
}

// Each await resumes the awaited task in the awaiter's place and back: a
// chain far deeper than the stack could hold as nested calls. g++ 12 makes
// that transfer a tail call only when it optimises.
TEST_P(TaskOn, ChainsOfAwaitsDoNotGrowTheStack) {
#ifndef __OPTIMIZE__
  GTEST_SKIP() << "an unoptimised build resumes through nested calls";
#endif
  EXPECT_EQ(run_one(sum_down(200000)), 200000);
}

TEST_P(TaskOn, MovedTaskKeepsItsFrame) {
  auto first = value(7);
  Task<int> second = std::move(first);
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): moved-from owns nothing
  EXPECT_EQ(run_one(std::move(second)), 7);
}

// Sets its flag when the one that holds it last goes: a parameter moved
// into a frame sets it when the frame goes, started or not.
struct Flagging {  // NOLINT(cppcoreguidelines-special-member-functions): only moved
  explicit Flagging(bool* flag) noexcept : gone(flag) {}
  Flagging(Flagging&& other) noexcept : gone(std::exchange(other.gone, nullptr)) {}
  Flagging& operator=(Flagging&&) = delete;
  ~Flagging() {
    if (gone != nullptr) {
      *gone = true;
    }
  }
  bool* gone;
};

Task<int> holding(Flagging /*kept*/, int given) { co_return given; }

// Move-assigning a task over one that holds a frame destroys that frame
// first, with what it holds: a frame not started yet (its parameters), and
// one suspended mid-body (its locals); the task then runs the new body.
TEST_P(TaskOn, MoveAssigningOverAFrameDestroysIt) {
  bool first_gone = false;
  bool second_gone = false;
  auto task = holding(Flagging(&first_gone), 1);
  EXPECT_FALSE(first_gone);
  task = holding(Flagging(&second_gone), 2);
  EXPECT_TRUE(first_gone);
  EXPECT_FALSE(second_gone);
  EXPECT_EQ(run_one(std::move(task)), 2);
  EXPECT_TRUE(second_gone);

  bool started_gone = false;
  bool ran = false;
  bool gone_at_once = false;
  bool awaiter_resumed = false;
  auto sleeping = [](bool* flag, EventLoop& loop) -> Task<> {
    const Guard guard(flag);
    static_cast<void>(co_await loop.sleep_for(std::chrono::hours(1)));
    co_return {};
  };
  auto running = [](bool& flag) -> Task<> {
    flag = true;
    co_return {};
  };
  auto loop = create_loop();
  ASSERT_TRUE(loop);
  auto held = sleeping(&started_gone, *loop);
  // Started by one that awaits it, which its end leaves waiting for ever.
  auto awaiting = [](Task<>& awaited, bool& flag) -> Task<> {
    static_cast<void>(co_await awaited);
    flag = true;
    co_return {};
  };
  auto assigning = [](EventLoop& on, Task<>& target, Task<> other, const bool& target_gone,
                      bool& gone_when_assigned) -> Task<> {
    EXPECT_TRUE(co_await on.sleep_for(std::chrono::milliseconds(10)));
    EXPECT_FALSE(target_gone);  // suspended in its sleep
    target = std::move(other);
    gone_when_assigned = target_gone;
    EXPECT_TRUE(co_await target);
    on.stop();
    co_return {};
  };
  loop->spawn(awaiting(held, awaiter_resumed));
  loop->spawn(assigning(*loop, held, running(ran), started_gone, gone_at_once));
  ASSERT_TRUE(loop->run());
  EXPECT_TRUE(gone_at_once);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(awaiter_resumed);
}

INSTANTIATE_TEST_SUITE_P(, TaskOn, testing::every_engine(), testing::EngineInstanceName());

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
}  // namespace
}  // namespace brantle
