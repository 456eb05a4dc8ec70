#include "brantle/stream.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brantle/listener.hpp"
#include "loopback.hpp"
#include "owning.hpp"

namespace brantle {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::Loopback;
using testing::next_free_descriptor;
using testing::text_of;

std::vector<std::byte> pattern(std::size_t size) {
  std::vector<std::byte> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::byte>((i * 7 + i / 251) & 0xff);
  }
  return bytes;
}

std::array<Stream, 2> local_pair() {
  auto made = Stream::pair();
  EXPECT_TRUE(made.has_value()) << made.error().str();
  return std::move(*made);
}

template <typename Call>
auto timed(Call call) {
  const auto start = std::chrono::steady_clock::now();
  auto result = call();
  return std::pair(std::move(result), std::chrono::steady_clock::now() - start);
}

class StreamEachIp : public ::testing::TestWithParam<Loopback> {
 protected:
  void SetUp() override {
    if (const std::string why = testing::unavailable(GetParam()); !why.empty()) {
      GTEST_SKIP() << why;
    }
    auto made = Listener::bind(testing::loopback_address(GetParam()));
    ASSERT_TRUE(made.has_value()) << made.error().str();
    listener_ = std::move(*made);
    server_ = listener_.local_addr().value();
  }
  Listener listener_;
  Address server_;
};

std::string family_name(const ::testing::TestParamInfo<Loopback>& info) {
  return std::string(testing::name_of(info.param));
}

TEST_P(StreamEachIp, ConnectsWithAndWithoutATimeOut) {
  const auto plain = Stream::connect(server_);
  ASSERT_TRUE(plain.has_value()) << plain.error().str();
  const auto timed_connect = Stream::connect(server_, 5s);
  ASSERT_TRUE(timed_connect.has_value()) << timed_connect.error().str();
  EXPECT_FALSE(testing::is_nonblocking(timed_connect->handle().descriptor()));
  EXPECT_TRUE(testing::has_cloexec(timed_connect->handle().descriptor()));
  EXPECT_EQ(timed_connect->peer_addr().value(), server_);
}

TEST_P(StreamEachIp, ARefusedConnectFailsAndClosesWhatItMade) {
  const Address closed = server_;
  listener_ = Listener();  // nobody listens on the port any more
  for (const bool with_timeout : {false, true}) {
    const int next = next_free_descriptor();
    const auto client = with_timeout ? Stream::connect(closed, 5s) : Stream::connect(closed);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().str(), "Connection refused; code: 111");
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
  EXPECT_EQ(connection->stream.peek(buffer), 4);
  EXPECT_EQ(connection->stream.recv(buffer), 4);
  EXPECT_EQ(text_of(buffer, 4), "last");
  EXPECT_EQ(connection->stream.recv(buffer), 0);
}

// Each option reads back what was set, on both families.
TEST_P(StreamEachIp, TypedOptionsReadBackWhatWasSet) {
  const auto client = Stream::connect(server_);
  ASSERT_TRUE(client.has_value());
  for (const bool on : {true, false}) {
    ASSERT_TRUE(client->set_nodelay(on).has_value());
    EXPECT_EQ(client->nodelay(), on);
    ASSERT_TRUE(client->set_keepalive(on).has_value());
    EXPECT_EQ(client->keepalive(), on);
    ASSERT_TRUE(client->set_reuse_address(on).has_value());
    EXPECT_EQ(client->reuse_address(), on);
  }
  const KeepaliveTiming timing{.idle = 30s, .interval = 5s, .count = 3};
  ASSERT_TRUE(client->set_keepalive_timing(timing).has_value());
  EXPECT_EQ(client->keepalive_timing(), timing);
  const auto zero_idle = client->set_keepalive_timing({.idle = 0s});
  ASSERT_FALSE(zero_idle.has_value());
  EXPECT_EQ(zero_idle.error().code(), EINVAL);

  EXPECT_EQ(client->linger().value(), std::nullopt);
  for (const std::optional<std::chrono::seconds> linger :
       {std::optional(0s), std::optional(7s), std::optional<std::chrono::seconds>()}) {
    ASSERT_TRUE(client->set_linger(linger).has_value());
    EXPECT_EQ(client->linger().value(), linger);
  }

  ASSERT_TRUE(client->set_send_buffer_size(64 * 1024).has_value());
  EXPECT_GE(client->send_buffer_size().value(), 64 * 1024);
  ASSERT_TRUE(client->set_receive_buffer_size(32 * 1024).has_value());
  EXPECT_GE(client->receive_buffer_size().value(), 32 * 1024);
  ASSERT_TRUE(client->set_read_timeout(250ms).has_value());
  EXPECT_GE(client->read_timeout().value(), 250ms);

  if (GetParam() == Loopback::ipv4) {
    ASSERT_TRUE(client->set_ttl(17).has_value());
    EXPECT_EQ(client->ttl(), 17);
  } else {
    ASSERT_TRUE(client->set_hop_limit(23).has_value());
    EXPECT_EQ(client->hop_limit(), 23);
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, StreamEachIp, ::testing::Values(Loopback::ipv4, Loopback::ipv6),
                         family_name);

TEST(Stream, ASendToAPeerThatHasGoneGivesBrokenPipeAndNoSignal) {
  auto [sender, receiver] = local_pair();
  ASSERT_TRUE(receiver.close().has_value());
  const auto once = sender.send(bytes_of("x"));
  ASSERT_FALSE(once.has_value());
  EXPECT_EQ(once.error().str(), "Broken pipe; code: 32");
  const auto whole = sender.send_all(bytes_of("whole"));
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().code(), EPIPE);
  EXPECT_EQ(whole.error().transferred(), 0U);
  EXPECT_FALSE(whole.error().end_of_stream());
}

