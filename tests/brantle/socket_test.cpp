// SPDX-License-Identifier: MIT
#include "brantle/socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "brantle/owned_fd.hpp"
#include "descriptors.hpp"
#include "each_ip.hpp"
#include "loopback.hpp"
#include "owning.hpp"
#include "peer.hpp"
#include "raw_view.hpp"
#include "stream_io.hpp"
#include "text_bytes.hpp"

namespace brantle {

namespace {

using testing::bytes_of;
using testing::Loopback;
using testing::Peer;
using testing::RawAddr;
using testing::text_of;
using testing::view_of;

// Reads an option as a 32-bit integer. A failed read is recorded as a test failure and gives -1,
// which none of the callers expects, so the caller's own comparison fails too instead of reading a
// missing value.
std::int32_t int_option(Socket socket, std::int32_t level, std::int32_t name) {
  const auto value = socket.get_option<std::int32_t>(level, name);
  EXPECT_TRUE(value.has_value());
  return value.value_or(-1);
}

// Checks the two forms of a system error together: the number alone, and the full text built from
// it, such as "Bad file descriptor; code: 9".
void expect_system_error(const MessageError& error, int code) {
  EXPECT_EQ(error.code(), code);
  EXPECT_EQ(error.str(), error.msg() + "; code: " + std::to_string(code));
}

// A call that succeeded shows as an error that no expectation matches.
template <typename T>
MessageError failure_of(const Result<T>& result) {
  // Dropping the result's value type lets calls with different results stand in one table as
  // functions that return a MessageError.
  return result.has_value() ? MessageError("unexpected success") : result.error();
}

// The IPv6 host is written in full, eight groups of four digits in brackets, because the library's
// text form does not shorten runs of zeros.
std::string loopback_text(Loopback family, std::uint16_t port) {
  const std::string host =
      family == Loopback::ipv4 ? "127.0.0.1" : "[0000:0000:0000:0000:0000:0000:0000:0001]";
  return host + ":" + std::to_string(port);
}

// A default handle stands for no socket: closing it reaches no descriptor
// of the process, standard input included.
TEST(Socket, DefaultClosesNothing) {
  const auto closed = Socket().close();
  ASSERT_FALSE(closed.has_value());
  expect_system_error(closed.error(), EBADF);
}

TEST(Socket, UnsupportedFamilyFailsWithItsCode) {
  // 9999 names no address family, so the system refuses it before any descriptor exists and there
  // is nothing to close.
  const auto made = Socket::create(9999, sock_stream, 0);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().msg(), "Address family not supported by protocol");
  expect_system_error(made.error(), 97);
}

TEST(SocketPair, EachEndReceivesWhatTheOtherSends) {
  for (const std::int32_t type : {sock_stream, sock_dgram}) {
    // The close-on-exec flag travels in the type argument. It must reach both descriptors, yet the
    // socket type read back further down has to be free of it.
    const auto pair = Socket::create_pair(af_unix, type | sock_cloexec, 0);
    ASSERT_TRUE(pair.has_value()) << pair.error().str();
    const auto [first, second] = *pair;
    EXPECT_NE(first, second);
    EXPECT_TRUE(testing::has_cloexec(first.descriptor()) &&
                testing::has_cloexec(second.descriptor()));
    EXPECT_EQ(int_option(first, sol_socket, so_type), type);

    std::array<std::byte, 8> buffer{};
    // Both directions are tried, since a pair connected one way would pass a single exchange. The
    // messages are short enough for the socket buffers, so one thread can send and then receive
    // without blocking.
    ASSERT_EQ(first.send(bytes_of("ping"), msg_nosignal), 4);
    ASSERT_EQ(second.recv(buffer, 0), 4);
    EXPECT_EQ(text_of(std::span(buffer).first(4)), "ping");
    ASSERT_EQ(second.send(bytes_of("pong!"), msg_nosignal), 5);
    ASSERT_EQ(first.recv(buffer, 0), 5);
    EXPECT_EQ(text_of(std::span(buffer).first(5)), "pong!");

    EXPECT_TRUE(first.close().has_value());
    EXPECT_TRUE(second.close().has_value());
  }
}

TEST(SocketPair, AFamilyWithoutPairsFailsWithItsCode) {
  struct Case {
    std::int32_t family;
    int code;
    std::string_view text;
  };
  // The Internet families exist but offer no pairs, while 9999 is no family, so the two failures
  // have different codes. The texts spell out the numbers, which pins Linux's values as well as
  // the constants.
  for (const Case& refused : {
           Case{.family = af_inet, .code = EOPNOTSUPP, .text = "Operation not supported; code: 95"},
           Case{
               .family = af_inet6, .code = EOPNOTSUPP, .text = "Operation not supported; code: 95"},
           Case{.family = 9999,
                .code = EAFNOSUPPORT,
                .text = "Address family not supported by protocol; code: 97"},
       }) {
    const auto pair = Socket::create_pair(refused.family, sock_stream, 0);
    ASSERT_FALSE(pair.has_value()) << "family " << refused.family;
    EXPECT_EQ(pair.error().str(), refused.text);
    expect_system_error(pair.error(), refused.code);
  }
}

TEST(Socket, SecondCloseFailsWithBadDescriptor) {
  const auto made = Socket::create(af_inet, sock_stream, 0);
  ASSERT_TRUE(made.has_value());
  // A Socket is a plain handle: copying it copies the descriptor number, not the open socket.
  // Closing through one handle therefore leaves the other with a dead number.
  const Socket copy = *made;
  EXPECT_TRUE(made->close().has_value());
  // Nothing may open a descriptor between the two closes. The system hands out the lowest free
  // number, so the second close could otherwise succeed on an unrelated file.
  const auto again = copy.close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().msg(), "Bad file descriptor");
  expect_system_error(again.error(), 9);
}

TEST(Socket, AcceptOnASocketThatIsNotListeningFails) {
  const auto made = Socket::create(af_inet, sock_stream, 0);
  ASSERT_TRUE(made.has_value());
  // The socket was neither bound nor put into the listening state, so the system answers at once
  // with EINVAL instead of waiting for a connection.
  const auto accepted = made->accept();
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(accepted.error().msg(), "Invalid argument");
  expect_system_error(accepted.error(), 22);
  EXPECT_TRUE(made->close().has_value());
}

