// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "listener_fixture.hpp"
#include "loopback.hpp"

namespace brantle::testing {
namespace {

using namespace std::chrono_literals;

using Startup = ListenerTest;

TEST_F(Startup, AnnouncesTheWildcardAndNothingElse) {
  auto listener = start_listening();
  listener->settle(200ms);
  EXPECT_EQ(listener->out(), announcement);
  EXPECT_EQ(listener->err(), "");
}

TEST_F(Startup, IgnoresItsArguments) {
  auto listener = start_listening({.args = {"--port", "80", "-h", "--", "x y"}});
  EXPECT_EQ(listener->out(), announcement);
  Peer peer(Loopback::ipv6, listener_port);
  peer.send("args");
  ASSERT_TRUE(listener->wait_for_err_lines(2));
  EXPECT_EQ(listener->err(), peer_line(peer, Loopback::ipv6) + data_line(4, "args"));
}

TEST_F(Startup, PortAlreadyInUseEndsWithCannotCreateSocket) {
  const int holder = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  const int dual_stack = 0;
  ASSERT_EQ(::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &dual_stack, sizeof dual_stack), 0);
  RawAddr wildcard = ipv6_wildcard(listener_port);
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&wildcard.storage), wildcard.length),
            0);
  ASSERT_EQ(::listen(holder, 1), 0);

  ListenerProcess listener;
  EXPECT_EQ(listener.wait_for_exit(), 1);
  EXPECT_EQ(listener.out(), "");
  EXPECT_EQ(listener.err(), "Cannot create socket...\n");
  ::close(holder);
}

// Counts sockets on the listener's port in TIME_WAIT (state 06).
int time_wait_sockets() {
  std::ifstream table("/proc/net/tcp6");
  std::string line;
  int count = 0;
  while (std::getline(table, line)) {
    if (line.find(":0439 ") != std::string::npos && line.find(" 06 ") != std::string::npos) {
      ++count;
    }
  }
  return count;
}

// The peer's FIN reaches the listener's orphaned side in the kernel's own
// time (a softirq that a loaded machine may defer), so TIME_WAIT is waited
// for, not looked for once.
bool time_wait_appears() {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (time_wait_sockets() == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(Startup, RestartAfterServingBindsAtOnce) {
  {
    auto first = start_listening();
    // The listener closes first, so its side of the connection is left in
    // TIME_WAIT on port 1081.
    Peer peer(Loopback::ipv4, listener_port);
    peer.send("first run");
    ASSERT_TRUE(peer.wait_for_close());
    ASSERT_TRUE(first->wait_for_err_lines(2));
    ::kill(first->pid(), SIGTERM);
    EXPECT_EQ(first->wait_for_exit(), 128 + SIGTERM);
  }
  ASSERT_TRUE(time_wait_appears());

  auto second = start_listening();
  EXPECT_EQ(second->out(), announcement);
  Peer peer(Loopback::ipv6, listener_port);
  peer.send("second run");
  ASSERT_TRUE(second->wait_for_err_lines(2));
  EXPECT_EQ(second->err(), peer_line(peer, Loopback::ipv6) + data_line(10, "second run"));
}

}  // namespace
}  // namespace brantle::testing
