// SPDX-License-Identifier: MIT
// Lookups on the loop: while the resolver waits on a name server that never
// answers, the loop's other tasks go on; the lookup ends at its time-out,
// and a task destroyed while its lookup runs is never resumed and leaves
// nothing behind. Each case runs in a child with a view of /etc and a
// network of its own.
#include "brantle/async_resolve.hpp"

#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brantle/async_datagram_socket.hpp"
#include "brantle/async_stream.hpp"
#include "brantle/connect.hpp"
#include "brantle/datagram_connect.hpp"
#include "brantle/datagram_socket.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/stream.hpp"
#include "brantle/task.hpp"
#include "descriptors.hpp"
#include "engines.hpp"
#include "forked_child.hpp"
#include "silent_name_server.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace brantle {
namespace {

using namespace std::chrono_literals;
using testing::unanswered_name;
using Clock = std::chrono::steady_clock;

// The other tasks' traffic: round trips over a local pair, until the
// lookup is over.
struct Traffic {
  long round_trips = 0;
  bool going = true;
};

// Sends a byte and waits for it back, over and over; its end closes the
// stream, which ends the echo.
Task<> ping(AsyncStream stream, Traffic& traffic) {
  std::array<std::byte, 1> byte{};
  while (traffic.going) {
    if (!co_await stream.send_all(std::span(byte), 5s)) {
      break;
    }
    const auto got = co_await stream.recv(std::span(byte), 5s);
    if (!got || *got != 1) {
      break;
    }
    ++traffic.round_trips;
  }
  co_return {};
}

Task<> echo(AsyncStream stream) {
  std::array<std::byte, 1> byte{};
  for (;;) {
    const auto got = co_await stream.recv(std::span(byte), 10s);
    if (!got || *got == 0 || !co_await stream.send_all(std::span(byte), 5s)) {
      co_return {};
    }
  }
}

// Reads the queries the silent server is sent, and answers none.
Task<> take_queries(AsyncDatagramSocket& server, const Traffic& traffic, int& queries) {
  std::array<std::byte, 512> query{};
  while (traffic.going) {
    if (co_await server.recv(std::span(query), 50ms)) {
      ++queries;
    }
  }
  co_return {};
}

// What a lookup gave, as text: its error's, or the entries it found.
struct Outcome {
  std::string text;
  long round_trips_meanwhile = 0;
  Clock::duration took{};
};

using Lookup = std::function<Task<std::string, std::string>(EventLoop&)>;

template <typename T, typename E>
std::expected<std::string, std::string> as_text(const std::expected<T, E>& result) {
  if (result) {
    return "a result";
  }
  return std::unexpected(result.error().str());
}

struct Case {
  const char* name;
  Lookup lookup;
  std::string expected;
  std::chrono::milliseconds ends_after;
};

// "<heading>: <the resolver's text when it gives up>": the server never
// answers, so the resolver's own time-out ends the lookup.
std::string gave_up(const std::string& heading) {
  return heading + ": " + resolver_error(EAI_AGAIN).str();
}

std::vector<Case> cases() {
  const std::string name = unanswered_name;
  return {
      {.name = "resolve",
       .lookup = [](EventLoop& loop) -> Task<std::string, std::string> {
         AddrInfoRequest request{
             .host = unanswered_name, .service = "80", .sock_type = sock_stream};
         co_return as_text(co_await resolve(loop, std::move(request), 500ms));
       },
       .expected = "resolve " + name + ":80: no answer within 500 ms; code: 110",
       .ends_after = 500ms},
      {.name = "connect",
       .lookup = [](EventLoop& loop) -> Task<std::string, std::string> {
         co_return as_text(co_await loop.connect(unanswered_name, "80", {.timeout = 500ms}));
       },
       .expected =
           "AsyncStream.connect " + name + ":80: no address connected within 500 ms; code: 110",
       .ends_after = 500ms},
      {.name = "connect_datagram",
       .lookup = [](EventLoop& loop) -> Task<std::string, std::string> {
         co_return as_text(co_await connect_datagram(loop, unanswered_name, "53"));
       },
       .expected = gave_up("AsyncDatagramSocket.connect " + name + ":53"),
       .ends_after = testing::resolver_gives_up_after},
      {.name = "open_datagram_for",
       .lookup = [](EventLoop& loop) -> Task<std::string, std::string> {
         co_return as_text(co_await open_datagram_for(loop, unanswered_name, "53"));
       },
       .expected = gave_up("AsyncDatagramSocket.open_for " + name + ":53"),
       .ends_after = testing::resolver_gives_up_after},
  };
}

// Runs `lookup` on `loop` beside the traffic and the server's reader.
std::string run_beside_traffic(EventLoop& loop, AsyncDatagramSocket& server, const Lookup& lookup,
                               Outcome& outcome, int& queries) {
  auto pair = Stream::pair();
  if (!pair) {
    return pair.error().str();
  }
  auto near = loop.adopt(std::move((*pair)[0]));
  auto far = loop.adopt(std::move((*pair)[1]));
  if (!near || !far) {
    return "the loop refused the pair";
  }
  Traffic traffic;
  auto looking = [](EventLoop& on, const Lookup& asked, Traffic& others, Outcome& into) -> Task<> {
    const long before = others.round_trips;
    const auto start = Clock::now();
    const auto got = co_await asked(on);
    into.took = Clock::now() - start;
    into.round_trips_meanwhile = others.round_trips - before;
    into.text = got ? *got : got.error();
    others.going = false;
    co_return {};
  };
  loop.spawn(echo(std::move(*far)));
  loop.spawn(ping(std::move(*near), traffic));
  loop.spawn(take_queries(server, traffic, queries));
  loop.spawn(looking(loop, lookup, traffic, outcome));
  const auto ran = loop.run();
  return ran ? "" : ran.error().str();
}

class AsyncResolve : public testing::EachEngine {};

TEST_P(AsyncResolve, OtherTasksGoOnWhileTheResolverWaitsAndTheLookupEndsInTime) {
  const Engine engine = GetParam();
  for (const Case& test : cases()) {
    SCOPED_TRACE(test.name);
    const testing::ChildEnd child = testing::in_child([&]() -> std::string {
      auto server = testing::use_silent_name_server();
      if (!server.failure.empty()) {
        return server.failure;
      }
      auto loop = EventLoop::create(engine);
      if (!loop) {
        return loop.error().str();
      }
      auto served = loop->adopt(DatagramSocket(std::move(server.socket)));
      if (!served) {
        return served.error().str();
      }
      Outcome outcome;
      int queries = 0;
      if (std::string failed = run_beside_traffic(*loop, *served, test.lookup, outcome, queries);
          !failed.empty()) {
        return failed;
      }
      std::string wrong;
      if (outcome.text != test.expected) {
        wrong += "ended with \"" + outcome.text + "\"; ";
      }
      // Blocking, the loop would make none while the lookup waits.
      if (outcome.round_trips_meanwhile < 100) {
        wrong += std::to_string(outcome.round_trips_meanwhile) + " round trips meanwhile; ";
      }
      if (queries == 0) {
        wrong += "the name server was never asked; ";
      }
      if (outcome.took < test.ends_after || outcome.took > test.ends_after + 3s) {
        wrong += "took " +
                 std::to_string(
                     std::chrono::duration_cast<std::chrono::milliseconds>(outcome.took).count()) +
                 " ms; ";
      }
      return wrong;
    });
    EXPECT_EQ(child.status, 0) << child.said;
  }
}

// Waits, at most 20 s, until the process is down to its one thread: the
// workers have ended.
bool workers_ended() {
  const auto until = Clock::now() + 20s;
  while (testing::thread_count() > 1) {
    if (Clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_P(AsyncResolve, ATaskDestroyedWhileItsLookupRunsIsNeverResumedAndLeavesNothing) {
  const Engine engine = GetParam();
  const testing::ChildEnd child = testing::in_child([&]() -> std::string {
    auto server = testing::use_silent_name_server();
    if (!server.failure.empty()) {
      return server.failure;
    }
    const int open_before = testing::open_descriptor_count();
    bool resumed = false;
    {
      auto loop = EventLoop::create(engine);
      if (!loop) {
        return loop.error().str();
      }
      auto waiting = [](EventLoop& on, bool& after) -> Task<> {
        // Named, not braced in the co_await: see resolve's note on g++ 12.
        AddrInfoRequest request{.host = unanswered_name, .service = "80"};
        const auto got = co_await resolve(on, std::move(request));
        after = true;
        co_return {};
      };
      auto stopping = [](EventLoop& on) -> Task<> {
        static_cast<void>(co_await on.sleep_for(200ms));
        on.stop();
        co_return {};
      };
      loop->spawn(waiting(*loop, resumed));
      loop->spawn(stopping(*loop));
      if (auto ran = loop->run(); !ran) {
        return ran.error().str();
      }
      if (testing::thread_count() != 2) {
        return "no worker running while the lookup waits";
      }
    }  // destroys the waiting task with the loop
    // The worker's resolver has a socket of its own open: the eventfd is
    // what must be gone.
    std::string wrong;
    if (testing::open_descriptors_to("anon_inode:[eventfd]") != 0) {
      wrong += "the eventfd left open while the worker runs; ";
    }
    // These take the numbers freed, the eventfd's among them: a worker
    // writing to its old number would write into one of them.
    std::vector<std::array<Stream, 2>> pairs;
    for (int made = 0; made < 4; ++made) {
      if (auto pair = Stream::pair()) {
        pairs.push_back(std::move(*pair));
      }
    }
    if (!workers_ended()) {
      return wrong + "the worker never ended";
    }
    if (testing::open_descriptor_count() != open_before + 2 * static_cast<int>(pairs.size())) {
      wrong += "descriptors left open once the worker has ended; ";
    }
    for (const auto& pair : pairs) {
      for (const Stream& end : pair) {
        pollfd polled{.fd = end.handle().descriptor(), .events = POLLIN, .revents = 0};
        if (::poll(&polled, 1, 0) != 0) {
          wrong += "the worker wrote into a descriptor that took its eventfd's number; ";
        }
      }
    }
    if (resumed) {
      wrong += "the destroyed task was resumed; ";
    }
    std::array<std::byte, 512> query{};
    if (::recv(server.socket.descriptor(), query.data(), query.size(), MSG_DONTWAIT) <= 0) {
      wrong += "the name server was never asked; ";
    }
#if defined(__SANITIZE_ADDRESS__)
    if (__lsan_do_recoverable_leak_check() != 0) {
      wrong += "leaks once the worker has ended; ";
    }
#endif
    return wrong;
  });
  EXPECT_EQ(child.status, 0) << child.said;
}

INSTANTIATE_TEST_SUITE_P(, AsyncResolve, testing::every_engine(), testing::EngineInstanceName());

}  // namespace
}  // namespace brantle
