// SPDX-License-Identifier: MIT
#include "brantle/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "allocation_count.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/task.hpp"
#include "brantle/task_handle.hpp"
#include "brantle/timeout.hpp"
#include "engines.hpp"

namespace brantle {
namespace {

// Every task here runs to its end, or is cancelled, while what its
// reference parameters name still lives: the test body owns both.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

class ChannelOn : public testing::EachEngine {
 protected:
  void SetUp() override {
    EachEngine::SetUp();
    if (IsSkipped()) {
      return;
    }
    auto made = create_loop();
    ASSERT_TRUE(made) << made.error().str();
    loop = std::make_unique<EventLoop>(std::move(*made));
  }
  // Runs the loop to its end, which must come well within the bound.
  void run() {
    const auto start = Clock::now();
    ASSERT_TRUE(loop->run());
    EXPECT_LT(Clock::now() - start, 10s);
  }
  [[nodiscard]] Channel<int> channel_of(std::size_t capacity) const {
    auto made = Channel<int>::create(*loop, capacity);
    EXPECT_TRUE(made);
    return std::move(*made);
  }

  std::unique_ptr<EventLoop> loop;
};

// Text of a result: the value, "end" or the error.
std::string said(const Result<std::optional<int>>& got) {
  if (!got) {
    return got.error().str();
  }
  const std::optional<int>& value = *got;
  return value ? std::to_string(*value) : "end";
}
std::string said(const Result<void>& done) { return done ? "ok" : done.error().str(); }

Task<> send_all(Channel<int>& channel, std::vector<int> values, std::vector<std::string>& results) {
  for (const int value : values) {
    results.push_back(said(co_await channel.send(value)));
  }
  co_return {};
}

Task<> receive_until_end(Channel<int>& channel, std::vector<int>& into, std::size_t& most_queued) {
  for (;;) {
    most_queued = std::max(most_queued, channel.size());
    auto got = co_await channel.recv();
    if (!got) {
      co_return {};
    }
    const std::optional<int>& value = *got;
    if (!value) {
      co_return {};
    }
    into.push_back(*value);
  }
}

Task<> close_after(EventLoop& loop, Channel<int>& channel, std::chrono::milliseconds pause) {
  EXPECT_TRUE(co_await loop.sleep_for(pause));
  channel.close();
  co_return {};
}

// A sender of more values than fit waits for the receiver: everything
// arrives in order, and never more than the capacity is queued.
TEST_P(ChannelOn, ASenderWaitsWhileItIsFullAndEveryValueArrivesInOrder) {
  auto channel = channel_of(3);
  std::vector<int> sent(50);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    sent[i] = static_cast<int>(i * 7);
  }
  std::vector<std::string> results;
  std::vector<int> got;
  std::size_t most_queued = 0;
  loop->spawn(send_all(channel, sent, results));
  loop->spawn(receive_until_end(channel, got, most_queued));
  loop->spawn(close_after(*loop, channel, 50ms));
  run();
  EXPECT_EQ(got, sent);
  EXPECT_EQ(results, std::vector<std::string>(sent.size(), "ok"));
  EXPECT_LE(most_queued, 3U);
}

// Senders waiting on a full channel are served in the order they came,
// ahead of a later try_send.
TEST_P(ChannelOn, WaitingSendersAreServedFirstComeFirstServed) {
  auto channel = channel_of(1);
  ASSERT_TRUE(channel.try_send(0));
  std::vector<std::string> results;
  for (int sender = 1; sender <= 4; ++sender) {
    loop->spawn(send_all(channel, {sender}, results));
  }
  auto late = [](EventLoop& on, Channel<int>& into, std::string& outcome) -> Task<> {
    EXPECT_TRUE(co_await on.sleep_for(5ms));  // the four wait by now
    outcome = said(into.try_send(99));
    co_return {};
  };
  std::string late_outcome;
  loop->spawn(late(*loop, channel, late_outcome));
  std::vector<int> got;
  std::size_t most_queued = 0;
  auto receive_later = [](EventLoop& on, Channel<int>& from, std::vector<int>& into,
                          std::size_t& most) -> Task<> {
    EXPECT_TRUE(co_await on.sleep_for(20ms));
    co_return co_await receive_until_end(from, into, most);
  };
  loop->spawn(receive_later(*loop, channel, got, most_queued));
  loop->spawn(close_after(*loop, channel, 60ms));
  run();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(late_outcome, "Channel.try_send: Resource temporarily unavailable; code: 11");
}

// close(): waiting senders fail, later sends fail, and the receiver takes
// what was queued before it gets the end, each end once and for good.
TEST_P(ChannelOn, ClosingFailsSendersAndLetsTheReceiverDrainThenEnd) {
  auto channel = channel_of(2);
  ASSERT_TRUE(channel.try_send(1));
  ASSERT_TRUE(channel.try_send(2));
  std::vector<std::string> results;
  loop->spawn(send_all(channel, {3}, results));
  auto closing = [](EventLoop& on, Channel<int>& of, std::vector<std::string>& into) -> Task<> {
    EXPECT_TRUE(co_await on.sleep_for(5ms));
    of.close();
    into.push_back(said(co_await of.send(4)));
    into.push_back(said(of.try_send(5)));
    for (int i = 0; i < 4; ++i) {
      into.push_back(said(co_await of.recv()));
    }
    into.push_back(said(of.try_recv()));
    co_return {};
  };
  std::vector<std::string> closer;
  loop->spawn(closing(*loop, channel, closer));
  run();
  EXPECT_EQ(results, std::vector<std::string>{"Channel.send: channel closed; code: 32"});
  EXPECT_EQ(closer, (std::vector<std::string>{"Channel.send: channel closed; code: 32",
                                              "Channel.try_send: channel closed; code: 32", "1",
                                              "2", "end", "end", "end"}));
}

// Each wait that cannot be served within its time-out runs out the same
// way, and a negative time-out is refused before it waits.
struct TimeoutCase {
  const char* name;
  Timeout timeout;
  bool on_send;
  const char* expected;
};

class ChannelTimeoutOn : public ChannelOn {};

TEST_P(ChannelTimeoutOn, AWaitThatCannotBeServedRunsOut) {
  const TimeoutCase cases[] = {
      {.name = "recv zero",
       .timeout = 0ms,
       .on_send = false,
       .expected = "Channel.recv: Connection timed out; code: 110"},
      {.name = "recv 20 ms",
       .timeout = 20ms,
       .on_send = false,
       .expected = "Channel.recv: Connection timed out; code: 110"},
      {.name = "recv negative",
       .timeout = -1ms,
       .on_send = false,
       .expected = "Channel.recv: negative time-out; code: 22"},
      {.name = "send zero",
       .timeout = 0ms,
       .on_send = true,
       .expected = "Channel.send: Connection timed out; code: 110"},
      {.name = "send 20 ms",
       .timeout = 20ms,
       .on_send = true,
       .expected = "Channel.send: Connection timed out; code: 110"},
      {.name = "send negative",
       .timeout = -1ms,
       .on_send = true,
       .expected = "Channel.send: negative time-out; code: 22"},
  };
  for (const TimeoutCase& each : cases) {
    SCOPED_TRACE(each.name);
    auto channel = channel_of(1);
    if (each.on_send) {
      ASSERT_TRUE(channel.try_send(7));
    }
    std::string outcome;
    auto waiting = [](Channel<int>& on, TimeoutCase what, std::string& into) -> Task<> {
      // Each await its own statement: g++ 12 miscompiles one inside ?:.
      if (what.on_send) {
        into = said(co_await on.send(8, what.timeout));
      } else {
        into = said(co_await on.recv(what.timeout));
      }
      // The channel is as it was: the queued value, and room for nothing else.
      for (int left = 0; left < 2; ++left) {
        into += " / " + said(on.try_recv());
      }
      co_return {};
    };
    loop->spawn(waiting(channel, each, outcome));
    run();
    const std::string after =
        each.on_send ? " / 7 / Channel.try_recv: Resource temporarily unavailable; code: 11"
                     : " / Channel.try_recv: Resource temporarily unavailable; code: "
                       "11 / Channel.try_recv: Resource temporarily unavailable; code: 11";
    EXPECT_EQ(outcome, each.expected + after);
  }
}

// A waiting receiver is resumed by the loop, not from inside the send that
// served it; a second receiver meanwhile is refused.
TEST_P(ChannelOn, TheReceiverIsWokenThroughTheLoopNotInsideTheSend) {
  auto channel = channel_of(4);
  std::vector<std::string> events;
  auto receiving = [](Channel<int>& from, std::vector<std::string>& log) -> Task<> {
    log.push_back("recv " + said(co_await from.recv()));
    co_return {};
  };
  auto sending = [](EventLoop& on, Channel<int>& to, std::vector<std::string>& log) -> Task<> {
    EXPECT_TRUE(co_await on.sleep_for(5ms));
    log.push_back("second " + said(co_await to.recv(0ms)));
    log.push_back("try " + said(to.try_recv()));
    log.push_back("send " + said(co_await to.send(5)));
    log.emplace_back("sender goes on");
    co_return {};
  };
  loop->spawn(receiving(channel, events));
  loop->spawn(sending(*loop, channel, events));
  run();
  EXPECT_EQ(events,
            (std::vector<std::string>{"second Channel.recv: Device or resource busy; code: 16",
                                      "try Channel.try_recv: Device or resource busy; code: 16",
                                      "send ok", "sender goes on", "recv 5"}));
}

// A task destroyed while it waits leaves the channel whole: a sender whose
// value was not taken in takes it away, one whose value was taken in (woken,
// not yet run) has sent it, and a woken receiver's value stays queued.
TEST_P(ChannelOn, ATaskDestroyedWhileItWaitsLeavesTheChannelWhole) {
  auto channel = channel_of(1);
  ASSERT_TRUE(channel.try_send(1));
  std::vector<std::string> ignored;
  auto taken_in = loop->spawn(send_all(channel, {2}, ignored));
  auto left_waiting = loop->spawn(send_all(channel, {3}, ignored));
  auto after_them = loop->spawn(send_all(channel, {4}, ignored));
  std::vector<std::string> log;
  auto driving = [](EventLoop& on, Channel<int>& on_channel, TaskHandle<>& first_sender,
                    TaskHandle<>& second_sender, std::vector<std::string>& into) -> Task<> {
    EXPECT_TRUE(co_await on.sleep_for(5ms));      // three senders wait
    into.push_back(said(on_channel.try_recv()));  // 1, and 2 moves in: its sender is woken
    first_sender.cancel();                        // before it runs
    second_sender.cancel();                       // 3 never goes in
    into.push_back(said(on_channel.try_recv()));  // 2, and 4 moves in, 3 gone with its task
    // A receiver woken for 5... then destroyed before it runs.
    into.push_back(said(on_channel.try_recv()));  // 4
    auto receiver = on.spawn([](Channel<int>& from) -> Task<> {
      static_cast<void>(co_await from.recv());
      ADD_FAILURE() << "the cancelled receiver ran";
      co_return {};
    }(on_channel));
    EXPECT_TRUE(co_await on.yield());     // it waits now
    EXPECT_TRUE(on_channel.try_send(5));  // wakes it
    receiver.cancel();
    into.push_back(said(co_await on_channel.recv(0ms)));
    into.push_back(said(co_await on_channel.recv(0ms)));
    co_return {};
  };
  loop->spawn(driving(*loop, channel, taken_in, left_waiting, log));
  run();
  EXPECT_EQ(log, (std::vector<std::string>{"1", "2", "4", "5",
                                           "Channel.recv: Connection timed out; code: 110"}));
  EXPECT_TRUE(after_them.done());
}

// Moving a channel moves its waits along, and destroying it ends them as
// closing does.
TEST_P(ChannelOn, AMovedChannelKeepsItsWaitsAndADestroyedOneEndsThem) {
  auto first = std::make_unique<Channel<int>>(channel_of(1));
  ASSERT_TRUE(first->try_send(1));
  std::vector<std::string> senders;
  loop->spawn(send_all(*first, {2}, senders));
  std::vector<std::string> log;
  auto driving = [](EventLoop& on, std::unique_ptr<Channel<int>>& held,
                    std::vector<std::string>& into) -> Task<> {
    EXPECT_TRUE(co_await on.sleep_for(5ms));
    auto moved = std::make_unique<Channel<int>>(std::move(*held));
    into.push_back(said(held->try_recv()));  // the moved-from channel is closed and empty
    held = std::move(moved);
    into.push_back(said(co_await held->recv()));
    into.push_back(said(co_await held->recv()));  // the waiting sender's, moved in
    auto receiver = [](Channel<int>& from, std::vector<std::string>& to) -> Task<> {
      to.push_back("waiting " + said(co_await from.recv()));
      co_return {};
    };
    on.spawn(receiver(*held, into));
    EXPECT_TRUE(co_await on.yield());
    held.reset();
    co_return {};
  };
  loop->spawn(driving(*loop, first, log));
  run();
  EXPECT_EQ(senders, std::vector<std::string>{"ok"});
  EXPECT_EQ(log, (std::vector<std::string>{"end", "1", "2", "waiting end"}));
}

TEST_P(ChannelOn, ACapacityOfNoneIsRefused) {
  auto made = Channel<int>::create(*loop, 0);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().str(), "Channel.create: Invalid argument; code: 22");
}

