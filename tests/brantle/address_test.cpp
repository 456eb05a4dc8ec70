#include "brantle/address.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "brantle/socket.hpp"
#include "raw_view.hpp"

namespace brantle {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view ipv6_loopback_text = "[0000:0000:0000:0000:0000:0000:0000:0001]:1081";

// The text in a heap block of exactly its length, no terminator, so that
// ASan stops any read past the view.
class ExactText {
 public:
  explicit ExactText(std::string_view text)
      : bytes_(std::make_unique<char[]>(text.size())), size_(text.size()) {
    std::memcpy(bytes_.get(), text.data(), text.size());
  }
  [[nodiscard]] std::string_view view() const noexcept { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
};

Result<Address> parse_exact(std::string_view text) {
  return Address::parse(ExactText(text).view());
}

struct RoundTrip {
  std::string_view text;
  std::string_view str;
  std::int32_t family;
  std::string_view ip;
  std::uint16_t port;
  std::uint32_t size;
};

void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.text; }

class ParseRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(ParseRoundTrip, GivesTheFixedTextAndParsesItBack) {
  const RoundTrip& c = GetParam();
  const Result<Address> parsed = parse_exact(c.text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().msg();
  EXPECT_EQ(parsed->str(), c.str);
  EXPECT_EQ(parsed->family(), c.family);
  EXPECT_EQ(parsed->ip(), c.ip);
  EXPECT_EQ(parsed->port(), c.port);
  EXPECT_EQ(parsed->size(), c.size);

  const Result<Address> again = parse_exact(parsed->str());
  ASSERT_TRUE(again.has_value()) << again.error().msg();
  EXPECT_EQ(*again, *parsed);
  const Result<Address> from_parts = Address::from_ip(c.ip, c.port);
  ASSERT_TRUE(from_parts.has_value());
  EXPECT_EQ(*from_parts, *parsed);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ParseRoundTrip,
    ::testing::Values(
        RoundTrip{"127.0.0.1:1081", "127.0.0.1:1081", af_inet, "127.0.0.1", 1081, 16},
        RoundTrip{"0.0.0.0:0", "0.0.0.0:0", af_inet, "0.0.0.0", 0, 16},
        RoundTrip{"255.255.255.255:65535", "255.255.255.255:65535", af_inet, "255.255.255.255",
                  65535, 16},
        RoundTrip{"[::1]:1081", ipv6_loopback_text, af_inet6, "::1", 1081, 28},
        RoundTrip{ipv6_loopback_text, ipv6_loopback_text, af_inet6, "::1", 1081, 28},
        RoundTrip{"[::]:0", "[0000:0000:0000:0000:0000:0000:0000:0000]:0", af_inet6, "::", 0, 28},
        RoundTrip{"[::ffff:127.0.0.1]:50000", "[0000:0000:0000:0000:0000:ffff:7f00:0001]:50000",
                  af_inet6, "::ffff:127.0.0.1", 50000, 28},
        RoundTrip{"[FE80::21A:2BFF:FE3C:4D5E]:80", "[fe80:0000:0000:0000:021a:2bff:fe3c:4d5e]:80",
                  af_inet6, "fe80::21a:2bff:fe3c:4d5e", 80, 28}));

struct BadText {
  std::string_view text;
  std::string_view message;
};

void PrintTo(const BadText& c, std::ostream* os) { *os << c.text; }

class ParseRefuses : public ::testing::TestWithParam<BadText> {};

TEST_P(ParseRefuses, WithItsReason) {
  const Result<Address> parsed = parse_exact(GetParam().text);
  ASSERT_FALSE(parsed.has_value()) << parsed->str();
  EXPECT_EQ(parsed.error().msg(), GetParam().message);
  EXPECT_EQ(parsed.error().code(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseRefuses,
    ::testing::Values(
        BadText{"", "Address.parse: empty text"},
        BadText{"127.0.0.1", "Address.parse: missing port: 127.0.0.1"},
        BadText{"127.0.0.1:", "Address.parse: missing port: 127.0.0.1:"},
        BadText{"[::1]", "Address.parse: missing port: [::1]"},
        BadText{"[::1]:", "Address.parse: missing port: [::1]:"},
        BadText{"[::1:1081", "Address.parse: missing ']': [::1:1081"},
        BadText{"[::1]1081", "Address.parse: expected ':' after ']': [::1]1081"},
        BadText{"::1:1081", "Address.parse: IPv6 address needs brackets: ::1:1081"},
        BadText{"localhost:1081", "Address.parse: not an IPv4 address: localhost"},
        BadText{"127.0.0.256:1", "Address.parse: not an IPv4 address: 127.0.0.256"},
        BadText{"127.0.0.01:1", "Address.parse: not an IPv4 address: 127.0.0.01"},
        BadText{":1081", "Address.parse: not an IPv4 address: "},
        BadText{"[]:1081", "Address.parse: not an IPv6 address: "},
        BadText{"[127.0.0.1]:1081", "Address.parse: not an IPv6 address: 127.0.0.1"},
        BadText{"[fe80::1%2]:1081", "Address.parse: not an IPv6 address: fe80::1%2"},
        BadText{"127.0.0.1:1081:1", "Address.parse: bad port: 1081:1"},
        BadText{"127.0.0.1:+1", "Address.parse: bad port: +1"},
        BadText{"127.0.0.1:-1", "Address.parse: bad port: -1"},
        BadText{"127.0.0.1: 1", "Address.parse: bad port:  1"},
        BadText{"127.0.0.1:1x", "Address.parse: bad port: 1x"},
        BadText{"127.0.0.1:01081", "Address.parse: bad port: 01081"},
        BadText{"[::1]:00", "Address.parse: bad port: 00"},
        BadText{"127.0.0.1:65536", "Address.parse: port out of range: 65536"},
        BadText{"127.0.0.1:4294967297", "Address.parse: port out of range: 4294967297"},
        // Passes through the largest port on its way: still out of range.
        BadText{"127.0.0.1:655351", "Address.parse: port out of range: 655351"},
        BadText{"127.0.0.1\0:1"sv, "Address.parse: not an IPv4 address: 127.0.0.1\0"sv},
        BadText{"127.0.0.1:1\0"sv, "Address.parse: bad port: 1\0"sv},
        BadText{"[::1\0]:1"sv, "Address.parse: not an IPv6 address: ::1\0"sv}));

TEST(Parse, ReadsNothingPastTheView) {
  // The byte after each view is a digit that would change the port or the
  // address if it were read.
  const std::string_view ipv4 = "127.0.0.1:10819";
  EXPECT_EQ(Address::parse(ipv4.substr(0, ipv4.size() - 1))->str(), "127.0.0.1:1081");
  const std::string_view ipv6 = "[::1]:10819";
  EXPECT_EQ(Address::parse(ipv6.substr(0, ipv6.size() - 1))->port(), 1081);
  const std::string_view ip = "127.0.0.12";
  EXPECT_EQ(Address::from_ip(ip.substr(0, ip.size() - 1), 1)->ip(), "127.0.0.1");
}

TEST(FromIp, MakesTheSystemLayouts) {
  const Result<Address> v4 = Address::from_ip("192.0.2.7", 1081);
  ASSERT_TRUE(v4.has_value());
  sockaddr_in in{};
  ASSERT_EQ(v4->size(), sizeof in);
  std::memcpy(&in, v4->view().ptr(), sizeof in);
  EXPECT_EQ(in.sin_family, AF_INET);
  EXPECT_EQ(in.sin_port, htons(1081));
  EXPECT_EQ(in.sin_addr.s_addr, htonl(0xC0000207));

  const Result<Address> v6 = Address::from_ip("0000:0000:0000:0000:0000:0000:0000:0001", 7);
  ASSERT_TRUE(v6.has_value());
  sockaddr_in6 in6{};
  ASSERT_EQ(v6->size(), sizeof in6);
  std::memcpy(&in6, v6->view().ptr(), sizeof in6);
  EXPECT_EQ(in6.sin6_family, AF_INET6);
  EXPECT_EQ(in6.sin6_port, htons(7));
  EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr));
  EXPECT_EQ(in6.sin6_flowinfo, 0U);
  EXPECT_EQ(in6.sin6_scope_id, 0U);
}

// Past the bounded copy that inet_pton reads, and the longest text copied
// (the sanitizer build catches a copy that does not fit).
const std::string longer_than_any_ip(64, '1');
const std::string longest_copied(63, '1');

class FromIpRefuses : public ::testing::TestWithParam<std::string_view> {};

TEST_P(FromIpRefuses, NamingTheText) {
  const Result<Address> made = Address::from_ip(ExactText(GetParam()).view(), 1081);
  ASSERT_FALSE(made.has_value()) << made->str();
  EXPECT_EQ(made.error().msg(), "Address.from_ip: not an IP address: " + std::string(GetParam()));
  EXPECT_EQ(made.error().code(), 0);
}

INSTANTIATE_TEST_SUITE_P(Texts, FromIpRefuses,
                         ::testing::Values(""sv, "localhost"sv, "[::1]"sv, "127.0.0.1:1081"sv,
                                           "fe80::1%2"sv, "1.2.3"sv, " 1.2.3.4"sv,
                                           "127.0.0.1\0junk"sv, "::1\0"sv,
                                           "0000:0000:0000:0000:0000:0000:0000:0000:0001"sv,
                                           std::string_view(longer_than_any_ip),
                                           std::string_view(longest_copied)));

std::string text_of(std::string_view path) { return std::string(path); }

TEST(FromPath, SetsThePathAndItsLength) {
  struct Case {
    std::string path;
    std::uint32_t size;
    std::string str;
  };
  const std::string longest(107, 'p');
  const std::string abstract_longest = '\0' + std::string(107, 'a');
  const std::vector<Case> cases = {
      {.path = "/tmp/s", .size = 2 + 6 + 1, .str = "/tmp/s"},
      {.path = "", .size = 2, .str = ""},
      {.path = longest, .size = 2 + 107 + 1, .str = longest},
      {.path = text_of("\0name"sv), .size = 2 + 5, .str = ""},
      {.path = text_of("\0a\0b"sv), .size = 2 + 4, .str = ""},
      {.path = abstract_longest, .size = 2 + 108, .str = ""},
  };
  for (const Case& c : cases) {
    const Result<Address> made = Address::from_path(ExactText(c.path).view());
    ASSERT_TRUE(made.has_value()) << made.error().msg();
    EXPECT_EQ(made->family(), af_unix);
    EXPECT_EQ(made->size(), c.size);
    EXPECT_EQ(made->str(), c.str);
    EXPECT_EQ(made->port(), 0);
    EXPECT_EQ(made->ip(), "");
    const auto* bytes = reinterpret_cast<const char*>(made->view().ptr());
    EXPECT_EQ(std::string_view(bytes + 2, c.path.size()), c.path);
  }
}

TEST(FromPath, RefusesWhatDoesNotFit) {
  struct Case {
    std::string path;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {.path = text_of("/tmp/\0s"sv), .message = "Address.from_path: zero byte in path"},
      {.path = std::string(108, 'p'), .message = "Address.from_path: path longer than 107 bytes"},
      {.path = '\0' + std::string(108, 'a'),
       .message = "Address.from_path: abstract name longer than 108 bytes"},
  };
  for (const Case& c : cases) {
    const Result<Address> made = Address::from_path(ExactText(c.path).view());
    ASSERT_FALSE(made.has_value()) << made->str();
    EXPECT_EQ(made.error().msg(), c.message);
    EXPECT_EQ(made.error().code(), 0);
  }
}

using testing::view_of;

std::vector<std::byte> bytes_of(const Address& address) {
  const SocketAddr view = address.view();
  return {view.ptr(), view.ptr() + view.size()};
}

TEST(From, CopiesExactlyTheViewedBytes) {
  const std::vector<std::byte> whole = bytes_of(*Address::from_ip("127.0.0.1", 1081));
  for (const std::uint32_t length : {0U, 1U, 7U, 16U}) {
    // A heap block of exactly `length` bytes, even 0: ASan stops a longer read.
    const auto source = std::make_unique<std::byte[]>(length);
    std::memcpy(source.get(), whole.data(), length);
    const Result<Address> copy = Address::from(*SocketAddr::from_ptr(source.get(), length));
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->size(), length);
    EXPECT_EQ(bytes_of(*copy), std::vector<std::byte>(whole.begin(), whole.begin() + length));
  }
}

TEST(From, KeepsNothingOfTheSource) {
  std::vector<std::byte> source = bytes_of(*Address::from_ip("127.0.0.1", 1081));
  const Address kept = *Address::from(view_of(source));
  source[7] = std::byte{2};
  source[3] = std::byte{58};
  EXPECT_EQ(view_of(source).str(), "127.0.0.2:1082");
  EXPECT_EQ(kept.str(), "127.0.0.1:1081");

  Address other = kept;
  other.view().ptr()[7] = std::byte{3};
  EXPECT_EQ(other.str(), "127.0.0.3:1081");
  EXPECT_EQ(kept.str(), "127.0.0.1:1081");
  EXPECT_FALSE(other == kept);
}

TEST(From, TakesTheWholeCapacity) {
  std::vector<std::byte> source(Address::capacity, std::byte{0x5a});
  const Result<Address> copy = Address::from(view_of(source));
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(bytes_of(*copy), source);
}

TEST(From, RefusesANilOrLongerView) {
  const Result<Address> nil = Address::from(SocketAddr());
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().msg(), "Address.from: SocketAddr is nil");
  EXPECT_EQ(nil.error().code(), 0);

