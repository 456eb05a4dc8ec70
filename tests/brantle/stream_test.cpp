// SPDX-License-Identifier: MIT
#include "brantle/stream.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brantle/listener.hpp"
#include "each_ip.hpp"
#include "loopback.hpp"
#include "owning.hpp"
#include "signals.hpp"

namespace brantle {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::Loopback;
using testing::next_free_descriptor;
using testing::text_of;

// Fills a buffer so that a shift, a swap or a lost block shows in a comparison. The i * 7 part
// alone repeats every 256 bytes; adding i / 251 breaks that repeat. Byte 0 is 0, while byte 256 is
// 1792 + 1 = 1793, masked to 1.
std::vector<std::byte> pattern(std::size_t size) {
  std::vector<std::byte> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::byte>((i * 7 + i / 251) & 0xff);
  }
  return bytes;
}

// Gives both ends of a connected pair to the tests that need no network. EXPECT is used because
// the ASSERT macros can only return from a void function. The streamed error text is evaluated
// only when the check fails, so error() is not touched on a good result.
std::array<Stream, 2> local_pair() {
  auto made = Stream::pair();
  EXPECT_TRUE(made.has_value()) << made.error().str();
  return std::move(*made);
}

// Runs the call once and returns its result together with the time it took. The steady clock does
// not jump when the system time is set, so the tests can put bounds on the duration.
template <typename Call>
auto timed(Call call) {
  const auto start = std::chrono::steady_clock::now();
  auto result = call();
  return std::pair(std::move(result), std::chrono::steady_clock::now() - start);
}

// Each test gets a fresh listener on the loopback address of the family it runs for. The kernel
// completes connections into the listen queue by itself, so a test needs accept() only when it
// uses the server's end.
class StreamEachIp : public testing::EachIp {
 protected:
  void SetUp() override {
    testing::EachIp::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the bind
    // below would still run for a family that was skipped.
    if (IsSkipped()) {
      return;
    }
    auto made = Listener::bind(testing::loopback_address(GetParam()));
    ASSERT_TRUE(made.has_value()) << made.error().str();
    listener_ = std::move(*made);
    // Read back from the bound socket, so the tests connect to the address the listener really
    // has.
    server_ = listener_.local_addr().value();
  }
  Listener listener_;
  Address server_;
};

TEST_P(StreamEachIp, ConnectsWithAndWithoutATimeOut) {
  const auto plain = Stream::connect(server_);
  ASSERT_TRUE(plain.has_value()) << plain.error().str();
  const auto timed_connect = Stream::connect(server_, 5s);
  ASSERT_TRUE(timed_connect.has_value()) << timed_connect.error().str();
  // The timed connect must hand back a blocking stream, whatever it did to the descriptor while it
  // waited.
  EXPECT_FALSE(testing::is_nonblocking(timed_connect->handle().descriptor()));
  EXPECT_TRUE(testing::has_cloexec(timed_connect->handle().descriptor()));
  EXPECT_EQ(timed_connect->peer_addr().value(), server_);
}

TEST_P(StreamEachIp, ARefusedConnectFailsAndClosesWhatItMade) {
  const Address closed = server_;
  // Assigning an empty listener gives up the bound one, so its address was copied first. On
  // loopback the connect is then refused at once, well within the 5 seconds of the timed round.
  listener_ = Listener();  // nobody listens on the port any more
  for (const bool with_timeout : {false, true}) {
    // The next free number is taken before the connect and compared after it. A socket left open
    // by the failed call would occupy that number and make the two differ.
    const int next = next_free_descriptor();
    const auto client = with_timeout ? Stream::connect(closed, 5s) : Stream::connect(closed);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().str(),
              "Stream.connect " + closed.to_string() + ": Connection refused; code: 111");
    EXPECT_EQ(next_free_descriptor(), next);
  }
}

