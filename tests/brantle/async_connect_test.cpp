// SPDX-License-Identifier: MIT
// EventLoop::connect to a host or a list of addresses: the race of
// Stream::connect on the loop, in the private network and hosts file of the
// connect fixture.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "brantle/async_stream.hpp"
#include "brantle/connect.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/listener.hpp"
#include "brantle/stream.hpp"
#include "brantle/task.hpp"
#include "connect_fixture.hpp"
#include "descriptors.hpp"
#include "engines.hpp"

namespace brantle {
namespace {

using namespace std::chrono_literals;
using testing::at;
using testing::next_free_descriptor;
using testing::open_descriptor_count;
using testing::tried;
using Reason = ConnectError::Reason;
using Connected = std::expected<AsyncStream, ConnectError>;

constexpr auto margin = testing::connect_margin;

// A loop of the test's own, on the engine of the instance, made before any
// descriptor is counted.
class AsyncConnect : public testing::ConnectFixture, public ::testing::WithParamInterface<Engine> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ConnectFixture::SetUp());
    if (IsSkipped()) {
      return;
    }
    ASSERT_NO_FATAL_FAILURE(testing::require_engine(GetParam()));
    if (IsSkipped()) {
      return;
    }
    auto created = EventLoop::create(GetParam());
    ASSERT_TRUE(created.has_value()) << created.error().str();
    loop_ = std::make_unique<EventLoop>(std::move(*created));
  }

  // Runs `connecting` on the loop to its end, with `beside` spawned next to
  // it: its result, and how long the loop ran.
  std::pair<Connected, std::chrono::steady_clock::duration> run(
      Task<AsyncStream, ConnectError> connecting, Task<> beside = {}) {
    std::optional<Connected> result;
    auto keep = [](Task<AsyncStream, ConnectError> task, std::optional<Connected>& into) -> Task<> {
      into.emplace(co_await task);
      co_return {};
    };
    loop_->spawn(keep(std::move(connecting), result));
    if (beside) {
      loop_->spawn(std::move(beside));
    }
    const auto start = std::chrono::steady_clock::now();
    const auto ran = loop_->run();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(ran.has_value()) << ran.error().str();
    if (!result) {
      ADD_FAILURE() << "the connect never ended";
      result.emplace(std::unexpected(ConnectError(Reason::other, MessageError("never ended"))));
    }
    return {std::move(*result), elapsed};
  }

  [[nodiscard]] std::vector<Address> both() const {
    return {at("::1", port_), at("127.0.0.1", port_)};
  }

  std::unique_ptr<EventLoop> loop_;
};

TEST_P(AsyncConnect, ADroppedFirstAddressHandsOverToTheSecondAfterTheStagger) {
  ASSERT_NO_FATAL_FAILURE(dropping("::1"));
  const Listener second = answering("127.0.0.1");
  const std::vector<Address> addresses = both();
  const std::string service = std::to_string(port_);
  for (const auto stagger : {0ms, 100ms, 300ms}) {
    for (const bool by_name : {true, false}) {
      SCOPED_TRACE((by_name ? "both.test, stagger " : "two addresses, stagger ") +
                   std::to_string(stagger.count()) + " ms");
      const int free_before = next_free_descriptor();
      const int free_after_it = testing::second_free_descriptor();
      {
        // The loop serves its other tasks while the race waits.
        int ticks = 0;
        bool racing = true;
        auto ticking = [](EventLoop& loop, int& count, const bool& going) -> Task<> {
          while (going) {
            EXPECT_TRUE(co_await loop.sleep_for(20ms));
            ++count;
          }
          co_return {};
        };
        const ConnectOptions options{.timeout = 5s, .stagger = stagger};
        auto connecting = [](Task<AsyncStream, ConnectError> task,
                             bool& going) -> Task<AsyncStream, ConnectError> {
          auto result = co_await task;
          going = false;
          co_return std::move(result);
        };
        const auto [stream, elapsed] =
            run(connecting(by_name ? loop_->connect("both.test", service, options)
                                   : loop_->connect(addresses, options),
                           racing),
                ticking(*loop_, ticks, racing));
        ASSERT_TRUE(stream.has_value()) << stream.error().str();
        EXPECT_EQ(stream->stream().peer_addr().value(), addresses[1]);
        EXPECT_GE(elapsed, stagger);
        EXPECT_LT(elapsed, stagger + margin);
        EXPECT_GE(ticks, static_cast<int>(stagger / 20ms) / 4);
        const int descriptor = stream->stream().handle().descriptor();
        EXPECT_TRUE(testing::is_nonblocking(descriptor));
        EXPECT_TRUE(testing::has_cloexec(descriptor));
        // The attempt on ::1 took the first free descriptor, and is closed
        // already: the stream on the next free one is all that is left open.
        EXPECT_EQ(descriptor, free_after_it);
        EXPECT_EQ(next_free_descriptor(), free_before);
      }
      EXPECT_EQ(next_free_descriptor(), free_before);
      ASSERT_TRUE(second.accept(1s).has_value());
    }
  }
}