TEST(Socket, OptionsReachTheSystem) {
  const auto made = Socket::create(af_inet6, sock_stream, 0);
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(made->set_option(sol_socket, so_reuseaddr, std::int32_t{1}).has_value());
  EXPECT_EQ(int_option(*made, sol_socket, so_reuseaddr), 1);
  // Set to 1 and then to 0, so that whichever default the system has, at least one of the two
  // calls must really change the value. The socket is not bound yet, as Linux requires for this
  // option.
  ASSERT_TRUE(made->set_option(ipproto_ipv6, ipv6_v6only, std::int32_t{1}).has_value());
  EXPECT_EQ(int_option(*made, ipproto_ipv6, ipv6_v6only), 1);
  ASSERT_TRUE(made->set_option(ipproto_ipv6, ipv6_v6only, std::int32_t{0}).has_value());
  EXPECT_EQ(int_option(*made, ipproto_ipv6, ipv6_v6only), 0);
  EXPECT_TRUE(made->close().has_value());
}

TEST(Socket, Ipv6OptionOnAnIpv4SocketIsRefused) {
  const auto made = Socket::create(af_inet, sock_stream, 0);
  ASSERT_TRUE(made.has_value());
  // An IPv4 stream socket has no handler for options of the IPv6 level. The refusal leaves the
  // socket open, which the successful close at the end confirms.
  const auto set = made->set_option(ipproto_ipv6, ipv6_v6only, std::int32_t{0});
  ASSERT_FALSE(set.has_value());
  expect_system_error(set.error(), ENOPROTOOPT);
  EXPECT_TRUE(made->close().has_value());
}

TEST(Socket, FailedOperationsReportOnAClosedDescriptor) {
  // -1 can never become a valid descriptor, whereas the number of a socket that was really closed
  // could be given out again while the test runs.
  const Socket closed(-1);
  RawAddr raw = testing::loopback_addr(Loopback::ipv4);
  std::array<std::byte, 8> buffer{};
  expect_system_error(closed.bind(view_of(raw)).error(), EBADF);
  expect_system_error(closed.listen(1).error(), EBADF);
  expect_system_error(closed.recv(buffer, 0).error(), EBADF);
  expect_system_error(closed.set_option(sol_socket, so_reuseaddr, 1).error(), EBADF);
}

