// SPDX-License-Identifier: MIT
// Failures that no real condition brings about on demand, reached through
// the fault-injection shim preloaded into the listener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "listener_fixture.hpp"

namespace brantle::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The path is built from the running test's name, so this needs a current test and works only
// while one is running. The process id keeps test runs going side by side from sharing a log. As
// an example, EndsWithItsLineAndStatusOne/BindFails becomes EndsWithItsLineAndStatusOne-BindFails,
// since a slash would name a directory.
std::string log_path() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test->name();
  std::ranges::replace(name, '/', '-');  // parameterised names hold slashes
  return ::testing::TempDir() + "brantle-faults-" + std::to_string(::getpid()) + "-" + name +
         ".log";
}

// Faults are a comma-separated list of call@count=effect, where the count picks which call of that
// name is hit and * hits each one. An empty list injects nothing but still gives a log, which the
// tests of normal runs use.
ListenerOptions with_faults(const std::string& faults, const std::string& log) {
  return {.env = {"LD_PRELOAD=" + fault_shim_path(), "BRANTLE_FAULTS=" + faults,
                  "BRANTLE_FAULT_LOG=" + log}};
}

// Returns the matching lines in call order. A log that does not exist yet gives an empty result
// rather than an error, so the function can be polled while the listener starts.
std::vector<std::string> calls_logged(const std::string& path, const std::string& name) {
  std::ifstream log(path);
  std::vector<std::string> calls;
  for (std::string line; std::getline(log, line);) {
    // The space after the name keeps a search for write from also matching writev.
    if (line.starts_with(name + " ")) {
      calls.push_back(line);
    }
  }
  return calls;
}

// What a peer that connects during the run sends, if there is one.
enum class PeerSends { nobody, nothing_yet, ping };

// One row of the Failure tests: the faults to inject, the peer to provide and the exact end to
// expect.
struct FaultCase {
  std::string name;
  std::string faults;
  PeerSends peer;
  // Standard output in full.
  std::string out;
  // Standard error: the peer's lines (when there is a peer) and then either
  // this last line or, for a fatal stop, its report with this reason.
  std::size_t peer_lines;
  std::string last_line;
  // When set, standard error is checked by its beginning only, since the report goes on with
  // build, process and backtrace lines that vary. When empty, standard error must equal the
  // expected text in full.
  std::optional<std::string> fatal_reason;
};

// GoogleTest finds this by argument lookup and uses it to name the row in failure messages.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name << " (" << c.faults << ")"; }

// Each test gets a log of the calls the shim saw.
class FaultLog : public ListenerTest {
 protected:
  // The result is ignored, so a test that left no log still tears down quietly.
  void TearDown() override { ::unlink(log_.c_str()); }
  // GoogleTest builds a new fixture for each test while that test is current, so the initialiser
  // sees the right name.
  std::string log_ = log_path();
};

class Failure : public FaultLog, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Failure, EndsWithItsLineAndStatusOne) {
  const FaultCase& c = GetParam();
  ListenerProcess listener(with_faults(c.faults, log_));
  // Declared out here so that a peer, once connected, stays connected until the listener has ended
  // and its output is checked.
  std::optional<Peer> peer;
  std::string peer_text;
  if (c.peer != PeerSends::nobody) {
    // Connecting before the announcement could find no listening socket yet.
    ASSERT_TRUE(listener.wait_for_announcement()) << listener.err();
    peer.emplace(Loopback::ipv6, listener_port);
    if (c.peer == PeerSends::ping) {
      peer->send("ping");
    }
    peer_text = peer_line(*peer, Loopback::ipv6);
    if (c.peer_lines == 2) {
      peer_text += data_line(4, "ping");
    }
  }
  ASSERT_EQ(listener.wait_for_exit(), 1) << listener.err();
  EXPECT_EQ(listener.out(), c.out);