TEST_P(AsyncConnect, AFirstAddressThatAnswersWinsAndTheStreamWorks) {
  const Listener first = answering("::1");
  const Listener second = answering("127.0.0.1");
  const auto [stream, elapsed] =
      run(loop_->connect("both.test", std::to_string(port_), {.stagger = 10s}));
  ASSERT_TRUE(stream.has_value()) << stream.error().str();
  EXPECT_EQ(stream->stream().peer_addr().value(), at("::1", port_));
  EXPECT_LT(elapsed, margin);
  auto accepted = first.accept(1s);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().str();
  const auto nobody = second.accept(100ms);
  ASSERT_FALSE(nobody.has_value());
  EXPECT_TRUE(nobody.error() == std::errc::timed_out) << nobody.error().str();
}

TEST_P(AsyncConnect, EveryAddressRefusingGivesEveryErrorAtOnce) {
  const std::string port = std::to_string(port_);
  const std::vector<Address> addresses = both();
  const std::string refusals = ": no address connected: [::1]:" + port +
                               ": Connection refused; 127.0.0.1:" + port + ": Connection refused";
  for (const bool by_name : {true, false}) {
    SCOPED_TRACE(by_name ? "both.test" : "two addresses");
    const int free_before = next_free_descriptor();
    // Each refusal hands its turn on at once: the stagger never runs out.
    const ConnectOptions options{.timeout = 20s, .stagger = 10s};
    const auto [stream, elapsed] = run(by_name ? loop_->connect("both.test", port, options)
                                               : loop_->connect(addresses, options));
    ASSERT_FALSE(stream.has_value());
    EXPECT_LT(elapsed, margin);
    const ConnectError& error = stream.error();
    EXPECT_EQ(error.reason(), Reason::all_failed);
    EXPECT_TRUE(error == std::errc::connection_refused);
    const std::string named =
        by_name ? "AsyncStream.connect both.test:" + port : "AsyncStream.connect";
    EXPECT_EQ(error.str(), named + refusals + "; code: 111");
    EXPECT_EQ(tried(error), (std::vector{addresses[0].to_string(), addresses[1].to_string()}));
    for (const FailedAttempt& attempt : error.attempts()) {
      EXPECT_EQ(attempt.error.str(), "Connection refused; code: 111");
    }
    EXPECT_EQ(next_free_descriptor(), free_before);
  }
}

// While the first address hangs, a second that fails hands its turn to the
// third at once rather than after another stagger: the race's timer is set
// afresh on every wake.
TEST_P(AsyncConnect, AFailureHandsItsTurnOnWhileAnotherIsInFlight) {
  ASSERT_NO_FATAL_FAILURE(dropping("::1"));
  const Listener third = answering("127.0.0.1");
  // Interleaved, the order is ::1, 127.0.0.2 (nobody there), 127.0.0.1.
  const std::vector<Address> addresses{at("::1", port_), at("127.0.0.2", port_),
                                       at("127.0.0.1", port_)};
  const auto stagger = 1s;
  const auto [stream, elapsed] =
      run(loop_->connect(addresses, {.timeout = 10s, .stagger = stagger}));
  ASSERT_TRUE(stream.has_value()) << stream.error().str();
  EXPECT_EQ(stream->stream().peer_addr().value(), addresses[2]);
  EXPECT_GE(elapsed, stagger);
  EXPECT_LT(elapsed, stagger + margin);
}