// More than the kernel buffers at once, so both sides loop.
TEST(Stream, SendAllAndRecvExactMoveAWholeMessageIntact) {
  const auto [sender, receiver] = local_pair();
  const std::vector<std::byte> message = pattern((std::size_t{8} << 20U) + 13);
  std::vector<std::byte> received(message.size());
  std::thread reading([&] {
    const auto got = receiver.recv_exact(received, 30s);
    EXPECT_TRUE(got.has_value()) << got.error().str();
  });
  const auto sent = sender.send_all(message);
  reading.join();
  ASSERT_TRUE(sent.has_value()) << sent.error().str();
  EXPECT_TRUE(received == message);
}

TEST(Stream, SendAllWaitsOnANonBlockingSocketInsteadOfFailing) {
  const auto [sender, receiver] = local_pair();
  ASSERT_TRUE(sender.set_nonblocking(true).has_value());
  const std::vector<std::byte> message = pattern(std::size_t{4} << 20U);
  std::vector<std::byte> received(message.size());
  std::thread reading([&] { [[maybe_unused]] const auto got = receiver.recv_exact(received); });
  const auto sent = sender.send_all(message);
  reading.join();
  ASSERT_TRUE(sent.has_value()) << sent.error().str();
  EXPECT_TRUE(received == message);
  EXPECT_TRUE(testing::is_nonblocking(sender.handle().descriptor()));
}

TEST(Stream, APeerThatEndsEarlyIsAnErrorWithTheCountSoFar) {
  auto [sender, receiver] = local_pair();
  ASSERT_TRUE(sender.send_all(bytes_of("abc")).has_value());
  ASSERT_TRUE(sender.close().has_value());
  std::array<std::byte, 8> buffer{};
  const auto got = receiver.recv_exact(buffer);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().end_of_stream());
  EXPECT_EQ(got.error().transferred(), 3U);
  EXPECT_EQ(got.error().code(), 0);
  EXPECT_EQ(got.error().str(), "Stream.recv_exact: end of stream after 3 of 8 bytes");
  EXPECT_EQ(text_of(buffer, 3), "abc");
}

// The deadline is over the whole message: bytes that trickle in do not
// extend it, and the socket's mode is left as it was.
TEST(Stream, RecvExactGivesUpAtTheDeadlineWithTheCountSoFar) {
  const auto [sender, receiver] = local_pair();
  for (const bool nonblocking : {false, true}) {
    ASSERT_TRUE(receiver.set_nonblocking(nonblocking).has_value());
    std::thread trickle([&] {
      for (int i = 0; i < 4; ++i) {
        [[maybe_unused]] const auto sent = sender.send(bytes_of("z"));
        std::this_thread::sleep_for(60ms);
      }
    });
    std::array<std::byte, 64> buffer{};
    const auto [got, took] = timed([&] { return receiver.recv_exact(buffer, 150ms); });
    trickle.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().str(), "Connection timed out; code: 110");
    EXPECT_GE(got.error().transferred(), 1U);
    EXPECT_LT(got.error().transferred(), 4U);
    EXPECT_GE(took, 140ms);
    EXPECT_LT(took, 230ms);
    EXPECT_EQ(testing::is_nonblocking(receiver.handle().descriptor()), nonblocking);
    std::array<std::byte, 64> rest{};
    [[maybe_unused]] const auto drained = receiver.recv(rest);  // for the next round
  }
}

TEST(Stream, SendAllGivesUpAtTheDeadlineWhenNobodyReads) {
  const auto [sender, receiver] = local_pair();
  ASSERT_TRUE(sender.set_send_buffer_size(16 * 1024).has_value());
  const std::vector<std::byte> message = pattern(std::size_t{16} << 20U);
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
  const auto got = receiver.recv_exact(buffer, -1ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().str(), "Stream.recv_exact: negative time-out; code: 22");
  const auto connected = Stream::connect(Address::parse("127.0.0.1:1").value(), -5ms);
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().str(), "Stream.connect: negative time-out; code: 22");
  // Nothing was sent by the refused call.
  ASSERT_TRUE(receiver.set_nonblocking(true).has_value());
  EXPECT_EQ(receiver.recv(buffer).error().code(), EAGAIN);
}

TEST(Stream, EmptyMessagesNeedNoPeer) {
  const auto [sender, receiver] = local_pair();
  ASSERT_TRUE(receiver.set_nonblocking(true).has_value());
  EXPECT_TRUE(sender.send_all({}).has_value());
  EXPECT_TRUE(receiver.recv_exact({}, 0ms).has_value());
}

TEST(Stream, DefaultOwnsNothingAndAdoptsAnOwner) {
  const Stream none;
  EXPECT_FALSE(none);
  auto made = OwnedSocket::create(af_inet, sock_stream, 0);
  ASSERT_TRUE(made.has_value());
  const int descriptor = made->get().descriptor();
  {
    const Stream adopted(std::move(*made));
    EXPECT_TRUE(adopted);
    EXPECT_EQ(adopted.handle().descriptor(), descriptor);
  }
  EXPECT_FALSE(testing::is_open(descriptor));
}

}  // namespace
}  // namespace brantle