  std::vector<std::byte> source(Address::capacity + 1);
  const Result<Address> longer = Address::from(view_of(source));
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().msg(), "Address.from: longer than 128 bytes");
  EXPECT_EQ(longer.error().code(), 0);
}

TEST(From, ShowsNoZoneOrFlowInTheIp) {
  sockaddr_in6 system{};
  system.sin6_family = AF_INET6;
  system.sin6_port = htons(80);
  system.sin6_addr.s6_addr[0] = 0xfe;
  system.sin6_addr.s6_addr[1] = 0x80;
  system.sin6_addr.s6_addr[15] = 1;
  system.sin6_scope_id = 2;
  system.sin6_flowinfo = htonl(0xabcde);
  const Address kept = *Address::from(*SocketAddr::from_ptr(&system, sizeof system));
  EXPECT_EQ(kept.ip(), "fe80::1");
  EXPECT_EQ(kept.port(), 80);
  // The scope and flow stay in the bytes, so the parsed text differs.
  EXPECT_FALSE(*Address::parse(kept.str()) == kept);
}

TEST(Address, ShortOrPortlessRecordsHaveNoIpOrPort) {
  const Address v4 = *Address::from_ip("127.0.0.1", 1081);
  const Address v6 = *Address::from_ip("::1", 1081);
  struct Case {
    const Address& whole;
    std::uint32_t length;
    std::int32_t family;
    bool has_ip;
  };
  const std::vector<Case> cases = {
      {.whole = v4, .length = 8, .family = af_inet, .has_ip = true},
      {.whole = v4, .length = 7, .family = af_inet, .has_ip = false},
      {.whole = v6, .length = 24, .family = af_inet6, .has_ip = true},
      {.whole = v6, .length = 23, .family = af_inet6, .has_ip = false},
      {.whole = v4, .length = 2, .family = af_inet, .has_ip = false},
      {.whole = v4, .length = 1, .family = 0, .has_ip = false},
  };
  for (const Case& c : cases) {
    std::vector<std::byte> prefix = bytes_of(c.whole);
    prefix.resize(c.length);
    const Address cut = *Address::from(view_of(prefix));
    EXPECT_EQ(cut.family(), c.family) << c.length;
    EXPECT_EQ(cut.port(), c.has_ip ? 1081 : 0) << c.length;
    EXPECT_EQ(cut.ip().empty(), !c.has_ip) << c.length;
    EXPECT_EQ(cut.str(), cut.view().str());
  }
}

