// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "brantle/datagram_socket.hpp"
#include "loopback.hpp"
#include "netns.hpp"
#include "owning.hpp"

namespace brantle {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::text_of;

// Checks the multicast options and group membership of DatagramSocket on real sockets. The option
// and refusal tests need no traffic, while the Multicast fixture runs each of its tests once per
// address family. Its SetUp binds a member to a wildcard address, opens an unbound sender and
// builds the group address from the member's port, so datagrams sent to the group reach that
// socket. The tests then join, send and read through received(), where a long wait expects an
// arrival and a short one expects silence.
TEST(MulticastOptions, ReadBackWhatWasSet) {
  const auto v4 = DatagramSocket::open(Family::ipv4);
  ASSERT_TRUE(v4.has_value()) << v4.error().str();
  EXPECT_EQ(v4->multicast_ttl(), 1);
  EXPECT_EQ(v4->multicast_loop_v4(), true);
  ASSERT_TRUE(v4->set_multicast_ttl(7).has_value());
  EXPECT_EQ(v4->multicast_ttl(), 7);
  ASSERT_TRUE(v4->set_multicast_loop_v4(false).has_value());
  EXPECT_EQ(v4->multicast_loop_v4(), false);
  // 256 is the first value past the range, and code 22 is EINVAL, the same error the IPv6 half
  // expects below.
  EXPECT_EQ(v4->set_multicast_ttl(256).error().str(),
            "DatagramSocket.set_multicast_ttl: hops out of range (0 to 255); code: 22");

  // The IPv4 checks have already run here, so a host without IPv6 loopback skips only the rest,
  // though the whole test is reported as skipped.
  if (const std::string why = testing::unavailable(testing::Loopback::ipv6); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const auto v6 = DatagramSocket::open(Family::ipv6);
  ASSERT_TRUE(v6.has_value()) << v6.error().str();
  EXPECT_EQ(v6->multicast_hop_limit(), 1);
  EXPECT_EQ(v6->multicast_loop_v6(), true);
  ASSERT_TRUE(v6->set_multicast_hop_limit(9).has_value());
  EXPECT_EQ(v6->multicast_hop_limit(), 9);
  ASSERT_TRUE(v6->set_multicast_loop_v6(false).has_value());
  EXPECT_EQ(v6->multicast_loop_v6(), false);
  EXPECT_EQ(v6->set_multicast_hop_limit(256).error().code(), EINVAL);
}

// Two kinds of refusal are told apart: an address that is not IP at all gives EAFNOSUPPORT (97),
// and an IP address outside the multicast range gives EINVAL.
TEST(MulticastMembership, WhatIsNoGroupIsRefused) {
  const auto socket = DatagramSocket::open(Family::ipv4);
  ASSERT_TRUE(socket.has_value());
  const auto local = socket->join_multicast(Address::from_path("/tmp/x").value());
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(local.error().str(),
            "DatagramSocket.join_multicast /tmp/x: not an IP group address; code: 97");
  // A default Address has no IP family either, so leaving is refused just as joining a path is.
  EXPECT_EQ(socket->leave_multicast(Address()).error().code(), EAFNOSUPPORT);
  // As long as an IPv6 record, still no IPv6 group.
  const auto long_path =
      socket->join_multicast(Address::from_path("/tmp/a-path-as-long-as-an-ipv6-record").value());
  ASSERT_FALSE(long_path.has_value());
  EXPECT_EQ(long_path.error().code(), EAFNOSUPPORT);
  EXPECT_EQ(socket->join_multicast(Address::parse("127.0.0.1:0").value()).error().code(), EINVAL);
}

// One parameter set of the Multicast tests. SetUp keeps only the IP of the group text and puts the
// member's port in place of the 0.
struct Group {
  Family family;
  const char* group;  // with port 0
};

class Multicast : public ::testing::TestWithParam<Group> {
 protected:
  // A skip or a failed assertion in here also keeps the test body from running, so the bodies can
  // rely on both sockets being open.
  void SetUp() override {
    const testing::MulticastInterface& interface = testing::multicast_interface();
    if (!interface.failure.empty()) {
      GTEST_SKIP() << interface.failure;
    }
    index_ = interface.index;
    const bool v4 = GetParam().family == Family::ipv4;
    // Port 0 lets the kernel choose a free port, so parallel runs do not collide; the number is
    // known only after the bind.
    auto member = DatagramSocket::bind(Address::parse(v4 ? "0.0.0.0:0" : "[::]:0").value());
    ASSERT_TRUE(member.has_value()) << member.error().str();
    member_ = std::move(*member);
    auto sender = DatagramSocket::open(GetParam().family);
    ASSERT_TRUE(sender.has_value()) << sender.error().str();
    sender_ = std::move(*sender);
    const Address group = Address::parse(GetParam().group).value();
    // The member hears only datagrams addressed to its own port, so the group address must carry
    // it.
    group_ = Address::from_ip(group.ip(), member_.local_addr().value().port()).value();
    source_ = v4 ? interface.ipv4 : interface.ipv6;
  }

  // What the member receives within `wait`, empty for nothing.
  std::string received(std::chrono::milliseconds wait) {
    // A wait that runs out is an error of its own (ETIMEDOUT).
    const auto ready = member_.wait_ready(poll_in, wait);
    // Only a timeout counts as silence. Another error also returns an empty text but is recorded
    // as a failure, so a test expecting "" cannot pass because of it.
    if (!ready) {
      EXPECT_EQ(ready.error().code(), ETIMEDOUT) << ready.error().str();
      return {};
    }
    std::array<std::byte, 32> buffer{};
    const auto got = member_.recv_from(buffer);
    EXPECT_TRUE(got.has_value());
    // Only the IP is compared, since the sender's port is picked by the kernel.
    EXPECT_EQ(got->from.ip(), source_);
    return text_of(std::span(buffer).first(static_cast<std::size_t>(got->size)));
  }

  std::uint32_t index_ = 0;
  DatagramSocket member_;
  DatagramSocket sender_;
  Address group_;
  std::string source_;
};

TEST_P(Multicast, AMemberReceivesAndOneThatLeftDoesNot) {
  ASSERT_TRUE(member_.join_multicast(group_, index_).has_value());
  // A second join of the same group on the same interface is an error, not a silent success, and
  // leaves the first membership in force, as the delivery below shows.
  EXPECT_EQ(member_.join_multicast(group_, index_).error().code(), EADDRINUSE);
  EXPECT_EQ(sender_.send_to(bytes_of("joined"), group_), 6);
  EXPECT_EQ(received(2s), "joined");

  ASSERT_TRUE(member_.leave_multicast(group_, index_).has_value());
  EXPECT_EQ(member_.leave_multicast(group_, index_).error().code(), EADDRNOTAVAIL);
  // Sending needs no member: all 4 bytes are accepted although nobody is left to receive them.
  EXPECT_EQ(sender_.send_to(bytes_of("left"), group_), 4);
  EXPECT_EQ(received(200ms), "");
}

// With loopback off, a member on this host hears nothing of this sender.
TEST_P(Multicast, LoopbackOffKeepsSendsFromMembersHere) {
  ASSERT_TRUE(member_.join_multicast(group_, index_).has_value());
  const bool v4 = GetParam().family == Family::ipv4;
  // The option is set on the sender, because on Linux the sending socket decides whether its
  // datagrams loop back.
  const auto set_loop = [&](bool on) {
    return v4 ? sender_.set_multicast_loop_v4(on) : sender_.set_multicast_loop_v6(on);
  };
  ASSERT_TRUE(set_loop(false).has_value());
  EXPECT_EQ(sender_.send_to(bytes_of("quiet"), group_), 5);
  EXPECT_EQ(received(200ms), "");
  ASSERT_TRUE(set_loop(true).has_value());
  EXPECT_EQ(sender_.send_to(bytes_of("heard"), group_), 5);
  // This also guards the silent check: had "quiet" merely been late, it would be read here first
  // and the comparison would fail.
  EXPECT_EQ(received(2s), "heard");
}

INSTANTIATE_TEST_SUITE_P(Families, Multicast,
                         ::testing::Values(Group{Family::ipv4, "239.1.2.3:0"},
                                           Group{Family::ipv6, "[ff05::1:3]:0"}),
                         [](const ::testing::TestParamInfo<Group>& tested) {
                           return std::string(tested.param.family == Family::ipv4 ? "ipv4"
                                                                                  : "ipv6");
                         });

}  // namespace
}  // namespace brantle