TEST(Socket, ClientOperationsReportABadDescriptor) {
  const Socket closed(-1);
  RawAddr raw = testing::loopback_addr(Loopback::ipv4);
  const SocketAddr to = view_of(raw);
  std::array<std::byte, 8> buffer{};
  using std::chrono::seconds;
  // Each entry wraps one call, so a failure names the operation through the trace below. The
  // lambdas capture the locals by reference and must run before this test returns.
  const std::vector<std::pair<std::string_view, std::function<MessageError()>>> calls = {
      {"accept(flags)", [&] { return failure_of(closed.accept(sock_cloexec)); }},
      {"connect", [&] { return failure_of(closed.connect(to)); }},
      {"send", [&] { return failure_of(closed.send(buffer, 0)); }},
      {"shutdown", [&] { return failure_of(closed.shutdown(shut_rdwr)); }},
      {"send_to", [&] { return failure_of(closed.send_to(buffer, 0, to)); }},
      {"recv_from", [&] { return failure_of(closed.recv_from(buffer, 0)); }},
      {"local_addr", [&] { return failure_of(closed.local_addr()); }},
      {"peer_addr", [&] { return failure_of(closed.peer_addr()); }},
      {"get_option", [&] { return failure_of(closed.get_option<int>(sol_socket, so_type)); }},
      {"set_read_timeout", [&] { return failure_of(closed.set_read_timeout(seconds(1))); }},
      {"set_write_timeout", [&] { return failure_of(closed.set_write_timeout(seconds(1))); }},
      {"read_timeout", [&] { return failure_of(closed.read_timeout()); }},
      {"write_timeout", [&] { return failure_of(closed.write_timeout()); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    const MessageError error = call();
    EXPECT_EQ(error.str(), "Bad file descriptor; code: 9");
    // Compares by meaning: the system's number has to match the portable condition from the
    // standard library, not just print the right text.
    EXPECT_TRUE(error == std::errc::bad_file_descriptor);
  }
}

TEST(SocketOption, ReadsTheSocketType) {
  for (const std::int32_t type : {sock_stream, sock_dgram}) {
    const auto made = testing::owned_socket(af_inet, type, 0);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(int_option(made->socket(), sol_socket, so_type), type);
    // A fresh socket has no pending error, so the option reads 0.
    EXPECT_EQ(int_option(made->socket(), sol_socket, so_error), 0);
  }
}

TEST(SocketOption, KeepaliveRoundTrips) {
  const auto made = testing::owned_socket(af_inet, sock_stream, 0);
  ASSERT_TRUE(made.has_value());
  // The starting value is checked first; otherwise the 1 read back later might have been there
  // before the set.
  EXPECT_EQ(int_option(made->socket(), sol_socket, so_keepalive), 0);
  ASSERT_TRUE(made->socket().set_option(sol_socket, so_keepalive, std::int32_t{1}).has_value());
  EXPECT_EQ(int_option(made->socket(), sol_socket, so_keepalive), 1);
}

TEST(SocketOption, PendingErrorIsReportedOnceThenCleared) {
  // A datagram to a port with no socket comes back as ICMP "port
  // unreachable", which the kernel keeps as the connected socket's error.
  auto gone = testing::owned_socket(af_inet, sock_dgram, 0);
  // This first socket serves to find a free port. The system picks the port at the bind, the test
  // notes it, and closing the socket leaves a port on which nobody listens.
  ASSERT_TRUE(gone.has_value());
  RawAddr any_port = testing::loopback_addr(Loopback::ipv4);
  ASSERT_TRUE(gone->socket().bind(view_of(any_port)).has_value());
  RawAddr closed = testing::loopback_addr(Loopback::ipv4, testing::bound_port(gone->descriptor()));
  ASSERT_TRUE(gone->close().has_value());

  const auto sender = testing::owned_socket(af_inet, sock_dgram, 0);
  ASSERT_TRUE(sender.has_value());
  // Connecting a datagram socket sends nothing, but it ties the socket to one peer. Linux reports
  // an ICMP error to an IPv4 datagram socket by default only when it is connected.
  ASSERT_TRUE(sender->socket().connect(view_of(closed)).has_value());
  ASSERT_EQ(sender->socket().send(bytes_of("x"), 0), 1);
  std::int32_t pending = 0;
  // The ICMP answer may take a moment, so this polls for at most 200 * 5 ms, about one second.
  // Reading the option clears the error, so the first non-zero value is kept and ends the loop.
  for (int tries = 0; tries < 200 && pending == 0; ++tries) {
    pending = int_option(sender->socket(), sol_socket, so_error);
    if (pending == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(pending, ECONNREFUSED);
  EXPECT_EQ(int_option(sender->socket(), sol_socket, so_error), 0);
}

TEST(SocketOption, AValueOfTheWrongSizeIsRefused) {
  const auto made = testing::owned_socket(af_inet, sock_stream, 0);
  ASSERT_TRUE(made.has_value());
  // The system call itself succeeds: it fills 4 of the 8 bytes and reports that length. The
  // library turns the mismatch into an error of its own, hence code 0 and no code in the text.
  const auto wide = made->socket().get_option<std::int64_t>(sol_socket, so_type);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().str(), "Socket.get_option: the system gave 4 bytes for a value of 8");
  EXPECT_EQ(wide.error().code(), 0);
}

// Describes one direction of time-out through pointers to member functions, so that the same test
// body runs for reading and for writing.
struct TimeoutSide {
  // Also the start of the error text that the setter gives for a negative time-out.
  std::string_view name;
  Result<void> (Socket::*set)(std::chrono::microseconds) const;
  Result<std::chrono::microseconds> (Socket::*get)() const;
  // The raw system option behind the pair, for the test that has to go around the typed setter.
  std::int32_t option;
};

// The option in each row must be the one its setter and getter use; a mismatch would let the
// raw-option test read a time-out it never set.
const std::array<TimeoutSide, 2> timeout_sides = {{
    {.name = "Socket.set_read_timeout",
     .set = &Socket::set_read_timeout,
     .get = &Socket::read_timeout,
     .option = so_rcvtimeo},
    {.name = "Socket.set_write_timeout",
     .set = &Socket::set_write_timeout,
     .get = &Socket::write_timeout,
     .option = so_sndtimeo},
}};

// The kernel keeps time-outs in ticks of its clock (10 ms at most) and
// rounds up, so a time-out reads back as set or up to one tick more.
void expect_within_a_tick(const Result<std::chrono::microseconds>& got,
                          std::chrono::microseconds set) {
  // A failed assertion leaves this helper but not the test that called it, so the caller's loop
  // goes on to its next value.
  ASSERT_TRUE(got.has_value()) << got.error().str();
  // With a 4 ms tick, for example, a time-out of 1 microsecond reads back as 4000, which lies
  // between 1 and 10001.
  EXPECT_GE(*got, set);
  EXPECT_LE(*got, set + std::chrono::milliseconds(10));
}

TEST(SocketTimeout, RoundTripsAndZeroMeansNone) {
  using std::chrono::microseconds;
  for (const TimeoutSide& side : timeout_sides) {
    SCOPED_TRACE(side.name);
    const auto made = testing::owned_socket(af_inet, sock_stream, 0);
    ASSERT_TRUE(made.has_value());
    const Socket socket = made->socket();
    EXPECT_EQ((socket.*side.get)(), microseconds::zero());
    // The single microsecond is the edge case: cut down to zero it would mean no time-out at all.
    // The others cover a part of a second, whole seconds, and seconds with a small remainder.
    for (const microseconds timeout : {microseconds(1), microseconds(250'000),
                                       microseconds(2'000'000), microseconds(31'000'007)}) {
      SCOPED_TRACE(timeout.count());
      ASSERT_TRUE((socket.*side.set)(timeout).has_value());
      expect_within_a_tick((socket.*side.get)(), timeout);
    }
    // Setting zero after a real time-out shows that it removes the old one and is not just the
    // initial state.
    ASSERT_TRUE((socket.*side.set)(microseconds::zero()).has_value());
    EXPECT_EQ((socket.*side.get)(), microseconds::zero());
  }
}

// The longest duration is kept by the kernel to its tick, which rounds its
// microseconds up: it reads back as the longest again, never as an
// overflowed sum.
TEST(SocketTimeout, TheLongestReadsBackAsTheLongest) {
  for (const TimeoutSide& side : timeout_sides) {
    SCOPED_TRACE(side.name);
    const auto made = testing::owned_socket(af_inet, sock_stream, 0);
    ASSERT_TRUE(made.has_value());
    // The longest value is 9223372036854 seconds and 775807 microseconds. A 4 ms tick rounds the
    // second part up to 776000, and adding the two parts would then exceed 64 bits, so the getter
    // has to stop at the maximum.
    ASSERT_TRUE((made->socket().*side.set)(std::chrono::microseconds::max()).has_value());
    EXPECT_EQ((made->socket().*side.get)(), std::chrono::microseconds::max());
  }
}

TEST(SocketTimeout, NegativeIsRefusedAndChangesNothing) {
  for (const TimeoutSide& side : timeout_sides) {
    SCOPED_TRACE(side.name);
    const auto made = testing::owned_socket(af_inet, sock_stream, 0);
    ASSERT_TRUE(made.has_value());
    const Socket socket = made->socket();
    // A known time-out goes in first, so a refused call that still reset or changed it would show.
    // Two seconds is a whole number of ticks on the usual kernel clocks, which allows the exact
    // comparison at the end.
    ASSERT_TRUE((socket.*side.set)(std::chrono::seconds(2)).has_value());
    const auto set = (socket.*side.set)(std::chrono::microseconds(-1));
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().str(), std::string(side.name) + ": negative time-out; code: 22");
    EXPECT_TRUE(set.error() == std::errc::invalid_argument);
    EXPECT_EQ((socket.*side.get)(), std::chrono::seconds(2));
  }
}

// Another program may set a time-out longer than a duration holds; it reads
// back as the longest duration, from the first whole second that would not
// fit on.
TEST(SocketTimeout, BeyondADurationReadsAsTheLongest) {
  using std::chrono::microseconds;
  using std::chrono::seconds;
  // Whole seconds in the longest duration: 9223372036854. One second less converts exactly. This
  // second fits only up to 775807 microseconds, so the getter already treats it as the longest.
  constexpr auto last_second = std::chrono::duration_cast<seconds>(microseconds::max()).count();
  struct Case {
    // Seconds as the system takes them, which reach far beyond what a duration in microseconds can
    // express.
    time_t set;
    microseconds read;
  };
  const std::array<Case, 3> cases = {{
      {.set = last_second - 1, .read = seconds(last_second - 1)},
      {.set = last_second, .read = microseconds::max()},
      {.set = last_second * 10, .read = microseconds::max()},
  }};
  for (const TimeoutSide& side : timeout_sides) {
    SCOPED_TRACE(side.name);
    const auto made = testing::owned_socket(af_inet, sock_stream, 0);
    ASSERT_TRUE(made.has_value());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.set);
      // Goes through the raw option because the typed setter takes microseconds and could not
      // express the largest case. The microseconds not named in the initialiser are zero.
      ASSERT_TRUE(
          made->socket().set_option(sol_socket, side.option, timeval{.tv_sec = c.set}).has_value());
      EXPECT_EQ((made->socket().*side.get)(), c.read);
    }
  }
}

// A server listening on a fresh loopback port of each family.
class ListeningServer : public testing::EachIp {
 protected:
  void SetUp() override {
    EachIp::SetUp();
    // A skip in the base class returns from the base's SetUp alone, so this one has to stop by
    // itself before it opens a socket of a family the machine lacks.
    if (IsSkipped()) {
      return;
    }
    raw_ = testing::loopback_addr(GetParam());
    const auto made = Socket::create(raw_.storage.ss_family, sock_stream, 0);
    ASSERT_TRUE(made.has_value()) << made.error().str();
    // Stored before the bind, so that TearDown closes the socket even when a later step of the
    // setup fails.
    server_ = *made;
    ASSERT_TRUE(server_.bind(view_of(raw_)).has_value());
    ASSERT_TRUE(server_.listen(10).has_value());
    // A connection that never comes fails the accept instead of hanging it.
    ASSERT_TRUE(server_.set_read_timeout(std::chrono::seconds(10)).has_value());
    // The port is known only after the bind, where the system chose it. raw_ is left as it was, so
    // it can be bound again to get another free port.
    port_ = testing::bound_port(server_.descriptor());
  }
  void TearDown() override {
    // The handle is still the default one when the setup was skipped or the socket could not be
    // made, and closing that would fail with a bad descriptor.
    if (server_.descriptor() >= 0) {
      EXPECT_TRUE(server_.close().has_value());
    }
  }

  // A client made and connected through the library.
  [[nodiscard]] OwnedFd connected_client(std::uint16_t port) const {
    auto client = testing::owned_socket(raw_.storage.ss_family, sock_stream, 0);
    if (!client.has_value()) {
      // ASSERT macros need a function that returns nothing, so this one records the failure and
      // returns an empty owner by hand.
      ADD_FAILURE() << client.error().str();
      return {};
    }
    RawAddr target = testing::loopback_addr(GetParam(), port);
    // A failed connect is recorded but the socket is still returned; the caller's next steps then
    // fail on it as well.
    if (const auto connected = client->socket().connect(view_of(target)); !connected.has_value()) {
      ADD_FAILURE() << "connect: " << connected.error().str();
    }
    return std::move(*client);
  }

  RawAddr raw_;
  Socket server_;
  std::uint16_t port_ = 0;
};

TEST_P(ListeningServer, LocalAddrAfterBindingPortZeroGivesTheBoundPort) {
  const auto local = server_.local_addr();
  ASSERT_TRUE(local.has_value()) << local.error().str();
  ASSERT_NE(port_, 0);
  EXPECT_EQ(local->port(), port_);
  EXPECT_EQ(local->family(), raw_.storage.ss_family);
  // The system reports the address length for the family, which must equal the length the address
  // was bound with.
  EXPECT_EQ(local->size(), raw_.length);
  EXPECT_EQ(local->view().str(), loopback_text(GetParam(), port_));
}

TEST_P(ListeningServer, BothEndsOfAConnectionSeeTheSameAddresses) {
  // One thread can connect first and accept later: the kernel completes the connection and queues
  // it for the listening socket. The other tests with this fixture rely on the same order.
  const OwnedFd client = connected_client(port_);
  const auto accepted = server_.accept();
  ASSERT_TRUE(accepted.has_value());
  // The accepted handle is wrapped in an owner here, and no close follows in the test. Tests that
  // keep the bare handle close it themselves.
  const OwnedFd connection(accepted->socket.descriptor());

  const auto client_local = client.socket().local_addr();
  const auto client_peer = client.socket().peer_addr();
  const auto server_local = connection.socket().local_addr();
  const auto server_peer = connection.socket().peer_addr();
  ASSERT_TRUE(client_local && client_peer && server_local && server_peer);
  // The addresses are compared crosswise: what one end calls its peer must be what the other end
  // calls itself.
  EXPECT_EQ(*server_peer, *client_local);
  EXPECT_EQ(*client_peer, *server_local);
  EXPECT_EQ(client_peer->port(), port_);
  EXPECT_EQ(server_peer->view().str(), accepted->addr.str());
}

TEST_P(ListeningServer, PeerAddrOfAnUnconnectedSocketFails) {
  // A listening socket has a local address but no peer, even though it can accept connections.
  const auto peer = server_.peer_addr();
  ASSERT_FALSE(peer.has_value());
  EXPECT_EQ(peer.error().str(), "Transport endpoint is not connected; code: 107");
  EXPECT_TRUE(peer.error() == std::errc::not_connected);
}

TEST_P(ListeningServer, SentBytesArriveAndShuttingDownTheSendingSideEndsTheStream) {
  const OwnedFd client = connected_client(port_);
  const auto accepted = server_.accept();
  ASSERT_TRUE(accepted.has_value());
  const OwnedFd connection(accepted->socket.descriptor());
  // The reads to the end below would hang if an end of stream never came; with these time-outs
  // they fail instead.
  ASSERT_TRUE(connection.socket().set_read_timeout(std::chrono::seconds(10)).has_value());
  ASSERT_TRUE(client.socket().set_read_timeout(std::chrono::seconds(10)).has_value());

  ASSERT_EQ(client.socket().send(bytes_of("ping"), 0), 4);
  // Ends the client's stream after the four bytes, so the server's read to the end can finish.
  // Without it that read would wait for more.
  ASSERT_TRUE(client.socket().shutdown(shut_wr).has_value());
  EXPECT_EQ(testing::read_to_end(connection.descriptor()), "ping");

  // Only the client's sending side is shut: it still hears the answer.
  ASSERT_EQ(connection.socket().send(bytes_of("pong"), 0), 4);
  // Closes both directions of the server's side, which gives the client the end of stream its own
  // read needs.
  ASSERT_TRUE(connection.socket().shutdown(shut_rdwr).has_value());
  EXPECT_EQ(testing::read_to_end(client.descriptor()), "pong");
}

TEST_P(ListeningServer, ConnectToAPortWithNoListenerIsRefused) {
  // Bound but not listening: the port is taken, and a connection to it is reset.
  const auto idle = testing::owned_socket(raw_.storage.ss_family, sock_stream, 0);
  ASSERT_TRUE(idle.has_value());
  // raw_ still asks for any free port, so this socket gets a port different from the fixture's
  // server.
  ASSERT_TRUE(idle->socket().bind(view_of(raw_)).has_value());
  const auto idle_addr = idle->socket().local_addr();
  ASSERT_TRUE(idle_addr.has_value());

  const auto client = testing::owned_socket(raw_.storage.ss_family, sock_stream, 0);
  ASSERT_TRUE(client.has_value());
  // The address view points into idle_addr, which stays alive during the call.
  const auto connected = client->socket().connect(idle_addr->view());
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().str(), "Connection refused; code: 111");
  EXPECT_TRUE(connected.error() == std::errc::connection_refused);
}

