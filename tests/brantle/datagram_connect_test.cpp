// SPDX-License-Identifier: MIT
// Datagram sockets for a host by name, blocking and on the loop, in the
// private network and hosts file of the connect fixture: which address the
// socket goes to, that datagrams go both ways, and the errors.
#include "brantle/datagram_connect.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "brantle/async_datagram_socket.hpp"
#include "brantle/connect.hpp"
#include "brantle/datagram_socket.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/resolve.hpp"
#include "brantle/task.hpp"
#include "connect_fixture.hpp"
#include "engines.hpp"
#include "text_bytes.hpp"

namespace brantle {
namespace {

using namespace std::chrono_literals;
using testing::at;
using testing::bytes_of;
using testing::text_of;
using Reason = ConnectError::Reason;

// Upper bound on receives that are expected to succeed: a datagram that goes missing becomes a
// timed-out error in the test's output instead of a test that hangs.
constexpr auto wait_limit = 5s;

// A bound socket standing for the peer, on `ip`, and its port as a service.
struct Peer {
  // Port 0 leaves the choice of a free port to the kernel, so the real address has to be read back
  // from the socket after binding. A constructor cannot use ASSERT macros, so a failed bind is
  // recorded and both members stay default, which makes the comparisons in the test fail as well.
  explicit Peer(const char* ip) {
    auto made = DatagramSocket::bind(at(ip, 0));
    EXPECT_TRUE(made.has_value()) << made.error().str();
    if (made) {
      socket = std::move(*made);
      address = socket.local_addr().value();
    }
  }
  // The port goes out as decimal text because the by-name calls take the service as a string; a
  // numeric one needs no entry in the services database.
  [[nodiscard]] std::string service() const { return std::to_string(address.port()); }

  // The next datagram's text and sender, or the error's text.
  [[nodiscard]] std::pair<std::string, Address> take() const {
    std::array<std::byte, 64> buffer{};
    // Blocks the calling thread until a datagram arrives or wait_limit passes, so callers send
    // first and take afterwards.
    const auto got = socket.recv_from(buffer, wait_limit);
    if (!got) {
      // The error's text stands where the datagram's text would, so a comparison such as one with
      // "ping" fails and prints the reason.
      return {got.error().str(), Address()};
    }
    // The buffer is longer than the datagram, so the text is cut to the size received; the zero
    // bytes after it would otherwise make the comparison fail.
    return {text_of(std::span(buffer).first(static_cast<std::size_t>(got->size))), got->from};
  }