TEST_P(StreamEachIp, ShutdownOfTheWriteSideEndsThePeersStream) {
  const auto client = Stream::connect(server_);
  ASSERT_TRUE(client.has_value());
  const auto connection = listener_.accept();
  ASSERT_TRUE(connection.has_value());
  ASSERT_TRUE(client->send_all(bytes_of("last")).has_value());
  ASSERT_TRUE(client->shutdown(Shutdown::write).has_value());
  std::array<std::byte, 16> buffer{};
  // peek leaves the four bytes in place, so the recv after it gets the same four. The 0 of the
  // last recv is the end of the stream, which arrives only once the data before it has been read.
  EXPECT_EQ(connection->stream.peek(buffer), 4);
  EXPECT_EQ(connection->stream.recv(buffer), 4);
  EXPECT_EQ(text_of(std::span(buffer).first(4)), "last");
  EXPECT_EQ(connection->stream.recv(buffer), 0);
}

// Each option reads back what was set, on both families.
TEST_P(StreamEachIp, TypedOptionsReadBackWhatWasSet) {
  const auto client = Stream::connect(server_);
  ASSERT_TRUE(client.has_value());
  // On comes before off, so the second round has to clear what the first one set; a setter that
  // ignored its argument would fail one of the two.
  for (const bool on : {true, false}) {
    ASSERT_TRUE(client->set_nodelay(on).has_value());
    EXPECT_EQ(client->nodelay(), on);
    ASSERT_TRUE(client->set_keepalive(on).has_value());
    EXPECT_EQ(client->keepalive(), on);
    ASSERT_TRUE(client->set_reuse_address(on).has_value());
    EXPECT_EQ(client->reuse_address(), on);
  }
  // Three different values, so fields that were swapped on the way in or out would show. With
  // these a silent peer is given up after about 30 + 3 * 5 = 45 seconds.
  const KeepaliveTiming timing{.idle = 30s, .interval = 5s, .count = 3};
  ASSERT_TRUE(client->set_keepalive_timing(timing).has_value());
  EXPECT_EQ(client->keepalive_timing(), timing);
  const KeepaliveTiming shortest{.idle = 1s, .interval = 1s, .count = 1};
  ASSERT_TRUE(client->set_keepalive_timing(shortest).has_value());
  EXPECT_EQ(client->keepalive_timing(), shortest);
  // The largest an int holds reaches the kernel, which keeps its own limit.
  const auto at_int = client->set_keepalive_timing({.idle = std::chrono::seconds(INT_MAX)});
  ASSERT_FALSE(at_int.has_value());
  EXPECT_EQ(at_int.error().str(), "Stream.set_keepalive_timing: Invalid argument; code: 22");
  // Out of what the kernel's int holds, refused before a cut value reaches it.
  const auto beyond_int = std::chrono::seconds((std::int64_t{1} << 32) + 1);
  // Each case sets one field and leaves the others at their defaults, so the message can only be
  // about the field that was set.
  struct Refused {
    KeepaliveTiming timing;
    std::string_view message;
  };
  for (const Refused& refused : std::initializer_list<Refused>{
           {.timing = {.idle = 0s}, .message = "idle out of range"},
           {.timing = {.idle = beyond_int}, .message = "idle out of range"},
           {.timing = {.interval = 0s}, .message = "interval out of range"},
           {.timing = {.interval = beyond_int}, .message = "interval out of range"}}) {
    const auto set = client->set_keepalive_timing(refused.timing);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().str(),
              "Stream.set_keepalive_timing: " + std::string(refused.message) + "; code: 22");
  }
  // None of the refused calls, neither the kernel's refusal nor the range checks, may have changed
  // a part of the timing set before them.
  EXPECT_EQ(client->keepalive_timing(), shortest);

  EXPECT_EQ(client->linger().value(), std::nullopt);
  // Zero seconds and no value are different settings: zero keeps linger on and makes close drop
  // the connection at once, while no value turns it off. The round trip has to keep them apart,
  // and it ends with linger off.
  for (const std::optional<std::chrono::seconds> linger :
       {std::optional(0s), std::optional(7s), std::optional<std::chrono::seconds>()}) {
    ASSERT_TRUE(client->set_linger(linger).has_value());
    EXPECT_EQ(client->linger().value(), linger);
  }
  // The largest int is in range here and the call succeeds, unlike the keepalive idle time above.
  // Only success is checked, not what reads back.
  EXPECT_TRUE(client->set_linger(std::chrono::seconds(INT_MAX)).has_value());
  // One value below the range and one above it. The second would become 5 seconds if it were cut
  // to 32 bits.
  for (const auto linger : {-1s, std::chrono::seconds((std::int64_t{1} << 32) + 5)}) {
    const auto set = client->set_linger(linger);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().str(), "Stream.set_linger: time out of range; code: 22");
  }

  // Linux doubles the buffer size it is asked for, to leave room for its own bookkeeping, so 65536
  // may read back as 131072. The checks therefore ask for at least the requested size.
  ASSERT_TRUE(client->set_send_buffer_size(64 * 1024).has_value());
  EXPECT_GE(client->send_buffer_size().value(), 64 * 1024);
  ASSERT_TRUE(client->set_receive_buffer_size(32 * 1024).has_value());
  EXPECT_GE(client->receive_buffer_size().value(), 32 * 1024);
  ASSERT_TRUE(client->set_read_timeout(250ms).has_value());
  // The kernel keeps the time-out in clock ticks and rounds up, so it may read back a little
  // longer than it was set.
  EXPECT_GE(client->read_timeout().value(), 250ms);

  // The time to live belongs to IPv4 and the hop limit to IPv6, so each is tried only on its own
  // family.
  if (GetParam() == Loopback::ipv4) {
    ASSERT_TRUE(client->set_ttl(17).has_value());
    EXPECT_EQ(client->ttl(), 17);
  } else {
    ASSERT_TRUE(client->set_hop_limit(23).has_value());
    EXPECT_EQ(client->hop_limit(), 23);
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, StreamEachIp, testing::each_ip(), testing::family_name);