TEST_P(ListeningServer, SendAfterThePeerResetFails) {
  Peer peer(GetParam(), port_);
  const auto accepted = server_.accept();
  ASSERT_TRUE(accepted.has_value());
  const OwnedFd connection(accepted->socket.descriptor());
  peer.reset();
  // The reset is handled by the kernel, not by the call that sent it:
  // bounded retries until it has landed. Without msg_nosignal the
  // failing send would raise SIGPIPE and end the test binary.
  Result<std::int32_t> sent;
  // At most 200 * 5 ms, about one second. Sends that succeed before the reset has landed are
  // expected, and the first failure ends the loop.
  for (int tries = 0; tries < 200 && sent.has_value(); ++tries) {
    sent = connection.socket().send(bytes_of("late"), msg_nosignal);
    if (sent.has_value()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ASSERT_FALSE(sent.has_value());
  // Both errors mean that the connection is gone. Which one appears depends on the state the
  // socket was in when the reset reached it.
  EXPECT_TRUE(sent.error() == std::errc::broken_pipe || sent.error() == std::errc::connection_reset)
      << sent.error().str();
}

TEST_P(ListeningServer, AcceptSetsCloseOnExecOnlyWhenAsked) {
  struct AcceptCase {
    std::string_view name;
    // A function object per case, since the overload without flags and the one with flags cannot
    // share one pointer type.
    std::function<Result<Accepted>(Socket)> accept;
    bool cloexec;
  };
  const std::array<AcceptCase, 3> cases = {{
      {.name = "accept()",
       .accept = [](Socket server) { return server.accept(); },
       .cloexec = false},
      {.name = "accept(0)",
       .accept = [](Socket server) { return server.accept(0); },
       .cloexec = false},
      {.name = "accept(sock_cloexec)",
       .accept = [](Socket server) { return server.accept(sock_cloexec); },
       .cloexec = true},
  }};
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer in each round puts one fresh connection in the queue. Comparing the accepted
    // address with this peer's port confirms that the round took its own connection.
    const Peer peer(GetParam(), port_);
    const auto accepted = c.accept(server_);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().str();
    const OwnedFd connection(accepted->socket.descriptor());
    EXPECT_EQ(testing::has_cloexec(connection.descriptor()), c.cloexec);
    EXPECT_EQ(accepted->addr.str(), loopback_text(GetParam(), peer.local_port()));
  }
}

TEST_P(ListeningServer, ReadTimeOutEndsASilentReceive) {
  const Peer peer(GetParam(), port_);
  const auto accepted = server_.accept();
  ASSERT_TRUE(accepted.has_value());
  const OwnedFd connection(accepted->socket.descriptor());
  const std::chrono::milliseconds timeout(100);
  ASSERT_TRUE(connection.socket().set_read_timeout(timeout).has_value());
  // A time-out that did not take would leave the receive below waiting for ever.
  ASSERT_GT(connection.socket().read_timeout().value_or(std::chrono::microseconds::zero()),
            std::chrono::microseconds::zero());

  std::array<std::byte, 16> buffer{};
  const auto started = std::chrono::steady_clock::now();
  const auto got = connection.socket().recv(buffer, 0);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got.has_value());
  // An expired receive time-out is reported as EAGAIN, the same error a non-blocking socket gives,
  // not as a separate time-out error.
  EXPECT_EQ(got.error().str(), "Resource temporarily unavailable; code: 11");
  EXPECT_TRUE(got.error() == std::errc::resource_unavailable_try_again);
  // The extra second leaves room for a slow machine. It still tells the 100 ms time-out from a
  // wait that some other limit ended.
  EXPECT_LT(elapsed, timeout + std::chrono::seconds(1));
}

