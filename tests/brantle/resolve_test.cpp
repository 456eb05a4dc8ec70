// SPDX-License-Identifier: MIT
#include "brantle/resolve.hpp"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "brantle/socket.hpp"

namespace brantle {
namespace {

// An empty request leaves both host and service unset, which getaddrinfo answers with EAI_NONAME.
// The text is compared whole, so it is tied to glibc's wording for that code, and str() must add
// nothing to msg().
TEST(AddrInfo, NeitherHostNorServiceIsTheResolversNoName) {
  const auto entries = addr_info(AddrInfoRequest{});
  ASSERT_FALSE(entries.has_value());
  EXPECT_EQ(entries.error().msg(), "Name or service not known");
  EXPECT_EQ(entries.error().code(), EAI_NONAME);
  EXPECT_EQ(entries.error().str(), "Name or service not known");
}

TEST(AddrInfo, NumericHostFlagRefusesANameWithoutAskingForIt) {
  const auto entries =
      addr_info(AddrInfoRequest{.host = "no-such-host.invalid", .flags = ai_numerichost});
  ASSERT_FALSE(entries.has_value());
  EXPECT_EQ(entries.error().error_code(), ResolverErrc::no_name);
  EXPECT_EQ(entries.error().str(), "Name or service not known");
}

TEST(AddrInfo, UnknownServiceIsAResolverErrorWithoutCode) {
  const auto entries = addr_info(AddrInfoRequest{
      .host = "127.0.0.1", .service = "no-such-service-here", .sock_type = sock_stream});
  ASSERT_FALSE(entries.has_value());
  // glibc's EAI_ constants are negative, so a value below zero marks a resolver failure without
  // tying the test to one constant. The text is likewise held only against msg(), not against
  // fixed wording.
  EXPECT_LT(entries.error().code(), 0);
  EXPECT_EQ(entries.error().str(), entries.error().msg());
}

TEST(AddrInfo, PassiveIpv6RequestGivesTheWildcard) {
  // With no host, the passive flag decides between the wildcard, for binding, and loopback, for
  // connecting. Dropping it here would turn the expected address into ::1.
  const AddrInfoRequest request{.service = "1081",
                                .family = af_inet6,
                                .sock_type = sock_stream,
                                .protocol = 0,
                                .flags = ai_passive};
  auto entries = addr_info(request);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(entries.has_value()) << entries.error().str();
  ASSERT_FALSE(entries->empty());
  // The resolver's own list is gone by now; the copies must still read.
  for (const AddrInfo& entry : *entries) {
    EXPECT_EQ(entry.family, af_inet6);
    EXPECT_EQ(entry.sock_type, sock_stream);
    EXPECT_EQ(entry.canon_name, "");
    // An IPv6 socket address on Linux takes 2 bytes of family, 2 of port, 4 of flow information,
    // 16 of address and 4 of scope: 28 in total.
    EXPECT_EQ(entry.addr.size(), 28U);
    EXPECT_EQ(entry.addr.str(), "[0000:0000:0000:0000:0000:0000:0000:0000]:1081");
  }
  // Moving the entries keeps their addresses valid.
  std::vector<AddrInfo> moved = std::move(*entries);
  // Asking for 32 more slots than there are entries is meant to force a reallocation, which
  // relocates the AddrInfo objects. An addr that pointed into its own entry would still refer to
  // the old place, so the text is read again afterwards.
  moved.reserve(moved.size() + 32);
  EXPECT_EQ(moved.front().addr.str(), "[0000:0000:0000:0000:0000:0000:0000:0000]:1081");
}

TEST(AddrInfo, EntriesComeInTheResolversOrder) {
  // No host and no family: both loopback forms come back, in the order
  // getaddrinfo gives them, and no name service is asked.
  addrinfo hints{};
  // These hints must match the request passed to addr_info further down, or the two lists could
  // differ for reasons unrelated to order.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* expected = nullptr;
  ASSERT_EQ(::getaddrinfo(nullptr, "80", &hints, &expected), 0);
  std::vector<std::string> families;
  // The list is reduced to strings such as "2/16", an IPv4 entry of 16 bytes, before freeaddrinfo
  // releases it.
  for (const addrinfo* entry = expected; entry != nullptr; entry = entry->ai_next) {
    families.push_back(std::to_string(entry->ai_family) + "/" + std::to_string(entry->ai_addrlen));
  }
  ::freeaddrinfo(expected);

  const auto entries =
      addr_info({.service = "80", .sock_type = sock_stream, .flags = AI_NUMERICSERV});
  ASSERT_TRUE(entries.has_value()) << entries.error().str();
  std::vector<std::string> got;
  for (const AddrInfo& entry : *entries) {
    got.push_back(std::to_string(entry.family) + "/" + std::to_string(entry.addr.size()));
    // The family is stored twice, as a field of the entry and in the first bytes of its address,
    // and the two must agree.
    EXPECT_EQ(entry.family, entry.addr.family());
  }
  // Comparing whole vectors checks count and order together. The expectation comes from the
  // running system because the order of IPv4 and IPv6 results depends on its configuration.
  EXPECT_EQ(got, families);
}

TEST(AddrInfo, NumericHostCopiesEveryField) {
  // Fixing family, socket type and protocol (6 is TCP) leaves a single entry for a numeric host.
  // AI_CANONNAME is what fills canon_name, here with the host text itself.
  const auto entries = addr_info({.host = "127.0.0.1",
                                  .service = "8080",
                                  .family = af_inet,
                                  .sock_type = sock_stream,
                                  .protocol = 6,
                                  .flags = AI_NUMERICHOST | AI_CANONNAME});
  ASSERT_TRUE(entries.has_value()) << entries.error().str();
  ASSERT_EQ(entries->size(), 1U);
  const AddrInfo& entry = entries->front();
  EXPECT_EQ(entry.family, af_inet);
  EXPECT_EQ(entry.sock_type, sock_stream);
  EXPECT_EQ(entry.protocol, 6);
  EXPECT_EQ(entry.addr.size(), 16U);
  EXPECT_EQ(entry.addr.str(), "127.0.0.1:8080");
  EXPECT_EQ(entry.canon_name, "127.0.0.1");
}

struct HintsCase {
  std::string name;
  AddrInfoRequest request;
  std::vector<std::string> entries;  // address, socket type/protocol, in order
};

// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of a dump of the struct's bytes.
void PrintTo(const HintsCase& c, std::ostream* os) { *os << c.name; }

class Hints : public ::testing::TestWithParam<HintsCase> {};

// Numeric hosts and services ask no name service. The request's defaults
// ask for every socket type and no flag; each field set narrows the entries.
TEST_P(Hints, NarrowTheEntries) {
  const auto entries = addr_info(GetParam().request);
  ASSERT_TRUE(entries.has_value()) << entries.error().str();
  std::vector<std::string> got;
  for (const AddrInfo& entry : *entries) {
    got.push_back(entry.addr.str() + " " + std::to_string(entry.sock_type) + "/" +
                  std::to_string(entry.protocol));
  }
  EXPECT_EQ(got, GetParam().entries);
}

// With no socket type set, one address comes back three times: stream over TCP, datagram over UDP,
// and raw with protocol 0. UdpOnly sets just the protocol, and the matching socket type 2 is
// filled in by the resolver.
INSTANTIATE_TEST_SUITE_P(
    Requests, Hints,
    ::testing::Values(HintsCase{"Defaults",
                                {.host = "127.0.0.1", .service = "80"},
                                {"127.0.0.1:80 1/6", "127.0.0.1:80 2/17", "127.0.0.1:80 3/0"}},
                      HintsCase{"StreamOnly",
                                {.host = "127.0.0.1", .service = "80", .sock_type = SOCK_STREAM},
                                {"127.0.0.1:80 1/6"}},
                      HintsCase{"UdpOnly",
                                {.host = "127.0.0.1", .service = "80", .protocol = IPPROTO_UDP},
                                {"127.0.0.1:80 2/17"}},
                      HintsCase{"NoHostIsLoopbackWithoutPassive",
                                {.service = "80", .family = af_inet, .sock_type = SOCK_STREAM},
                                {"127.0.0.1:80 1/6"}}),
    [](const auto& test) { return test.param.name; });

// Both results are alive at once, so storage shared between calls would show up as equal pointers
// or as the first port changing from 1 to 2.
TEST(AddrInfo, EachEntryOwnsItsBytes) {
  auto first =
      addr_info({.host = "::1", .service = "1", .family = af_inet6, .sock_type = sock_stream});
  auto second =
      addr_info({.host = "::1", .service = "2", .family = af_inet6, .sock_type = sock_stream});
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->front().addr.ptr(), second->front().addr.ptr());
  EXPECT_EQ(first->front().addr.str(), "[0000:0000:0000:0000:0000:0000:0000:0001]:1");
  EXPECT_EQ(second->front().addr.str(), "[0000:0000:0000:0000:0000:0000:0000:0001]:2");
}

}  // namespace
}  // namespace brantle