// Every way a connect can fail closes the socket it made.
TEST(Stream, AFailedConnectClosesWhatItMade) {
  const auto closed_port = Listener::bind(Address::parse("127.0.0.1:0").value());
  ASSERT_TRUE(closed_port.has_value());
  const Address refusing = closed_port->local_addr().value();
  // The process id keeps the names apart from those of another run on the same machine.
  const std::string tag = std::to_string(::getpid());
  struct Case {
    std::string_view name;
    Address to;
    std::string_view error;
  };
  // A missing path fails in the file system lookup with code 2, while an abstract name has no file
  // and is simply refused with 111. The leading NUL that marks an abstract name is built with
  // std::string(1, '\0'), because a literal starting with NUL would convert to an empty string.
  const std::array<Case, 3> cases = {{
      {.name = "closed port", .to = refusing, .error = "Connection refused; code: 111"},
      {.name = "path without a socket",
       .to = *Address::from_path("/nonexistent/brantle-" + tag),
       .error = "No such file or directory; code: 2"},
      {.name = "abstract name nobody holds",
       .to = *Address::from_path(std::string(1, '\0') + "brantle-stream-nobody-" + tag),
       .error = "Connection refused; code: 111"},
  }};
  // The error names the call and the address it was given.
  // Shut down, the listener refuses, and the port stays this test's.
  ASSERT_TRUE(closed_port->handle().shutdown(shut_rdwr).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int next = next_free_descriptor();
    const auto client = Stream::connect(c.to);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().str(),
              "Stream.connect " + c.to.to_string() + ": " + std::string(c.error));
    EXPECT_EQ(next_free_descriptor(), next);
  }
}

