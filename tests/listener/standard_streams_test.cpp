// SPDX-License-Identifier: MIT
// The listener started without some of its standard descriptors, or with a
// stream on a pipe that nobody reads: it serves every peer all the same,
// and no console line ever reaches a peer.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "descriptors.hpp"
#include "listener_fixture.hpp"
#include "stream_io.hpp"

namespace brantle::testing {
namespace {

using namespace std::chrono_literals;

struct StreamCase {
  const char* name;
  std::vector<int> closed;
  std::vector<int> readerless;

  [[nodiscard]] bool captures(int fd) const {
    return std::ranges::find(closed, fd) == closed.end() &&
           std::ranges::find(readerless, fd) == readerless.end();
  }
};

void PrintTo(const StreamCase& streams, std::ostream* os) { *os << streams.name; }

// Whether a socket listens on port 1081 in this namespace: with standard
// output gone there is no announcement to wait for.
bool port_listens() {
  std::ifstream table("/proc/net/tcp6");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    std::string remote;
    std::string state;
    fields >> slot >> local >> remote >> state;
    if (local.ends_with(":0439") && state == "0A") {
      return true;
    }
  }
  return false;
}

bool wait_until_listening() {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!port_listens()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

constexpr std::size_t peer_count = 4;

class StandardStreams : public ListenerTest, public ::testing::WithParamInterface<StreamCase> {};

// A peer that reads no byte and then the end of the stream has had its
// message taken (else the close would reset it) and no console line; the
// next peer's connect shows that the listener lives on.
TEST_P(StandardStreams, EveryPeerIsServedAndReadsNothingButTheEnd) {
  const StreamCase& streams = GetParam();
  ListenerProcess listener(
      {.closed_streams = streams.closed, .readerless_streams = streams.readerless});
  ASSERT_TRUE(wait_until_listening()) << listener.err();
  // Read and write alike: a read of standard input then gives the end of
  // file, and a write to an output stream is dropped, instead of either
  // failing with EBADF.
  for (const int fd : streams.closed) {
    EXPECT_EQ(descriptor_target(listener.pid(), fd), "/dev/null") << "descriptor " << fd;
    EXPECT_EQ(access_mode(listener.pid(), fd), O_RDWR) << "descriptor " << fd;
  }

  std::string expected_err;
  for (std::size_t i = 0; i < peer_count; ++i) {
    const Loopback family = i % 2 == 0 ? Loopback::ipv6 : Loopback::ipv4;
    const std::string message = "peer " + std::to_string(i);
    Peer peer(family, listener_port);
    peer.send(message);
    EXPECT_EQ(read_to_end(peer.fd()), std::optional<std::string>("")) << "peer " << i;
    expected_err += peer_line(peer, family) + data_line(message.size(), message);
  }
  EXPECT_EQ(listener.wait_for_exit(100ms), std::nullopt) << "the listener ended";

  if (streams.captures(STDOUT_FILENO)) {
    EXPECT_EQ(listener.out(), announcement);
  }
  if (streams.captures(STDERR_FILENO)) {
    ASSERT_TRUE(listener.wait_for_err_lines(2 * peer_count)) << listener.err();
    EXPECT_EQ(listener.err(), expected_err);
  }
}

INSTANTIATE_TEST_SUITE_P(
    StartedWith, StandardStreams,
    ::testing::Values(StreamCase{.name = "StdinClosed", .closed = {0}},
                      StreamCase{.name = "StdoutClosed", .closed = {1}},
                      StreamCase{.name = "StderrClosed", .closed = {2}},
                      StreamCase{.name = "StdinAndStderrClosed", .closed = {0, 2}},
                      StreamCase{.name = "StdoutAndStderrClosed", .closed = {1, 2}},
                      StreamCase{.name = "AllThreeClosed", .closed = {0, 1, 2}},
                      StreamCase{.name = "StderrReaderGone", .readerless = {2}},
                      StreamCase{.name = "StdoutReaderGone", .readerless = {1}}),
    [](const auto& test) { return std::string(test.param.name); });

struct NullDeviceCase {
  const char* name;
  int errnum;
  std::string cause;
};

void PrintTo(const NullDeviceCase& c, std::ostream* os) { *os << c.name; }

class NullDeviceRefused : public ListenerTest,
                          public ::testing::WithParamInterface<NullDeviceCase> {};

// Without /dev/null for a closed stream the listener stops before it makes
// a socket, saying why in full; the fault shim makes the open fail.
TEST_P(NullDeviceRefused, StopsBeforeListeningWithTheReason) {
  ListenerProcess listener({.env = {"LD_PRELOAD=" + fault_shim_path(),
                                    "BRANTLE_FAULTS=open@1=" + std::to_string(GetParam().errnum)},
                            .closed_streams = {STDIN_FILENO}});
  ASSERT_EQ(listener.wait_for_exit(), 1) << listener.err();
  EXPECT_EQ(listener.out(), "");
  EXPECT_THAT(listener.err(),
              ::testing::StartsWith("fatal error: cannot open /dev/null for a closed standard "
                                    "stream: " +
                                    GetParam().cause + "\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Errors, NullDeviceRefused,
    ::testing::Values(NullDeviceCase{"NoPermission", EACCES, "Permission denied"},
                      NullDeviceCase{"NoDescriptorLeft", EMFILE, "Too many open files"}),
    [](const auto& test) { return std::string(test.param.name); });

using NullDeviceRefusedUnheard = ListenerTest;

// With standard error on a pipe that nobody reads the report is lost, but
// the stop is still the fatal stop's exit status 1, not the end by SIGPIPE
// that the first write of the report would bring.
TEST_F(NullDeviceRefusedUnheard, StillEndsWithStatusOne) {
  ListenerProcess listener({.env = {"LD_PRELOAD=" + fault_shim_path(), "BRANTLE_FAULTS=open@1=13"},
                            .closed_streams = {STDIN_FILENO},
                            .readerless_streams = {STDERR_FILENO}});
  EXPECT_EQ(listener.wait_for_exit(), 1);
  EXPECT_EQ(listener.out(), "");
}

}  // namespace
}  // namespace brantle::testing
