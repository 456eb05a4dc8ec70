// SPDX-License-Identifier: MIT
// Peers that behave badly or arrive in a crowd: silent, slow, resetting
// after a partial send, and bursts beyond the listen backlog. The listener
// must report each exactly and go on serving, in accept order.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "listener_fixture.hpp"

namespace brantle::testing {
namespace {

using namespace std::chrono_literals;

using BadPeer = ListenerTest;

constexpr auto hold_time = 300ms;

// The listener stays in its receive on this peer until `release`, so that
// the peers behind it queue up in the backlog.
class Blocker {
 public:
  explicit Blocker(ListenerProcess& listener) : peer_(Loopback::ipv6, listener_port) {
    EXPECT_TRUE(listener.wait_for_err_lines(1)) << listener.err();
  }
  std::string release() {
    std::string lines = peer_line(peer_, Loopback::ipv6) + data_line(1, "b");
    peer_.send("b");
    EXPECT_TRUE(peer_.wait_for_close());
    return lines;
  }

 private:
  Peer peer_;
};

TEST_F(BadPeer, SilentPeerHoldsTheServerUntilItCloses) {
  auto listener = start_listening();
  Peer silent(Loopback::ipv4, listener_port);
  ASSERT_TRUE(listener->wait_for_err_lines(1));
  Peer next(Loopback::ipv6, listener_port);
  next.send("next");
  listener->settle(hold_time);
  EXPECT_EQ(listener->err(), peer_line(silent, Loopback::ipv4));

  const std::string silent_lines = peer_line(silent, Loopback::ipv4) + data_line(0, "");
  silent.close();
  ASSERT_TRUE(listener->wait_for_err_lines(4)) << listener->err();
  EXPECT_EQ(listener->err(), silent_lines + peer_line(next, Loopback::ipv6) + data_line(4, "next"));
  EXPECT_TRUE(next.wait_for_close());
}

// The one receive takes the byte; the server closes without waiting for the
// peer, which still holds its end, and serves the next one meanwhile.
TEST_F(BadPeer, PeerThatSendsAByteAndHoldsIsClosedAndPassedBy) {
  auto listener = start_listening();
  Peer holding(Loopback::ipv6, listener_port);
  const std::string holding_line = peer_line(holding, Loopback::ipv6);
  holding.send("x");
  ASSERT_TRUE(holding.wait_for_close());
  Peer next(Loopback::ipv4, listener_port);
  next.send("after");
  ASSERT_TRUE(next.wait_for_close());
  std::this_thread::sleep_for(hold_time);
  holding.close();

  listener->settle(50ms);
  EXPECT_EQ(listener->err(), holding_line + data_line(1, "x") + peer_line(next, Loopback::ipv4) +
                                 data_line(5, "after"));
  EXPECT_EQ(listener->wait_for_exit(10ms), std::nullopt);
}

// A slow peer that connects, holds, and only then sends its byte is served
// by that byte alone; the ones queued behind it wait their turn.
TEST_F(BadPeer, PeerThatHoldsBeforeItsByteKeepsTheOthersWaiting) {
  auto listener = start_listening();
  Peer slow(Loopback::ipv4, listener_port);
  ASSERT_TRUE(listener->wait_for_err_lines(1));
  Peer queued(Loopback::ipv6, listener_port);
  queued.send("queued");
  std::this_thread::sleep_for(hold_time);
  EXPECT_EQ(listener->err(), peer_line(slow, Loopback::ipv4));
  slow.send("s");
  ASSERT_TRUE(listener->wait_for_err_lines(4)) << listener->err();
  EXPECT_EQ(listener->err(), peer_line(slow, Loopback::ipv4) + data_line(1, "s") +
                                 peer_line(queued, Loopback::ipv6) + data_line(6, "queued"));
}

// Bytes that arrived ahead of the reset are what the receive returns, so
// the peer is reported with them and the loop goes on.
enum class ResetWhile { server_waits_in_receive, queued_behind_another };

void PrintTo(ResetWhile when, std::ostream* os) {
  *os << (when == ResetWhile::server_waits_in_receive ? "ServerWaitsInReceive"
                                                      : "QueuedBehindAnother");
}

class ResetAfterPartialSend : public BadPeer, public ::testing::WithParamInterface<ResetWhile> {};

TEST_P(ResetAfterPartialSend, ReportsTheBytesThatArrivedAndGoesOn) {
  auto listener = start_listening();
  std::string expected;
  std::optional<Blocker> blocker;
  if (GetParam() == ResetWhile::queued_behind_another) {
    blocker.emplace(*listener);
  }
  Peer resetting(Loopback::ipv4, listener_port);
  const std::string resetting_line = peer_line(resetting, Loopback::ipv4);
  if (!blocker) {
    ASSERT_TRUE(listener->wait_for_err_lines(1));
  }
  resetting.send("partial");
  resetting.reset();
  if (blocker) {
    expected = blocker->release();
  }
  expected += resetting_line + data_line(7, "partial");

  Peer next(Loopback::ipv6, listener_port);
  next.send("next");
  ASSERT_TRUE(next.wait_for_close()) << listener->err();
  expected += peer_line(next, Loopback::ipv6) + data_line(4, "next");
  ASSERT_TRUE(listener->wait_for_err_lines(blocker ? 6 : 4)) << listener->err();
  EXPECT_EQ(listener->err(), expected);
  EXPECT_EQ(listener->wait_for_exit(10ms), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Timing, ResetAfterPartialSend,
                         ::testing::Values(ResetWhile::server_waits_in_receive,
                                           ResetWhile::queued_behind_another),
                         [](const auto& test) {
                           std::ostringstream name;
                           PrintTo(test.param, &name);
                           return name.str();
                         });

// A client socket whose connect may still be in progress: beyond the
// backlog the kernel drops the handshake and the client retries later.
class CrowdPeer {
 public:
  CrowdPeer(Loopback family, std::uint16_t port) : family_(family) {
    const RawAddr target = loopback_addr(family, port);
    fd_ = ::socket(target.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0 ||
        (::connect(fd_, reinterpret_cast<const sockaddr*>(&target.storage), target.length) != 0 &&
         errno != EINPROGRESS)) {
      // Fails the test, and unwinding ends the listener.
      const int cause = errno;
      ::close(fd_);
      throw std::system_error(cause, std::generic_category(), "crowd peer connect");
    }
  }
  CrowdPeer(const CrowdPeer&) = delete;
  CrowdPeer& operator=(const CrowdPeer&) = delete;
  CrowdPeer(CrowdPeer&&) = delete;
  CrowdPeer& operator=(CrowdPeer&&) = delete;
  ~CrowdPeer() { ::close(fd_); }

  /// True once the handshake has completed.
  [[nodiscard]] bool connected(std::chrono::milliseconds timeout) const {
    pollfd ready{.fd = fd_, .events = POLLOUT, .revents = 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) {
      return false;
    }
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }

  void send(const std::string& bytes) const {
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  [[nodiscard]] Loopback family() const { return family_; }
  [[nodiscard]] std::uint16_t local_port() const { return bound_port(fd_); }

 private:
  Loopback family_;
  int fd_ = -1;
};

std::string message_of(std::size_t index) { return "crowd " + std::to_string(index); }

// The two lines a crowd peer gets.
std::string lines_of(const CrowdPeer& peer, std::size_t index) {
  std::string lines = "Accepted connection. Remote address: ";
  lines += peer_host(peer.family());
  lines += ", remote port: ";
  lines += std::to_string(peer.local_port());
  lines += "\n";
  lines += data_line(message_of(index).size(), message_of(index));
  return lines;
}

// Splits standard error into the two-line records of one connection each.
std::vector<std::string> records_of(const std::string& err) {
  std::vector<std::string> records;
  std::istringstream lines(err);
  for (std::string peer, data; std::getline(lines, peer) && std::getline(lines, data);) {
    records.push_back(peer.append("\n").append(data).append("\n"));
  }
  return records;
}

constexpr std::size_t listen_backlog = 10;

class Crowd : public BadPeer, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(Crowd, EveryPeerTheKernelQueuedIsServedInOrderAndNoneIsLost) {
  const std::size_t crowd_size = GetParam();
  auto listener = start_listening();
  Blocker blocker(*listener);

  std::vector<std::unique_ptr<CrowdPeer>> crowd;
  crowd.reserve(crowd_size);
  for (std::size_t i = 0; i < crowd_size; ++i) {
    crowd.push_back(
        std::make_unique<CrowdPeer>(i % 2 == 0 ? Loopback::ipv4 : Loopback::ipv6, listener_port));
  }
  // The handshakes that the backlog admitted are done by now; the rest
  // were dropped and retry on the kernel's timer.
  std::this_thread::sleep_for(200ms);
  std::vector<std::size_t> queued;
  std::vector<std::size_t> retrying;
  for (std::size_t i = 0; i < crowd_size; ++i) {
    (crowd[i]->connected(0ms) ? queued : retrying).push_back(i);
  }
  // Linux admits backlog + 1 connections to the accept queue.
  EXPECT_GE(queued.size(), std::min(crowd_size, listen_backlog));
  EXPECT_LE(queued.size(), listen_backlog + 1);
  for (const std::size_t i : queued) {
    crowd[i]->send(message_of(i));
  }

  std::string expected_first = blocker.release();
  for (const std::size_t i : queued) {
    expected_first += lines_of(*crowd[i], i);
  }
  for (const std::size_t i : retrying) {
    ASSERT_TRUE(crowd[i]->connected(10s)) << "crowd peer " << i << " never got in";
    crowd[i]->send(message_of(i));
  }

  const std::size_t records = 1 + crowd_size;
  ASSERT_TRUE(listener->wait_for_err_lines(2 * records, 20s)) << listener->err();
  listener->settle(50ms);
  const std::string& err = listener->err();
  ASSERT_THAT(err, ::testing::StartsWith(expected_first));
  // Those that came in on a retry follow, each exactly once, lines together;
  // their order is the kernel timer's.
  std::map<std::string, int> later;
  for (const std::string& record : records_of(err.substr(expected_first.size()))) {
    ++later[record];
  }
  std::map<std::string, int> expected_later;
  for (const std::size_t i : retrying) {
    ++expected_later[lines_of(*crowd[i], i)];
  }
  EXPECT_EQ(later, expected_later);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), static_cast<std::ptrdiff_t>(2 * records));
  EXPECT_EQ(listener->out(), announcement);
}

INSTANTIATE_TEST_SUITE_P(BeyondTheBacklog, Crowd, ::testing::Values(10, 20),
                         [](const auto& test) { return std::to_string(test.param) + "Peers"; });

}  // namespace
}  // namespace brantle::testing