  // The row's line count decides here, not whether there was a peer: in LookupFails a peer
  // connects, but the lookup fails before its line is written, so nothing may precede the report.
  const std::string before = c.peer_lines > 0 ? peer_text : "";
  if (c.fatal_reason) {
    // The newline after the reason pins its end, so a longer reason that merely starts the same
    // does not pass.
    EXPECT_THAT(listener.err(), StartsWith(before + "fatal error: " + *c.fatal_reason + "\n"));
    EXPECT_THAT(listener.err(), HasSubstr("\nbacktrace:\n"));
  } else {
    EXPECT_EQ(listener.err(), before + c.last_line);
  }
}

const std::string none;

// These rows fail before the announcement, so standard output stays empty and no peer is needed.
// For a resolver fault, -11/12 pairs the system-error result with errno 12, and the report must
// give the text of the errno. setsockopt@1 is the reuse option and setsockopt@2 the dual-stack
// one. A failed bind moves on to the next entry and ends with the plain line once none is left,
// whereas a failed close after it is fatal.
INSTANTIATE_TEST_SUITE_P(
    Startup, Failure,
    ::testing::Values(FaultCase{"ResolverFails", "getaddrinfo@1=-2", PeerSends::nobody, none, 0,
                                none, "result not set (Name or service not known)"},
                      FaultCase{"ResolverSystemError", "getaddrinfo@1=-11/12", PeerSends::nobody,
                                none, 0, none, "result not set (Cannot allocate memory)"},
                      FaultCase{"ResolverGivesNoEntry", "getaddrinfo@1=empty", PeerSends::nobody,
                                none, 0, "Cannot create socket...\n", std::nullopt},
                      FaultCase{"EntryWithoutAddress", "getaddrinfo@1=nulladdr", PeerSends::nobody,
                                none, 0, none,
                                "result not set (SocketAddr.from_ptr: cannot accept nil ptr)"},
                      FaultCase{"SocketFails", "socket@1=97", PeerSends::nobody, none, 0, none,
                                "result not set (Address family not supported by protocol)"},
                      FaultCase{"ReuseOptionFails", "setsockopt@1=92", PeerSends::nobody, none, 0,
                                none, "result not set (Protocol not available)"},
                      FaultCase{"DualStackOptionFails", "setsockopt@2=22", PeerSends::nobody, none,
                                0, none, "result not set (Invalid argument)"},
                      FaultCase{"BindFails", "bind@1=98", PeerSends::nobody, none, 0,
                                "Cannot create socket...\n", std::nullopt},
                      FaultCase{"CloseAfterFailedBindFails", "bind@1=98,close@1=5",
                                PeerSends::nobody, none, 0, none,
                                "result not set (Input/output error)"},
                      FaultCase{"ListenFails", "listen@1=98", PeerSends::nobody, none, 0,
                                "LISTEN: Address already in use; code: 98\n", std::nullopt}),
    [](const auto& test) { return test.param.name; });

// These rows fail after the announcement. The peer line is written before the first receive, so
// ReceiveFails expects one line, and CloseAfterServingFails expects two because the data line is
// out as well. After a failed lookup, close@1 is the connection and close@2 the listening socket;
// if either fails, its error is reported in place of the lookup's.
INSTANTIATE_TEST_SUITE_P(
    ConnectionLoop, Failure,
    ::testing::Values(
        FaultCase{"AcceptFails", "accept@1=24", PeerSends::nobody, announcement, 0,
                  "ACCEPT: Too many open files; code: 24\n", std::nullopt},
        FaultCase{"LookupFails", "getnameinfo@1=-4", PeerSends::nothing_yet, announcement, 0, none,
                  "result not set (Non-recoverable failure in name resolution)"},
        FaultCase{"LookupSystemError", "getnameinfo@1=-11/12", PeerSends::nothing_yet, announcement,
                  0, none, "result not set (Cannot allocate memory)"},
        FaultCase{"LookupFailsThenConnectionCloseFails", "getnameinfo@1=-4,close@1=9",
                  PeerSends::nothing_yet, announcement, 0, none, "Bad file descriptor; code: 9"},
        FaultCase{"LookupFailsThenListeningCloseFails", "getnameinfo@1=-4,close@2=5",
                  PeerSends::nothing_yet, announcement, 0, none, "Input/output error; code: 5"},
        FaultCase{"ReceiveFails", "recv@1=104", PeerSends::nothing_yet, announcement, 1,
                  "RECV: Connection reset by peer; code: 104\n", std::nullopt},
        FaultCase{"CloseAfterServingFails", "close@1=5", PeerSends::ping, announcement, 2, none,
                  "Input/output error; code: 5"}),
    [](const auto& test) { return test.param.name; });