// A new network namespace starts with the kernel's own keepalive settings,
// so there a fresh socket's timing is what KeepaliveTiming{} says it is.
TEST(Stream, DefaultKeepaliveTimingIsTheKernels) {
  // Without a private namespace the host's own keepalive settings could differ from the defaults,
  // so the test is skipped with the reason instead of comparing against them.
  if (const std::string why =
          testing::cannot_run_over(Loopback::ipv4, testing::Network::private_namespace);
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  const auto listener = Listener::bind(testing::loopback_address(Loopback::ipv4));
  ASSERT_TRUE(listener.has_value()) << listener.error().str();
  const auto client = Stream::connect(listener->local_addr().value());
  ASSERT_TRUE(client.has_value()) << client.error().str();
  EXPECT_EQ(client->keepalive_timing(), KeepaliveTiming{});
  EXPECT_EQ(client->keepalive(), false);
  EXPECT_EQ(client->nodelay(), false);
}

TEST(Stream, ASendToAPeerThatHasGoneGivesBrokenPipeAndNoSignal) {
  auto [sender, receiver] = local_pair();
  ASSERT_TRUE(receiver.close().has_value());
  // By default SIGPIPE ends the process, so a send that raised it would take the whole test
  // program down before the checks below.
  const auto once = sender.send(bytes_of("x"));
  ASSERT_FALSE(once.has_value());
  EXPECT_EQ(once.error().str(), "Stream.send: Broken pipe; code: 32");
  const auto whole = sender.send_all(bytes_of("whole"));
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().code(), EPIPE);
  EXPECT_EQ(whole.error().transferred(), 0U);
  // A broken pipe is an ordinary system error with its own code, and is kept apart from the end of
  // stream that recv_exact reports.
  EXPECT_FALSE(whole.error().end_of_stream());
}

// More than the kernel buffers at once, so both sides loop.
TEST(Stream, SendAllAndRecvExactMoveAWholeMessageIntact) {
  const auto [sender, receiver] = local_pair();
  // 8 MiB and 13 bytes, 8388621 in all, so the last part is not a round size.
  const std::vector<std::byte> message = pattern((std::size_t{8} << 20) + 13);
  std::vector<std::byte> received(message.size());
  // The reader needs its own thread: send_all blocks once the kernel's buffer is full and goes on
  // only as the other end is emptied. The 30 seconds keep a lost byte from hanging the join.
  std::thread reading([&] {
    const auto got = receiver.recv_exact(received, 30s);
    EXPECT_TRUE(got.has_value()) << got.error().str();
  });
  const auto sent = sender.send_all(message);
  // Joined before any ASSERT, since a failed one returns from the test, and destroying a thread
  // that is still joinable ends the program.
  reading.join();
  ASSERT_TRUE(sent.has_value()) << sent.error().str();
  EXPECT_TRUE(received == message);
  // Not a byte past the message went out.
  ASSERT_TRUE(sender.shutdown(Shutdown::write).has_value());
  std::array<std::byte, 16> after{};
  EXPECT_EQ(receiver.recv(after), 0);
}

// Each send offers what is left of the message and no more: with a small
// send buffer the message goes out in many parts, and the bytes that follow
// it in memory never do.
TEST(Stream, SendAllOffersNoByteBeyondTheMessage) {
  const auto [sender, receiver] = local_pair();
  ASSERT_TRUE(sender.set_send_buffer_size(4096).has_value());
  const std::size_t size = std::size_t{1} << 20;
  // Twice the message, so the bytes behind it are valid memory. A send that offered too much would
  // deliver them and make the received size exceed 1 MiB, instead of failing in some less clear
  // way.
  std::vector<std::byte> memory = pattern(2 * size);
  const std::span<const std::byte> message = std::span(memory).first(size);
  std::vector<std::byte> received;
  std::thread reading([&] {
    std::array<std::byte, 65536> chunk{};
    // Collects until end of stream or an error, without knowing the expected size, so that surplus
    // bytes are counted too.
    for (;;) {
      const auto got = receiver.recv(chunk);
      if (!got || *got == 0) {
        return;
      }
      received.insert(received.end(), chunk.begin(), chunk.begin() + *got);
    }
  });
  const auto sent = sender.send_all(message, 30s);
  // The reader stops only at end of stream, so the write side has to be shut before the join,
  // which would otherwise wait forever.
  ASSERT_TRUE(sender.shutdown(Shutdown::write).has_value());
  reading.join();
  ASSERT_TRUE(sent.has_value()) << sent.error().str();
  ASSERT_EQ(received.size(), size);
  EXPECT_TRUE(std::equal(received.begin(), received.end(), message.begin()));
}

