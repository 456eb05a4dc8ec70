#include "brantle/name_info.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <ostream>
#include <string>

#include "brantle/socket.hpp"

namespace brantle {
namespace {

constexpr std::int32_t numeric = ni_numerichost | ni_numericserv;

sockaddr_in6 ipv6(const char* text, std::uint16_t port) {
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET6, text, &addr.sin6_addr), 1);
  return addr;
}

template <typename Raw>
SocketAddr view_of(Raw& raw) {
  return *SocketAddr::from_ptr(&raw, sizeof raw);
}

struct NumericCase {
  std::string name;
  const char* address;
  std::uint16_t port;
  std::string host;
  std::string service;
};

void PrintTo(const NumericCase& c, std::ostream* os) { *os << c.name; }

class Numeric : public ::testing::TestWithParam<NumericCase> {};

TEST_P(Numeric, GivesTheSystemsTextUnchanged) {
  sockaddr_in6 raw = ipv6(GetParam().address, GetParam().port);
  const auto names = name_info(view_of(raw), numeric);
  ASSERT_TRUE(names.has_value()) << names.error().str();
  EXPECT_EQ(names->host, GetParam().host);
  EXPECT_EQ(names->service, GetParam().service);
}

INSTANTIATE_TEST_SUITE_P(Ipv6, Numeric,
                         ::testing::Values(NumericCase{"Loopback", "::1", 50000, "::1", "50000"},
                                           NumericCase{"MappedIpv4", "::ffff:127.0.0.1", 1081,
                                                       "::ffff:127.0.0.1", "1081"},
                                           NumericCase{"Wildcard", "::", 0, "::", "0"},
                                           NumericCase{"Full", "2001:db8:1:2:3:4:5:6", 65535,
                                                       "2001:db8:1:2:3:4:5:6", "65535"}),
                         [](const auto& test) { return test.param.name; });

TEST(NameInfo, Ipv4AddressGivesDottedText) {
  sockaddr_in raw{};
  raw.sin_family = AF_INET;
  raw.sin_port = htons(8080);
  raw.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto names = name_info(view_of(raw), numeric);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->host, "127.0.0.1");
  EXPECT_EQ(names->service, "8080");
}

TEST(NameInfo, UnsupportedFamilyIsAResolverError) {
  sockaddr_in6 raw = ipv6("::1", 1);
  raw.sin6_family = 17;
  const auto names = name_info(view_of(raw), numeric);
  ASSERT_FALSE(names.has_value());
  EXPECT_EQ(names.error().code(), EAI_FAMILY);
  EXPECT_EQ(names.error().msg(), ::gai_strerror(EAI_FAMILY));
  EXPECT_EQ(names.error().str(), names.error().msg());
}

TEST(NameInfo, DefaultRecordIsRefusedByTheSystem) {
  const auto names = name_info(SocketAddr(), numeric);
  ASSERT_FALSE(names.has_value());
  EXPECT_LT(names.error().code(), 0);
}

TEST(NameInfo, TooShortALengthIsRefusedByTheSystem) {
  sockaddr_in6 raw = ipv6("::1", 1);
  const auto names = name_info(*SocketAddr::from_ptr(&raw, sizeof raw - 1), numeric);
  ASSERT_FALSE(names.has_value());
  EXPECT_LT(names.error().code(), 0);
}

TEST(NameInfo, TextsAreIndependentCopies) {
  sockaddr_in6 raw = ipv6("::ffff:127.0.0.1", 50000);
  const SocketAddr addr = view_of(raw);
  const auto names = name_info(addr, numeric);
  ASSERT_TRUE(names.has_value());
  raw = ipv6("::2", 7);
  EXPECT_EQ(names->host, "::ffff:127.0.0.1");
  EXPECT_EQ(names->service, "50000");
  const auto again = name_info(addr, numeric);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->host, "::2");
  EXPECT_EQ(names->host, "::ffff:127.0.0.1");
}

TEST(NameInfo, LeavesTheAddressUnchanged) {
  sockaddr_in6 raw = ipv6("::1", 9);
  const sockaddr_in6 before = raw;
  SocketAddr addr = view_of(raw);
  ASSERT_TRUE(name_info(addr, numeric).has_value());
  EXPECT_EQ(std::memcmp(&raw, &before, sizeof raw), 0);
  EXPECT_EQ(addr.write_pos(), 0);
}

// The C library reads a local path as a zero-terminated string whatever the
// length says; the bytes past the record's length must not show.
struct LocalCase {
  std::string name;
  std::uint32_t length;
  std::string service;
};

void PrintTo(const LocalCase& c, std::ostream* os) { *os << c.name; }

class LocalPath : public ::testing::TestWithParam<LocalCase> {};

TEST_P(LocalPath, IsReadNoFurtherThanTheLength) {
  std::array<char, 160> raw{};
  raw.fill('X');
  raw.back() = '\0';  // so that a read past the length ends inside the buffer
  const std::uint16_t family = AF_UNIX;
  std::memcpy(raw.data(), &family, sizeof family);
  std::memcpy(raw.data() + 2, "ab", 2);
  const auto names = name_info(*SocketAddr::from_ptr(raw.data(), GetParam().length), numeric);
  ASSERT_TRUE(names.has_value()) << names.error().str();
  EXPECT_EQ(names->service, GetParam().service);
}

INSTANTIATE_TEST_SUITE_P(Lengths, LocalPath,
                         ::testing::Values(LocalCase{"FamilyOnly", 2, ""},
                                           LocalCase{"TwoPathBytes", 4, "ab"},
                                           LocalCase{"ThreePathBytes", 5, "abX"}),
                         [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace brantle