TEST_F(FaultLog, FatalStopReportNamesBuildProcessAndThread) {
  ListenerProcess listener(with_faults("getaddrinfo@1=-2", log_));
  ASSERT_EQ(listener.wait_for_exit(), 1);
  std::istringstream report(listener.err());
  std::vector<std::string> lines;
  for (std::string line; std::getline(report, line);) {
    lines.push_back(line);
  }
  // Heading, build, process, thread and backtrace lines plus at least one frame. Asserted, because
  // the checks below index into the vector.
  ASSERT_GE(lines.size(), 6U) << listener.err();
  const std::string pid = std::to_string(listener.pid());
  EXPECT_EQ(lines[0], "fatal error: result not set (Name or service not known)");
  EXPECT_THAT(lines[1], StartsWith("build: listener 0.1.0 (commit "));
  EXPECT_EQ(lines[2], "process: " + pid);
  // On Linux the main thread's id equals the process id, so this also shows that the report comes
  // from the main thread.
  EXPECT_EQ(lines[3], "thread: " + pid);
  EXPECT_EQ(lines[4], "backtrace:");
  EXPECT_EQ(listener.out(), "");
}

TEST_F(FaultLog, LookupFailureClosesTheConnectionThenTheListeningSocket) {
  ListenerProcess listener(with_faults("getnameinfo@1=-4", log_));
  ASSERT_TRUE(listener.wait_for_announcement());
  const Peer peer(Loopback::ipv4, listener_port);
  // Waiting for the exit first means the log is complete when it is read.
  ASSERT_EQ(listener.wait_for_exit(), 1);
  const auto sockets = calls_logged(log_, "socket");
  const auto accepts = calls_logged(log_, "accept");
  ASSERT_EQ(sockets.size(), 1U);
  ASSERT_EQ(accepts.size(), 1U);
  // A log line ends with the call's result, so the text after the last space is the descriptor:
  // "socket 10 -> 3" gives "3".
  const std::string listening = sockets[0].substr(sockets[0].rfind(' ') + 1);
  const std::string connection = accepts[0].substr(accepts[0].rfind(' ') + 1);
  EXPECT_THAT(calls_logged(log_, "close"), ::testing::ElementsAre("close " + connection + " -> 0",
                                                                  "close " + listening + " -> 0"));
}

TEST_F(FaultLog, FailedConnectionCloseLeavesTheListeningSocketAlone) {
  ListenerProcess listener(with_faults("getnameinfo@1=-4,close@1=9", log_));
  ASSERT_TRUE(listener.wait_for_announcement());
  const Peer peer(Loopback::ipv4, listener_port);
  ASSERT_EQ(listener.wait_for_exit(), 1);
  // The injected failure is itself logged, so one entry means that no second close, for the
  // listening socket, was tried.
  EXPECT_EQ(calls_logged(log_, "close").size(), 1U);
}

TEST_F(FaultLog, FailedBindClosesAndTriesTheNextEntry) {
  // The resolver is made to give two entries, and only the first bind fails.
  ListenerProcess listener(with_faults("getaddrinfo@1=wildcard+loopback,bind@1=98", log_));
  ASSERT_TRUE(listener.wait_for_announcement()) << listener.err();
  EXPECT_EQ(listener.out(), "Listening on [0000:0000:0000:0000:0000:0000:0000:0001]:1081...\n");
  EXPECT_EQ(listener.err(), "");
  const auto sockets = calls_logged(log_, "socket");
  ASSERT_EQ(sockets.size(), 2U);
  const std::string first = sockets[0].substr(sockets[0].rfind(' ') + 1);
  // Read before any peer connects, since closing a served connection would add another close to
  // the log.
  EXPECT_THAT(calls_logged(log_, "close"), ::testing::ElementsAre("close " + first + " -> 0"));
  // Two options on each of two sockets: the second entry gets a new socket that is set up from the
  // start.
  EXPECT_EQ(calls_logged(log_, "setsockopt").size(), 4U);
  EXPECT_EQ(calls_logged(log_, "freeaddrinfo").size(), 1U);

  // The socket is now bound to the IPv6 loopback address alone, so an IPv4 peer could not reach
  // it.
  Peer peer(Loopback::ipv6, listener_port);
  peer.send("second entry");
  ASSERT_TRUE(listener.wait_for_err_lines(2));
  EXPECT_EQ(listener.err(), peer_line(peer, Loopback::ipv6) + data_line(12, "second entry"));
}