// Each receive asks for what is left of the buffer and no more, so the
// bytes after it stay for the next read.
TEST(Stream, RecvExactTakesNoByteBeyondItsBuffer) {
  const auto [sender, receiver] = local_pair();
  const std::vector<std::byte> message = pattern(std::size_t{8} << 20);
  std::thread writing([&] { EXPECT_TRUE(sender.send_all(message).has_value()); });
  // Two reads of 4 MiB each share one 8 MiB message. If the first took bytes beyond its buffer,
  // the second would come up short and run into its 30 second limit.
  const std::size_t half = message.size() / 2;
  std::vector<std::byte> first(half);
  std::vector<std::byte> second(message.size() - half);
  const auto got_first = receiver.recv_exact(first);
  const auto got_second = receiver.recv_exact(second, 30s);
  writing.join();
  ASSERT_TRUE(got_first.has_value()) << got_first.error().str();
  ASSERT_TRUE(got_second.has_value()) << got_second.error().str();
  EXPECT_TRUE(std::equal(first.begin(), first.end(), message.begin()));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), message.begin() + static_cast<long>(half)));
}

// A signal ends a whole-message wait, with the count so far; nothing is
// retried.
TEST(Stream, ASignalEndsAWholeMessageWaitWithTheCountSoFar) {
  // The handler does nothing but has to exist: the default action of SIGUSR1 ends the process, and
  // an ignored signal would not interrupt the wait.
  struct sigaction quiet{};
  quiet.sa_handler = [](int) {};  // no SA_RESTART
  struct sigaction saved{};
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &saved), 0);
  const auto [sender, receiver] = local_pair();
  for (const bool timed_wait : {false, true}) {
    SCOPED_TRACE(timed_wait ? "with a time-out" : "without");
    // Non-blocking, so that the wait is a poll either way.
    ASSERT_TRUE(receiver.set_nonblocking(true).has_value());
    ASSERT_TRUE(sender.send_all(bytes_of("ab")).has_value());
    // Taken here, on the thread that will wait. Inside the lambda pthread_self() would name the
    // interrupting thread, and the signal would go to the wrong one.
    const pthread_t waiting = ::pthread_self();
    std::thread interrupting([&] {
      // The pause lets recv_exact take the two bytes and start waiting for the other six. A signal
      // that came before the wait would be handled without interrupting it.
      std::this_thread::sleep_for(100ms);
      ::pthread_kill(waiting, SIGUSR1);
    });
    std::array<std::byte, 8> buffer{};
    const auto got = timed_wait ? receiver.recv_exact(buffer, 10s) : receiver.recv_exact(buffer);
    interrupting.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().str(), "Stream.recv_exact: Interrupted system call; code: 4");
    // Two in both rounds, as each round sends its own "ab" and the round before left nothing
    // unread.
    EXPECT_EQ(got.error().transferred(), 2U);
  }
  // The handler is process-wide, so the earlier one is put back for the tests that follow.
  ASSERT_EQ(::sigaction(SIGUSR1, &saved, nullptr), 0);
}

