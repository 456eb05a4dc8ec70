#include "brantle/socket.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "loopback.hpp"
#include "peer.hpp"

namespace brantle {

namespace {

using testing::Loopback;
using testing::Peer;
using testing::RawAddr;

SocketAddr view_of(RawAddr& raw) { return *SocketAddr::from_ptr(&raw.storage, raw.length); }

std::int32_t int_option(Socket socket, std::int32_t level, std::int32_t name) {
  const auto value = socket.get_option<std::int32_t>(level, name);
  EXPECT_TRUE(value.has_value());
  return value.value_or(-1);
}

void expect_system_error(const MessageError& error, int code) {
  EXPECT_EQ(error.code(), code);
  EXPECT_EQ(error.str(), error.msg() + "; code: " + std::to_string(code));
}

// A default handle stands for no socket: closing it reaches no descriptor
// of the process, standard input included.
TEST(Socket, DefaultClosesNothing) {
  const auto closed = Socket().close();
  ASSERT_FALSE(closed.has_value());
  expect_system_error(closed.error(), EBADF);
}

TEST(Socket, UnsupportedFamilyFailsWithItsCode) {
  const auto made = Socket::create(9999, sock_stream, 0);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().msg(), "Address family not supported by protocol");
  expect_system_error(made.error(), 97);
}

TEST(Socket, SecondCloseFailsWithBadDescriptor) {
  const auto made = Socket::create(af_inet, sock_stream, 0);
  ASSERT_TRUE(made.has_value());
  const Socket copy = *made;
  EXPECT_TRUE(made->close().has_value());
  const auto again = copy.close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().msg(), "Bad file descriptor");
  expect_system_error(again.error(), 9);
}

TEST(Socket, AcceptOnASocketThatIsNotListeningFails) {
  const auto made = Socket::create(af_inet, sock_stream, 0);
  ASSERT_TRUE(made.has_value());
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
  ASSERT_TRUE(made->set_option(ipproto_ipv6, ipv6_v6only, std::int32_t{1}).has_value());
  EXPECT_EQ(int_option(*made, ipproto_ipv6, ipv6_v6only), 1);
  ASSERT_TRUE(made->set_option(ipproto_ipv6, ipv6_v6only, std::int32_t{0}).has_value());
  EXPECT_EQ(int_option(*made, ipproto_ipv6, ipv6_v6only), 0);
  EXPECT_TRUE(made->close().has_value());
}

TEST(Socket, Ipv6OptionOnAnIpv4SocketIsRefused) {
  const auto made = Socket::create(af_inet, sock_stream, 0);
  ASSERT_TRUE(made.has_value());
  const auto set = made->set_option(ipproto_ipv6, ipv6_v6only, std::int32_t{0});
  ASSERT_FALSE(set.has_value());
  expect_system_error(set.error(), ENOPROTOOPT);
  EXPECT_TRUE(made->close().has_value());
}

TEST(Socket, FailedOperationsReportOnAClosedDescriptor) {
  const Socket closed(-1);
  RawAddr raw = testing::loopback_addr(Loopback::ipv4);
  std::array<std::byte, 8> buffer{};
  expect_system_error(closed.bind(view_of(raw)).error(), EBADF);
  expect_system_error(closed.listen(1).error(), EBADF);
  expect_system_error(closed.recv(buffer, 0).error(), EBADF);
  expect_system_error(closed.set_option(sol_socket, so_reuseaddr, 1).error(), EBADF);
}

class EachIp : public ::testing::TestWithParam<Loopback> {
 protected:
  void SetUp() override {
    if (const std::string why = testing::unavailable(GetParam()); !why.empty()) {
      GTEST_SKIP() << why;
    }
    raw_ = testing::loopback_addr(GetParam());
    const auto made = Socket::create(raw_.storage.ss_family, sock_stream, 0);
    ASSERT_TRUE(made.has_value()) << made.error().str();
    server_ = *made;
    ASSERT_TRUE(server_.bind(view_of(raw_)).has_value());
    ASSERT_TRUE(server_.listen(10).has_value());
    port_ = testing::bound_port(server_.descriptor());
  }
  void TearDown() override {
    if (server_.descriptor() >= 0) {
      EXPECT_TRUE(server_.close().has_value());
    }
  }

  RawAddr raw_;
  Socket server_;
  std::uint16_t port_ = 0;
};