TEST_F(FaultLog, FailedSocketOnTheFirstEntryTriesNoOther) {
  ListenerProcess listener(with_faults("getaddrinfo@1=wildcard+loopback,socket@1=97", log_));
  ASSERT_EQ(listener.wait_for_exit(), 1);
  EXPECT_THAT(
      listener.err(),
      StartsWith("fatal error: result not set (Address family not supported by protocol)\n"));
  // A second entry was available, but unlike a failed bind, a failed socket call is fatal at once.
  EXPECT_EQ(calls_logged(log_, "socket").size(), 1U);
}

// The descriptor a logged call returned, as the log writes it.
std::string result_of(const std::string& line) { return line.substr(line.rfind(' ') + 1); }

TEST_F(FaultLog, StartUpSetsReuseThenDualStackThenBindsAndListensWithBacklogTen) {
  ListenerProcess listener(with_faults("", log_));
  ASSERT_TRUE(listener.wait_for_announcement()) << listener.err();
  const auto sockets = calls_logged(log_, "socket");
  ASSERT_EQ(sockets.size(), 1U);
  const std::string fd = result_of(sockets[0]);
  // The log is read whole here, not filtered by name, because the order across different calls is
  // what is being checked.
  std::ifstream log(log_);
  std::vector<std::string> calls;
  for (std::string line; std::getline(log, line);) {
    calls.push_back(line);
  }
  // The match is exact, so an extra, missing or reordered call fails it. The resolver's list is
  // released before the socket is made, and both options come before bind, which they affect. The
  // accept now waiting has no line yet, since a line includes the call's result.
  EXPECT_THAT(calls, ::testing::ElementsAre(
                         "getaddrinfo 0 -> 0", "freeaddrinfo 0 -> 0", "socket 10 -> " + fd,
                         "setsockopt " + fd + " 1 2 1 -> 0", "setsockopt " + fd + " 41 26 0 -> 0",
                         "bind " + fd + " -> 0", "listen " + fd + " 10 -> 0"));
}

