// SPDX-License-Identifier: MIT
// The one time-out convention of the owning layer, held to by every call
// that can wait: a time-out of its own, zero that does not wait, a negative
// one refused, the socket's own time-outs, and waits of any length.
#include "brantle/timeout.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brantle/datagram_socket.hpp"
#include "brantle/listener.hpp"
#include "brantle/poll_set.hpp"
#include "brantle/socket_base.hpp"
#include "brantle/stream.hpp"
#include "owning.hpp"

namespace brantle {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::bytes_of;

// How a call came out, whatever its result type.
struct Outcome {
  bool ok = false;
  std::int32_t code = 0;
  std::string text;
};

template <typename Result>
Outcome outcome_of(const Result& result) {
  if (result) {
    return {.ok = true};
  }
  return {.ok = false, .code = result.error().code(), .text = result.error().str()};
}

// Sockets on which every waiting call would wait: a stream and a datagram
// pair with nothing to receive and full send buffers, and a listener that
// nobody connects to.
class Waiting : public ::testing::Test {
 protected:
  void SetUp() override {
    auto streams = Stream::pair();
    ASSERT_TRUE(streams.has_value());
    stream_ = std::move((*streams)[0]);
    stream_peer_ = std::move((*streams)[1]);
    auto datagrams = DatagramSocket::pair();
    ASSERT_TRUE(datagrams.has_value());
    datagram_ = std::move((*datagrams)[0]);
    datagram_peer_ = std::move((*datagrams)[1]);
    fill(stream_.handle());
    fill(datagram_.handle());
    auto listener = Listener::bind(Address::parse("127.0.0.1:0").value());
    ASSERT_TRUE(listener.has_value()) << listener.error().str();
    listener_ = std::move(*listener);
  }

  // Sends without waiting until the peer's queue takes no more.
  static void fill(Socket socket) {
    const std::array<std::byte, 512> chunk{};
    while (socket.send(chunk, msg_dontwait | msg_nosignal)) {
    }
  }

  struct Call {
    std::string name;
    std::function<Outcome(Timeout)> make;
  };

  // Every call of the owning layer that can wait, named as its errors name it.
  std::vector<Call> calls() {
    static std::array<std::byte, 8> buffer{};
    static const std::array<std::span<std::byte>, 1> into{std::span(buffer)};
    static const std::array<std::span<const std::byte>, 1> from{std::span<const std::byte>(buffer)};
    return {
        {.name = "Stream.recv",
         .make = [this](Timeout t) { return outcome_of(stream_.recv(buffer, t)); }},
        {.name = "Stream.peek",
         .make = [this](Timeout t) { return outcome_of(stream_.peek(buffer, t)); }},
        {.name = "Stream.recv_exact",
         .make = [this](Timeout t) { return outcome_of(stream_.recv_exact(buffer, t)); }},
        {.name = "Stream.recv_vectored",
         .make = [this](Timeout t) { return outcome_of(stream_.recv_vectored(into, {}, t)); }},
        {.name = "Stream.recv_descriptors",
         .make =
             [this](Timeout t) { return outcome_of(stream_.recv_descriptors(buffer, 1, {}, t)); }},
        {.name = "Stream.send",
         .make = [this](Timeout t) { return outcome_of(stream_.send(buffer, t)); }},
        {.name = "Stream.send_all",
         .make = [this](Timeout t) { return outcome_of(stream_.send_all(buffer, t)); }},
        {.name = "Stream.send_vectored",
         .make = [this](Timeout t) { return outcome_of(stream_.send_vectored(from, {}, t)); }},
        {.name = "Stream.send_descriptors",
         .make =
             [this](Timeout t) {
               const std::array<BorrowedFd, 1> lent{stream_};
               return outcome_of(stream_.send_descriptors(buffer, lent, {}, t));
             }},
        {.name = "DatagramSocket.recv_from",
         .make = [this](Timeout t) { return outcome_of(datagram_.recv_from(buffer, t)); }},
        {.name = "DatagramSocket.recv",
         .make = [this](Timeout t) { return outcome_of(datagram_.recv(buffer, t)); }},
        {.name = "DatagramSocket.recv_vectored",
         .make = [this](Timeout t) { return outcome_of(datagram_.recv_vectored(into, {}, t)); }},
        {.name = "DatagramSocket.recv_descriptors",
         .make =
             [this](Timeout t) {
               return outcome_of(datagram_.recv_descriptors(buffer, 1, {}, t));
             }},
        {.name = "DatagramSocket.send",
         .make = [this](Timeout t) { return outcome_of(datagram_.send(buffer, t)); }},
        {.name = "DatagramSocket.send_vectored",
         .make = [this](Timeout t) { return outcome_of(datagram_.send_vectored(from, {}, t)); }},
        {.name = "Listener.accept",
         .make = [this](Timeout t) { return outcome_of(listener_.accept(t)); }},
        {.name = "SocketBase.wait_ready",
         .make = [this](Timeout t) { return outcome_of(stream_.wait_ready(poll_in, t)); }},
    };
  }