// On a blocking socket without a time-out, a signal meets the receive
// call itself, not a wait: it ends recv_exact with EINTR and the count so
// far, and nothing retries it.
TEST(Stream, ASignalDuringTheReceiveItselfEndsRecvExactWithTheCountSoFar) {
  const auto [sender, receiver] = local_pair();
  ASSERT_TRUE(sender.send_all(bytes_of("ab")).has_value());
  std::array<std::byte, 8> buffer{};
  // Declared outside the block, because the result is checked after the interrupter is gone.
  TransferResult got;
  {
    // The callback is the way out of a hang. Shutting the write side makes a blocked receive
    // return 0, so a recv_exact that retried EINTR would finish with end of stream, and rescued()
    // would tell.
    testing::Interrupter interrupter(
        100ms, 50ms, [&] { EXPECT_TRUE(sender.shutdown(Shutdown::write).has_value()); });
    got = receiver.recv_exact(buffer);
    interrupter.stop();
    EXPECT_FALSE(interrupter.rescued()) << "EINTR was retried until the stream ended";
  }
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().str(), "Stream.recv_exact: Interrupted system call; code: 4");
  EXPECT_EQ(got.error().transferred(), 2U);
  EXPECT_FALSE(got.error().end_of_stream());
  EXPECT_EQ(text_of(std::span(buffer).first(2)), "ab");
}

// The same for a send: Linux lets a blocking send that a signal interrupts
// after it moved bytes return their count, so send_all goes on, and the
// next signal meets a send that has moved nothing; that one ends it with
// EINTR and the count so far, which is what the peer can read.
TEST(Stream, ASignalDuringTheSendItselfEndsSendAllWithTheCountSoFar) {
  const auto [sender, receiver] = local_pair();
  // The buffer is far smaller than the 4 MiB message and nobody reads, so the send is sure to
  // block and be there for the signal.
  ASSERT_TRUE(sender.set_send_buffer_size(16 * 1024).has_value());
  const std::vector<std::byte> message = pattern(std::size_t{4} << 20);
  TransferResult sent;
  {
    // Here the way out is to shut the peer's read side, which makes a blocked send fail with a
    // broken pipe instead of waiting forever.
    testing::Interrupter interrupter(
        100ms, 50ms, [&] { EXPECT_TRUE(receiver.shutdown(Shutdown::read).has_value()); });
    sent = sender.send_all(message);
    interrupter.stop();
    EXPECT_FALSE(interrupter.rescued()) << "EINTR was retried until the peer stopped reading";
  }
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().str(), "Stream.send_all: Interrupted system call; code: 4");
  EXPECT_GT(sent.error().transferred(), 0U);
  EXPECT_LT(sent.error().transferred(), message.size());
  // The sender is still open, so a blocking read would hang after the last byte. Non-blocking, the
  // drain below ends with an error once the buffer is empty.
  ASSERT_TRUE(receiver.set_nonblocking(true).has_value());
  std::vector<std::byte> arrived(message.size());
  std::size_t readable = 0;
  for (;;) {
    const auto got = receiver.recv(std::span(arrived).subspan(readable));
    if (!got || *got == 0) {
      break;
    }
    readable += static_cast<std::size_t>(*got);
  }
  // The count in the error has to match what the peer can read, or a caller could not tell where
  // the message was cut off.
  EXPECT_EQ(readable, sent.error().transferred());
  EXPECT_TRUE(
      std::equal(arrived.begin(), arrived.begin() + static_cast<long>(readable), message.begin()));
}

TEST(Stream, SendAllWaitsOnANonBlockingSocketInsteadOfFailing) {
  const auto [sender, receiver] = local_pair();
  // With the socket non-blocking, a full buffer makes the plain send fail with EAGAIN. send_all
  // has to wait for room and go on, and must leave the mode as it found it.
  ASSERT_TRUE(sender.set_nonblocking(true).has_value());
  const std::vector<std::byte> message = pattern(std::size_t{4} << 20);
  std::vector<std::byte> received(message.size());
  std::thread reading([&] { EXPECT_TRUE(receiver.recv_exact(received).has_value()); });
  const auto sent = sender.send_all(message);
  reading.join();
  ASSERT_TRUE(sent.has_value()) << sent.error().str();
  EXPECT_TRUE(received == message);
  EXPECT_TRUE(testing::is_nonblocking(sender.handle().descriptor()));
}

