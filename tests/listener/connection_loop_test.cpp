// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "listener_fixture.hpp"

namespace brantle::testing {
namespace {

using namespace std::chrono_literals;

using ConnectionLoop = ListenerTest;

// Keeps the listener waiting in its receive on a first peer, so that the
// peers behind it queue up with all their bytes already sent: each one's
// single receive then sees everything that fits.
class HeldListener {
 public:
  // Waits for the first peer's accept line, so the listener has already taken that peer when the
  // constructor returns. A peer connected later can then only queue behind it.
  explicit HeldListener(ListenerProcess& listener)
      : listener_(listener), blocker_(Loopback::ipv6, listener_port) {
    EXPECT_TRUE(listener_.wait_for_err_lines(1));
  }

  /// Lets the first peer go; gives the two lines it gets.
  std::string release() {
    // The held peer never sends, so closing it ends the listener's receive with zero bytes: an
    // accept line, then a data line with count 0 and no text.
    std::string lines = peer_line(blocker_, Loopback::ipv6) + data_line(0, "");
    blocker_.close();
    return lines;
  }

 private:
  ListenerProcess& listener_;
  Peer blocker_;
};

class PeerLine : public ConnectionLoop, public ::testing::WithParamInterface<Loopback> {};

TEST_P(PeerLine, ShowsTheNumericAddressAndPort) {
  auto listener = start_listening();
  Peer peer(GetParam(), listener_port);
  ASSERT_TRUE(listener->wait_for_err_lines(1));
  // The peer has sent nothing yet, so the accept line must stand alone here; the data line can
  // only follow the send below.
  EXPECT_EQ(listener->err(), peer_line(peer, GetParam()));
  peer.send("x");
  ASSERT_TRUE(listener->wait_for_err_lines(2));
  EXPECT_EQ(listener->err(), peer_line(peer, GetParam()) + data_line(1, "x"));
  // The listener hangs up after its one receive, without the peer closing first.
  EXPECT_TRUE(peer.wait_for_close());
}

// 8080 is "http-alt" in the services database: the port stays a number.
TEST_P(PeerLine, ShowsTheNumberOfAPortThatHasAServiceName) {
  auto listener = start_listening();
  // The third argument fixes the peer's own port, which is the remote port the listener reports.
  Peer peer(GetParam(), listener_port, 8080);
  ASSERT_TRUE(listener->wait_for_err_lines(1));
  EXPECT_EQ(listener->err(), "Accepted connection. Remote address: " + peer_host(GetParam()) +
                                 ", remote port: 8080\n");
}

INSTANTIATE_TEST_SUITE_P(Loopback, PeerLine, ::testing::Values(Loopback::ipv4, Loopback::ipv6),
                         [](const auto& test) { return std::string(name_of(test.param)); });

struct DataCase {
  std::string name;
  std::string payload;
  // Bytes taken by the one receive, at most 512, zero bytes included; `text` stops before the
  // first zero. For "ab\0cd" that is 5 and "ab".
  std::size_t count;
  std::string text;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

class DataLine : public ConnectionLoop, public ::testing::WithParamInterface<DataCase> {};

TEST_P(DataLine, ShowsTheCountAndTheTextUpToTheFirstZero) {
  auto listener = start_listening();
  HeldListener held(*listener);
  Peer peer(Loopback::ipv4, listener_port);
  const std::string accepted = peer_line(peer, Loopback::ipv4);
  // Sending an empty string would put nothing on the connection and leave the listener waiting;
  // closing it is what gives a receive of 0 bytes.
  if (GetParam().payload.empty()) {
    peer.close();
  } else {
    peer.send(GetParam().payload);
  }
  const std::string expected =
      held.release() + accepted + data_line(GetParam().count, GetParam().text);
  // Counted from the text because a payload may hold line feeds: most cases give 4 lines, but
  // "hello\n" gives 5.
  const auto lines = static_cast<std::size_t>(std::count(expected.begin(), expected.end(), '\n'));
  ASSERT_TRUE(listener->wait_for_err_lines(lines)) << listener->err();
  // Leaves time for a surplus line, such as one for bytes past the first 512, to show up before
  // the exact comparison.
  listener->settle(50ms);
  EXPECT_EQ(listener->err(), expected);
}

const std::string over_limit(600, 'x');
// The zero is at index 512, just past the last byte received, so it cuts nothing and all 512 bytes
// show.
const std::string zero_after_limit = std::string(512, 'y') + std::string(1, '\0') + "tail";
// The zero at index 300 ends the text there, yet the count is still 512 of the 601 - 1 = 600 bytes
// sent.
const std::string zero_inside =
    std::string(300, 'z') + std::string(1, '\0') + std::string(299, 'w');

INSTANTIATE_TEST_SUITE_P(
    Payloads, DataLine,
    ::testing::Values(
        DataCase{"ClosesWithoutSending", "", 0, ""}, DataCase{"Abc", "abc", 3, "abc"},
        DataCase{"StopsAtZeroByte", std::string("ab\0cd", 5), 5, "ab"},
        DataCase{"LeadingZeroByte", std::string("\0abc", 4), 4, ""},
        DataCase{"EndsInLineFeed", "hello\n", 6, "hello\n"},
        DataCase{"RawBytes", "\xff\xfe\x80\r\t\x1b[0m", 9, "\xff\xfe\x80\r\t\x1b[0m"},
        DataCase{"ExactlyFullBuffer", std::string(512, 'f'), 512, std::string(512, 'f')},
        DataCase{"MoreThanTheBuffer", over_limit, 512, std::string(512, 'x')},
        DataCase{"ZeroJustPastTheBuffer", zero_after_limit, 512, std::string(512, 'y')},
        DataCase{"ZeroInsideALongMessage", zero_inside, 512, std::string(300, 'z')}),
    [](const auto& test) { return test.param.name; });

TEST_F(ConnectionLoop, LineFeedAtTheEndLeavesAnEmptyLine) {
  auto listener = start_listening();
  Peer peer(Loopback::ipv6, listener_port);
  peer.send("hi\n");
  // The accept line, the data line ended by the peer's own line feed, and the empty line left by
  // the listener's.
  ASSERT_TRUE(listener->wait_for_err_lines(3));
  EXPECT_EQ(listener->err(),
            peer_line(peer, Loopback::ipv6) + "Received from client: 3 bytes, data: hi\n\n");
}

TEST_F(ConnectionLoop, ServesPeersInAcceptOrderWithTheirLinesTogether) {
  auto listener = start_listening();
  HeldListener held(*listener);
  std::vector<Peer> peers;
  std::vector<Loopback> families;
  for (int i = 0; i < 6; ++i) {
    families.push_back(i % 2 == 0 ? Loopback::ipv4 : Loopback::ipv6);
    peers.emplace_back(families.back(), listener_port);
    // One digit keeps each message at 6 bytes, the count expected below; a tenth peer would be the
    // last to fit.
    peers.back().send("peer " + std::to_string(i));
  }
  std::string expected = held.release();
  for (std::size_t i = 0; i < peers.size(); ++i) {
    expected += peer_line(peers[i], families[i]) + data_line(6, "peer " + std::to_string(i));
  }
  // Two lines for the held peer and two for each of the six others: 2 + 6 * 2 = 14.
  ASSERT_TRUE(listener->wait_for_err_lines(14)) << listener->err();
  EXPECT_EQ(listener->err(), expected);
  EXPECT_EQ(listener->out(), announcement);
}

TEST_F(ConnectionLoop, PeerThatResetsBeforeSendingEndsTheProcess) {
  auto listener = start_listening();
  Peer peer(Loopback::ipv4, listener_port);
  const std::string accepted = peer_line(peer, Loopback::ipv4);
  // The accept line shows that the connection has left the queue, so the reset meets the
  // listener's receive.
  ASSERT_TRUE(listener->wait_for_err_lines(1));
  peer.reset();
  EXPECT_EQ(listener->wait_for_exit(), 1);
  // 104 is ECONNRESET on Linux.
  EXPECT_EQ(listener->err(), accepted + "RECV: Connection reset by peer; code: 104\n");
  EXPECT_EQ(listener->out(), announcement);
}

TEST_F(ConnectionLoop, NoPeerIsServedAfterAReset) {
  auto listener = start_listening();
  Peer resetting(Loopback::ipv6, listener_port);
  ASSERT_TRUE(listener->wait_for_err_lines(1));
  Peer waiting(Loopback::ipv6, listener_port);
  // These bytes are sent before the reset, so a listener that carried on would have something to
  // read and show.
  waiting.send("never read");
  resetting.reset();
  EXPECT_EQ(listener->wait_for_exit(), 1);
  EXPECT_EQ(listener->err().find("never read"), std::string::npos);
}

}  // namespace
}  // namespace brantle::testing
