// SPDX-License-Identifier: MIT
#include "brantle/listener.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "each_ip.hpp"
#include "loopback.hpp"
#include "owning.hpp"

namespace brantle {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::has_cloexec;
using testing::Loopback;
using testing::next_free_descriptor;
using testing::text_of;

// Exercises a listening socket end to end over real local connections: the bind and the options it
// leaves set, accept with and without a time-out, and what is still open after a failure. The
// parameterised cases run for each family that testing::each_ip supplies; they bind, read the
// address in force back with local_addr, and hand that to the client. A client may connect before
// accept is called, because the kernel queues the finished connection, so a second thread is
// needed only where accept must already be waiting. The leak checks compare next_free_descriptor
// before and after a failed call, which holds only while nothing else opens or closes a descriptor
// in between.
class ListenerEachIp : public testing::EachIp {
 protected:
  [[nodiscard]] Address any_port() const { return testing::loopback_address(GetParam()); }
};

TEST_P(ListenerEachIp, AcceptsAConnectionWithItsPeerAndData) {
  const auto listener = Listener::bind(any_port());
  ASSERT_TRUE(listener.has_value()) << listener.error().str();
  EXPECT_TRUE(has_cloexec(listener->handle().descriptor()));
  // SO_ACCEPTCONN reads 1 only after a successful listen, so this shows that bind does both steps.
  EXPECT_EQ(listener->handle().get_option<std::int32_t>(sol_socket, so_acceptconn), 1);
  // No options were passed, so these three checks pin the defaults: address reuse on, port reuse
  // off, blocking mode.
  EXPECT_EQ(listener->reuse_address(), true);
  EXPECT_EQ(listener->reuse_port(), false);
  EXPECT_FALSE(testing::is_nonblocking(listener->handle().descriptor()));
  const Address bound = listener->local_addr().value();
  EXPECT_EQ(bound.family(), any_port().family());
  EXPECT_NE(bound.port(), 0);

  const auto client = Stream::connect(bound);
  ASSERT_TRUE(client.has_value()) << client.error().str();
  const auto connection = listener->accept();
  ASSERT_TRUE(connection.has_value()) << connection.error().str();
  // On Linux an accepted socket inherits neither flag from its listener, so both are checked again
  // on the new descriptor.
  EXPECT_TRUE(has_cloexec(connection->stream.handle().descriptor()));
  EXPECT_FALSE(testing::is_nonblocking(connection->stream.handle().descriptor()));
  EXPECT_EQ(connection->peer, client->local_addr().value());

  ASSERT_TRUE(client->send_all(bytes_of("hello")).has_value());
  std::array<std::byte, 5> got{};
  ASSERT_TRUE(connection->stream.recv_exact(got).has_value());
  EXPECT_EQ(text_of(std::span(got).first(got.size())), "hello");
}

TEST_P(ListenerEachIp, AcceptWithATimeOutGivesUpWhenNobodyComes) {
  const auto listener = Listener::bind(any_port());
  ASSERT_TRUE(listener.has_value()) << listener.error().str();
  const int next = next_free_descriptor();
  const auto start = std::chrono::steady_clock::now();
  const auto connection = listener->accept(100ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().str(), "Listener.accept: Connection timed out; code: 110");
  // The floor leaves 10 ms of slack under the 100 ms asked for, and there is no ceiling, so a
  // loaded machine that wakes late does not fail the test.
  EXPECT_GE(took, 90ms);
  EXPECT_EQ(next_free_descriptor(), next);
}

TEST_P(ListenerEachIp, AcceptWithATimeOutTakesAConnectionThatComesInTime) {
  const auto listener = Listener::bind(any_port());
  ASSERT_TRUE(listener.has_value()) << listener.error().str();
  const Address bound = listener->local_addr().value();
  // The 50 ms delay makes it likely that accept is already waiting when the client comes, but the
  // test holds in either order.
  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(Stream::connect(bound).has_value());
  });
  const auto connection = listener->accept(10s);
  // Joined before the ASSERT below: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  late.join();
  ASSERT_TRUE(connection.has_value()) << connection.error().str();
  EXPECT_EQ(connection->peer.family(), bound.family());
}