  Stream stream_;
  Stream stream_peer_;
  DatagramSocket datagram_;
  DatagramSocket datagram_peer_;
  Listener listener_;
};

TEST_F(Waiting, EveryCallGivesUpAtItsTimeOutAsTimedOut) {
  for (const Call& call : calls()) {
    for (const milliseconds timeout : {0ms, 60ms}) {
      SCOPED_TRACE(call.name + " within " + std::to_string(timeout.count()) + " ms");
      const auto start = std::chrono::steady_clock::now();
      const Outcome got = call.make(timeout);
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(got.ok);
      EXPECT_EQ(got.code, ETIMEDOUT);
      EXPECT_EQ(got.text, call.name + ": Connection timed out; code: 110");
      EXPECT_GE(took, timeout);
    }
  }
}

TEST_F(Waiting, EveryCallRefusesANegativeTimeOut) {
  for (const Call& call : calls()) {
    SCOPED_TRACE(call.name);
    const Outcome got = call.make(-1ms);
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(got.text, call.name + ": negative time-out; code: 22");
  }
}

// Without a time-out of the call's own, a blocking socket's own receive and
// send time-outs bound it, and running out is a time-out too, not EAGAIN.
TEST_F(Waiting, TheSocketsOwnTimeOutEndsACallWithoutOneAsTimedOut) {
  for (const SocketBase* socket :
       {static_cast<const SocketBase*>(&stream_), static_cast<const SocketBase*>(&datagram_),
        static_cast<const SocketBase*>(&listener_)}) {
    ASSERT_TRUE(socket->set_read_timeout(60ms).has_value());
    ASSERT_TRUE(socket->set_write_timeout(60ms).has_value());
  }
  for (const Call& call : calls()) {
    if (call.name == "SocketBase.wait_ready") {
      continue;  // a poll, which the socket's time-outs do not bound
    }
    SCOPED_TRACE(call.name);
    const auto start = std::chrono::steady_clock::now();
    const Outcome got = call.make(std::nullopt);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(got.text, call.name + ": Connection timed out; code: 110");
    EXPECT_GE(took, 50ms);
  }
}

// A non-blocking socket's calls do not wait at all, so EAGAIN means what
// the system says: nothing now.
TEST_F(Waiting, ANonBlockingSocketsCallStillSaysWouldBlock) {
  ASSERT_TRUE(stream_.set_nonblocking(true).has_value());
  std::array<std::byte, 4> buffer{};
  EXPECT_EQ(stream_.recv(buffer).error().code(), EAGAIN);
  EXPECT_EQ(stream_.send(buffer).error().code(), EAGAIN);
}

// A whole-message receive without a time-out is bounded by the socket's own
// receive time-out in either mode, and keeps the count of what came.
TEST(WholeMessage, TheSocketsOwnTimeOutEndsItWithTheCountSoFar) {
  for (const bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
    auto pair = Stream::pair();
    ASSERT_TRUE(pair.has_value());
    const auto& [receiver, sender] = *pair;
    ASSERT_TRUE(receiver.set_read_timeout(100ms).has_value());
    ASSERT_TRUE(receiver.set_nonblocking(nonblocking).has_value());
    ASSERT_TRUE(sender.send_all(bytes_of("abc")).has_value());
    std::array<std::byte, 8> buffer{};
    const auto start = std::chrono::steady_clock::now();
    const auto got = receiver.recv_exact(buffer);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().str(), "Stream.recv_exact: Connection timed out; code: 110");
    EXPECT_EQ(got.error().transferred(), 3U);
    EXPECT_GE(took, 90ms);
    EXPECT_LT(took, 5s);
  }
}