// Once the channel's places exist, hand-overs allocate nothing, waiting
// ones included: with one place, every send of a fast sender waits.
TEST_P(ChannelOn, HandOversAllocateNothing) {
  auto channel = Channel<std::unique_ptr<int>>::create(*loop, 1);
  ASSERT_TRUE(channel);
  std::vector<std::unique_ptr<int>> values;
  values.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    values.push_back(std::make_unique<int>(i));
  }
  auto sending = [](Channel<std::unique_ptr<int>>& to,
                    std::vector<std::unique_ptr<int>>& from) -> Task<> {
    for (auto& value : from) {
      EXPECT_TRUE(co_await to.send(std::move(value)));
    }
    to.close();
    co_return {};
  };
  long allocated = -1;
  int sum = 0;
  auto receiving = [](Channel<std::unique_ptr<int>>& from, long& counted, int& total) -> Task<> {
    const long before = testing::allocations_so_far();
    for (;;) {
      auto got = co_await from.recv();
      if (!got || !*got) {
        break;
      }
      total += ***got;
    }
    counted = testing::allocations_so_far() - before;
    co_return {};
  };
  loop->spawn(receiving(*channel, allocated, sum));
  loop->spawn(sending(*channel, values));
  run();
  EXPECT_EQ(sum, 999 * 1000 / 2);
  EXPECT_EQ(allocated, 0);
}

