// SPDX-License-Identifier: MIT
// Signals awaited on the loop, on each engine: sent by a task or a thread
// while a task waits, sent before any wait and kept for it, two of
// different kinds, time-outs, a close under a waiting task, and the mask
// given back when the set goes.
//
// Every test that sends a signal, or blocks one on its own, runs in a
// forked child: gtest runs the binary's tests in one process, where a
// pending SIGTERM that a faulty set let through would end every test
// after it. The others watch SIGURG alone, which nothing here sends and
// whose default action is to ignore it, so that even a stray one that a
// faulty set left pending would harm no other test.
#include "brantle/signals.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "brantle/event_loop.hpp"
#include "brantle/task.hpp"
#include "engines.hpp"
#include "forked_child.hpp"

namespace brantle {
namespace {

// Every task here ends while what its reference parameters name still
// lives: the test body, or the child's, owns both.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

using namespace std::chrono_literals;

class SignalsOn : public testing::EachEngine {
 protected:
  // Runs `body` in a forked child, on a loop of this test's engine made
  // there; the body returns what did not hold, empty when all did.
  void in_child(const std::function<std::string(EventLoop&)>& body) const {
    const auto end = testing::in_child([this, &body]() -> std::string {
      auto loop = create_loop();
      if (!loop) {
        return loop.error().str();
      }
      return body(*loop);
    });
    EXPECT_EQ(end.status, 0) << end.said;
  }
};
INSTANTIATE_TEST_SUITE_P(, SignalsOn, testing::every_engine(), testing::EngineInstanceName());

// What a wait gave, as text to compare: the signal's name and sender, or
// the error's message.
std::string told(const Result<Signal>& got) {
  if (!got) {
    return got.error().str();
  }
  const char* name = ::sigabbrev_np(got->number);
  return std::string(name != nullptr ? name : "?") + " from " + std::to_string(got->sender);
}
std::string from_here(std::string_view name) {
  return std::string(name) + " from " + std::to_string(::getpid());
}

// What a child found: each check that failed, one a line.
class Findings {
 public:
  void check(std::string_view what, const std::string& got, const std::string& wanted) {
    if (got != wanted) {
      text_ += std::string(what) + ": \"" + got + "\", not \"" + wanted + "\"\n";
    }
  }
  void check(std::string_view what, bool held) {
    if (!held) {
      text_ += std::string(what) + "\n";
    }
  }
  [[nodiscard]] std::string text() const { return text_; }

