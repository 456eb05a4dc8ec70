// SPDX-License-Identifier: MIT
// What becomes of a socket's bytes, connections and descriptor when what
// waits on it goes: nothing reaches another socket, nothing taken is lost,
// and a close is a close at once.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "brantle/async_listener.hpp"
#include "brantle/async_stream.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/listener.hpp"
#include "brantle/stream.hpp"
#include "brantle/task.hpp"
#include "engines.hpp"
#include "owning.hpp"

namespace brantle {
namespace {

// Every task here runs to its end, or is destroyed, while what its
// reference parameters name still lives: the test body owns both.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

using namespace std::chrono_literals;

class LifetimeOn : public testing::EachEngine {};

std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text));
}

std::string text_of(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Awaits `task` and records that it ended; a task destroyed first never
// resumes this one, which the loop's stop then leaves waiting.
Task<> awaiting(Task<>& task) {
  static_cast<void>(co_await task);
  co_return {};
}

// A thread that keeps opening local pairs, as another part of a program
// would, and looks in each for bytes that were never sent to it.
class StrayWatch {
 public:
  StrayWatch()
      : thread_([this] {
          while (!done_.load()) {
            std::array<int, 2> ends{};
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends.data()) !=
                0) {
              continue;
            }
            std::array<char, 64> buffer{};
            for (int look = 0; look < 20; ++look) {
              for (const int end : ends) {
                if (::recv(end, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
                  strays_.fetch_add(1);
                }
              }
            }
            ::close(ends[0]);
            ::close(ends[1]);
          }
        }) {}
  StrayWatch(const StrayWatch&) = delete;
  StrayWatch& operator=(const StrayWatch&) = delete;
  StrayWatch(StrayWatch&&) = delete;
  StrayWatch& operator=(StrayWatch&&) = delete;
  ~StrayWatch() { stop(); }

  int stop() {
    done_.store(true);
    if (thread_.joinable()) {
      thread_.join();
    }
    return strays_.load();
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> strays_{0};
  std::thread thread_;
};

// A send still queued when its stream is destroyed goes to that stream's
// peer or nowhere: never to a socket opened meanwhile under its number.
TEST_P(LifetimeOn, ADestroyedStreamsQueuedSendReachesNoOtherSocket) {
  StrayWatch watch;
  for (int round = 0; round < 400; ++round) {
    auto loop = create_loop();
    ASSERT_TRUE(loop) << loop.error().str();
    auto pair = Stream::pair();
    ASSERT_TRUE(pair);
    auto adopted = loop->adopt(std::move((*pair)[0]));
    ASSERT_TRUE(adopted);
    auto stream = std::make_unique<AsyncStream>(std::move(*adopted));
    auto sending = [](AsyncStream& to) -> Task<> {
      static_cast<void>(co_await to.send(bytes_of("stray"), 5s));
      co_return {};
    };
    auto destroying = [](std::unique_ptr<AsyncStream>& held) -> Task<> {
      held.reset();
      co_return {};
    };
    loop->spawn(sending(*stream));
    loop->spawn(destroying(stream));
    ASSERT_TRUE(loop->run());
  }
  EXPECT_EQ(watch.stop(), 0) << "bytes of a destroyed stream reached another socket";
}

// Two waits end in the same round and the task resumed first destroys the
// other: what the other's operation took is the next operation's.
TEST_P(LifetimeOn, BytesReceivedForATaskDestroyedInTheSameRoundGoToTheNextReceive) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  std::array<Stream, 2> peers;
  std::array<std::unique_ptr<AsyncStream>, 2> streams;
  for (std::size_t i = 0; i < 2; ++i) {
    auto pair = Stream::pair();
    ASSERT_TRUE(pair);
    auto adopted = loop->adopt(std::move((*pair)[0]));
    ASSERT_TRUE(adopted);
    streams.at(i) = std::make_unique<AsyncStream>(std::move(*adopted));
    peers.at(i) = std::move((*pair)[1]);
  }
  std::array<std::unique_ptr<Task<>>, 2> held;
  int first = -1;
  auto receiving = [](AsyncStream& from, std::array<std::unique_ptr<Task<>>, 2>& tasks,
                      std::size_t self, int& resumed_first) -> Task<> {
    std::array<std::byte, 16> buffer{};
    EXPECT_TRUE(co_await from.recv(buffer, 5s));
    if (resumed_first < 0) {
      resumed_first = static_cast<int>(self);
      tasks.at(1 - self).reset();
    }
    co_return {};
  };
  std::string next;
  auto checking = [](EventLoop& on, std::array<Stream, 2>& to,
                     std::array<std::unique_ptr<AsyncStream>, 2>& from, const int& resumed_first,
                     std::string& into) -> Task<> {
    EXPECT_TRUE(co_await on.sleep_for(20ms));  // both receives wait by now
    EXPECT_TRUE(to[0].send(bytes_of("zero")));
    EXPECT_TRUE(to[1].send(bytes_of("one")));
    while (resumed_first < 0) {
      EXPECT_TRUE(co_await on.sleep_for(1ms));
    }
    std::array<std::byte, 16> buffer{};
    const auto got =
        co_await from.at(1 - static_cast<std::size_t>(resumed_first))->recv(buffer, 1s);
    into =
        got ? text_of(std::span(buffer).first(static_cast<std::size_t>(*got))) : got.error().str();
    on.stop();
    co_return {};
  };
  for (std::size_t i = 0; i < 2; ++i) {
    held.at(i) = std::make_unique<Task<>>(receiving(*streams.at(i), held, i, first));
    loop->spawn(awaiting(*held.at(i)));
  }
  loop->spawn(checking(*loop, peers, streams, first, next));
  ASSERT_TRUE(loop->run());
  ASSERT_GE(first, 0);
  EXPECT_EQ(next, first == 0 ? "one" : "zero");
}