TEST(Address, EmptyHasNothing) {
  const Address empty;
  EXPECT_EQ(empty.size(), 0U);
  EXPECT_EQ(empty.family(), 0);
  EXPECT_EQ(empty.port(), 0);
  EXPECT_EQ(empty.ip(), "");
  EXPECT_EQ(empty.view().size(), 0U);
  EXPECT_EQ(empty.str(), empty.view().str());
  EXPECT_TRUE(empty == Address());
  EXPECT_FALSE(empty == *Address::from_path(""));
}

TEST(Address, EqualityIsByLengthAndBytes) {
  const Address v4 = *Address::from_ip("127.0.0.1", 1081);
  EXPECT_TRUE(v4 == *Address::parse("127.0.0.1:1081"));
  EXPECT_FALSE(v4 == *Address::parse("127.0.0.1:1082"));
  EXPECT_FALSE(v4 == *Address::parse("127.0.0.2:1081"));
  std::vector<std::byte> shorter = bytes_of(v4);
  shorter.resize(15);
  EXPECT_FALSE(v4 == *Address::from(view_of(shorter)));
}

// Addresses of one length that differ in a single byte far into their
// records: past the 16 bytes of a sockaddr, up to the last byte of the
// scope field and of the longest local path.
TEST(Address, EqualityReadsEveryByteOfTheRecord) {
  sockaddr_in6 scoped{};
  scoped.sin6_family = AF_INET6;
  scoped.sin6_addr = in6addr_loopback;
  scoped.sin6_scope_id = 1;
  sockaddr_in6 other_scope = scoped;
  other_scope.sin6_scope_id = 2;
  const std::string long_path(107, 'p');
  struct Case {
    std::string_view name;
    Address left;
    Address right;
  };
  const std::array<Case, 6> cases = {{
      {.name = "IPv6, last group",
       .left = *Address::parse("[1:2:3:4:5:6:7:8]:1081"),
       .right = *Address::parse("[1:2:3:4:5:6:7:9]:1081")},
      {.name = "IPv6, scope",
       .left = *Address::from(view_of(scoped)),
       .right = *Address::from(view_of(other_scope))},
      {.name = "path, 15th byte",
       .left = *Address::from_path("/tmp/brantle/ab"),
       .right = *Address::from_path("/tmp/brantle/ac")},
      {.name = "path, last byte",
       .left = *Address::from_path(long_path),
       .right = *Address::from_path(long_path.substr(0, 106) + "q")},
      {.name = "abstract, 15th byte",
       .left = *Address::from_path(text_of("\0brantle-test-a"sv)),
       .right = *Address::from_path(text_of("\0brantle-test-b"sv))},
      {.name = "abstract, last byte",
       .left = *Address::from_path(text_of("\0"sv) + long_path),
       .right = *Address::from_path(text_of("\0"sv) + long_path.substr(0, 106) + "q")},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.left.size(), c.right.size());
    EXPECT_FALSE(c.left == c.right);
    EXPECT_FALSE(c.right == c.left);
    const Address copy = *Address::from(c.left.view());
    EXPECT_TRUE(c.left == copy);
  }
}