TEST(SocketTimeouts, NoneIsSaidOneWayAndZeroIsRefused) {
  auto pair = Stream::pair();
  ASSERT_TRUE(pair.has_value());
  const Stream& socket = (*pair)[0];
  EXPECT_EQ(socket.read_timeout().value(), Timeout());
  ASSERT_TRUE(socket.set_read_timeout(250ms).has_value());
  EXPECT_GE(socket.read_timeout().value().value_or(0ms), 250ms);
  ASSERT_TRUE(socket.set_write_timeout(2s).has_value());
  EXPECT_GE(socket.write_timeout().value().value_or(0ms), 2s);

  // The system would read zero as none: refused, and what was set stays.
  const auto zero = socket.set_read_timeout(0ms);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().str(), "SocketBase.set_read_timeout: zero time-out; code: 22");
  EXPECT_EQ(socket.set_write_timeout(0ms).error().code(), EINVAL);
  EXPECT_EQ(socket.set_read_timeout(-1ms).error().str(),
            "SocketBase.set_read_timeout: negative time-out; code: 22");
  EXPECT_GE(socket.read_timeout().value().value_or(0ms), 250ms);

  ASSERT_TRUE(socket.set_read_timeout(std::nullopt).has_value());
  EXPECT_EQ(socket.read_timeout().value(), Timeout());
  ASSERT_TRUE(socket.set_write_timeout(std::nullopt).has_value());
  EXPECT_EQ(socket.write_timeout().value(), Timeout());
}

struct OwnTimeoutSide {
  std::string name;
  Result<void> (SocketBase::*set)(Timeout) const;
  Result<Timeout> (SocketBase::*get)() const;
};

const std::array<OwnTimeoutSide, 2> own_timeout_sides = {{
    {.name = "read", .set = &SocketBase::set_read_timeout, .get = &SocketBase::read_timeout},
    {.name = "write", .set = &SocketBase::set_write_timeout, .get = &SocketBase::write_timeout},
}};

// The socket keeps its time-outs in microseconds, so the longest it holds is
// the longest microsecond duration, some 292,000 years, whole milliseconds
// rounded up as the getters give them.
constexpr milliseconds longest_kept =
    std::chrono::ceil<milliseconds>(std::chrono::microseconds::max());
constexpr milliseconds last_in_microseconds =
    std::chrono::duration_cast<milliseconds>(std::chrono::microseconds::max());
static_assert(last_in_microseconds + 1ms == longest_kept);

// Every positive duration up to the largest is set as a real wait: it reads
// back as one, never as none, and never shorter than the socket can hold.
// Those too long for microseconds are kept as the longest, not overflowed on
// the way there and refused as negative.
TEST(SocketTimeouts, AnyPositiveDurationUpToTheLargestIsKept) {
  struct Case {
    std::string name;
    milliseconds set;
    milliseconds kept;
  };
  const std::array<Case, 8> cases = {{
      {.name = "a millisecond", .set = 1ms, .kept = 1ms},
      {.name = "a quarter second", .set = 250ms, .kept = 250ms},
      {.name = "31 s and 7 ms", .set = 31'007ms, .kept = 31'007ms},
      {.name = "past INT_MAX ms",
       .set = milliseconds(INT_MAX) + 1ms,
       .kept = milliseconds(INT_MAX) + 1ms},
      {.name = "the last in microseconds",
       .set = last_in_microseconds,
       .kept = last_in_microseconds},
      {.name = "one past it", .set = last_in_microseconds + 1ms, .kept = longest_kept},
      {.name = "far past it", .set = last_in_microseconds * 1000, .kept = longest_kept},
      {.name = "the largest", .set = milliseconds::max(), .kept = longest_kept},
  }};
  auto pair = Stream::pair();
  ASSERT_TRUE(pair.has_value());
  const Stream& socket = (*pair)[0];
  for (const OwnTimeoutSide& side : own_timeout_sides) {
    for (const Case& c : cases) {
      SCOPED_TRACE(side.name + " time-out of " + c.name);
      const auto set = (socket.*side.set)(c.set);
      ASSERT_TRUE(set.has_value()) << set.error().str();
      const auto got = (socket.*side.get)();
      ASSERT_TRUE(got.has_value()) << got.error().str();
      ASSERT_NE(*got, Timeout()) << "read back as none";
      // The kernel rounds up to its tick, 10 ms at the most.
      const milliseconds kept = got->value_or(0ms);
      EXPECT_GE(kept, c.kept);
      EXPECT_LE(kept, c.kept + 10ms);
    }
  }
}