// As above, for a connection: the next accept gets it, open.
TEST_P(LifetimeOn, AConnectionAcceptedForATaskDestroyedInTheSameRoundGoesToTheNextAccept) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  std::array<std::unique_ptr<AsyncListener>, 2> listeners;
  std::array<Address, 2> addresses;
  for (std::size_t i = 0; i < 2; ++i) {
    auto listener = Listener::bind(testing::loopback_address(testing::Loopback::ipv4));
    ASSERT_TRUE(listener) << listener.error().str();
    auto local = listener->local_addr();
    ASSERT_TRUE(local);
    addresses.at(i) = *local;
    auto adopted = loop->adopt(std::move(*listener));
    ASSERT_TRUE(adopted);
    listeners.at(i) = std::make_unique<AsyncListener>(std::move(*adopted));
  }
  std::array<std::unique_ptr<Task<>>, 2> held;
  int first = -1;
  auto accepting = [](AsyncListener& from, std::array<std::unique_ptr<Task<>>, 2>& tasks,
                      std::size_t self, int& resumed_first) -> Task<> {
    EXPECT_TRUE(co_await from.accept(5s));
    if (resumed_first < 0) {
      resumed_first = static_cast<int>(self);
      tasks.at(1 - self).reset();
    }
    co_return {};
  };
  std::array<Stream, 2> clients;
  std::string next;
  auto checking = [](EventLoop& on, const std::array<Address, 2>& to,
                     std::array<Stream, 2>& into_clients,
                     std::array<std::unique_ptr<AsyncListener>, 2>& from, const int& resumed_first,
                     std::string& into) -> Task<> {
    EXPECT_TRUE(co_await on.sleep_for(20ms));  // both accepts wait by now
    for (std::size_t i = 0; i < 2; ++i) {
      auto client = Stream::connect(to.at(i), 2s);
      EXPECT_TRUE(client) << client.error().str();
      if (client) {
        EXPECT_TRUE(client->send(bytes_of(i == 0 ? "zero" : "one")));
        into_clients.at(i) = std::move(*client);
      }
    }
    while (resumed_first < 0) {
      EXPECT_TRUE(co_await on.sleep_for(1ms));
    }
    auto accepted = co_await from.at(1 - static_cast<std::size_t>(resumed_first))->accept(1s);
    if (!accepted) {
      into = accepted.error().str();
    } else {
      std::array<std::byte, 16> buffer{};
      const auto got = co_await accepted->stream.recv(buffer, 1s);
      into = got ? text_of(std::span(buffer).first(static_cast<std::size_t>(*got)))
                 : got.error().str();
    }
    on.stop();
    co_return {};
  };
  for (std::size_t i = 0; i < 2; ++i) {
    held.at(i) = std::make_unique<Task<>>(accepting(*listeners.at(i), held, i, first));
    loop->spawn(awaiting(*held.at(i)));
  }
  loop->spawn(checking(*loop, addresses, clients, listeners, first, next));
  ASSERT_TRUE(loop->run());
  ASSERT_GE(first, 0);
  EXPECT_EQ(next, first == 0 ? "one" : "zero");
}