// What the kernel reports back for a bound address is the same address.
TEST(Address, BindsAsTheSystemReadsIt) {
  char directory_template[] = "/tmp/brantle-address-XXXXXX";
  ASSERT_NE(::mkdtemp(directory_template), nullptr);
  const std::string path = std::string(directory_template) + "/s";
  const std::string abstract = text_of("\0brantle-address-test-"sv) + std::to_string(::getpid());
  for (const Address& address : {*Address::from_ip("127.0.0.1", 0), *Address::from_path(path),
                                 *Address::from_path(abstract), *Address::from_path("")}) {
    const Result<Socket> socket = Socket::create(address.family(), sock_stream, 0);
    ASSERT_TRUE(socket.has_value()) << socket.error().str();
    ASSERT_TRUE(socket->bind(address.view()).has_value()) << address.str();
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(socket->descriptor(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    const Address reported = *Address::from(*SocketAddr::from_ptr(&bound, length));
    if (address.family() == af_inet) {
      EXPECT_EQ(reported.ip(), "127.0.0.1");
      EXPECT_NE(reported.port(), 0);
    } else if (address.size() == 2) {
      // An unnamed bind gets an abstract name from the kernel.
      EXPECT_EQ(reported.family(), af_unix);
    } else {
      EXPECT_EQ(reported, address) << address.str();
    }
    ASSERT_TRUE(socket->close().has_value());
  }
  ::unlink(path.c_str());
  ::rmdir(directory_template);
}

}  // namespace
}  // namespace brantle
