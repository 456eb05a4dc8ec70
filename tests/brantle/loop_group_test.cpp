// SPDX-License-Identifier: MIT
#include "brantle/loop_group.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "brantle/address.hpp"
#include "brantle/async_listener.hpp"
#include "brantle/async_stream.hpp"
#include "brantle/cross_channel.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/stream.hpp"
#include "brantle/task.hpp"
#include "engines.hpp"

namespace brantle {
namespace {

// Every task here runs to its end, or is destroyed with its loop, while
// what its reference parameters name still lives: the test body owns both.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

// Far beyond what any case here takes: a case that reaches it hangs.
constexpr auto bound = 20s;
constexpr std::size_t loops = 4;

std::vector<std::int32_t> cpus_of_process() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<std::int32_t> cpus;
  for (std::int32_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(static_cast<std::size_t>(cpu), &set)) {
      cpus.push_back(cpu);
    }
  }
  return cpus;
}

// What a loop's connections did, touched on that loop's thread alone and
// read once the group has ended.
struct Served {
  std::size_t accepted = 0;
  std::size_t ended = 0;
};

// Counts its end into `served`, however the task goes: returned or destroyed.
class CountsEnd {
 public:
  explicit CountsEnd(Served& served) noexcept : served_(&served) {}
  CountsEnd(const CountsEnd&) = delete;
  CountsEnd& operator=(const CountsEnd&) = delete;
  CountsEnd(CountsEnd&&) = delete;
  CountsEnd& operator=(CountsEnd&&) = delete;
  ~CountsEnd() { ++served_->ended; }

 private:
  Served* served_;
};

Task<> echo(AsyncStream stream, Served& served) {
  const CountsEnd counts(served);
  std::array<std::byte, 512> buffer{};
  for (;;) {
    const auto got = co_await stream.recv(buffer);
    if (!got || *got == 0) {
      co_return {};
    }
    if (!co_await stream.send_all(std::span(buffer.data(), static_cast<std::size_t>(*got)))) {
      co_return {};
    }
  }
}

Task<> accept_all(GroupLoop& member, std::shared_ptr<AsyncListener> listener, Served& served) {
  for (;;) {
    auto accepted = co_await listener->accept();
    if (!accepted) {
      co_return {};  // closed by the stop
    }
    ++served.accepted;
    member.loop().spawn(echo(std::move(accepted->stream), served));
  }
}

class LoopGroupOn : public testing::EachEngine {
 protected:
  [[nodiscard]] LoopGroupOptions options(std::size_t threads) const {
    LoopGroupOptions made;
    made.threads = threads;
    made.engine = GetParam();
    return made;
  }
};

// An echo on every loop of a group, each with a listener of one port.
class EchoGroup {
 public:
  explicit EchoGroup(LoopGroupOptions options) : group_(std::move(options)) {
    served_.resize(group_.size());
  }
  Result<void> start() {
    return group_.start([this](GroupLoop& member) -> Result<void> {
      auto listener = port_.listen(member.loop());
      if (!listener) {
        return std::unexpected(listener.error());
      }
      auto shared = std::make_shared<AsyncListener>(std::move(*listener));
      member.on_stop([shared](Clock::time_point /*deadline*/) { std::ignore = shared->close(); });
      member.loop().spawn(accept_all(member, shared, served_[member.index()]));
      return {};
    });
  }
  LoopGroup& group() noexcept { return group_; }
  // Read once the group has ended.
  [[nodiscard]] const std::vector<Served>& served() const noexcept { return served_; }
  [[nodiscard]] Address address() const { return port_.address(); }

 private:
  SharedPort port_{*Address::parse("127.0.0.1:0")};
  std::vector<Served> served_;
  LoopGroup group_;
};

// A blocking client's round trip of `text`: what came back.
std::string round_trip(const Stream& client, const std::string& text) {
  EXPECT_TRUE(client.send_all(std::as_bytes(std::span(text)), 10s));
  std::string back(text.size(), '\0');
  const auto got = client.recv_exact(std::as_writable_bytes(std::span(back)), 10s);
  EXPECT_TRUE(got) << got.error().str();
  return back;
}

// Whether the server ended the connection: its end or a reset, not a wait.
bool ended_by_server(const Stream& client) {
  std::array<std::byte, 64> buffer{};
  for (;;) {
    const auto got = client.recv(buffer, 10s);
    if (!got) {
      return got.error() != std::errc::timed_out;
    }
    if (*got == 0) {
      return true;
    }
  }
}