// One path through start-up: whether it ends in serving, and how often the resolver's list must be
// released on it.
struct ReleaseCase {
  std::string name;
  std::string faults;
  bool serves;
  std::size_t releases;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class ResolverList : public FaultLog, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(ResolverList, IsReleasedOnceWheneverTheResolverGaveOne) {
  ListenerProcess listener(with_faults(GetParam().faults, log_));
  // Either wait lets start-up finish before the log is read; a count taken earlier could miss the
  // release.
  if (GetParam().serves) {
    ASSERT_TRUE(listener.wait_for_announcement()) << listener.err();
  } else {
    ASSERT_EQ(listener.wait_for_exit(), 1) << listener.err();
  }
  EXPECT_EQ(calls_logged(log_, "getaddrinfo").size(), 1U);
  EXPECT_EQ(calls_logged(log_, "freeaddrinfo").size(), GetParam().releases);
}

// EntryWithoutAddress still expects one release although the run ends fatally. ResolverFails
// expects none, because a failed call gives no list to release.
INSTANTIATE_TEST_SUITE_P(
    Paths, ResolverList,
    ::testing::Values(ReleaseCase{"Served", "", true, 1},
                      ReleaseCase{"TwoEntries", "getaddrinfo@1=wildcard+loopback", true, 1},
                      ReleaseCase{"EntryWithoutAddress", "getaddrinfo@1=nulladdr", false, 1},
                      ReleaseCase{"ResolverFails", "getaddrinfo@1=-2", false, 0}),
    [](const auto& test) { return test.param.name; });

// The system may report a longer address than the block it was given; the
// lookup must still be handed no more than the 128-byte block.
struct AcceptLengthCase {
  std::string name;
  std::string faults;
  std::string lookup;
};

void PrintTo(const AcceptLengthCase& c, std::ostream* os) { *os << c.name; }

class AcceptedLength : public FaultLog, public ::testing::WithParamInterface<AcceptLengthCase> {};

TEST_P(AcceptedLength, NeverExceedsTheBlock) {
  ListenerProcess listener(with_faults(GetParam().faults, log_));
  ASSERT_TRUE(listener.wait_for_announcement()) << listener.err();
  Peer peer(Loopback::ipv6, listener_port);
  peer.send("x");
  ASSERT_TRUE(listener.wait_for_err_lines(2)) << listener.err();
  // The peer line must be right even when the reported length is too long, so limiting the length
  // must not damage the address.
  EXPECT_EQ(listener.err(), peer_line(peer, Loopback::ipv6) + data_line(1, "x"));
  EXPECT_THAT(calls_logged(log_, "getnameinfo"), ::testing::ElementsAre(GetParam().lookup));
}

// An IPv6 address takes 28 bytes, and that length is passed on unchanged. A reported 200 is cut to
// the block's 128.
INSTANTIATE_TEST_SUITE_P(
    Reported, AcceptedLength,
    ::testing::Values(AcceptLengthCase{"AsTheSystemWrote", "", "getnameinfo 28 -> 0"},
                      AcceptLengthCase{"BeyondTheBlock", "accept@1=addrlen:200",
                                       "getnameinfo 128 -> 0"}),
    [](const auto& test) { return test.param.name; });

class ShortConsoleWrites : public FaultLog, public ::testing::WithParamInterface<int> {};

// Every console write takes only a few bytes: each line still comes out
// once and whole, whether the console writes with write or writev.
TEST_P(ShortConsoleWrites, StillGiveEachLineOnceAndWhole) {
  // With a parameter of 3 the faults become write@*=short:3,writev@*=short:3.
  const std::string taken = "short:" + std::to_string(GetParam());
  ListenerProcess listener(with_faults("write@*=" + taken + ",writev@*=" + taken, log_));
  ASSERT_TRUE(listener.wait_for_announcement()) << listener.err();
  Peer peer(Loopback::ipv4, listener_port);
  peer.send("partial writes");
  ASSERT_TRUE(listener.wait_for_err_lines(2)) << listener.err();
  // The wait above is satisfied by two lines, so this pause gives a wrongly repeated line time to
  // appear before the exact comparisons.
  listener.settle(std::chrono::milliseconds(50));
  EXPECT_EQ(listener.out(), announcement);
  EXPECT_EQ(listener.err(), peer_line(peer, Loopback::ipv4) + data_line(14, "partial writes"));
}

INSTANTIATE_TEST_SUITE_P(BytesPerWrite, ShortConsoleWrites, ::testing::Values(1, 3),
                         [](const auto& test) { return std::to_string(test.param); });

// A console that takes nothing ends each line quietly; serving goes on.
TEST_F(FaultLog, ConsoleThatTakesNothingDoesNotStopServing) {
  // A write that takes 0 bytes makes no progress, so retrying until the line is out would never
  // end and the listener would hang.
  ListenerProcess listener(with_faults("write@*=short:0,writev@*=short:0", log_));
  // No announcement can come out, so the log tells when it listens.
  for (int wait = 0; calls_logged(log_, "listen").empty() && wait < 1000; ++wait) {
    ::usleep(10'000);
  }
  ASSERT_EQ(calls_logged(log_, "listen").size(), 1U);
  // The second peer shows that the loop went on after the first one's lines were lost. With no
  // output to wait for, the closed connection is the sign of service.
  for (int i = 0; i < 2; ++i) {
    Peer peer(Loopback::ipv6, listener_port);
    peer.send("unseen");
    EXPECT_TRUE(peer.wait_for_close());
  }
  listener.settle(std::chrono::milliseconds(50));
  EXPECT_EQ(listener.out(), "");
  EXPECT_EQ(listener.err(), "");
}

}  // namespace
}  // namespace brantle::testing