// A zero time-out looks without waiting.
TEST_P(ListenerEachIp, AcceptWithNoTimeTakesOnlyAConnectionAlreadyThere) {
  const auto listener = Listener::bind(any_port());
  ASSERT_TRUE(listener.has_value()) << listener.error().str();
  const auto nobody = listener->accept(0ms);
  ASSERT_FALSE(nobody.has_value());
  EXPECT_EQ(nobody.error().code(), ETIMEDOUT);
  const auto client = Stream::connect(listener->local_addr().value());
  ASSERT_TRUE(client.has_value()) << client.error().str();
  // The client's connect can return before the last step of the handshake has reached the
  // listener's queue, so the test waits for readability before it looks with no time to spare.
  ASSERT_TRUE(listener->wait_ready(poll_in, 5s).has_value());
  const auto waiting = listener->accept(0ms);
  EXPECT_TRUE(waiting.has_value()) << waiting.error().str();
}

TEST_P(ListenerEachIp, APortInUseFailsAndClosesWhatItMade) {
  // Linux lets a second bind share an address through SO_REUSEADDR only when both sockets set it,
  // so turning it off here makes the conflict certain although the second listener has it on by
  // default.
  const auto first = Listener::bind(any_port(), {.reuse_address = false});
  ASSERT_TRUE(first.has_value()) << first.error().str();
  EXPECT_EQ(first->reuse_address(), false);
  const int next = next_free_descriptor();
  const Address taken = first->local_addr().value();
  const auto second = Listener::bind(taken);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().str(),
            "Listener.bind " + taken.to_string() + ": Address already in use; code: 98");
  EXPECT_EQ(next_free_descriptor(), next);
}

TEST_P(ListenerEachIp, ANonBlockingListenerReportsAnEmptyQueue) {
  const auto listener = Listener::bind(any_port(), {.nonblocking = true});
  ASSERT_TRUE(listener.has_value()) << listener.error().str();
  // An empty queue gives EAGAIN here, where an accept with a zero time-out reports ETIMEDOUT for
  // the same state.
  const auto connection = listener->accept();
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().code(), EAGAIN);
}

TEST_P(ListenerEachIp, ReusePortLetsTwoListenersShareOnePort) {
  const auto first = Listener::bind(any_port(), {.reuse_port = true});
  ASSERT_TRUE(first.has_value()) << first.error().str();
  EXPECT_EQ(first->reuse_port(), true);
  // SO_REUSEPORT must be set on each socket that shares the port, the first included; set on the
  // second alone, the bind would fail.
  const auto second = Listener::bind(first->local_addr().value(), {.reuse_port = true});
  ASSERT_TRUE(second.has_value()) << second.error().str();
}

INSTANTIATE_TEST_SUITE_P(Loopback, ListenerEachIp, testing::each_ip(), testing::family_name);

TEST(Listener, Ipv6OnlyIsSetOnlyWhenAsked) {
  if (const std::string why = testing::unavailable(Loopback::ipv6); !why.empty()) {
    GTEST_SKIP() << why;
  }
  // The wildcard is needed: a socket bound to [::1] would take no IPv4 client whatever the option
  // says.
  const Address wildcard = Address::parse("[::]:0").value();
  for (const bool only : {false, true}) {
    const auto listener = Listener::bind(wildcard, {.ipv6_only = only});
    ASSERT_TRUE(listener.has_value()) << listener.error().str();
    EXPECT_EQ(listener->ipv6_only(), only);
    // An IPv4 client reaches the dual-stack socket only.
    const auto port = listener->local_addr().value().port();
    const auto client = Stream::connect(Address::from_ip("127.0.0.1", port).value());
    EXPECT_EQ(client.has_value(), !only);
  }
}

// IPv6-only belongs to IPv6 sockets; an IPv4 listener asked for it binds
// as it would without.
TEST(Listener, Ipv6OnlyIsLeftAloneOnAnIpv4Listener) {
  const auto listener = Listener::bind(Address::parse("127.0.0.1:0").value(), {.ipv6_only = true});
  ASSERT_TRUE(listener.has_value()) << listener.error().str();
}