// The peer reads nothing, so the buffers fill and a send would wait for
// ever; the write time-out ends it.
TEST_P(ListeningServer, WriteTimeOutEndsASendThatCannotGoOn) {
  const Peer peer(GetParam(), port_);
  const auto accepted = server_.accept();
  ASSERT_TRUE(accepted.has_value());
  const OwnedFd connection(accepted->socket.descriptor());
  const std::chrono::milliseconds timeout(100);
  ASSERT_TRUE(connection.socket().set_write_timeout(timeout).has_value());
  ASSERT_GT(connection.socket().write_timeout().value_or(std::chrono::microseconds::zero()),
            std::chrono::microseconds::zero());

  // One mebibyte per send, so 256 rounds offer 256 MiB, far more than the buffers take.
  const std::vector<std::byte> chunk(1 << 20, std::byte{'x'});
  Result<std::int32_t> sent = 0;
  // Bounded: the buffers on loopback hold some megabytes at most.
  for (int round = 0; round < 256 && sent.has_value(); ++round) {
    // When the time-out strikes after part of a chunk went in, the send succeeds with the smaller
    // count. The loop therefore goes on until a send can place nothing and fails.
    sent = connection.socket().send(chunk, msg_nosignal);
  }
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().str(), "Resource temporarily unavailable; code: 11");
  EXPECT_TRUE(sent.error() == std::errc::resource_unavailable_try_again);
}