// One value from one task to another, whether it is sent before or after
// the receive waits.
TEST_P(ChannelOn, AOneShotValueArrivesSentBeforeOrAfterTheReceiveWaits) {
  for (const auto pause : {0ms, 10ms}) {
    OneShot<std::string> answer(*loop);
    auto answering = [](EventLoop& on, OneShot<std::string>::Sender to,
                        std::chrono::milliseconds wait) -> Task<> {
      if (wait > 0ms) {
        EXPECT_TRUE(co_await on.sleep_for(wait));
      }
      EXPECT_TRUE(to.send("forty-two"));
      EXPECT_EQ(said(to.send("again")), "OneShot.send: channel closed; code: 32");
      co_return {};
    };
    std::vector<std::string> got;
    auto asking = [](OneShot<std::string>& from, std::vector<std::string>& into) -> Task<> {
      for (int i = 0; i < 2; ++i) {
        auto value = co_await from.recv();
        into.push_back(value ? *value : value.error().str());
      }
      co_return {};
    };
    loop->spawn(asking(answer, got));
    loop->spawn(answering(*loop, answer.sender(), pause));
    run();
    EXPECT_EQ(got, (std::vector<std::string>{
                       "forty-two", "OneShot.recv: the value was received already; code: 22"}))
        << pause.count();
    EXPECT_FALSE(answer.sender());  // the one sender was given already
  }
}