TEST(Listener, ALocalPathListenerServesAndSetsNoIpOption) {
  // mkdtemp overwrites the six X characters in place, so the string must be writable. A fresh
  // directory also keeps the bind from meeting an existing socket file, which would make it fail.
  std::string directory = (std::filesystem::temp_directory_path() / "listener-XXXXXX").string();
  ASSERT_NE(::mkdtemp(directory.data()), nullptr);
  const Address path = Address::from_path(directory + "/s").value();
  const auto listener = Listener::bind(path, {.backlog = 1});
  ASSERT_TRUE(listener.has_value()) << listener.error().str();
  // Address reuse is on by default for the IP listeners above, yet reads false here: the default
  // is not applied to a local path.
  EXPECT_EQ(listener->reuse_address(), false);
  const auto client = Stream::connect(path);
  ASSERT_TRUE(client.has_value()) << client.error().str();
  const auto connection = listener->accept();
  ASSERT_TRUE(connection.has_value()) << connection.error().str();
  EXPECT_EQ(connection->peer.family(), af_unix);
  std::filesystem::remove_all(directory);
}

TEST(Listener, AcceptOnASocketThatDoesNotListenFailsAndOwnsNothing) {
  const Listener adopted(testing::raw_socket(af_inet, sock_stream));
  const int next = next_free_descriptor();
  const auto connection = adopted.accept();
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().str(), "Listener.accept: Invalid argument; code: 22");
  EXPECT_EQ(next_free_descriptor(), next);
}

// A process started without standard input is handed 0 for a connection:
// 0 is a descriptor like any other, taken and closed.
TEST(Listener, AConnectionOnDescriptorZeroIsTaken) {
  const auto listener = Listener::bind(Address::parse("127.0.0.1:0").value());
  ASSERT_TRUE(listener.has_value()) << listener.error().str();
  const auto client = Stream::connect(listener->local_addr().value());
  ASSERT_TRUE(client.has_value()) << client.error().str();
  // The minimum of STDERR_FILENO + 1, which is 3, keeps the saved copy clear of the three standard
  // descriptors.
  const int saved_input = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ASSERT_GE(saved_input, 0);
  // Once closed, 0 is the lowest free number, and the next descriptor made takes it. The listener
  // and the client must therefore be open already, or one of them would get it instead of the
  // accepted connection.
  ASSERT_EQ(::close(STDIN_FILENO), 0);
  bool taken = false;
  bool closed = false;
  {
    // The outcome goes into flags that are checked only after standard input is back. The scope
    // ends the connection, so its destructor has to close 0 before is_open looks.
    const auto connection = listener->accept();
    taken = connection.has_value() && connection->stream.handle().descriptor() == STDIN_FILENO;
  }
  closed = !testing::is_open(STDIN_FILENO);
  ASSERT_EQ(::dup2(saved_input, STDIN_FILENO), STDIN_FILENO);
  ::close(saved_input);
  EXPECT_TRUE(taken);
  EXPECT_TRUE(closed);
}

TEST(Listener, ANegativeTimeOutIsRefused) {
  const auto listener = Listener::bind(Address::parse("127.0.0.1:0").value());
  ASSERT_TRUE(listener.has_value());
  // poll(2) takes a negative time-out as no limit, so a -1 passed through would wait for ever
  // here, where nobody connects.
  const auto connection = listener->accept(-1ms);
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().str(), "Listener.accept: negative time-out; code: 22");
}

// Nothing outside the process makes listen(2) fail after a good bind, so
// the listener.failed_listen test runs this under the fault shim with every
// listen failing as a lost race for the port would.
TEST(ListenerUnderFaults, AFailedListenClosesWhatItMade) {
  if (std::getenv("BRANTLE_FAULTS") == nullptr) {
    GTEST_SKIP() << "runs under the fault shim only";
  }
  std::string directory = (std::filesystem::temp_directory_path() / "listener-XXXXXX").string();
  ASSERT_NE(::mkdtemp(directory.data()), nullptr);
  for (const std::string where : {"127.0.0.1:0", "[::1]:0", "path"}) {
    SCOPED_TRACE(where);
    const auto wanted =
        where == "path" ? Address::from_path(directory + "/s") : Address::parse(where);
    ASSERT_TRUE(wanted.has_value()) << wanted.error().str();
    const int next = next_free_descriptor();
    const auto listener = Listener::bind(*wanted);
    ASSERT_FALSE(listener.has_value());
    // The message names the address as it was asked for, port 0 included, not the port that the
    // bind had already chosen.
    EXPECT_EQ(listener.error().str(),
              "Listener.bind " + wanted->to_string() + ": Address already in use; code: 98");
    EXPECT_EQ(next_free_descriptor(), next);
  }
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace brantle