// Durations beyond what one poll takes, up to the largest, are waits like
// any other: nothing overflows, nothing returns at once. With something to
// take the call takes it at once; with nothing, it is still waiting when a
// signal comes to end it.
TEST(LongTimeouts, AreRealWaits) {
  struct sigaction quiet{};
  quiet.sa_handler = [](int) {};  // no SA_RESTART, so the signal ends the wait
  struct sigaction saved{};
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &saved), 0);
  auto pair = Stream::pair();
  ASSERT_TRUE(pair.has_value());
  const auto& [receiver, sender] = *pair;
  auto set = PollSet::create();
  ASSERT_TRUE(set.has_value());
  ASSERT_TRUE(set->add(receiver, PollEvents::readable, 1).has_value());
  std::array<PollEvent, 1> events{};
  std::array<std::byte, 1> buffer{};
  const std::vector<milliseconds> lengths{milliseconds(INT_MAX), milliseconds(INT_MAX) + 1ms,
                                          std::chrono::days(30), milliseconds::max()};
  for (const milliseconds length : lengths) {
    SCOPED_TRACE(length.count());
    ASSERT_TRUE(sender.send_all(bytes_of("x")).has_value());
    EXPECT_EQ(set->wait(events, length), 1U);
    EXPECT_TRUE(receiver.wait_ready(poll_in, length).has_value());
    EXPECT_EQ(receiver.recv(buffer, length), 1);

    const pthread_t waiting = ::pthread_self();
    std::thread interrupting([&] {
      std::this_thread::sleep_for(50ms);
      ::pthread_kill(waiting, SIGUSR1);
    });
    const auto start = std::chrono::steady_clock::now();
    const auto got = receiver.recv(buffer, length);
    const auto took = std::chrono::steady_clock::now() - start;
    interrupting.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), EINTR);
    EXPECT_GE(took, 40ms);
  }
  ASSERT_EQ(::sigaction(SIGUSR1, &saved, nullptr), 0);
}

// A count of zero is a result, not a failure, with a time-out or without:
// the end of a stream, an empty send, an empty datagram.
TEST(ZeroCounts, AreResultsWithATimeOutOrWithout) {
  auto streams = Stream::pair();
  ASSERT_TRUE(streams.has_value());
  const auto& [near, far] = *streams;
  std::array<std::byte, 8> buffer{};
  const std::span<const std::byte> nothing;
  for (const Timeout timeout : {Timeout(), Timeout(0ms), Timeout(5s)}) {
    SCOPED_TRACE(timeout ? timeout->count() : -1);
    EXPECT_EQ(near.send(nothing, timeout), 0);
  }
  ASSERT_TRUE(far.shutdown(Shutdown::write).has_value());
  for (const Timeout timeout : {Timeout(), Timeout(0ms), Timeout(5s)}) {
    SCOPED_TRACE(timeout ? timeout->count() : -1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(near.peek(buffer, timeout), 0);
    EXPECT_EQ(near.recv(buffer, timeout), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }

  auto datagrams = DatagramSocket::pair();
  ASSERT_TRUE(datagrams.has_value());
  const auto& [sender, receiver] = *datagrams;
  for (const Timeout timeout : {Timeout(), Timeout(0ms), Timeout(5s)}) {
    SCOPED_TRACE(timeout ? timeout->count() : -1);
    EXPECT_EQ(sender.send(nothing, timeout), 0);
    EXPECT_EQ(receiver.recv(buffer, timeout), 0);
  }
}

}  // namespace
}  // namespace brantle