TEST_P(LoopGroupOn, RunsEachLoopOnAThreadOfItsOwnPinnedWhereAsked) {
  const std::vector<std::int32_t> mask = cpus_of_process();
  for (const bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "pinned" : "not pinned");
    const std::size_t threads = pinned ? std::min(loops, mask.size()) : loops;
    LoopGroupOptions made = options(threads);
    if (pinned) {
      made.cpus.assign(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(threads));
    }
    LoopGroup group(made);
    std::vector<std::thread::id> setup_on(threads);
    std::vector<std::int32_t> cpu_of(threads, -1);
    ASSERT_TRUE(group.start([&](GroupLoop& member) -> Result<void> {
      setup_on[member.index()] = std::this_thread::get_id();
      cpu_of[member.index()] = ::sched_getcpu();
      return {};
    }));
    ASSERT_TRUE(group.started());
    ASSERT_EQ(group.size(), threads);
    const std::set<std::thread::id> distinct(setup_on.begin(), setup_on.end());
    EXPECT_EQ(distinct.size(), threads);
    EXPECT_FALSE(distinct.contains(std::this_thread::get_id()));
    EXPECT_FALSE(distinct.contains(std::thread::id()));
    // Work posted to a loop runs on the thread its setup ran on.
    std::vector<std::atomic<bool>> same_thread(threads);
    std::atomic<std::size_t> ran = 0;
    for (std::size_t index = 0; index < threads; ++index) {
      ASSERT_TRUE(group.loop(index).post([&, index] {
        same_thread[index] = std::this_thread::get_id() == setup_on[index];
        ++ran;
      }));
    }
    for (const auto until = Clock::now() + bound; ran < threads && Clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    group.stop();
    EXPECT_TRUE(group.wait());
    for (std::size_t index = 0; index < threads; ++index) {
      EXPECT_TRUE(same_thread[index]) << index;
      if (pinned) {
        EXPECT_EQ(cpu_of[index], made.cpus[index]) << index;
      }
    }
  }
}

TEST_P(LoopGroupOn, ServesOnePortFromEveryLoopWithConnectionsSpreadAmongThem) {
  constexpr std::size_t clients = 64;
  EchoGroup echo(options(loops));
  ASSERT_TRUE(echo.start());
  const Address address = echo.address();
  ASSERT_NE(address.port(), 0);
  std::vector<Stream> connected;
  for (std::size_t i = 0; i < clients; ++i) {
    auto client = Stream::connect(address, 10s);
    ASSERT_TRUE(client) << client.error().str();
    connected.push_back(std::move(*client));
  }
  for (std::size_t i = 0; i < clients; ++i) {
    const std::string text = "client " + std::to_string(i);
    EXPECT_EQ(round_trip(connected[i], text), text);
  }
  echo.group().stop();
  ASSERT_TRUE(echo.group().wait());
  std::size_t accepted = 0;
  std::size_t loops_used = 0;
  for (const Served& served : echo.served()) {
    accepted += served.accepted;
    loops_used += served.accepted > 0 ? 1 : 0;
    EXPECT_EQ(served.ended, served.accepted);  // each connection ended with its loop
  }
  EXPECT_EQ(accepted, clients);
  // The kernel picks a listener by a hash of each connection's addresses:
  // 64 connections all on one of 4 loops is a chance of 4^-63.
  EXPECT_GT(loops_used, 1U);
  for (const Stream& client : connected) {
    EXPECT_TRUE(ended_by_server(client));
  }
}

// Keeps its loop's counter, which only that loop's thread touches.
Task<> count_spawn(std::size_t& spawned, std::thread::id loop_thread, std::atomic<bool>& astray) {
  ++spawned;
  if (std::this_thread::get_id() != loop_thread) {
    astray = true;
  }
  co_return {};
}