TEST_P(AsyncConnect, TheDeadlineEndsTheWholeAttempt) {
  ASSERT_NO_FATAL_FAILURE(dropping("::1"));
  ASSERT_NO_FATAL_FAILURE(dropping("127.0.0.1"));
  const std::string port = std::to_string(port_);
  const std::string v6 = at("::1", port_).to_string() + ": Connection timed out";
  const std::string v4 = "127.0.0.1:" + port + ": Connection timed out";
  const std::string heading = "AsyncStream.connect both.test:" + port;
  struct Case {
    bool by_name;
    ConnectOptions options;
    std::string message;
  };
  const std::vector<Case> cases{
      {.by_name = true,
       .options = {.timeout = 500ms, .stagger = 100ms},
       .message = heading + ": no address connected within 500 ms: " + v6 + "; " + v4},
      {.by_name = false,
       .options = {.timeout = 500ms, .stagger = 100ms},
       .message = "AsyncStream.connect: no address connected within 500 ms: " + v6 + "; " + v4},
      // The second address's turn never comes.
      {.by_name = true,
       .options = {.timeout = 300ms, .stagger = 5s},
       .message = heading + ": no address connected within 300 ms: " + v6},
      // No time at all: nothing is tried.
      {.by_name = true,
       .options = {.timeout = 0ms},
       .message = heading + ": no address connected within 0 ms"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.message);
    const int free_before = next_free_descriptor();
    const auto [stream, elapsed] =
        run(test.by_name ? loop_->connect("both.test", port, test.options)
                         : loop_->connect(both(), test.options));
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().reason(), Reason::timed_out);
    EXPECT_TRUE(stream.error() == std::errc::timed_out);
    EXPECT_EQ(stream.error().str(), test.message + "; code: 110");
    const auto timeout = test.options.timeout.value_or(0ms);
    EXPECT_GE(elapsed, timeout);
    EXPECT_LT(elapsed, timeout + margin);
    EXPECT_EQ(next_free_descriptor(), free_before);
  }
}