  DatagramSocket socket;
  Address address;
};

// Where a host by name goes: the first datagram address of the family
// wanted, as the fixture's hosts file lists them.
struct Destination {
  const char* host;
  // With nullopt either family will do and the order of the resolved addresses decides; a value
  // restricts the lookup to that family.
  std::optional<Family> family;
  const char* reached;  // the peer's IP
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter;
// without it a failure would show the struct's raw bytes.
void PrintTo(const Destination& c, std::ostream* os) { *os << c.host << " -> " << c.reached; }

// The both.test rows show the choice: with no family the socket goes to ::1, which comes first,
// while asking for ipv4 passes over it and reaches 127.0.0.1. Asking for ipv6 gives ::1 again,
// this time by the filter and not by the order.
constexpr std::array destinations{
    Destination{.host = "127.0.0.1", .family = std::nullopt, .reached = "127.0.0.1"},
    Destination{.host = "::1", .family = std::nullopt, .reached = "::1"},
    Destination{.host = "localhost", .family = std::nullopt, .reached = "127.0.0.1"},
    Destination{.host = "both.test", .family = std::nullopt, .reached = "::1"},
    Destination{.host = "both.test", .family = Family::ipv4, .reached = "127.0.0.1"},
    Destination{.host = "both.test", .family = Family::ipv6, .reached = "::1"},
};

// Inside this namespace a plain `testing` is brantle's own helper namespace, so GoogleTest's names
// need the leading `::`.
class DatagramByName : public testing::ConnectFixture,
                       public ::testing::WithParamInterface<Destination> {};

TEST_P(DatagramByName, ConnectsToTheFirstAddressAndTalksWithNoAddressGiven) {
  // The peer has to be bound before the call by name, since its port, unknown until then, is the
  // service asked for.
  const Peer peer(GetParam().reached);
  const auto socket =
      DatagramSocket::connect(GetParam().host, peer.service(), {.family = GetParam().family});
  ASSERT_TRUE(socket.has_value()) << socket.error().str();
  EXPECT_EQ(socket->peer_addr().value(), peer.address);

  ASSERT_TRUE(socket->send(bytes_of("ping")).has_value());
  // The sender's address is kept because the reply below goes to it.
  const auto [text, sender] = peer.take();
  EXPECT_EQ(text, "ping");
  // Connecting fixes the socket's own IP as well as its port, so the address the peer saw equals
  // local_addr() in full. An unconnected socket would still show the wildcard IP there.
  EXPECT_EQ(sender, socket->local_addr().value());
  // The reply leaves from the very socket that was connected to; one from another address would
  // not be delivered to a connected socket.
  ASSERT_TRUE(peer.socket.send_to(bytes_of("pong"), sender).has_value());
  std::array<std::byte, 16> buffer{};
  const auto got = socket->recv(buffer, wait_limit);
  ASSERT_TRUE(got.has_value()) << got.error().str();
  EXPECT_EQ(text_of(std::span(buffer).first(static_cast<std::size_t>(*got))), "pong");
}

// open_for hands back two things, a socket and the address chosen for it. It does not tie them
// together, so the caller names the address on each send.
TEST_P(DatagramByName, OpensForTheFirstAddressAndGivesIt) {
  const Peer peer(GetParam().reached);
  const auto opened =
      DatagramSocket::open_for(GetParam().host, peer.service(), {.family = GetParam().family});
  ASSERT_TRUE(opened.has_value()) << opened.error().str();
  EXPECT_EQ(opened->peer, peer.address);
  // Unconnected: there is no peer until it is given one.
  EXPECT_FALSE(opened->socket.peer_addr().has_value());
  ASSERT_TRUE(opened->socket.send_to(bytes_of("ping"), opened->peer).has_value());
  EXPECT_EQ(peer.take().first, "ping");
}

// Each destination runs through both tests above, so the six rows give twelve tests.
INSTANTIATE_TEST_SUITE_P(Hosts, DatagramByName, ::testing::ValuesIn(destinations));

using DatagramByNameService = testing::ConnectFixture;

// tftp is a datagram service only: asked for as a stream, it would not
// resolve.
TEST_F(DatagramByNameService, ResolvesADatagramOnlyServiceName) {
  // The lookup is made directly first, so that a host whose services database lacks tftp skips the
  // test and is not counted as a failure of connect().
  if (!addr_info({.host = "127.0.0.1", .service = "tftp", .sock_type = sock_dgram})) {
    GTEST_SKIP() << "no tftp in the services database";
  }
  const auto socket = DatagramSocket::connect("127.0.0.1", "tftp");
  ASSERT_TRUE(socket.has_value()) << socket.error().str();
  // 69 is the well-known tftp port, so this also shows that the number came from the services
  // database.
  EXPECT_EQ(socket->peer_addr().value(), at("127.0.0.1", 69));
}

// A call by name that fails, and the error it fails with.
struct Refusal {
  // Becomes the last part of the test's name through the generator below, so it may hold only
  // letters and digits and must be unique within the table.
  const char* name;
  bool connecting;  // connect, else open_for
  const char* host;
  const char* service;
  std::optional<Family> family;
  // How the message must begin: the call, then host:service, with an IPv6 host in brackets as in
  // [::1]:9.
  const char* heading;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.heading; }

// Brings both calls to one result type so that a single test can check either. From open_for only
// the socket is kept on success, since the refusals under test look at the error alone.
std::expected<DatagramSocket, ConnectError> attempt(const Refusal& c) {
  if (c.connecting) {
    return DatagramSocket::connect(c.host, c.service, {.family = c.family});
  }
  auto opened = DatagramSocket::open_for(c.host, c.service, {.family = c.family});
  if (!opened) {
    return std::unexpected(std::move(opened.error()));
  }
  // The explicit move is needed: a member of a local object is not moved implicitly on return.
  return std::move(opened->socket);
}

class DatagramByNameRefused : public testing::ConnectFixture,
                              public ::testing::WithParamInterface<Refusal> {};

TEST_P(DatagramByNameRefused, NamesTheCallHostAndServiceWithTheResolversError) {
  const auto made = attempt(GetParam());
  ASSERT_FALSE(made.has_value());
  // The failure comes from the lookup, before there is an address to try, which is why the list of
  // attempts checked below is empty.
  EXPECT_EQ(made.error().reason(), Reason::resolver);
  EXPECT_TRUE(made.error().msg().starts_with(std::string(GetParam().heading) + ": "))
      << made.error().msg();
  // Resolver statuses are negative on this platform while errno values are positive, so the sign
  // shows which kind of code was carried.
  EXPECT_LT(made.error().code(), 0) << made.error().str();
  EXPECT_TRUE(made.error().attempts().empty());
}

// The wrong-family rows pair a numeric address with the other family, and their service "9" is
// numeric, so the family is the one thing that can fail. The unknown-service rows leave the family
// open for the same reason.
INSTANTIATE_TEST_SUITE_P(
    Calls, DatagramByNameRefused,
    ::testing::Values(Refusal{"ConnectUnknownService", true, "127.0.0.1", "no-such-service",
                              std::nullopt, "DatagramSocket.connect 127.0.0.1:no-such-service"},
                      Refusal{"OpenForUnknownService", false, "::1", "no-such-service",
                              std::nullopt, "DatagramSocket.open_for [::1]:no-such-service"},
                      Refusal{"ConnectWrongFamily", true, "127.0.0.1", "9", Family::ipv6,
                              "DatagramSocket.connect 127.0.0.1:9"},
                      Refusal{"OpenForWrongFamily", false, "::1", "9", Family::ipv4,
                              "DatagramSocket.open_for [::1]:9"}),
    [](const ::testing::TestParamInfo<Refusal>& tested) { return std::string(tested.param.name); });

// Loopback without IPv6, as on a host that has none: a socket for ::1
// opens, but cannot connect to it. (The resolver itself then puts ::1 after
// 127.0.0.1 for both.test, so a name of both cannot show the step past a
// refused address.)
class DatagramWithoutIpv6 : public testing::ConnectFixture {
 protected:
  static constexpr const char* switch_path = "/proc/sys/net/ipv6/conf/lo/disable_ipv6";

