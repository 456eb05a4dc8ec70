// SPDX-License-Identifier: MIT
#include "brantle/cross_channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brantle/event_loop.hpp"
#include "brantle/task.hpp"
#include "engines.hpp"

namespace brantle {
namespace {

// Every task here runs to its end while what its reference parameters
// name still lives: the test body owns both.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

constexpr auto bound = 20s;

class CrossChannelOn : public testing::EachEngine {
 protected:
  [[nodiscard]] std::unique_ptr<EventLoop> make_loop() const {
    auto made = create_loop();
    EXPECT_TRUE(made) << made.error().str();
    return made ? std::make_unique<EventLoop>(std::move(*made)) : nullptr;
  }
};

// A value: its sender and its place in that sender's order.
struct Sent {
  int sender;
  int index;
};

// Sends `count` values as `sender`, yielding while the channel is full and
// every so often besides, so that the receiver catches up and sleeps.
Task<> send_values(EventLoop& loop, CrossChannel<Sent> channel, int sender, int count) {
  for (int i = 0; i < count; ++i) {
    for (;;) {
      auto sent = channel.send(Sent{.sender = sender, .index = i});
      if (sent) {
        break;
      }
      if (sent.error().code() != EAGAIN) {
        co_return std::unexpected(sent.error());
      }
      static_cast<void>(co_await loop.yield());
    }
    if (i % 256 == 0) {
      static_cast<void>(co_await loop.sleep_for(1ms));
    }
  }
  co_return {};
}

// Receives until the channel ends, each sender's values in their order.
Task<> receive_all(CrossChannel<Sent> channel, std::vector<std::vector<int>>& into,
                   std::string& failure) {
  for (;;) {
    auto got = co_await channel.recv();
    if (!got) {
      failure = got.error().str();
      co_return {};
    }
    const std::optional<Sent>& value = *got;
    if (!value) {
      co_return {};
    }
    into.at(static_cast<std::size_t>(value->sender)).push_back(value->index);
  }
}

// Four loops on threads of their own, and one plain thread, send to a task
// on a fifth loop, through a channel small enough to fill: every value is
// received once, each sender's in its order.
TEST_P(CrossChannelOn, ValuesFromLoopsAndThreadsAreReceivedOnceEachInTheirSendersOrder) {
  constexpr int loops = 4;
  constexpr int each = 4000;
  auto made = CrossChannel<Sent>::create(64);
  ASSERT_TRUE(made) << made.error().str();
  CrossChannel<Sent> channel = std::move(*made);
  auto receiving = make_loop();
  ASSERT_NE(receiving, nullptr);
  std::vector<std::vector<int>> received(loops + 1);
  std::string failure;
  receiving->spawn(receive_all(channel, received, failure));
  std::vector<std::unique_ptr<EventLoop>> senders;
  for (int i = 0; i < loops; ++i) {
    senders.push_back(make_loop());
    ASSERT_NE(senders.back(), nullptr);
    senders.back()->spawn(send_values(*senders.back(), channel, i, each));
  }
  {
    std::vector<std::jthread> threads;
    threads.reserve(senders.size() + 1);
    for (auto& sender : senders) {
      threads.emplace_back([&sender] {
        EXPECT_TRUE(sender->run());
        sender.reset();  // on its thread, which an io_uring loop's ring is
      });
    }
    threads.emplace_back([channel]() mutable {
      for (int i = 0; i < each; ++i) {
        while (!channel.send(Sent{.sender = loops, .index = i})) {
          std::this_thread::yield();
        }
      }
    });
    std::jthread closer([&threads, channel]() mutable {
      for (auto& thread : threads) {
        thread.join();
      }
      channel.close();
    });
    const auto start = Clock::now();
    ASSERT_TRUE(receiving->run());
    EXPECT_LT(Clock::now() - start, bound);
  }
  EXPECT_EQ(failure, "");
  std::vector<int> in_order(each);
  for (int i = 0; i < each; ++i) {
    in_order[static_cast<std::size_t>(i)] = i;
  }
  for (const auto& one : received) {
    EXPECT_EQ(one, in_order);
  }
}

std::string said(const Result<std::optional<int>>& got) {
  if (!got) {
    return got.error().str();
  }
  const std::optional<int>& value = *got;
  return value ? std::to_string(*value) : "end";
}

// On one loop: the end comes after what was queued, a send after it is
// refused, a full channel refuses with EAGAIN, and a second receiver is
// told another waits.
TEST_P(CrossChannelOn, ItsEndsAndRefusalsOnOneLoop) {
  EXPECT_EQ(CrossChannel<int>::create(0).error().str(),
            "CrossChannel.create: Invalid argument; code: 22");
  auto loop = make_loop();
  ASSERT_NE(loop, nullptr);
  auto made = CrossChannel<int>::create(2);
  ASSERT_TRUE(made);
  CrossChannel<int> channel = std::move(*made);
  std::vector<std::string> got;
  auto first = [](EventLoop& on, CrossChannel<int> from, std::vector<std::string>& into) -> Task<> {
    into.push_back(said(co_await from.recv()));  // waits: nothing sent yet
    static_cast<void>(co_await on.sleep_for(10ms));
    for (int i = 0; i < 3; ++i) {
      into.push_back(said(co_await from.recv()));
    }
    co_return {};
  };
  auto second = [](EventLoop& on, CrossChannel<int> to, std::vector<std::string>& into) -> Task<> {
    into.push_back(said(co_await to.recv()));  // the first waits already
    EXPECT_TRUE(to.send(1));
    static_cast<void>(co_await on.sleep_for(1ms));  // the first takes it, then sleeps
    EXPECT_TRUE(to.send(2));
    EXPECT_TRUE(to.send(3));
    auto full = to.send(4);
    into.push_back(full ? "sent" : full.error().str());
    to.close();
    auto closed = to.send(5);
    into.push_back(closed ? "sent" : closed.error().str());
    co_return {};
  };
  loop->spawn(first(*loop, channel, got));
  loop->spawn(second(*loop, channel, got));
  ASSERT_TRUE(loop->run());
  const std::vector<std::string> expected{
      "CrossChannel.recv: Device or resource busy; code: 16",
      "1",
      "CrossChannel.send: Resource temporarily unavailable; code: 11",
      "CrossChannel.send: channel closed; code: 32",
      "2",
      "3",
      "end",
  };
  EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(, CrossChannelOn, testing::every_engine(), testing::EngineInstanceName());

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace
}  // namespace brantle