TEST_P(LoopGroupOn, RunsWhatOutsideThreadsPostAndSpawnOnEachLoopOnce) {
  constexpr std::size_t posters = 4;
  constexpr std::size_t each = 200;
  LoopGroup group(options(loops));
  std::vector<std::thread::id> thread_of(loops);
  std::vector<std::size_t> posted(loops, 0);
  std::vector<std::size_t> spawned(loops, 0);
  std::atomic<bool> astray = false;
  ASSERT_TRUE(group.start([&](GroupLoop& member) -> Result<void> {
    thread_of[member.index()] = std::this_thread::get_id();
    return {};
  }));
  {
    std::vector<std::jthread> threads;
    threads.reserve(posters);
    for (std::size_t poster = 0; poster < posters; ++poster) {
      threads.emplace_back([&] {
        for (std::size_t i = 0; i < each; ++i) {
          for (std::size_t index = 0; index < loops; ++index) {
            const RemoteLoop& loop = group.loop(index);
            EXPECT_TRUE(loop.post([&, index] {
              ++posted[index];
              if (std::this_thread::get_id() != thread_of[index]) {
                astray = true;
              }
            }));
            static_cast<void>(
                loop.post_spawn(count_spawn(spawned[index], thread_of[index], astray)));
          }
        }
      });
    }
  }
  // Whatever was posted before it runs before the stop, which then waits
  // for the spawned tasks to end.
  group.stop_within(bound);
  ASSERT_TRUE(group.wait());
  EXPECT_FALSE(astray);
  for (std::size_t index = 0; index < loops; ++index) {
    EXPECT_EQ(posted[index], posters * each) << index;
    EXPECT_EQ(spawned[index], posters * each) << index;
  }
}

Task<> send_numbers(CrossChannel<std::uint64_t> channel, std::uint64_t count, EventLoop& loop) {
  for (std::uint64_t number = 1; number <= count; ++number) {
    while (!channel.send(number)) {
      static_cast<void>(co_await loop.yield());  // full: the receiver is behind
    }
  }
  channel.close();
  co_return {};
}

Task<> sum_numbers(CrossChannel<std::uint64_t> channel, std::uint64_t& sum, std::uint64_t& count,
                   GroupLoop& member) {
  for (;;) {
    auto got = co_await channel.recv();
    if (!got) {
      break;
    }
    const std::optional<std::uint64_t>& value = *got;
    if (!value) {
      break;  // closed, and everything taken
    }
    sum += *value;
    ++count;
  }
  member.group().stop();
  co_return {};
}

TEST_P(LoopGroupOn, HandsValuesOverFromOneLoopToAnotherThroughACrossChannel) {
  constexpr std::uint64_t count = 5000;
  auto channel = CrossChannel<std::uint64_t>::create(64);
  ASSERT_TRUE(channel);
  LoopGroup group(options(2));
  std::uint64_t sum = 0;
  std::uint64_t received = 0;
  ASSERT_TRUE(group.start([&](GroupLoop& member) -> Result<void> {
    if (member.index() == 0) {
      member.loop().spawn(send_numbers(*channel, count, member.loop()));
    } else {
      member.loop().spawn(sum_numbers(*channel, sum, received, member));
    }
    return {};
  }));
  ASSERT_TRUE(group.wait());  // the receiver stops the group once the channel ends
  EXPECT_EQ(received, count);
  EXPECT_EQ(sum, count * (count + 1) / 2);
}