enum class Kind { tcp, local };

class ClosedOn : public ::testing::TestWithParam<std::tuple<Engine, Kind>> {
 protected:
  void SetUp() override { testing::require_engine(std::get<0>(GetParam())); }
};

// A close while a task waits to receive reaches the peer at once, the loop
// run again or not.
TEST_P(ClosedOn, ACloseWhileATaskWaitsReachesThePeerAtOnce) {
  auto loop = EventLoop::create(std::get<0>(GetParam()));
  ASSERT_TRUE(loop) << loop.error().str();
  auto pair = std::get<1>(GetParam()) == Kind::tcp ? testing::tcp_pair() : Stream::pair();
  ASSERT_TRUE(pair);
  auto adopted = loop->adopt(std::move((*pair)[0]));
  ASSERT_TRUE(adopted);
  int waited = 0;
  auto receiving = [](AsyncStream& from, int& into) -> Task<> {
    std::array<std::byte, 16> buffer{};
    const auto got = co_await from.recv(buffer, 5s);
    EXPECT_FALSE(got);
    if (!got) {
      into = got.error().code();
    }
    co_return {};
  };
  auto closing = [](EventLoop& on, AsyncStream& stream) -> Task<> {
    EXPECT_TRUE(co_await on.sleep_for(10ms));  // the receive waits by now
    EXPECT_TRUE(stream.close());
    co_return {};
  };
  loop->spawn(receiving(*adopted, waited));
  loop->spawn(closing(*loop, *adopted));
  ASSERT_TRUE(loop->run());
  EXPECT_EQ(waited, ECANCELED);
  std::array<std::byte, 16> buffer{};
  const auto end = (*pair)[1].recv(buffer, 2s);
  ASSERT_TRUE(end) << end.error().str();
  EXPECT_EQ(*end, 0);
}

INSTANTIATE_TEST_SUITE_P(, ClosedOn,
                         ::testing::Combine(testing::every_engine(),
                                            ::testing::Values(Kind::tcp, Kind::local)),
                         [](const auto& instance) {
                           return std::string(testing::engine_name(std::get<0>(instance.param))) +
                                  (std::get<1>(instance.param) == Kind::tcp ? "_tcp" : "_local");
                         });

// How many registrations of `descriptor` the process's epoll sets hold.
int registrations_of(int descriptor) {
  int found = 0;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) {
    return -1;
  }
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    std::array<char, 64> target{};
    const std::string link = "/proc/self/fd/" + name;
    const ssize_t size = ::readlink(link.c_str(), target.data(), target.size() - 1);
    if (size <= 0 || std::string_view(target.data(), static_cast<std::size_t>(size)) !=
                         "anon_inode:[eventpoll]") {
      continue;
    }
    std::ifstream info("/proc/self/fdinfo/" + name);
    const std::string wanted = "tfd:";
    for (std::string line; std::getline(info, line);) {
      std::size_t at = line.find(wanted);
      if (at == std::string::npos) {
        continue;
      }
      at += wanted.size();
      if (std::stoi(line.substr(at)) == descriptor) {
        ++found;
      }
    }
  }
  ::closedir(folder);
  return found;
}

// A stream's registration goes with it, even while another descriptor of
// its file keeps the file open: else its events would reach whatever
// socket takes its number next.
TEST_P(LifetimeOn, ADestroyedStreamLeavesNoRegistrationBehind) {
  auto loop = create_loop();
  ASSERT_TRUE(loop) << loop.error().str();
  auto pair = Stream::pair();
  ASSERT_TRUE(pair);
  auto adopted = loop->adopt(std::move((*pair)[0]));
  ASSERT_TRUE(adopted);
  auto stream = std::make_unique<AsyncStream>(std::move(*adopted));
  const int number = stream->stream().handle().descriptor();
  auto waiting = [](AsyncStream& on) -> Task<> {
    std::array<std::byte, 4> buffer{};
    static_cast<void>(co_await on.recv(buffer, 5ms));
    co_return {};
  };
  loop->spawn(waiting(*stream));
  ASSERT_TRUE(loop->run());
  const int shared = ::dup(number);
  ASSERT_GE(shared, 0);
  stream.reset();
  EXPECT_EQ(registrations_of(number), 0);
  ::close(shared);
}

INSTANTIATE_TEST_SUITE_P(, LifetimeOn, testing::every_engine(), testing::EngineInstanceName());

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace
}  // namespace brantle