 private:
  std::string text_;
};

SignalSet made(const EventLoop& loop, std::initializer_list<std::int32_t> signals) {
  auto set = SignalSet::create(loop, signals);
  if (!set) {
    // Nothing here can go on without it; in a child, this is its report.
    std::cerr << set.error().str() << '\n';
    std::abort();
  }
  return std::move(*set);
}

// Waits once, for what `told` says of it.
Task<> wait_for(SignalSet& signals, Timeout timeout, std::string& got) {
  got = told(co_await signals.next(timeout));
  co_return {};
}
constexpr std::string_view unfinished = "unfinished";

Task<> after(EventLoop& loop, std::chrono::milliseconds pause, std::function<void()> act) {
  static_cast<void>(co_await loop.sleep_for(pause));
  act();
  co_return {};
}

enum class Sender { task_raising, task_killing, thread_killing };
struct Sending {
  const char* what;
  Sender sender;
  std::int32_t number;
  const char* name;
};

// A pause first, so that the task is most likely waiting when it comes.
TEST_P(SignalsOn, ASignalSentWhileATaskWaitsIsGivenToIt) {
  for (const Sending& sending : {
           Sending{.what = "raise(SIGTERM) in a task",
                   .sender = Sender::task_raising,
                   .number = SIGTERM,
                   .name = "TERM"},
           Sending{.what = "kill(SIGINT) in a task",
                   .sender = Sender::task_killing,
                   .number = SIGINT,
                   .name = "INT"},
           Sending{.what = "kill(SIGHUP) in a thread",
                   .sender = Sender::thread_killing,
                   .number = SIGHUP,
                   .name = "HUP"},
       }) {
    SCOPED_TRACE(sending.what);
    in_child([&sending](EventLoop& loop) {
      SignalSet signals = made(loop, {SIGINT, SIGTERM, SIGHUP});
      std::string got(unfinished);
      loop.spawn(wait_for(signals, 10s, got));
      std::thread sender;
      if (sending.sender == Sender::thread_killing) {
        // Made after the set, so it has the signals blocked too.
        sender = std::thread([&sending] {
          std::this_thread::sleep_for(20ms);
          ::kill(::getpid(), sending.number);
        });
      } else {
        loop.spawn(after(loop, 20ms, [&sending] {
          if (sending.sender == Sender::task_raising) {
            ::raise(sending.number);
          } else {
            ::kill(::getpid(), sending.number);
          }
        }));
      }
      auto ran = loop.run();
      if (sender.joinable()) {
        sender.join();
      }
      Findings findings;
      findings.check("the run", static_cast<bool>(ran));
      findings.check("the wait", got, from_here(sending.name));
      return findings.text();
    });
  }
}

Task<> wait_twice_around_a_signal(EventLoop& loop, SignalSet& signals, Findings& findings) {
  findings.check("the one sent before", told(co_await signals.next(0ms)), from_here("TERM"));
  findings.check("nothing more", told(co_await signals.next(0ms)),
                 "SignalSet.next: Connection timed out; code: 110");
  // Sent while no task waits on the set.
  ::raise(SIGTERM);
  static_cast<void>(co_await loop.sleep_for(20ms));
  findings.check("the one sent between waits", told(co_await signals.next(10s)), from_here("TERM"));
  co_return {};
}

TEST_P(SignalsOn, ASignalSentWhileNothingWaitsIsKeptForTheNextWait) {
  in_child([](EventLoop& loop) {
    SignalSet signals = made(loop, {SIGTERM});
    ::raise(SIGTERM);  // before the loop runs
    Findings findings;
    loop.spawn(wait_twice_around_a_signal(loop, signals, findings));
    findings.check("the run", static_cast<bool>(loop.run()));
    return findings.text();
  });
}

Task<> take_two(SignalSet& signals, std::vector<std::string>& got) {
  for (int taken = 0; taken < 2; ++taken) {
    got.push_back(told(co_await signals.next(10s)));
  }
  got.push_back(told(co_await signals.next(0ms)));
  co_return {};
}

TEST_P(SignalsOn, TwoSignalsOfDifferentKindsBothCome) {
  in_child([](EventLoop& loop) {
    SignalSet signals = made(loop, {SIGINT, SIGTERM, SIGHUP});
    ::kill(::getpid(), SIGHUP);
    std::vector<std::string> got;
    loop.spawn(take_two(signals, got));
    loop.spawn(after(loop, 20ms, [] { ::raise(SIGINT); }));
    Findings findings;
    findings.check("the run", static_cast<bool>(loop.run()));
    findings.check("taken", got.size() == 3);
    if (got.size() == 3) {
      std::sort(got.begin(), got.begin() + 2);
      findings.check("the first kind", got[0], from_here("HUP"));
      findings.check("the second kind", got[1], from_here("INT"));
      findings.check("nothing more", got[2], "SignalSet.next: Connection timed out; code: 110");
    }
    return findings.text();
  });
}

TEST_P(SignalsOn, AWaitWithATimeOutEndsWhenItRunsOut) {
  auto loop = create_loop();
  ASSERT_TRUE(loop);
  SignalSet signals = made(*loop, {SIGURG});
  struct Case {
    Timeout timeout;
    std::string wanted;
  };
  for (const Case& timing : {
           Case{.timeout = 0ms, .wanted = "SignalSet.next: Connection timed out; code: 110"},
           Case{.timeout = 30ms, .wanted = "SignalSet.next: Connection timed out; code: 110"},
           Case{.timeout = -1ms, .wanted = "SignalSet.next: negative time-out; code: 22"},
       }) {
    SCOPED_TRACE(timing.wanted);
    std::string got(unfinished);
    loop->spawn(wait_for(signals, timing.timeout, got));
    ASSERT_TRUE(loop->run());
    EXPECT_EQ(got, timing.wanted);
  }
}

TEST_P(SignalsOn, ClosingOrDestroyingTheSetEndsItsWait) {
  for (const bool destroying : {false, true}) {
    SCOPED_TRACE(destroying ? "destroyed" : "closed");
    auto loop = create_loop();
    ASSERT_TRUE(loop);
    std::optional<SignalSet> signals(made(*loop, {SIGURG}));
    ASSERT_TRUE(signals.has_value());
    SignalSet& set = *signals;
    std::string first(unfinished);
    std::string second(unfinished);
    loop->spawn(wait_for(set, 10s, first));
    loop->spawn(wait_for(set, 10s, second));
    loop->spawn(after(*loop, 20ms, [&signals, &set, destroying] {
      if (destroying) {
        signals.reset();
      } else {
        EXPECT_TRUE(set.close());
      }
    }));
    ASSERT_TRUE(loop->run());
    EXPECT_EQ(first, "SignalSet.next: Operation canceled; code: 125");
    EXPECT_EQ(second, "SignalSet.next: Device or resource busy; code: 16");
    if (!destroying) {
      EXPECT_EQ(set.descriptor(), -1);
      std::string late(unfinished);
      loop->spawn(wait_for(set, 10s, late));
      ASSERT_TRUE(loop->run());
      EXPECT_EQ(late, "SignalSet.next: Bad file descriptor; code: 9");
      const auto again = set.close();
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().str(), "SignalSet.close: Bad file descriptor; code: 9");
    }
  }
}

bool blocked(std::int32_t signal) {
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}
void block(std::int32_t signal) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

enum class Going { closed, destroyed, moved_then_destroyed };

// SIGUSR2 was blocked before the set, SIGHUP is blocked while it lives:
// both stay blocked; SIGUSR1, blocked by the set alone, is unblocked.
TEST_P(SignalsOn, TheMaskIsGivenBackWhenTheSetGoes) {
  for (const Going going : {Going::closed, Going::destroyed, Going::moved_then_destroyed}) {
    SCOPED_TRACE(static_cast<int>(going));
    in_child([going](EventLoop& loop) {
      Findings findings;
      block(SIGUSR2);
      auto signals = std::make_unique<SignalSet>(made(loop, {SIGUSR1, SIGUSR2}));
      findings.check("SIGUSR1 blocked by the set", blocked(SIGUSR1));
      findings.check("the set's signals", signals->contains(SIGUSR1) &&
                                              signals->contains(SIGUSR2) &&
                                              !signals->contains(SIGHUP));
      block(SIGHUP);
      switch (going) {
        case Going::closed:
          findings.check("the close", static_cast<bool>(signals->close()));
          break;
        case Going::destroyed:
          signals.reset();
          break;
        case Going::moved_then_destroyed: {
          auto taker = std::make_unique<SignalSet>(std::move(*signals));
          signals.reset();
          findings.check("SIGUSR1 kept blocked by the set moved to", blocked(SIGUSR1));
          taker.reset();
          break;
        }
      }
      findings.check("SIGUSR1 unblocked", !blocked(SIGUSR1));
      findings.check("SIGUSR2 still blocked", blocked(SIGUSR2));
      findings.check("SIGHUP still blocked", blocked(SIGHUP));
      return findings.text();
    });
  }
}

// Refused before anything is blocked, so that SIGURG, which comes first in
// some, is left as it was.
TEST_P(SignalsOn, ASetOfWhatCannotBeBlockedIsRefused) {
  auto loop = create_loop();
  ASSERT_TRUE(loop);
  const std::vector<std::vector<std::int32_t>> refused_sets{
      {}, {0}, {-1}, {NSIG}, {SIGURG, SIGKILL}, {SIGURG, SIGSTOP},
  };
  for (const auto& signals : refused_sets) {
    SCOPED_TRACE(::testing::PrintToString(signals));
    const auto set = SignalSet::create(*loop, signals);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().str(), "SignalSet.create: Invalid argument; code: 22");
    EXPECT_FALSE(blocked(SIGURG));
  }
}

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace
}  // namespace brantle