// A sender that goes without sending ends the receive with an error, and a
// receive with nobody answering runs out.
TEST_P(ChannelOn, AOneShotWhoseSenderGoesUnsentFails) {
  OneShot<int> dropped(*loop);
  OneShot<int> silent(*loop);
  auto keep_silent = silent.sender();
  std::vector<std::string> got;
  auto asking = [](OneShot<int>& from, Timeout timeout, std::vector<std::string>& into) -> Task<> {
    auto value = co_await from.recv(timeout);
    into.push_back(value ? std::to_string(*value) : value.error().str());
    co_return {};
  };
  auto dropping = [](EventLoop& on, OneShot<int>::Sender to) -> Task<> {
    EXPECT_TRUE(co_await on.sleep_for(5ms));
    EXPECT_TRUE(to);
    co_return {};  // `to` goes here, unsent
  };
  loop->spawn(asking(dropped, std::nullopt, got));
  loop->spawn(dropping(*loop, dropped.sender()));
  loop->spawn(asking(silent, 30ms, got));
  run();
  EXPECT_EQ(got,
            (std::vector<std::string>{"OneShot.recv: the sender went without sending; code: 32",
                                      "OneShot.recv: Connection timed out; code: 110"}));
}

// set() wakes every waiter, each of them even if reset() comes before it
// runs; a wait after reset() waits again, and a set event lets one through.
TEST_P(ChannelOn, AnEventWakesEveryWaiter) {
  Event ready(*loop);
  std::vector<std::string> log;
  auto waiting = [](Event& on, int which, Timeout timeout,
                    std::vector<std::string>& into) -> Task<> {
    const auto woken = co_await on.wait(timeout);
    into.push_back(std::to_string(which) + " " + said(woken));
    co_return {};
  };
  for (int which = 0; which < 3; ++which) {
    loop->spawn(waiting(ready, which, std::nullopt, log));
  }
  auto setting = [](EventLoop& on, Event& event, std::vector<std::string>& into) -> Task<> {
    EXPECT_TRUE(co_await on.sleep_for(5ms));
    event.set();
    event.reset();
    into.emplace_back("set and reset");
    into.push_back("again " + said(co_await event.wait(10ms)));
    event.set();
    into.push_back("set " + said(co_await event.wait(0ms)));
    co_return {};
  };
  loop->spawn(setting(*loop, ready, log));
  run();
  EXPECT_EQ(log, (std::vector<std::string>{"set and reset", "0 ok", "1 ok", "2 ok",
                                           "again Event.wait: Connection timed out; code: 110",
                                           "set ok"}));
}

INSTANTIATE_TEST_SUITE_P(, ChannelOn, testing::every_engine(), testing::EngineInstanceName());
INSTANTIATE_TEST_SUITE_P(, ChannelTimeoutOn, testing::every_engine(),
                         testing::EngineInstanceName());

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace
}  // namespace brantle