TEST_P(ListeningServer, AcceptGivesThePeerAndItsAddress) {
  const Peer peer(GetParam(), port_);
  const auto accepted = server_.accept();
  ASSERT_TRUE(accepted.has_value()) << accepted.error().str();
  const std::string port = std::to_string(peer.local_port());
  if (GetParam() == Loopback::ipv4) {
    EXPECT_EQ(accepted->addr.family(), af_inet);
    // The length follows the family: 16 bytes for IPv4 here and 28 for IPv6 in the other branch.
    EXPECT_EQ(accepted->addr.size(), sizeof(sockaddr_in));
    EXPECT_EQ(accepted->addr.str(), "127.0.0.1:" + port);
  } else {
    EXPECT_EQ(accepted->addr.family(), af_inet6);
    EXPECT_EQ(accepted->addr.size(), sizeof(sockaddr_in6));
    EXPECT_EQ(accepted->addr.str(), "[0000:0000:0000:0000:0000:0000:0000:0001]:" + port);
  }
  // The connection has a descriptor of its own; the listening socket stays open for further peers.
  EXPECT_NE(accepted->socket.descriptor(), server_.descriptor());
  EXPECT_TRUE(accepted->socket.close().has_value());
}

TEST_P(ListeningServer, ReceiveTakesAtMostTheBufferAndThenSeesTheEnd) {
  Peer peer(GetParam(), port_);
  // The data and the end of the stream are sent before the accept. The kernel holds both for the
  // queued connection.
  peer.send("hello, brantle");
  peer.shutdown_send();
  const auto accepted = server_.accept();
  ASSERT_TRUE(accepted.has_value());

  std::array<std::byte, 5> small{};
  ASSERT_EQ(accepted->socket.recv(small, 0), 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(small.data()), small.size()), "hello");

  std::array<std::byte, 64> rest{};
  std::int32_t got = 0;
  // A stream keeps no message borders, so the nine bytes left of the fourteen may come in several
  // pieces. Each receive continues after the bytes already stored.
  while (got < 9) {
    const auto more =
        accepted->socket.recv(std::span(rest).subspan(static_cast<std::size_t>(got)), 0);
    ASSERT_TRUE(more.has_value());
    // Zero would mean that the stream ended early, and the loop would then spin without progress.
    ASSERT_GT(*more, 0);
    got += *more;
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rest.data()), 9), ", brantle");
  // The nine bytes were the last, so the next receive gives zero: the normal end of the stream,
  // not an error.
  EXPECT_EQ(accepted->socket.recv(rest, 0), 0);
  EXPECT_TRUE(accepted->socket.close().has_value());
}

TEST_P(ListeningServer, ReceiveAfterThePeerClosedGivesZeroAndLeavesTheBuffer) {
  Peer peer(GetParam(), port_);
  peer.close();
  const auto accepted = server_.accept();
  ASSERT_TRUE(accepted.has_value());
  std::array<std::byte, 16> buffer{};
  // A known pattern shows whether the receive wrote to the buffer although it had no data to give.
  buffer.fill(std::byte{0x5A});
  const std::span<std::byte> view(buffer);
  EXPECT_EQ(accepted->socket.recv(view, 0), 0);
  EXPECT_EQ(view.size(), 16U);
  EXPECT_EQ(buffer[0], std::byte{0x5A});
  EXPECT_TRUE(accepted->socket.close().has_value());
}

TEST_P(ListeningServer, BindingATakenPortFailsAndKeepsTheSocketOpen) {
  const auto second = Socket::create(raw_.storage.ss_family, sock_stream, 0);
  ASSERT_TRUE(second.has_value());
  RawAddr taken = testing::loopback_addr(GetParam(), port_);
  // The fixture's server is listening on this port, so a second bind to the same address is
  // refused. The close afterwards succeeds, which shows that the failed bind did not release the
  // descriptor.
  const auto bound = second->bind(view_of(taken));
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().str(), "Address already in use; code: 98");
  EXPECT_TRUE(second->close().has_value());
}

TEST_P(ListeningServer, PeerAddressOutlivesMovesOfTheAcceptedValue) {
  const Peer peer(GetParam(), port_);
  auto accepted = server_.accept();
  ASSERT_TRUE(accepted.has_value());
  // A SocketAddr refers to bytes kept elsewhere, here by the accepted value. The view stays usable
  // only if moving that value leaves its address bytes in place.
  const SocketAddr view = accepted->addr;
  const std::string text = view.str();
  std::vector<Accepted> kept;
  kept.push_back(std::move(*accepted));
  // Asking for more room after the element is in makes the vector reallocate and move it once
  // more, on top of the move by push_back.
  kept.reserve(16);
  EXPECT_EQ(view.str(), text);
  EXPECT_EQ(kept.front().addr.str(), text);
  EXPECT_TRUE(kept.front().socket.close().has_value());
}

// Runs the fixture's tests once per address family, with the family in the test name.
INSTANTIATE_TEST_SUITE_P(Loopback, ListeningServer, testing::each_ip(), testing::family_name);

// Two datagram sockets bound to loopback port 0.
TEST(Datagram, DefaultHasNoBytesAndNoSender) {
  const Datagram none;
  EXPECT_EQ(none.size, 0);
  EXPECT_EQ(none.from, Address());
}