TEST_P(LoopGroupOn, StopFromAnotherThreadEndsEveryLoopWhileConnectionsAreBusy) {
  constexpr std::size_t clients = 16;
  EchoGroup echo(options(loops));
  ASSERT_TRUE(echo.start());
  const Address address = echo.address();
  // Clients that have made their first round trips, and go on.
  std::atomic<std::size_t> busy_clients = 0;
  std::vector<std::jthread> busy;
  busy.reserve(clients);
  for (std::size_t i = 0; i < clients; ++i) {
    busy.emplace_back([&address, &busy_clients] {
      auto client = Stream::connect(address, 10s);
      ASSERT_TRUE(client) << client.error().str();
      std::array<std::byte, 256> bytes{};
      // Round trips until the server ends the connection, at most so many.
      for (std::size_t trip = 0; trip < 1'000'000; ++trip) {
        if (!client->send_all(bytes, 10s) || !client->recv_exact(bytes, 10s)) {
          return;
        }
        if (trip == 10) {
          ++busy_clients;
        }
      }
    });
  }
  for (const auto until = Clock::now() + bound; busy_clients < clients && Clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(busy_clients, clients);
  const auto stopped_at = Clock::now();
  std::jthread([&echo] { echo.group().stop(); }).join();
  ASSERT_TRUE(echo.group().wait());
  EXPECT_LT(Clock::now() - stopped_at, bound);
  busy.clear();  // every client's connection was ended by its loop's end
  std::size_t accepted = 0;
  for (const Served& served : echo.served()) {
    accepted += served.accepted;
    EXPECT_EQ(served.ended, served.accepted);
  }
  EXPECT_EQ(accepted, clients);
}

TEST_P(LoopGroupOn, ASignalToTheProcessStopsTheGroupEndingConnectionsByTheDeadline) {
  constexpr std::size_t clients = 8;
  LoopGroupOptions made = options(loops);
  made.stop_signals = {SIGTERM};
  made.stop_grace = 200ms;
  EchoGroup echo(made);
  ASSERT_TRUE(echo.start());
  const Address address = echo.address();
  std::vector<Stream> connected;
  for (std::size_t i = 0; i < clients; ++i) {
    auto client = Stream::connect(address, 10s);
    ASSERT_TRUE(client) << client.error().str();
    // Answered: accepted, and so its loop's to end.
    EXPECT_EQ(round_trip(*client, "hello"), "hello");
    connected.push_back(std::move(*client));
  }
  // The echo does not end its connections on a stop: they wait, idle,
  // until the deadline ends them.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  const auto signalled_at = Clock::now();
  ASSERT_TRUE(echo.group().wait());
  EXPECT_LT(Clock::now() - signalled_at, bound);
  std::size_t ended = 0;
  for (const Served& served : echo.served()) {
    ended += served.ended;
  }
  EXPECT_EQ(ended, clients);
  for (const Stream& client : connected) {
    EXPECT_TRUE(ended_by_server(client));
  }
  // The listeners are closed too.
  EXPECT_FALSE(Stream::connect(address, 10s));
}

// A stop action sees the deadline its loop was given, and a loop whose
// tasks have all ended stops then, long before it.
TEST_P(LoopGroupOn, GivesStopActionsTheDeadlineAndEndsWhenTheTasksHave) {
  constexpr auto grace = 3 * bound;
  LoopGroup group(options(2));
  std::vector<std::optional<Clock::time_point>> given(2);
  ASSERT_TRUE(group.start([&](GroupLoop& member) -> Result<void> {
    member.on_stop(
        [&given, index = member.index()](Clock::time_point deadline) { given[index] = deadline; });
    return {};
  }));
  const auto before = Clock::now();
  group.stop_within(grace);
  ASSERT_TRUE(group.wait());
  const auto after = Clock::now();
  EXPECT_LT(after - before, bound);
  for (const auto& deadline : given) {
    if (!deadline) {
      ADD_FAILURE() << "a loop's stop action never ran";
      continue;
    }
    EXPECT_GE(*deadline, before + grace);
    EXPECT_LE(*deadline, after + grace);
  }
}

TEST_P(LoopGroupOn, AFailedSetupFailsTheStartWithEveryLoopEnded) {
  LoopGroup group(options(loops));
  std::atomic<std::size_t> set_up = 0;
  const auto started = group.start([&](GroupLoop& member) -> Result<void> {
    ++set_up;
    if (member.index() == 2) {
      return std::unexpected(MessageError("setup refused", 5));
    }
    return {};
  });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().msg(), "setup refused");
  EXPECT_EQ(set_up, loops);
  EXPECT_FALSE(group.started());
  EXPECT_FALSE(group.wait());  // joined already: the same error
}

TEST_P(LoopGroupOn, IsDestroyedCleanlyUnstartedStoppedOrRunning) {
  {
    const LoopGroup unstarted(options(loops));
  }
  {
    LoopGroup stopped(options(loops));
    ASSERT_TRUE(stopped.start([](GroupLoop& /*member*/) -> Result<void> { return {}; }));
    stopped.stop();
    ASSERT_TRUE(stopped.wait());
    stopped.stop();  // nothing left to stop
    EXPECT_TRUE(stopped.wait());
    EXPECT_FALSE(stopped.start([](GroupLoop& /*member*/) -> Result<void> { return {}; }));
  }
  {
    LoopGroup running(options(loops));
    ASSERT_TRUE(running.start([](GroupLoop& /*member*/) -> Result<void> { return {}; }));
  }
}

TEST(LoopGroup, HasALoopForEachCpuOfTheProcessByDefault) {
  const LoopGroup group;
  EXPECT_EQ(group.size(), cpus_of_process().size());
  LoopGroupOptions too_few;
  too_few.threads = 3;
  too_few.cpus = {0};
  LoopGroup mismatched(too_few);
  const auto started = mismatched.start([](GroupLoop& /*member*/) -> Result<void> { return {}; });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code(), EINVAL);
}

INSTANTIATE_TEST_SUITE_P(, LoopGroupOn, testing::every_engine(), testing::EngineInstanceName());

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace
}  // namespace brantle
