// SPDX-License-Identifier: MIT
#include "brantle/datagram_socket.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

#include "each_ip.hpp"
#include "loopback.hpp"
#include "owning.hpp"

namespace brantle {
namespace {

using testing::bytes_of;
using testing::Loopback;
using testing::text_of;

using DatagramEachIp = testing::EachIp;

// Goes from the unconnected to the connected state on the same two sockets: the first datagram
// tells the receiver where the sender is, and that address is then what the receiver connects to.
TEST_P(DatagramEachIp, SendToReachesABoundSocketWhichSeesTheSender) {
  const auto receiver = DatagramSocket::bind(testing::loopback_address(GetParam()));
  ASSERT_TRUE(receiver.has_value()) << receiver.error().str();
  EXPECT_TRUE(testing::has_cloexec(receiver->handle().descriptor()));
  const Address to = receiver->local_addr().value();
  const auto sender =
      DatagramSocket::open(GetParam() == Loopback::ipv4 ? Family::ipv4 : Family::ipv6);
  ASSERT_TRUE(sender.has_value()) << sender.error().str();

  // Comparing the result with a number checks two things at once: an expected that holds an error
  // is not equal to any value, so a failed send fails here too.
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
  // Both ends must be connected before the exchange below, because send() names no destination.
  // The receiver used got->from and not the sender's local_addr(), whose IP is still the wildcard
  // at that point.
  ASSERT_TRUE(sender->connect(to).has_value());
  EXPECT_EQ(sender->peer_addr().value(), to);
  EXPECT_EQ(receiver->send(bytes_of("pong")), 4);
  EXPECT_EQ(sender->recv(buffer), 4);
  EXPECT_EQ(text_of(std::span(buffer).first(4)), "pong");
}

// Pins the return type at compile time, so that the result can be handed straight to
// DatagramSocket::open, as the next test does, with no cast.
static_assert(std::is_same_v<decltype(std::declval<const Address&>().family()), Family>);

TEST_P(DatagramEachIp, OpensASocketOfTheFamilyAnAddressGives) {
  const auto receiver = DatagramSocket::bind(testing::loopback_address(GetParam()));
  ASSERT_TRUE(receiver.has_value()) << receiver.error().str();
  const Address to = receiver->local_addr().value();
  EXPECT_EQ(to.family(), GetParam() == Loopback::ipv4 ? Family::ipv4 : Family::ipv6);
  // The same value must also compare equal to the system's address family constant, not just to
  // the library's enumerator.
  EXPECT_EQ(to.family(), GetParam() == Loopback::ipv4 ? af_inet : af_inet6);

  // A socket can send only to addresses of its own family; taking the family from the destination
  // keeps the two in step without the test choosing it again.
  const auto sender = DatagramSocket::open(to.family());
  ASSERT_TRUE(sender.has_value()) << sender.error().str();
  // Checked before the first send: a socket not yet bound already reports an address of its
  // family.
  EXPECT_EQ(sender->local_addr().value().family(), to.family());
  EXPECT_EQ(sender->send_to(bytes_of("ping"), to), 4);
  std::array<std::byte, 16> buffer{};
  EXPECT_EQ(receiver->recv(buffer), 4);
}

INSTANTIATE_TEST_SUITE_P(Loopback, DatagramEachIp, testing::each_ip(), testing::family_name);

TEST(DatagramSocket, ALocalPathSocketReceivesFromALocalSender) {
  std::string directory = (std::filesystem::temp_directory_path() / "datagram-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in the string itself, so the string must not be const. A fresh
  // directory also keeps the paths free, since binding to a path that exists fails.
  ASSERT_NE(::mkdtemp(directory.data()), nullptr);
  const Address here = Address::from_path(directory + "/receiver").value();
  const Address there = Address::from_path(directory + "/sender").value();
  const auto receiver = DatagramSocket::bind(here);
  ASSERT_TRUE(receiver.has_value()) << receiver.error().str();
  // The sender is bound too, because a local socket without a path has no address for the receiver
  // to see; the comparison with `there` depends on it.
  const auto sender = DatagramSocket::bind(there);
  ASSERT_TRUE(sender.has_value()) << sender.error().str();
  EXPECT_EQ(sender->send_to(bytes_of("local"), here), 5);
  std::array<std::byte, 16> buffer{};
  const auto got = receiver->recv_from(buffer);
  ASSERT_TRUE(got.has_value()) << got.error().str();
  EXPECT_EQ(text_of(std::span(buffer).first(5)), "local");
  EXPECT_EQ(got->from, there);
  // Closing a local socket does not remove the file that bind created, so the directory is deleted
  // with both files in it.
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
  // Both messages are queued and would fit the 16 bytes together, so a stream could return 8 here;
  // a datagram socket gives 3, then 5.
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
  // Without this the receive on the empty queue would block for good; with it the call returns at
  // once with the try-again error checked below.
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
  // True comes first because a new socket starts with broadcast off: reading back false after it
  // proves the option was cleared and not merely left at its default.
  for (const bool on : {true, false}) {
    ASSERT_TRUE(socket->set_broadcast(on).has_value());
    EXPECT_EQ(socket->broadcast(), on);
  }
}

TEST(DatagramSocket, ASendToAPeerThatHasGoneRaisesNoSignal) {
  auto pair = DatagramSocket::pair();
  ASSERT_TRUE(pair.has_value());
  // A SIGPIPE at its default action would end the process during the send that follows, so
  // reaching the checks is part of what is tested.
  ASSERT_TRUE((*pair)[1].close().has_value());
  const auto sent = (*pair)[0].send(bytes_of("x"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().code(), ECONNREFUSED);
}

TEST(DatagramSocket, BindToAnAddressInUseFails) {
  const auto first = DatagramSocket::bind(Address::parse("127.0.0.1:0").value());
  ASSERT_TRUE(first.has_value());
  // Taken after the first socket is open and before the second is tried. If the failed bind left
  // its descriptor open, the next free number would have moved on by the end.
  const int next = testing::next_free_descriptor();
  // The first socket was bound to port 0, so its real port must be read back to collide with it.
  const Address taken = first->local_addr().value();
  const auto second = DatagramSocket::bind(taken);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().str(),
            "DatagramSocket.bind " + taken.to_string() + ": Address already in use; code: 98");
  EXPECT_EQ(testing::next_free_descriptor(), next);
}

// Each hop option keeps the range its header gives: both ends are kept, and
// a value past either end is refused before any call (so even on a socket
// that owns nothing), the option left as it was. The kernel itself would
// take -1 as "the system default", and 0 as a unicast hop limit.
TEST(DatagramSocket, HopOptionsKeepTheRangesTheirHeadersGive) {
  using Set = Result<void> (*)(const DatagramSocket&, std::int32_t);
  using Get = Result<std::int32_t> (*)(const DatagramSocket&);
  // One row per option. The setters and getters are plain function pointers, which lambdas without
  // captures convert to, so differently named members can run through one loop.
  struct Case {
    Loopback family;
    Set set;
    Get get;
    std::int32_t lowest;
    std::int32_t highest;
    // The whole error text, including the class that the call is reported under: SocketBase for
    // the unicast options, DatagramSocket for the multicast ones.
    std::string refusal;
  };
  // The unicast options start at 1 and the multicast ones at 0, so the value 0 is refused in two
  // rows and kept in the other two.
  const std::array<Case, 4> cases{{
      {.family = Loopback::ipv4,
       .set = [](const DatagramSocket& s, std::int32_t hops) { return s.set_ttl(hops); },
       .get = [](const DatagramSocket& s) { return s.ttl(); },
       .lowest = 1,
       .highest = 255,
       .refusal = "SocketBase.set_ttl: hops out of range (1 to 255); code: 22"},
      {.family = Loopback::ipv4,
       .set = [](const DatagramSocket& s, std::int32_t hops) { return s.set_multicast_ttl(hops); },
       .get = [](const DatagramSocket& s) { return s.multicast_ttl(); },
       .lowest = 0,
       .highest = 255,
       .refusal = "DatagramSocket.set_multicast_ttl: hops out of range (0 to 255); code: 22"},
      {.family = Loopback::ipv6,
       .set = [](const DatagramSocket& s, std::int32_t hops) { return s.set_hop_limit(hops); },
       .get = [](const DatagramSocket& s) { return s.hop_limit(); },
       .lowest = 1,
       .highest = 255,
       .refusal = "SocketBase.set_hop_limit: hops out of range (1 to 255); code: 22"},
      {.family = Loopback::ipv6,
       .set = [](const DatagramSocket& s,
                 std::int32_t hops) { return s.set_multicast_hop_limit(hops); },
       .get = [](const DatagramSocket& s) { return s.multicast_hop_limit(); },
       .lowest = 0,
       .highest = 255,
       .refusal = "DatagramSocket.set_multicast_hop_limit: hops out of range (0 to 255); code: 22"},
  }};
  // Owns no descriptor, so a call that reached the kernel would fail with a bad descriptor error.
  // Getting the range text from it shows that the check comes first.
  const DatagramSocket none;
  for (const Case& c : cases) {  // IPv4's first, so a host without IPv6 still runs them
    SCOPED_TRACE(c.refusal);
    if (const std::string why = testing::unavailable(c.family); !why.empty()) {
      GTEST_SKIP() << why;
    }
    const auto socket =
        DatagramSocket::open(c.family == Loopback::ipv4 ? Family::ipv4 : Family::ipv6);
    ASSERT_TRUE(socket.has_value()) << socket.error().str();
    for (const std::int32_t kept : {c.lowest, c.highest}) {
      SCOPED_TRACE(kept);
      ASSERT_TRUE(c.set(*socket, kept).has_value());
      EXPECT_EQ(c.get(*socket), kept);
    }
    // 7 lies inside all four ranges and is neither end of any, so a refused value that still took
    // effect would show when the option is read back.
    ASSERT_TRUE(c.set(*socket, 7).has_value());
    // With a lowest of 1 the first value is 0; with a lowest of 0 it is -1, the same as the
    // second. The extremes catch a value narrowed before it is checked: cut to one byte, INT_MAX
    // would become 255 and pass.
    for (const std::int32_t refused : {c.lowest - 1, -1, c.highest + 1, INT_MIN, INT_MAX}) {
      SCOPED_TRACE(refused);
      const auto set = c.set(*socket, refused);
      ASSERT_FALSE(set.has_value());
      EXPECT_EQ(set.error().str(), c.refusal);
      EXPECT_EQ(c.get(*socket), 7);
      EXPECT_EQ(c.set(none, refused).error().str(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace brantle