// A zero time-out tries nothing, even an address that would answer at once.
TEST_P(AsyncConnect, AListWithNoTimeTriesNothing) {
  const Listener listening = answering("127.0.0.1");
  const Address address = at("127.0.0.1", port_);
  const auto [none, elapsed] = run(loop_->connect(std::span(&address, 1), {.timeout = 0ms}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().reason(), Reason::timed_out);
  EXPECT_EQ(none.error().str(), "AsyncStream.connect: no address connected within 0 ms; code: 110");
  EXPECT_TRUE(none.error().attempts().empty());
  const auto nobody = listening.accept(100ms);
  EXPECT_FALSE(nobody.has_value());
}

// What is refused before anything is opened: bad options, no address, a
// host that does not resolve (named with the host and service).
TEST_P(AsyncConnect, RefusalsComeBeforeAnyAttempt) {
  const Address address = at("127.0.0.1", port_);
  struct Case {
    const char* name;
    Task<AsyncStream, ConnectError> connecting;
    Reason reason;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({.name = "no such service",
                   .connecting = loop_->connect("both.test", "no-such-service"),
                   .reason = Reason::resolver,
                   .message = "AsyncStream.connect both.test:no-such-service: Servname not "
                              "supported for ai_socktype"});
  cases.push_back({.name = "no address",
                   .connecting = loop_->connect(std::span<const Address>()),
                   .reason = Reason::no_address,
                   .message = "AsyncStream.connect: no address to connect to"});
  for (const bool by_name : {true, false}) {
    const auto connect = [&](ConnectOptions given) {
      return by_name ? loop_->connect("nowhere.invalid", "1", given)
                     : loop_->connect(std::span(&address, 1), given);
    };
    cases.push_back({.name = "negative time-out",
                     .connecting = connect({.timeout = -1ms}),
                     .reason = Reason::other,
                     .message = "AsyncStream.connect: negative time-out; code: 22"});
    cases.push_back({.name = "negative stagger",
                     .connecting = connect({.stagger = -1ms}),
                     .reason = Reason::other,
                     .message = "AsyncStream.connect: negative stagger; code: 22"});
  }
  for (Case& test : cases) {
    SCOPED_TRACE(test.name);
    const int free_before = next_free_descriptor();
    const auto [refused, elapsed] = run(std::move(test.connecting));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().reason(), test.reason);
    EXPECT_EQ(refused.error().str(), test.message);
    EXPECT_TRUE(refused.error().attempts().empty());
    EXPECT_EQ(next_free_descriptor(), free_before);
  }
}

// The task that connects is destroyed while two attempts are in flight and
// the deadline's timer is set: its sockets close at once, and the loop runs
// on past the stagger and the deadline without resuming the destroyed frame
// (ASan would see it).
TEST_P(AsyncConnect, DestroyingTheConnectingTaskMidRaceClosesEverythingAndResumesNothing) {
  ASSERT_NO_FATAL_FAILURE(dropping("::1"));
  ASSERT_NO_FATAL_FAILURE(dropping("127.0.0.1"));
  const int before = open_descriptor_count();
  bool resumed = false;
  auto racing = [](EventLoop& loop, std::vector<Address> addresses, bool& flag) -> Task<> {
    static_cast<void>(co_await loop.connect(addresses, {.timeout = 300ms, .stagger = 50ms}));
    flag = true;
    co_return {};
  };
  auto held = std::make_unique<Task<>>(racing(*loop_, both(), resumed));
  // The task is started by one that awaits it, and ends with the loop.
  auto awaiting = [](Task<>& task) -> Task<> {
    static_cast<void>(co_await task);
    ADD_FAILURE() << "resumed by a task destroyed before it ended";
    co_return {};
  };
  int open_mid_race = 0;
  int open_after = 0;
  auto destroying = [](EventLoop& loop, std::unique_ptr<Task<>>& task, int& mid,
                       int& after) -> Task<> {
    EXPECT_TRUE(co_await loop.sleep_for(150ms));
    mid = open_descriptor_count();
    task.reset();
    after = open_descriptor_count();
    EXPECT_TRUE(co_await loop.sleep_for(500ms));
    loop.stop();
    co_return {};
  };
  loop_->spawn(awaiting(*held));
  loop_->spawn(destroying(*loop_, held, open_mid_race, open_after));
  ASSERT_TRUE(loop_->run());
  EXPECT_FALSE(resumed);
  EXPECT_EQ(open_mid_race, before + 2);  // both attempts in flight
  EXPECT_EQ(open_after, before);
  loop_.reset();
}

// The connect to one address, on loopback, on each engine.
class AsyncConnectToOne : public testing::EachEngine {};

// A listener whose accept queue is full, and that never accepts, has Linux
// drop every new SYN: a connect to it is never answered while the queued
// connections stay, its SYN sent again after 1 s, 3 s, 7 s and so on for
// some two minutes. EventLoop::connect to it ends at its time-out with
// ETIMEDOUT, its socket closed; one that ignored its time-out would still
// wait when the watchdog stops the loop, and fail here.
TEST_P(AsyncConnectToOne, AnAddressThatNeverAnswersEndsAtTheTimeOut) {
  constexpr auto timeout = 300ms;
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  auto listener = Listener::bind(at("127.0.0.1", 0), {.backlog = 0});
  ASSERT_TRUE(listener) << listener.error().str();
  const Address bound = *listener->local_addr();
  // Blocking connections until one is not answered: the queue is full.
  std::vector<Stream> queued;
  for (int i = 0; i < 16 && queued.size() == static_cast<std::size_t>(i); ++i) {
    auto connected = Stream::connect(bound, 200ms);
    if (connected) {
      queued.push_back(std::move(*connected));
    } else {
      ASSERT_TRUE(connected.error() == std::errc::timed_out) << connected.error().str();
    }
  }
  ASSERT_FALSE(queued.empty());
  ASSERT_LT(queued.size(), 16U) << "the accept queue never filled";
  const int before = open_descriptor_count();
  std::optional<Result<AsyncStream>> result;
  std::chrono::steady_clock::duration elapsed{};
  auto connecting = [](EventLoop& on, Address to, std::chrono::milliseconds limit,
                       std::optional<Result<AsyncStream>>& into,
                       std::chrono::steady_clock::duration& took) -> Task<> {
    const auto start = std::chrono::steady_clock::now();
    into.emplace(co_await on.connect(to, limit));
    took = std::chrono::steady_clock::now() - start;
    co_return {};
  };
  auto watching = [](EventLoop& on, const std::optional<Result<AsyncStream>>& ended) -> Task<> {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!ended && std::chrono::steady_clock::now() < give_up) {
      EXPECT_TRUE(co_await on.sleep_for(20ms));
    }
    on.stop();
    co_return {};
  };
  loop->spawn(connecting(*loop, bound, timeout, result, elapsed));
  loop->spawn(watching(*loop, result));
  ASSERT_TRUE(loop->run());
  if (!result) {
    FAIL() << "the connect never ended";
  }
  ASSERT_FALSE(*result) << "connected";
  EXPECT_EQ(result->error().str(),
            "AsyncStream.connect " + bound.to_string() + ": Connection timed out; code: 110");
  EXPECT_GE(elapsed, timeout);
  EXPECT_EQ(open_descriptor_count(), before);
}

INSTANTIATE_TEST_SUITE_P(, AsyncConnectToOne, testing::every_engine(),
                         testing::EngineInstanceName());

INSTANTIATE_TEST_SUITE_P(, AsyncConnect, testing::every_engine(), testing::EngineInstanceName());

}  // namespace
}  // namespace brantle