  // The base runs first, because the switch must be thrown on the private loopback it prepares. A
  // skip or fatal failure inside the base's SetUp returns from that function alone, hence the
  // check after each possibility before going on.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ConnectFixture::SetUp());
    if (IsSkipped()) {
      return;
    }
    if (!set_ipv6_off(true)) {
      GTEST_SKIP() << "cannot turn IPv6 off on the private loopback";
    }
  }
  void TearDown() override { EXPECT_TRUE(set_ipv6_off(false)); }

 private:
  static bool set_ipv6_off(bool off) {
    std::ofstream out(switch_path);
    out << (off ? "1\n" : "0\n");
    // The stream buffers its output, so a write the kernel refuses may show up only when it is
    // flushed. Closing before the test of the stream lets one check cover a failed open, write or
    // close.
    out.close();
    return static_cast<bool>(out);
  }
};

// With IPv6 off, ::1 is no longer an address of the loopback. Connecting a datagram socket sends
// nothing but does look up a route, and that lookup fails with EADDRNOTAVAIL.
TEST_F(DatagramWithoutIpv6, ConnectListsEveryAddressWhenNoneConnects) {
  const auto socket = DatagramSocket::connect("::1", "9");
  ASSERT_FALSE(socket.has_value());
  const ConnectError& error = socket.error();
  EXPECT_EQ(error.reason(), Reason::all_failed);
  EXPECT_EQ(error.code(), EADDRNOTAVAIL) << error.str();
  // [::1]:9 appears twice on purpose: first as the host and service asked for, then as the
  // resolved address that was tried, followed by its own error.
  EXPECT_EQ(error.msg(), "DatagramSocket.connect [::1]:9: no address connected: [::1]:9: " +
                             system_error(EADDRNOTAVAIL).msg());
  ASSERT_EQ(testing::tried(error), std::vector<std::string>{"[::1]:9"});
}

TEST_F(DatagramWithoutIpv6, OpenForAsksNothingOfTheRoutes) {
  // A socket for ::1 opens; only a send to it would fail.
  const auto opened = DatagramSocket::open_for("::1", "9");
  ASSERT_TRUE(opened.has_value()) << opened.error().str();
  EXPECT_EQ(opened->peer, at("::1", 9));
}

// On the loop, once per engine.
class AsyncDatagramByName : public testing::ConnectFixture,
                            public ::testing::WithParamInterface<Engine> {
 protected:
  // An engine that the host does not offer must skip before a loop is created with it, or the
  // ASSERT on creation would report a failure. The loop comes last, once the private network is in
  // place.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ConnectFixture::SetUp());
    if (IsSkipped()) {
      return;
    }
    ASSERT_NO_FATAL_FAILURE(testing::require_engine(GetParam()));
    if (IsSkipped()) {
      return;
    }
    auto created = EventLoop::create(GetParam());
    ASSERT_TRUE(created.has_value()) << created.error().str();
    loop_ = std::make_unique<EventLoop>(std::move(*created));
  }

  // Runs `task` on the loop to its end.
  void run(Task<> task) const {
    // Tells a task that finished from a loop that returned while the task was still suspended; the
    // loop's own result alone would not show it.
    bool ended = false;
    // The inner task is taken by value so that the coroutine's frame owns it, and the flag by
    // reference, which stays valid because run() does not return before the loop has stopped. The
    // lambda captures nothing: captures would live in the lambda object, not in the frame.
    auto keep = [](Task<> inner, bool& done) -> Task<> {
      const auto result = co_await inner;
      EXPECT_TRUE(result.has_value()) << result.error().str();
      done = true;
      co_return {};
    };
    loop_->spawn(keep(std::move(task), ended));
    const auto ran = loop_->run();
    EXPECT_TRUE(ran.has_value()) << ran.error().str();
    EXPECT_TRUE(ended) << "the task never ended";
  }