class Datagrams : public testing::EachIp {
 protected:
  void SetUp() override {
    EachIp::SetUp();
    // As with the listening fixture, the base class may have skipped the test, and its return does
    // not end this function.
    if (IsSkipped()) {
      return;
    }
    // Loops over pointers, because each new socket has to be moved into the fixture's own member.
    for (OwnedFd* end : {&sender_, &receiver_}) {
      RawAddr any_port = testing::loopback_addr(GetParam());
      auto made = testing::owned_socket(any_port.storage.ss_family, sock_dgram, 0);
      ASSERT_TRUE(made.has_value()) << made.error().str();
      *end = std::move(*made);
      ASSERT_TRUE(end->socket().bind(view_of(any_port)).has_value());
    }
    // A datagram that never comes fails the test instead of hanging it.
    ASSERT_TRUE(receiver_.socket().set_read_timeout(std::chrono::seconds(10)).has_value());
    // Read back after the bind, since the receiver asked for any port and only the system knows
    // which one it got.
    const auto to = receiver_.socket().local_addr();
    ASSERT_TRUE(to.has_value());
    // The fixture keeps the address by value, because the local result ends with this function
    // while the tests still send to it.
    to_ = *to;
  }

  OwnedFd sender_;
  OwnedFd receiver_;
  Address to_;
};

TEST_P(Datagrams, ArriveWithTheSendersAddress) {
  ASSERT_EQ(sender_.socket().send_to(bytes_of("datagram"), 0, to_.view()), 8);
  std::array<std::byte, 64> buffer{};
  const auto got = receiver_.socket().recv_from(buffer, 0);
  ASSERT_TRUE(got.has_value()) << got.error().str();
  EXPECT_EQ(got->size, 8);
  EXPECT_EQ(text_of(std::span(buffer).first(8)), "datagram");
  const auto sender = sender_.socket().local_addr();
  ASSERT_TRUE(sender.has_value());
  // The sender was bound during setup, so its address is fixed before the send and can be compared
  // whole, port included.
  EXPECT_EQ(got->from, *sender);
  EXPECT_EQ(got->from.view().str(), loopback_text(GetParam(), sender->port()));
}

TEST_P(Datagrams, ALongerOneIsCutShortAndMsgTruncGivesItsRealSize) {
  // The room is four bytes in both rows. Without flags the size is what was copied, 4; with
  // msg_trunc it is the datagram's full length, 10.
  const std::array<std::pair<std::int32_t, std::int32_t>, 2> flags_and_sizes = {{
      {0, 4},
      {msg_trunc, 10},
  }};
  for (const auto& [flags, size] : flags_and_sizes) {
    SCOPED_TRACE(flags);
    ASSERT_EQ(sender_.socket().send_to(bytes_of("0123456789"), 0, to_.view()), 10);
    std::array<std::byte, 8> buffer{};
    // The filler shows where the receive stopped: anything written beyond the four bytes offered
    // would replace a '#'.
    buffer.fill(std::byte{'#'});
    const auto got = receiver_.socket().recv_from(std::span(buffer).first(4), flags);
    ASSERT_TRUE(got.has_value()) << got.error().str();
    EXPECT_EQ(got->size, size);
    // Each receive starts a new datagram: the cut-off rest is gone.
    EXPECT_EQ(text_of(buffer), "0123####");
  }
}

// A datagram longer than the protocol can carry is refused whole, and
// nothing reaches the receiver.
TEST_P(Datagrams, OneOverTheLimitIsRefusedAndNothingArrives) {
  // A UDP length field has 16 bits, so no datagram can exceed 65535 bytes, headers included; 70000
  // is over that for either family.
  const std::vector<std::byte> oversized(70'000, std::byte{'x'});
  const auto sent = sender_.socket().send_to(oversized, 0, to_.view());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().str(), "Message too long; code: 90");
  EXPECT_TRUE(sent.error() == std::errc::message_size);
  std::array<std::byte, 8> buffer{};
  // The flag makes the check on the empty queue return at once. Without it the receive would sit
  // out the ten-second time-out from the setup.
  EXPECT_EQ(receiver_.socket().recv_from(buffer, msg_dontwait).error().str(),
            "Resource temporarily unavailable; code: 11");
}

INSTANTIATE_TEST_SUITE_P(Loopback, Datagrams, testing::each_ip(), testing::family_name);

// The two calls that send, each with the flags under test; send_to with no
// address on a connected stream is a plain send.
struct SendCall {
  std::string_view name;
  // A plain function pointer is enough, because the lambdas in the table capture nothing.
  Result<std::int32_t> (*send)(Socket, std::span<const std::byte>, std::int32_t flags);
};

const std::array<SendCall, 2> send_calls = {{
    {.name = "send",
     .send = [](Socket socket, std::span<const std::byte> bytes,
                std::int32_t flags) { return socket.send(bytes, flags); }},
    {.name = "send_to",
     .send = [](Socket socket, std::span<const std::byte> bytes,
                std::int32_t flags) { return socket.send_to(bytes, flags, SocketAddr()); }},
}};

