// SPDX-License-Identifier: MIT
#include "brantle/name_info.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "brantle/socket.hpp"
#include "netns.hpp"
#include "raw_view.hpp"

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

using testing::view_of;

struct LookupCase {
  std::string name;
  const char* address;
  std::uint16_t port;
  std::int32_t flags;
  std::string host;
  std::string service;
  std::uint32_t scope_id = 0;
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class Lookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, GivesTheSystemsTextUnchanged) {
  sockaddr_in6 raw = ipv6(GetParam().address, GetParam().port);
  raw.sin6_scope_id = GetParam().scope_id;
  const auto names = name_info(view_of(raw), GetParam().flags);
  ASSERT_TRUE(names.has_value()) << names.error().str();
  EXPECT_EQ(names->host, GetParam().host);
  EXPECT_EQ(names->service, GetParam().service);
}

const char* const longest_ipv6 = "1234:5678:9abc:def0:1234:5678:9abc:def0";

INSTANTIATE_TEST_SUITE_P(
    Numeric, Lookup,
    ::testing::Values(
        LookupCase{"Loopback", "::1", 50000, numeric, "::1", "50000"},
        LookupCase{"MappedIpv4", "::ffff:127.0.0.1", 1081, numeric, "::ffff:127.0.0.1", "1081"},
        LookupCase{"Wildcard", "::", 0, numeric, "::", "0"},
        LookupCase{"Full", "2001:db8:1:2:3:4:5:6", 65535, numeric, "2001:db8:1:2:3:4:5:6", "65535"},
        LookupCase{"EightFullGroups", longest_ipv6, 65535, numeric, longest_ipv6, "65535"},
        // Index 1 is the loopback interface in every network namespace.
        LookupCase{"ScopedByInterfaceName", "fe80::1", 1081, numeric, "fe80::1%lo", "1081", 1},
        LookupCase{"ScopedByNumber", "fe80::1", 1081, numeric, "fe80::1%4000000000", "1081",
                   4000000000U}),
    [](const auto& test) { return test.param.name; });

// Service names come from the services database (netbase's /etc/services);
// port 514 is "shell" over TCP and "syslog" over UDP.
INSTANTIATE_TEST_SUITE_P(
    Flags, Lookup,
    ::testing::Values(
        LookupCase{"ServiceName", "::1", 8080, ni_numerichost, "::1", "http-alt"},
        LookupCase{"StreamService", "::1", 514, ni_numerichost, "::1", "shell"},
        LookupCase{"DatagramService", "::1", 514, ni_numerichost | NI_DGRAM, "::1", "syslog"},
        LookupCase{"NumericDatagramService", "::1", 514, numeric | NI_DGRAM, "::1", "514"}),
    [](const auto& test) { return test.param.name; });

// Without a reachable name service no name is found, so a lookup that
// requires one fails exactly as the system's own call does.
TEST(NameInfo, RequiredNameThatCannotBeFoundIsTheSystemsError) {
  if (const std::string why = testing::enter_private_network(); !why.empty()) {
    GTEST_SKIP() << "no private network namespace: " << why;
  }
  sockaddr_in6 raw = ipv6("2001:db8::1", 80);
  std::array<char, NI_MAXHOST> host{};
  std::array<char, NI_MAXSERV> service{};
  const int status = ::getnameinfo(reinterpret_cast<const sockaddr*>(&raw), sizeof raw, host.data(),
                                   host.size(), service.data(), service.size(), NI_NAMEREQD);
  ASSERT_NE(status, 0) << "a name was found for " << host.data();
  const auto names = name_info(view_of(raw), NI_NAMEREQD);
  ASSERT_FALSE(names.has_value());
  EXPECT_EQ(names.error().code(), status);
  EXPECT_EQ(names.error().msg(), ::gai_strerror(status));
}

// What a lookup gave, as one text for comparing.
std::string outcome(const Result<NameInfo>& names) {
  return names ? names->host + " " + names->service
               : "error " + std::to_string(names.error().code());
}

struct BlockCase {
  std::string name;
  std::vector<std::byte> block;
  std::string outcome;
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class BeyondTheBlock : public ::testing::TestWithParam<BlockCase> {};

// A record may claim more than the 128-byte peer block holds: the lookup
// reads the block and nothing past it (the sanitizer build catches a read
// beyond) and answers as for the block alone.
TEST_P(BeyondTheBlock, ReadsTheBlockOnly) {
  constexpr std::uint32_t block_size = 128;
  const auto block = std::make_unique<std::byte[]>(block_size);
  std::ranges::copy(GetParam().block, block.get());
  const auto whole = name_info(*SocketAddr::from_ptr(block.get(), block_size), numeric);
  const auto beyond = name_info(*SocketAddr::from_ptr(block.get(), 4096), numeric);
  EXPECT_EQ(outcome(beyond), GetParam().outcome);
  EXPECT_EQ(outcome(beyond), outcome(whole));
}

template <typename Raw>
std::vector<std::byte> bytes_of(const Raw& raw) {
  std::vector<std::byte> bytes(sizeof raw);
  std::memcpy(bytes.data(), &raw, sizeof raw);
  return bytes;
}

// A local path that fills the block without a zero byte: the lookup must
// stop at the block's end, where the path is too long for the service text.
std::vector<std::byte> unterminated_local_path() {
  std::vector<std::byte> bytes(128, std::byte{'p'});
  const std::uint16_t family = AF_UNIX;
  std::memcpy(bytes.data(), &family, sizeof family);
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(Records, BeyondTheBlock,
                         ::testing::Values(BlockCase{"Ipv6", bytes_of(ipv6(longest_ipv6, 50000)),
                                                     std::string(longest_ipv6) + " 50000"},
                                           BlockCase{"UnterminatedLocalPath",
                                                     unterminated_local_path(),
                                                     "error " + std::to_string(EAI_OVERFLOW)}),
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

// Records the system refuses before any lookup, with the status it gives.
struct RefusedCase {
  std::string name;
  std::uint16_t family;
  std::uint32_t length;
  bool null_record;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, IsTheResolversFamilyError) {
  sockaddr_in6 raw = ipv6("::1", 1);
  raw.sin6_family = GetParam().family;
  const SocketAddr addr =
      GetParam().null_record ? SocketAddr() : *SocketAddr::from_ptr(&raw, GetParam().length);
  const auto names = name_info(addr, numeric);
  ASSERT_FALSE(names.has_value());
  EXPECT_EQ(names.error().code(), EAI_FAMILY);
  EXPECT_EQ(names.error().msg(), ::gai_strerror(EAI_FAMILY));
  EXPECT_EQ(names.error().str(), names.error().msg());
}

INSTANTIATE_TEST_SUITE_P(
    Records, Refused,
    ::testing::Values(RefusedCase{"UnsupportedFamily", 17, sizeof(sockaddr_in6), false},
                      RefusedCase{"DefaultRecord", AF_INET6, 0, true},
                      RefusedCase{"TooShortALength", AF_INET6, sizeof(sockaddr_in6) - 1, false}),
    [](const auto& test) { return test.param.name; });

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
  ASSERT_TRUE(name_info(view_of(raw), numeric).has_value());
  EXPECT_EQ(std::memcmp(&raw, &before, sizeof raw), 0);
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
