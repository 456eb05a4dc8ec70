// SPDX-License-Identifier: MIT
// A peer's bytes on the listener's standard error: escaped when that is a
// terminal, raw when it is a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "listener_fixture.hpp"

namespace brantle::testing {
namespace {

// Retitles the window, clears the screen, sets the clipboard, hides text
// behind a carriage return and asks the terminal for the cursor position;
// then printable UTF-8, a C1 control, a stray byte and a line feed.
const std::string hostile =
    "\x1b]0;owned\x07\x1b[2J\x1b]52;c;ZWNobw==\x07hidden\rshown\x1b[6n caf\xc3\xa9 \xc2\x9b\xff\n";
const std::string escaped =
    "\\x1b]0;owned\\x07\\x1b[2J\\x1b]52;c;ZWNobw==\\x07hidden\\rshown\\x1b[6n caf\xc3\xa9 "
    "\\xc2\\x9b\\xff\\n";

class Terminal : public ListenerTest {
 protected:
  // Sends `hostile` from one peer and gives the peer line the listener
  // should write for it.
  std::string send_hostile(ListenerProcess& listener) {
    EXPECT_TRUE(listener.wait_for_announcement()) << "no announcement";
    Peer peer(Loopback::ipv4, listener_port);
    peer.send(hostile);
    peer.shutdown_send();
    EXPECT_TRUE(peer.wait_for_close());
    return peer_line(peer, Loopback::ipv4);
  }
};

// Reads the terminal until `text` has come, or a few seconds have passed.
std::string read_until(int terminal, const std::string& text) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{.fd = terminal, .events = POLLIN, .revents = 0};
    if (::poll(&waiting, 1, 100) <= 0) {
      continue;
    }
    std::array<char, 4096> chunk{};
    const ssize_t size = ::read(terminal, chunk.data(), chunk.size());
    if (size <= 0) {
      break;
    }
    got.append(chunk.data(), static_cast<std::size_t>(size));
  }
  return got;
}

TEST_F(Terminal, GetsEveryByteThatIsNotPrintableTextEscaped) {
  int ours = -1;
  int theirs = -1;
  ASSERT_EQ(::openpty(&ours, &theirs, nullptr, nullptr, nullptr), 0);
  // Raw, so that the terminal passes the listener's bytes on unchanged.
  termios mode{};
  ASSERT_EQ(::tcgetattr(theirs, &mode), 0);
  ::cfmakeraw(&mode);
  ASSERT_EQ(::tcsetattr(theirs, TCSANOW, &mode), 0);
  std::string got;
  std::string expected;
  {
    ListenerProcess listener({.err_to = theirs});
    ::close(theirs);
    expected = send_hostile(listener) + data_line(hostile.size(), escaped);
    got = read_until(ours, expected);
  }
  ::close(ours);
  // No empty line: the peer's line feed is shown as \n.
  EXPECT_EQ(got, expected);
}

TEST_F(Terminal, FileGetsTheBytesRaw) {
  const std::string path = ::testing::TempDir() + "brantle-stderr-" + std::to_string(::getpid());
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open(2) is variadic.
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  std::string expected;
  {
    ListenerProcess listener({.err_to = file});
    ::close(file);
    expected = send_hostile(listener) + data_line(hostile.size(), hostile);
  }
  std::ostringstream got;
  got << std::ifstream(path, std::ios::binary).rdbuf();
  ::unlink(path.c_str());
  EXPECT_EQ(got.str(), expected);
}

}  // namespace
}  // namespace brantle::testing