// The send runs in a child: without the flag SIGPIPE ends the process, and
// the child's status tells that apart from a wrong error.
TEST(SendFlags, NoSignalGivesBrokenPipeFromAPeerThatHasGone) {
  for (const SendCall& call : send_calls) {
    SCOPED_TRACE(call.name);
    auto pair = testing::owned_pair(af_unix, sock_stream, 0);
    ASSERT_TRUE(pair.has_value()) << pair.error().str();
    // The receiving end must be closed before the send; with both ends open the bytes would just
    // be buffered and the call would succeed.
    ASSERT_TRUE((*pair)[1].close().has_value());
    const Socket sender = (*pair)[0].socket();
    // The child turns the outcome into its exit status: 0 for exactly the expected error, 1 for
    // anything else. Death by SIGPIPE is no exit at all and fails the check too. _Exit skips the
    // exit handlers and static destructors the child inherited.
    EXPECT_EXIT(
        {
          const auto sent = call.send(sender, bytes_of("late"), msg_nosignal);
          std::_Exit(!sent.has_value() && sent.error().str() == "Broken pipe; code: 32" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// A blocking socket whose peer reads nothing: each send with msg_dontwait
// takes what fits and then fails at once. Were the flag lost, the send
// would wait out the write time-out, which ends the test instead of
// leaving it hanging.
TEST(SendFlags, DontWaitFailsAtOnceWhenNothingMoreFits) {
  using namespace std::chrono_literals;
  // Used both as the socket's write time-out and as the limit for the whole loop, so a single
  // blocked send is enough to go over it.
  constexpr auto blocked = 5s;
  for (const SendCall& call : send_calls) {
    SCOPED_TRACE(call.name);
    const auto pair = testing::owned_pair(af_unix, sock_stream, 0);
    ASSERT_TRUE(pair.has_value()) << pair.error().str();
    const Socket sender = (*pair)[0].socket();
    ASSERT_TRUE(sender.set_write_timeout(blocked).has_value());
    const std::vector<std::byte> chunk(1 << 16, std::byte{'x'});
    Result<std::int32_t> sent = 0;
    const auto started = std::chrono::steady_clock::now();
    auto took = std::chrono::steady_clock::duration::zero();
    // Bounded: a socket pair buffers some hundreds of kilobytes.
    for (int round = 0; round < 256 && sent.has_value() && took < blocked; ++round) {
      sent = call.send(sender, chunk, msg_dontwait);
      // Measured from the start of the loop, so it is the total over the sends so far, not the
      // time of the last one.
      took = std::chrono::steady_clock::now() - started;
    }
    // This check is what detects a lost flag. A send that ran into the write time-out would end
    // with the same error text as one that failed at once, so only the time tells them apart.
    EXPECT_LT(took, blocked) << "a send waited for room";
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().str(), "Resource temporarily unavailable; code: 11");
  }
}

// The kernel reads a local name to the length it is handed, every byte of
// an abstract one: a length other than the address's own names another
// socket, or none (one cut to sockaddr's 16 bytes, one grown to
// sockaddr_un's 110, one past it refused).
TEST(LocalDatagram, ReachesTheSocketBoundToItsNameWithTheSendersName) {
  std::string directory =
      (std::filesystem::temp_directory_path() / "brantle-socket-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs the string's own writable buffer,
  // and the string then holds the real directory name.
  ASSERT_NE(::mkdtemp(directory.data()), nullptr);
  // Abstract names belong to no directory, so the process id keeps runs at the same time from
  // taking each other's names.
  const std::string tag = std::to_string(::getpid());
  // A leading zero byte marks an abstract name. It is built by count and character because a
  // literal passed as a C string would end at that byte.
  const std::string abstract(1, '\0');
  const auto from = Address::from_path(abstract + "brantle-socket-sender-" + tag);
  ASSERT_TRUE(from.has_value());
  struct Case {
    std::string_view name;
    std::string path;
  };
  // The longest name is 1 zero byte, the tag, and 107 minus the tag's length of filler: 108 bytes
  // in total, which fills sun_path. With the 2-byte family that makes the 110 bytes of a
  // sockaddr_un.
  const std::array<Case, 3> cases = {{
      {.name = "path", .path = directory + "/receiver"},
      {.name = "abstract", .path = abstract + "brantle-socket-receiver-" + tag},
      {.name = "longest abstract", .path = abstract + tag + std::string(107 - tag.size(), 'r')},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto to = Address::from_path(c.path);
    ASSERT_TRUE(to.has_value());
    const auto receiver = testing::owned_socket(af_unix, sock_dgram, 0);
    // The sender binds the same abstract name in each round, which works only if the socket of the
    // round before is closed by then. Linux frees an abstract name with its last socket.
    const auto sender = testing::owned_socket(af_unix, sock_dgram, 0);
    ASSERT_TRUE(receiver.has_value() && sender.has_value());
    ASSERT_TRUE(receiver->socket().bind(to->view()).has_value()) << to->view().str();
    ASSERT_TRUE(sender->socket().bind(from->view()).has_value());
    // A datagram that never comes fails the test instead of hanging it.
    ASSERT_TRUE(receiver->socket().set_read_timeout(std::chrono::seconds(10)).has_value());

    const auto sent = sender->socket().send_to(bytes_of("datagram"), 0, to->view());
    ASSERT_TRUE(sent.has_value()) << sent.error().str();
    EXPECT_EQ(*sent, 8);
    std::array<std::byte, 64> buffer{};
    const auto got = receiver->socket().recv_from(buffer, 0);
    ASSERT_TRUE(got.has_value()) << got.error().str();
    EXPECT_EQ(text_of(std::span(buffer).first(static_cast<std::size_t>(got->size))), "datagram");
    // The whole address must come back, so a sender name that lost or gained bytes on the way
    // would not compare equal.
    EXPECT_EQ(got->from, *from);
  }
  // Closing a socket does not delete the file its path name created, so the directory is removed
  // with what is in it.
  std::filesystem::remove_all(directory);
}

TEST(DualStack, Ipv4PeerArrivesAsAMappedIpv6Address) {
  if (const std::string why = testing::unavailable(Loopback::ipv6); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const auto server = Socket::create(af_inet6, sock_stream, 0);
  ASSERT_TRUE(server.has_value());
  // Turned off explicitly, because the default is a system setting, and before the bind, because
  // Linux refuses the change afterwards.
  ASSERT_TRUE(server->set_option(ipproto_ipv6, ipv6_v6only, std::int32_t{0}).has_value());
  // The IPv6 loopback address would take no IPv4 connections; the wildcard covers both families
  // once the socket is not limited to IPv6.
  RawAddr wildcard = testing::ipv6_wildcard();
  ASSERT_TRUE(server->bind(view_of(wildcard)).has_value());
  ASSERT_TRUE(server->listen(10).has_value());
  const Peer peer(Loopback::ipv4, testing::bound_port(server->descriptor()));

  const auto accepted = server->accept();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->addr.family(), af_inet6);
  // The size of an IPv6 address, although the peer itself speaks IPv4.
  EXPECT_EQ(accepted->addr.size(), 28U);
  EXPECT_EQ(accepted->addr.str(),
            "[0000:0000:0000:0000:0000:ffff:7f00:0001]:" + std::to_string(peer.local_port()));
  EXPECT_TRUE(accepted->socket.close().has_value());
  EXPECT_TRUE(server->close().has_value());
}

}  // namespace
}  // namespace brantle