  std::unique_ptr<EventLoop> loop_;
};

TEST_P(AsyncDatagramByName, ConnectedSocketSendsAndReceivesWithNoAddress) {
  const Peer peer("::1");
  auto talk = [](const EventLoop& loop, const Peer& to) -> Task<> {
    auto socket = co_await connect_datagram(loop, "both.test", to.service());
    if (!socket) {
      co_return std::unexpected(socket.error());
    }
    EXPECT_EQ(socket->socket().peer_addr().value(), to.address);
    EXPECT_TRUE(co_await socket->send(bytes_of("ping")));
    // This blocks the loop's own thread, which works because the ping has already been sent and
    // nothing else on the loop has to make progress.
    const auto [text, sender] = to.take();
    EXPECT_EQ(text, "ping");
    // A stranger's datagram never reaches a connected socket; the peer's does.
    auto stranger = DatagramSocket::bind(at("::1", 0));
    // Sent before the pong, so if the socket let it through, the one receive below would give
    // "stranger" and the comparison would fail.
    EXPECT_TRUE(stranger && stranger->send_to(bytes_of("stranger"), sender));
    EXPECT_TRUE(to.socket.send_to(bytes_of("pong"), sender));
    std::array<std::byte, 16> buffer{};
    const auto got = co_await socket->recv(buffer, wait_limit);
    if (!got) {
      co_return std::unexpected(got.error());
    }
    EXPECT_EQ(text_of(std::span(buffer).first(static_cast<std::size_t>(*got))), "pong");
    co_return {};
  };
  run(talk(*loop_, peer));
}

TEST_P(AsyncDatagramByName, ConnectedReceiveTimesOutNamedForItsCall) {
  const Peer peer("127.0.0.1");
  auto wait = [](const EventLoop& loop, const Peer& to) -> Task<> {
    auto socket = co_await connect_datagram(loop, "localhost", to.service());
    if (!socket) {
      co_return std::unexpected(socket.error());
    }
    std::array<std::byte, 16> buffer{};
    // Nothing is sent to this socket, so only the timeout can end the wait; it is far below
    // wait_limit to keep the test quick.
    const auto got = co_await socket->recv(buffer, 20ms);
    EXPECT_FALSE(got.has_value());
    if (!got) {
      EXPECT_TRUE(got.error() == std::errc::timed_out) << got.error().str();
      EXPECT_TRUE(got.error().msg().starts_with("AsyncDatagramSocket.recv: ")) << got.error().str();
    }
    co_return {};
  };
  run(wait(*loop_, peer));
}

TEST_P(AsyncDatagramByName, OpenedSocketSendsToTheAddressGiven) {
  const Peer peer("127.0.0.1");
  auto send = [](const EventLoop& loop, const Peer& to) -> Task<> {
    auto opened = co_await open_datagram_for(loop, "localhost", to.service());
    if (!opened) {
      co_return std::unexpected(opened.error());
    }
    EXPECT_EQ(opened->peer, to.address);
    // The socket is not connected, so the address found for "localhost" has to be passed with the
    // datagram.
    EXPECT_TRUE(co_await opened->socket.send_to(bytes_of("ping"), opened->peer));
    EXPECT_EQ(to.take().first, "ping");
    co_return {};
  };
  run(send(*loop_, peer));
}

TEST_P(AsyncDatagramByName, FailuresAreNamedForTheLoopsCalls) {
  auto refused = [](const EventLoop& loop) -> Task<> {
    // The free functions report under the socket type's name: connect_datagram as
    // AsyncDatagramSocket.connect and open_datagram_for as AsyncDatagramSocket.open_for.
    const auto connected = co_await connect_datagram(loop, "127.0.0.1", "no-such-service");
    EXPECT_FALSE(connected.has_value());
    if (!connected) {
      EXPECT_EQ(connected.error().reason(), Reason::resolver);
      EXPECT_TRUE(connected.error().msg().starts_with(
          "AsyncDatagramSocket.connect 127.0.0.1:no-such-service: "))
          << connected.error().msg();
    }
    const auto opened = co_await open_datagram_for(loop, "::1", "no-such-service");
    EXPECT_FALSE(opened.has_value());
    if (!opened) {
      EXPECT_TRUE(
          opened.error().msg().starts_with("AsyncDatagramSocket.open_for [::1]:no-such-service: "))
          << opened.error().msg();
    }
    co_return {};
  };
  run(refused(*loop_));
}

INSTANTIATE_TEST_SUITE_P(, AsyncDatagramByName, testing::every_engine(),
                         testing::EngineInstanceName());

}  // namespace
}  // namespace brantle