TEST(Stream, APeerThatEndsEarlyIsAnErrorWithTheCountSoFar) {
  auto [sender, receiver] = local_pair();
  ASSERT_TRUE(sender.send_all(bytes_of("abc")).has_value());
  // Bytes sent before the close stay readable, so recv_exact first gets the three and only then
  // meets the end, five short of its buffer.
  ASSERT_TRUE(sender.close().has_value());
  std::array<std::byte, 8> buffer{};
  const auto got = receiver.recv_exact(buffer);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().end_of_stream());
  EXPECT_EQ(got.error().transferred(), 3U);
  // No system call failed, so there is no error number to report; end_of_stream() is what marks
  // this case.
  EXPECT_EQ(got.error().code(), 0);
  EXPECT_EQ(got.error().str(), "Stream.recv_exact: end of stream after 3 of 8 bytes");
  EXPECT_EQ(text_of(std::span(buffer).first(3)), "abc");
}

// The deadline is over the whole message: bytes that trickle in do not
// extend it, and the socket's mode is left as it was.
TEST(Stream, RecvExactGivesUpAtTheDeadlineWithTheCountSoFar) {
  const auto [sender, receiver] = local_pair();
  for (const bool nonblocking : {false, true}) {
    ASSERT_TRUE(receiver.set_nonblocking(nonblocking).has_value());
    // The bytes go out at about 0, 60, 120 and 180 ms, so the 150 ms deadline falls before the
    // fourth. Were the time-out restarted by each byte, all four would arrive and the check for
    // fewer than four would fail.
    std::thread trickle([&] {
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(sender.send(bytes_of("z")), 1);
        std::this_thread::sleep_for(60ms);
      }
    });
    std::array<std::byte, 64> buffer{};
    const auto [got, took] = timed([&] { return receiver.recv_exact(buffer, 150ms); });
    trickle.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().str(), "Stream.recv_exact: Connection timed out; code: 110");
    EXPECT_GE(got.error().transferred(), 1U);
    EXPECT_LT(got.error().transferred(), 4U);
    // The lower bound leaves 10 ms of slack for timer rounding, and the upper one is wide enough
    // for a busy machine.
    EXPECT_GE(took, 140ms);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(testing::is_nonblocking(receiver.handle().descriptor()), nonblocking);
    std::array<std::byte, 64> rest{};
    EXPECT_TRUE(receiver.recv(rest).has_value());  // the last byte, so the next round starts empty
  }
}

TEST(Stream, SendAllGivesUpAtTheDeadlineWhenNobodyReads) {
  const auto [sender, receiver] = local_pair();
  // With nobody reading, a small part of the 16 MiB fits into the kernel's buffers and the rest
  // never can. The count must therefore lie strictly between zero and the whole size.
  ASSERT_TRUE(sender.set_send_buffer_size(16 * 1024).has_value());
  const std::vector<std::byte> message = pattern(std::size_t{16} << 20);
  const auto [sent, took] = timed([&] { return sender.send_all(message, 100ms); });
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().code(), ETIMEDOUT);
  EXPECT_GT(sent.error().transferred(), 0U);
  EXPECT_LT(sent.error().transferred(), message.size());
  EXPECT_GE(took, 90ms);
  EXPECT_FALSE(testing::is_nonblocking(sender.handle().descriptor()));
}

TEST(Stream, NegativeTimeOutsAreRefusedBeforeAnyCall) {
  const auto [sender, receiver] = local_pair();
  std::array<std::byte, 4> buffer{};
  const auto sent = sender.send_all(bytes_of("data"), -1ms);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().str(), "Stream.send_all: negative time-out; code: 22");
  EXPECT_EQ(sent.error().transferred(), 0U);
  const auto got = receiver.recv_exact(buffer, -1ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().str(), "Stream.recv_exact: negative time-out; code: 22");
  EXPECT_EQ(got.error().transferred(), 0U);
  // A connect that was really tried would report its failure with the address in the text. The
  // message without one shows that the time-out was checked first.
  const auto connected = Stream::connect(Address::parse("127.0.0.1:1").value(), -5ms);
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().str(), "Stream.connect: negative time-out; code: 22");
  // Nothing was sent by the refused call.
  ASSERT_TRUE(receiver.set_nonblocking(true).has_value());
  // EAGAIN means that the receive buffer is empty.
  EXPECT_EQ(receiver.recv(buffer).error().code(), EAGAIN);
}

