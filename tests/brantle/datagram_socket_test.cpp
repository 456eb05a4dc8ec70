// SPDX-License-Identifier: MIT
#include "brantle/datagram_socket.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>

#include "each_ip.hpp"
#include "loopback.hpp"
#include "owning.hpp"

namespace brantle {
namespace {

using testing::bytes_of;
using testing::Loopback;
using testing::text_of;

using DatagramEachIp = testing::EachIp;

TEST_P(DatagramEachIp, SendToReachesABoundSocketWhichSeesTheSender) {
  const auto receiver = DatagramSocket::bind(testing::loopback_address(GetParam()));
  ASSERT_TRUE(receiver.has_value()) << receiver.error().str();
  EXPECT_TRUE(testing::has_cloexec(receiver->handle().descriptor()));
  const Address to = receiver->local_addr().value();
  const auto sender =
      DatagramSocket::open(GetParam() == Loopback::ipv4 ? Family::ipv4 : Family::ipv6);
  ASSERT_TRUE(sender.has_value()) << sender.error().str();

  EXPECT_EQ(sender->send_to(bytes_of("ping"), to), 4);
  std::array<std::byte, 16> buffer{};
  const auto got = receiver->recv_from(buffer);
  ASSERT_TRUE(got.has_value()) << got.error().str();
  EXPECT_EQ(got->size, 4);
  EXPECT_EQ(text_of(std::span(buffer).first(4)), "ping");
  // The sender was bound by its first send, to the wildcard: only its port shows.
  EXPECT_EQ(got->from.ip(), to.ip());
  EXPECT_EQ(got->from.port(), sender->local_addr().value().port());

  // Connected, the pair goes without addresses.
  ASSERT_TRUE(receiver->connect(got->from).has_value());
  ASSERT_TRUE(sender->connect(to).has_value());
  EXPECT_EQ(sender->peer_addr().value(), to);
  EXPECT_EQ(receiver->send(bytes_of("pong")), 4);
  EXPECT_EQ(sender->recv(buffer), 4);
  EXPECT_EQ(text_of(std::span(buffer).first(4)), "pong");
}

INSTANTIATE_TEST_SUITE_P(Loopback, DatagramEachIp, testing::each_ip(), testing::family_name);

TEST(DatagramSocket, ALocalPathSocketReceivesFromALocalSender) {
  std::string directory = (std::filesystem::temp_directory_path() / "datagram-XXXXXX").string();
  ASSERT_NE(::mkdtemp(directory.data()), nullptr);
  const Address here = Address::from_path(directory + "/receiver").value();
  const Address there = Address::from_path(directory + "/sender").value();
  const auto receiver = DatagramSocket::bind(here);
  ASSERT_TRUE(receiver.has_value()) << receiver.error().str();
  const auto sender = DatagramSocket::bind(there);
  ASSERT_TRUE(sender.has_value()) << sender.error().str();
  EXPECT_EQ(sender->send_to(bytes_of("local"), here), 5);
  std::array<std::byte, 16> buffer{};
  const auto got = receiver->recv_from(buffer);
  ASSERT_TRUE(got.has_value()) << got.error().str();
  EXPECT_EQ(text_of(std::span(buffer).first(5)), "local");
  EXPECT_EQ(got->from, there);
  std::filesystem::remove_all(directory);
}

TEST(DatagramSocket, APairKeepsMessageBoundaries) {
  const auto pair = DatagramSocket::pair();
  ASSERT_TRUE(pair.has_value()) << pair.error().str();
  const auto& [first, second] = *pair;
  EXPECT_TRUE(testing::has_cloexec(first.handle().descriptor()));
  EXPECT_TRUE(testing::has_cloexec(second.handle().descriptor()));
  EXPECT_EQ(first.send(bytes_of("one")), 3);
  EXPECT_EQ(first.send(bytes_of("three")), 5);
  std::array<std::byte, 16> buffer{};
  EXPECT_EQ(second.recv(buffer), 3);
  EXPECT_EQ(second.recv(buffer), 5);
  EXPECT_EQ(text_of(std::span(buffer).first(5)), "three");
}

// The sender's address is as long as the system reports, though the
// storage it is written into is far longer: an unnamed sender has none.
TEST(DatagramSocket, AnUnnamedSenderGivesAnEmptyAddressAndAFailedReceiveNone) {
  const auto pair = DatagramSocket::pair();
  ASSERT_TRUE(pair.has_value()) << pair.error().str();
  const auto& [first, second] = *pair;
  std::array<std::byte, 16> buffer{};
  ASSERT_TRUE(second.set_nonblocking(true).has_value());
  const auto none = second.recv_from(buffer);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error() == std::errc::resource_unavailable_try_again);

  EXPECT_EQ(first.send(bytes_of("unnamed")), 7);
  const auto got = second.recv_from(buffer);
  ASSERT_TRUE(got.has_value()) << got.error().str();
  EXPECT_EQ(got->size, 7);
  EXPECT_EQ(got->from.size(), 0U);
  EXPECT_EQ(got->from, Address());
}

TEST(DatagramSocket, BroadcastReadsBackWhatWasSet) {
  const auto socket = DatagramSocket::open(Family::ipv4);
  ASSERT_TRUE(socket.has_value());
  for (const bool on : {true, false}) {
    ASSERT_TRUE(socket->set_broadcast(on).has_value());
    EXPECT_EQ(socket->broadcast(), on);
  }
}

TEST(DatagramSocket, ASendToAPeerThatHasGoneRaisesNoSignal) {
  auto pair = DatagramSocket::pair();
  ASSERT_TRUE(pair.has_value());
  ASSERT_TRUE((*pair)[1].close().has_value());
  const auto sent = (*pair)[0].send(bytes_of("x"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().code(), ECONNREFUSED);
}

TEST(DatagramSocket, BindToAnAddressInUseFails) {
  const auto first = DatagramSocket::bind(Address::parse("127.0.0.1:0").value());
  ASSERT_TRUE(first.has_value());
  const int next = testing::next_free_descriptor();
  const Address taken = first->local_addr().value();
  const auto second = DatagramSocket::bind(taken);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().str(),
            "DatagramSocket.bind " + taken.to_string() + ": Address already in use; code: 98");
  EXPECT_EQ(testing::next_free_descriptor(), next);
}

}  // namespace
}  // namespace brantle