TEST_P(EachIp, AcceptGivesThePeerAndItsAddress) {
  const Peer peer(GetParam(), port_);
  const auto accepted = server_.accept();
  ASSERT_TRUE(accepted.has_value()) << accepted.error().str();
  const std::string port = std::to_string(peer.local_port());
  if (GetParam() == Loopback::ipv4) {
    EXPECT_EQ(accepted->addr.family(), af_inet);
    EXPECT_EQ(accepted->addr.size(), sizeof(sockaddr_in));
    EXPECT_EQ(accepted->addr.str(), "127.0.0.1:" + port);
  } else {
    EXPECT_EQ(accepted->addr.family(), af_inet6);
    EXPECT_EQ(accepted->addr.size(), sizeof(sockaddr_in6));
    EXPECT_EQ(accepted->addr.str(), "[0000:0000:0000:0000:0000:0000:0000:0001]:" + port);
  }
  EXPECT_NE(accepted->socket.descriptor(), server_.descriptor());
  EXPECT_TRUE(accepted->socket.close().has_value());
}

TEST_P(EachIp, ReceiveTakesAtMostTheBufferAndThenSeesTheEnd) {
  Peer peer(GetParam(), port_);
  peer.send("hello, brantle");
  peer.shutdown_send();
  const auto accepted = server_.accept();
  ASSERT_TRUE(accepted.has_value());

  std::array<std::byte, 5> small{};
  ASSERT_EQ(accepted->socket.recv(small, 0), 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(small.data()), small.size()), "hello");

  std::array<std::byte, 64> rest{};
  std::int32_t got = 0;
  while (got < 9) {
    const auto more =
        accepted->socket.recv(std::span(rest).subspan(static_cast<std::size_t>(got)), 0);
    ASSERT_TRUE(more.has_value());
    ASSERT_GT(*more, 0);
    got += *more;
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rest.data()), 9), ", brantle");
  EXPECT_EQ(accepted->socket.recv(rest, 0), 0);
  EXPECT_TRUE(accepted->socket.close().has_value());
}

TEST_P(EachIp, ReceiveAfterThePeerClosedGivesZeroAndLeavesTheBuffer) {
  Peer peer(GetParam(), port_);
  peer.close();
  const auto accepted = server_.accept();
  ASSERT_TRUE(accepted.has_value());
  std::array<std::byte, 16> buffer{};
  buffer.fill(std::byte{0x5A});
  const std::span<std::byte> view(buffer);
  EXPECT_EQ(accepted->socket.recv(view, 0), 0);
  EXPECT_EQ(view.size(), 16U);
  EXPECT_EQ(buffer[0], std::byte{0x5A});
  EXPECT_TRUE(accepted->socket.close().has_value());
}

TEST_P(EachIp, BindingATakenPortFailsAndKeepsTheSocketOpen) {
  const auto second = Socket::create(raw_.storage.ss_family, sock_stream, 0);
  ASSERT_TRUE(second.has_value());
  RawAddr taken = testing::loopback_addr(GetParam(), port_);
  const auto bound = second->bind(view_of(taken));
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().str(), "Address already in use; code: 98");
  EXPECT_TRUE(second->close().has_value());
}

TEST_P(EachIp, PeerAddressOutlivesMovesOfTheAcceptedValue) {
  const Peer peer(GetParam(), port_);
  auto accepted = server_.accept();
  ASSERT_TRUE(accepted.has_value());
  const SocketAddr view = accepted->addr;
  const std::string text = view.str();
  std::vector<Accepted> kept;
  kept.push_back(std::move(*accepted));
  kept.reserve(16);
  EXPECT_EQ(view.str(), text);
  EXPECT_EQ(kept.front().addr.str(), text);
  EXPECT_TRUE(kept.front().socket.close().has_value());
}

INSTANTIATE_TEST_SUITE_P(Loopback, EachIp, ::testing::Values(Loopback::ipv4, Loopback::ipv6),
                         [](const auto& test) {
                           return std::string(testing::name_of(test.param));
                         });

TEST(DualStack, Ipv4PeerArrivesAsAMappedIpv6Address) {
  if (const std::string why = testing::unavailable(Loopback::ipv6); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const auto server = Socket::create(af_inet6, sock_stream, 0);
  ASSERT_TRUE(server.has_value());
  ASSERT_TRUE(server->set_option(ipproto_ipv6, ipv6_v6only, std::int32_t{0}).has_value());
  RawAddr wildcard = testing::ipv6_wildcard();
  ASSERT_TRUE(server->bind(view_of(wildcard)).has_value());
  ASSERT_TRUE(server->listen(10).has_value());
  const Peer peer(Loopback::ipv4, testing::bound_port(server->descriptor()));

  const auto accepted = server->accept();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->addr.family(), af_inet6);
  EXPECT_EQ(accepted->addr.size(), 28U);
  EXPECT_EQ(accepted->addr.str(),
            "[0000:0000:0000:0000:0000:ffff:7f00:0001]:" + std::to_string(peer.local_port()));
  EXPECT_TRUE(accepted->socket.close().has_value());
  EXPECT_TRUE(server->close().has_value());
}

}  // namespace
}  // namespace brantle