// A zero time-out waits no time, but does what needs no wait.
TEST(Stream, ZeroTimeOutsDoWhatNeedsNoWait) {
  const auto [sender, receiver] = local_pair();
  // Three bytes fit into the empty buffer at once, and on a local pair they are readable as soon
  // as the send returns, so neither call has to wait.
  ASSERT_TRUE(sender.send_all(bytes_of("now"), 0ms).has_value());
  std::array<std::byte, 3> buffer{};
  ASSERT_TRUE(receiver.recv_exact(buffer, 0ms).has_value());
  EXPECT_EQ(text_of(buffer), "now");

  // mkdtemp writes the unique name over the X characters in place, so the string has to be
  // modifiable and names a real directory only after the call.
  std::string directory = (std::filesystem::temp_directory_path() / "stream-XXXXXX").string();
  ASSERT_NE(::mkdtemp(directory.data()), nullptr);
  const Address path = Address::from_path(directory + "/s").value();
  const auto listener = Listener::bind(path);
  ASSERT_TRUE(listener.has_value()) << listener.error().str();
  // A local connect is taken in the call itself.
  const auto connected = Stream::connect(path, 0ms);
  // No accept is needed, as the listen queue takes the connection. EXPECT rather than ASSERT lets
  // the directory be removed even if this fails.
  EXPECT_TRUE(connected.has_value()) << connected.error().str();
  std::filesystem::remove_all(directory);
}

TEST(Stream, BothEndsOfAPairAreCloseOnExec) {
  const auto [first, second] = local_pair();
  EXPECT_TRUE(testing::has_cloexec(first.handle().descriptor()));
  EXPECT_TRUE(testing::has_cloexec(second.handle().descriptor()));
}

TEST(Stream, EmptyMessagesNeedNoPeer) {
  const auto [sender, receiver] = local_pair();
  // Nothing is ever sent to this end, so a receive that asked the kernel anyway would fail with
  // EAGAIN and show up here.
  ASSERT_TRUE(receiver.set_nonblocking(true).has_value());
  EXPECT_TRUE(sender.send_all({}).has_value());
  EXPECT_TRUE(receiver.recv_exact({}, 0ms).has_value());
}

// The close reports; after it nothing is owned, so a second close is
// refused by the system, and so is a close of a stream that owns nothing.
TEST(Stream, CloseReportsAndASecondIsABadDescriptor) {
  auto [first, second] = local_pair();
  // Noted before the close, since the stream no longer has a descriptor to ask for afterwards.
  const int descriptor = first.handle().descriptor();
  EXPECT_TRUE(first.close().has_value());
  EXPECT_FALSE(first);
  EXPECT_FALSE(testing::is_open(descriptor));
  EXPECT_EQ(first.close().error().str(), "SocketBase.close: Bad file descriptor; code: 9");
  EXPECT_EQ(Stream().close().error().code(), EBADF);
}

TEST(Stream, DefaultOwnsNothingAndAdoptsAnOwner) {
  const Stream none;
  EXPECT_FALSE(none);
  OwnedFd made = testing::raw_socket(af_inet, sock_stream);
  // The number is kept because made gives up its ownership below. The same number inside the
  // stream shows that the descriptor was taken over and not duplicated, and the end of the block
  // closes it.
  const int descriptor = made.descriptor();
  {
    const Stream adopted(std::move(made));
    EXPECT_TRUE(adopted);
    EXPECT_EQ(adopted.handle().descriptor(), descriptor);
  }
  EXPECT_FALSE(testing::is_open(descriptor));
}

}  // namespace
}  // namespace brantle
