// SPDX-License-Identifier: MIT
#include "brantle/address.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iomanip>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#if defined(__cpp_lib_format)
#include <format>
#endif

#include "brantle/socket.hpp"
#include "raw_view.hpp"

namespace brantle {
namespace {

using namespace std::string_view_literals;

// The fixed text that `view().str()` gives: eight groups of four lower-case digits with no zero
// left out. `to_string()` shortens the same address to "[::1]:1081", so an expectation must use
// the form that belongs to the call it checks.
constexpr std::string_view ipv6_loopback_text = "[0000:0000:0000:0000:0000:0000:0000:0001]:1081";

// The text in a heap block of exactly its length, no terminator, so that
// ASan stops any read past the view.
class ExactText {
 public:
  // An empty text still gets a block, of length zero, whose pointer is not null. The view is then
  // valid to pass on, while reading a single byte through it is already an error.
  explicit ExactText(std::string_view text)
      : bytes_(std::make_unique<char[]>(text.size())), size_(text.size()) {
    std::memcpy(bytes_.get(), text.data(), text.size());
  }
  // Borrows the block, so the view is good only as long as this object lives. The tests pass it
  // straight to a call and let the temporary end with the statement.
  [[nodiscard]] std::string_view view() const noexcept { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
};

// The block is freed when this returns, while the callers go on to read the address or the error
// message. A result that still pointed into its input would therefore be caught here as well as a
// read past the end.
Result<Address> parse_exact(std::string_view text) {
  return Address::parse(ExactText(text).view());
}

// One accepted text with all that must come out of it. `str` is the fixed full form, `ip` the
// short form without brackets or port, and `size` the length of the system record: 16 bytes for
// IPv4 and 28 for IPv6.
struct RoundTrip {
  std::string_view text;
  std::string_view str;
  std::int32_t family;
  std::string_view ip;
  std::uint16_t port;
  std::uint32_t size;
};

// GoogleTest finds this overload through the parameter's namespace and prints the text in a
// failing case's report instead of the struct's raw bytes. It has to stay in the namespace of the
// struct.
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.text; }

class ParseRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Reaches one address by three routes, the given text, the fixed text made from it and the
// separate IP and port, and wants equal records from all of them.
TEST_P(ParseRoundTrip, GivesTheFixedTextAndParsesItBack) {
  const RoundTrip& c = GetParam();
  const Result<Address> parsed = parse_exact(c.text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().msg();
  EXPECT_EQ(parsed->view().str(), c.str);
  EXPECT_EQ(parsed->family(), c.family);
  EXPECT_EQ(parsed->ip(), c.ip);
  EXPECT_EQ(parsed->port(), c.port);
  EXPECT_EQ(parsed->size(), c.size);

  // Parses the text just produced, not the one the case gave: "[::1]:1081" is first written out as
  // eight full groups, and that longer text must lead back to the same bytes.
  const Result<Address> again = parse_exact(parsed->view().str());
  ASSERT_TRUE(again.has_value()) << again.error().msg();
  EXPECT_EQ(*again, *parsed);
  // `from_ip` takes the IP bare, so the case's `ip` has no brackets even for IPv6. It also shows
  // that the short form names the same address as the text did.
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

// A text that must be refused, with the complete message expected, including the part of the input
// it quotes. A change of wording in the parser has to be made here too.
struct BadText {
  std::string_view text;
  std::string_view message;
};

void PrintTo(const BadText& c, std::ostream* os) { *os << c.text; }

class ParseRefuses : public ::testing::TestWithParam<BadText> {};

TEST_P(ParseRefuses, WithItsReason) {
  const Result<Address> parsed = parse_exact(GetParam().text);
  // The streamed part is evaluated only when the assertion fails, which is when `parsed` does hold
  // an address. Reading the value there is thus valid and shows what was wrongly accepted.
  ASSERT_FALSE(parsed.has_value()) << parsed->view().str();
  EXPECT_EQ(parsed.error().msg(), GetParam().message);
  // Zero stands for no system error number: the text was refused by the parser, and the message
  // alone carries the reason.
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
        BadText{"127.0.0.1\0:1"sv, "Address.parse: not an IPv4 address: 127.0.0.1\\x00"},
        BadText{"127.0.0.1:1\0"sv, "Address.parse: bad port: 1\\x00"},
        BadText{"[::1\0]:1"sv, "Address.parse: not an IPv6 address: ::1\\x00"},
        BadText{"\x1b[2J\n\\\x7f\x80\xff:1",
                "Address.parse: not an IPv4 address: "
                "\\x1b[2J\\x0a\\\\\\x7f\\x80\\xff"},
        BadText{"127.0.0.1:123456789012345678901234567890123",
                "Address.parse: port out of range: 12345678901234567890123456789012..."},
        BadText{"127.0.0.1:12345678901234567890123456789012",
                "Address.parse: port out of range: 12345678901234567890123456789012"}));

// Every message that quotes its input stays short and printable, however
// long the input and whatever bytes it holds.
TEST(Parse, QuotesAShortEscapedPrefixOfAnyInput) {
  // The four texts below fail at different checks: no port, no closing bracket, a bad port and a
  // bad host. Each of these messages quotes its input in its own place, so one bounded quote would
  // not vouch for the others.
  constexpr std::size_t ten_megabytes = 10'000'000;
  const std::string huge(ten_megabytes, '\n');
  const std::string huge_bracketed = "[" + huge;
  const std::string huge_port = "127.0.0.1:" + huge;
  const std::string huge_host = huge + ":1";
  for (const std::string* text : {&huge, &huge_bracketed, &huge_port, &huge_host}) {
    const Result<Address> parsed = Address::parse(*text);
    ASSERT_FALSE(parsed.has_value());
    const std::string message = parsed.error().msg();
    // Leaves room for the worst case: 32 quoted bytes, each written as four characters such as
    // \x0a, make 128, and the fixed words and the dots still fit below 200.
    EXPECT_LT(message.size(), 200U) << message;
    EXPECT_TRUE(message.ends_with("\\x0a\\x0a..."sv)) << message;
  }
  // The letter needs no escaping, so the cut can be checked exactly: 32 characters of ten million,
  // then the dots.
  const Result<Address> made = Address::from_ip(std::string(ten_megabytes, 'a'), 1);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().msg(),
            "Address.from_ip: not an IP address: " + std::string(32, 'a') + "...");
}

TEST(Parse, ReadsNothingPastTheView) {
  // The byte after each view is a digit that would change the port or the
  // address if it were read.
  const std::string_view ipv4 = "127.0.0.1:10819";
  // Port 10819 is itself in range, so a read of the dropped 9 would not fail but give a wrong
  // port. That is why the result is compared and not just its success.
  EXPECT_EQ(Address::parse(ipv4.substr(0, ipv4.size() - 1))->view().str(), "127.0.0.1:1081");
  const std::string_view ipv6 = "[::1]:10819";
  EXPECT_EQ(Address::parse(ipv6.substr(0, ipv6.size() - 1))->port(), 1081);
  const std::string_view ip = "127.0.0.12";
  // `inet_pton` reads up to a terminator, and this view ends in the middle of a literal. Passing
  // its pointer straight on would give 127.0.0.12.
  EXPECT_EQ(Address::from_ip(ip.substr(0, ip.size() - 1), 1)->ip(), "127.0.0.1");
}

// Checks the bytes against the system's own structs, since socket calls are handed these bytes as
// they are. Port and IPv4 address must be in network order.
TEST(FromIp, MakesTheSystemLayouts) {
  const Result<Address> v4 = Address::from_ip("192.0.2.7", 1081);
  ASSERT_TRUE(v4.has_value());
  sockaddr_in in{};
  ASSERT_EQ(v4->size(), sizeof in);
  // Copied into a real struct instead of cast, so that neither the alignment nor the type of the
  // address's storage matters.
  std::memcpy(&in, v4->view().ptr(), sizeof in);
  EXPECT_EQ(in.sin_family, AF_INET);
  EXPECT_EQ(in.sin_port, htons(1081));
  EXPECT_EQ(in.sin_addr.s_addr, htonl(0xC0000207));

  // The longest purely hexadecimal spelling, 8 groups of 4 digits with 7 colons, 39 characters.
  // Leading zeros are accepted here although IPv4 octets may not have them.
  const Result<Address> v6 = Address::from_ip("0000:0000:0000:0000:0000:0000:0000:0001", 7);
  ASSERT_TRUE(v6.has_value());
  sockaddr_in6 in6{};
  ASSERT_EQ(v6->size(), sizeof in6);
  std::memcpy(&in6, v6->view().ptr(), sizeof in6);
  EXPECT_EQ(in6.sin6_family, AF_INET6);
  EXPECT_EQ(in6.sin6_port, htons(7));
  EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr));
  // Equality compares the whole record, so flow and scope must be zero when the text names
  // neither. A leftover value would make two addresses from the same text unequal.
  EXPECT_EQ(in6.sin6_flowinfo, 0U);
  EXPECT_EQ(in6.sin6_scope_id, 0U);
}

// Past the bounded copy that inet_pton reads, and the longest text copied
// (the sanitizer build catches a copy that does not fit).
const std::string longer_than_any_ip(64, '1');
// With a terminator these 63 characters take 64 bytes, one fewer than the string above needs, so
// the pair stands on both sides of the limit. Both have static storage because the cases below
// hold only views of them.
const std::string longest_copied(63, '1');

// `quoted` is the escaped and perhaps shortened form of `text` as it follows the fixed start of
// the message.
struct BadIp {
  std::string_view text;
  std::string_view quoted;
};

// Prints the escaped form, as the text itself may hold zero bytes, tabs or line ends that would
// garble the report.
void PrintTo(const BadIp& c, std::ostream* os) { *os << c.quoted; }

class FromIpRefuses : public ::testing::TestWithParam<BadIp> {};

// Sends each text in a block of its exact length, so a text without a terminator is refused on its
// own bytes and not on what happens to follow them.
TEST_P(FromIpRefuses, NamingTheText) {
  const Result<Address> made = Address::from_ip(ExactText(GetParam().text).view(), 1081);
  ASSERT_FALSE(made.has_value()) << *made;
  EXPECT_EQ(made.error().msg(),
            "Address.from_ip: not an IP address: " + std::string(GetParam().quoted));
  EXPECT_EQ(made.error().code(), 0);
}

// Nothing is trimmed or ignored: a leading space, a bracket, a port or a zone each make the text
// no IP address. In "::1" with a zero byte after it, a C string would end at that byte and look
// valid, so the length has to count. "1.2.3" is refused although some older system functions
// accept such short forms.
INSTANTIATE_TEST_SUITE_P(
    Texts, FromIpRefuses,
    ::testing::Values(BadIp{"", ""}, BadIp{"localhost", "localhost"}, BadIp{"[::1]", "[::1]"},
                      BadIp{"127.0.0.1:1081", "127.0.0.1:1081"}, BadIp{"fe80::1%2", "fe80::1%2"},
                      BadIp{"1.2.3", "1.2.3"}, BadIp{" 1.2.3.4", " 1.2.3.4"},
                      BadIp{"127.0.0.1\0junk"sv, "127.0.0.1\\x00junk"},
                      BadIp{"::1\0"sv, "::1\\x00"},
                      BadIp{"\t1.2.3.4\r\n", "\\x091.2.3.4\\x0d\\x0a"},
                      BadIp{"0000:0000:0000:0000:0000:0000:0000:0000:0001",
                            "0000:0000:0000:0000:0000:0000:00..."},
                      BadIp{longer_than_any_ip, "11111111111111111111111111111111..."},
                      BadIp{longest_copied, "11111111111111111111111111111111..."}));

// Builds a string with the view's length. A string made from a plain literal would stop at the
// first zero byte, and an abstract name starts with one.
std::string text_of(std::string_view path) { return std::string(path); }

// The length of a local address carries meaning: it tells an unnamed address from a named one and
// fixes where an abstract name ends. Each case therefore spells out its sum.
TEST(FromPath, SetsThePathAndItsLength) {
  struct Case {
    std::string path;
    std::uint32_t size;
    std::string str;
  };
  const std::string longest(107, 'p');
  // A character plus a string, so the zero byte is kept and the whole is 108 bytes. With the
  // literal "\0" on the left nothing would be added in front.
  const std::string abstract_longest = '\0' + std::string(107, 'a');
  // The sums are the 2 bytes of the family, the path and, for a file path only, 1 for its
  // terminator: "/tmp/s" gives 2 + 6 + 1 = 9. An abstract name counts its leading zero and has no
  // terminator, so it may fill all 108 bytes where a file path stops at 107. `str` is empty for
  // the abstract ones, as their first byte is zero.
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
    EXPECT_EQ(made->view().str(), c.str);
    EXPECT_EQ(made->port(), 0);
    EXPECT_EQ(made->ip(), "");
    // The path starts right after the 2 bytes of the family. The comparison goes by length, so
    // zero bytes inside an abstract name are checked too.
    const auto* bytes = reinterpret_cast<const char*>(made->view().ptr());
    EXPECT_EQ(std::string_view(bytes + 2, c.path.size()), c.path);
  }
}

TEST(FromPath, RefusesWhatDoesNotFit) {
  struct Case {
    std::string path;
    std::string_view message;
  };
  // A zero byte inside a file path would make the system see a shorter path, "/tmp/" in the first
  // row, so it is refused instead of cut. The other two rows are one byte over their limits: 108
  // plus a terminator, and a leading zero plus 108, are both 109 bytes.
  const std::vector<Case> cases = {
      {.path = text_of("/tmp/\0s"sv), .message = "Address.from_path: zero byte in path"},
      {.path = std::string(108, 'p'), .message = "Address.from_path: path longer than 107 bytes"},
      {.path = '\0' + std::string(108, 'a'),
       .message = "Address.from_path: abstract name longer than 108 bytes"},
  };
  for (const Case& c : cases) {
    const Result<Address> made = Address::from_path(ExactText(c.path).view());
    ASSERT_FALSE(made.has_value()) << *made;
    EXPECT_EQ(made.error().msg(), c.message);
    EXPECT_EQ(made.error().code(), 0);
  }
}

using testing::view_of;

// Gives a copy that owns its bytes, so it may be called on a temporary address: the view inside
// points into `address` and is done with before this returns.
std::vector<std::byte> bytes_of(const Address& address) {
  const SocketAddr view = address.view();
  return {view.ptr(), view.ptr() + view.size()};
}

// The view's length alone decides how much is copied, with no regard to whether the bytes form a
// whole record. The lengths are nothing, half a family field, an IPv4 address short of its last
// byte, and the full 16.
TEST(From, CopiesExactlyTheViewedBytes) {
  const std::vector<std::byte> whole = bytes_of(*Address::from_ip("127.0.0.1", 1081));
  for (const std::uint32_t length : {0U, 1U, 7U, 16U}) {
    // A heap block of exactly `length` bytes, even 0: ASan stops a longer read.
    const auto source = std::make_unique<std::byte[]>(length);
    std::memcpy(source.get(), whole.data(), length);
    // At length 0 the pointer is still not null, so this is an empty view and not a nil one. It
    // gives an empty address, where a nil view is refused.
    const Result<Address> copy = Address::from(*SocketAddr::from_ptr(source.get(), length));
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->size(), length);
    EXPECT_EQ(bytes_of(*copy), std::vector<std::byte>(whole.begin(), whole.begin() + length));
  }
}

// An `Address` owns its bytes: neither a later change of the source nor a change made through a
// copy may show in it.
TEST(From, KeepsNothingOfTheSource) {
  std::vector<std::byte> source = bytes_of(*Address::from_ip("127.0.0.1", 1081));
  const Address kept = *Address::from(view_of(source));
  // Byte 7 is the last octet of the IPv4 address, after 2 bytes of family, 2 of port and 3 octets.
  // Byte 3 is the low half of the port: 1081 is 0x0439, and 0x39 is 57, so 58 makes it 1082.
  source[7] = std::byte{2};
  source[3] = std::byte{58};
  EXPECT_EQ(view_of(source).str(), "127.0.0.2:1082");
  EXPECT_EQ(kept.view().str(), "127.0.0.1:1081");

  Address other = kept;
  // A view writes through to the storage of the address it came from, so this changes `other`
  // itself. `kept` staying as it was proves the copy above did not share storage.
  other.view().ptr()[7] = std::byte{3};
  EXPECT_EQ(other.view().str(), "127.0.0.3:1081");
  EXPECT_EQ(kept.view().str(), "127.0.0.1:1081");
  EXPECT_FALSE(other == kept);
}

// Exactly 128 bytes still fit. The fill makes no known family, which does not matter, as the bytes
// are kept without being interpreted.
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

  // One byte more than fits. It is refused and not cut, since a shortened record would be a
  // different address.
  std::vector<std::byte> source(Address::capacity + 1);
  const Result<Address> longer = Address::from(view_of(source));
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().msg(), "Address.from: longer than 128 bytes");
  EXPECT_EQ(longer.error().code(), 0);
}

// The IP text leaves out scope and flow, so it is not enough to tell two such addresses apart; the
// record is.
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
  EXPECT_FALSE(*Address::parse(kept.view().str()) == kept);
}

// An IP counts as present once its last byte is there: at 8 bytes for IPv4 (2 + 2 + 4) and at 24
// for IPv6 (2 + 2 + 4 + 16). Padding and scope after it may be missing. The port goes with the IP:
// at 7 bytes the port field is complete, yet the port reads 0.
TEST(Address, ShortOrPortlessRecordsHaveNoIpOrPort) {
  const Address v4 = *Address::from_ip("127.0.0.1", 1081);
  const Address v6 = *Address::from_ip("::1", 1081);
  struct Case {
    // Only a reference, so the two whole addresses above must outlive the cases.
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
  }
}

// Empty means length 0, not an address with nothing in it: the unnamed local address has a family
// field and so 2 bytes, and the two must not compare equal.
TEST(Address, EmptyHasNothing) {
  const Address empty;
  EXPECT_EQ(empty.size(), 0U);
  EXPECT_EQ(empty.family(), 0);
  EXPECT_EQ(empty.port(), 0);
  EXPECT_EQ(empty.ip(), "");
  EXPECT_EQ(empty.view().size(), 0U);
  EXPECT_TRUE(empty == Address());
  EXPECT_FALSE(empty == *Address::from_path(""));
}

TEST(Address, EqualityIsByLengthAndBytes) {
  const Address v4 = *Address::from_ip("127.0.0.1", 1081);
  EXPECT_TRUE(v4 == *Address::parse("127.0.0.1:1081"));
  EXPECT_FALSE(v4 == *Address::parse("127.0.0.1:1082"));
  EXPECT_FALSE(v4 == *Address::parse("127.0.0.2:1081"));
  std::vector<std::byte> shorter = bytes_of(v4);
  // Drops only the last padding byte. IP and port can still be read and are the same, but the
  // length differs, and that is enough to be unequal.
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
  // The 15th byte of a path lies at offset 2 + 14 = 16, the first one beyond a plain 16-byte
  // sockaddr, so a comparison of just that much would miss it. The last-byte rows do the same for
  // the far end of the longest names. Only one byte differs within each pair, so there is no other
  // difference to find.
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
    // With different lengths the addresses would be unequal without any byte being compared, and
    // the case would prove nothing.
    ASSERT_EQ(c.left.size(), c.right.size());
    EXPECT_FALSE(c.left == c.right);
    EXPECT_FALSE(c.right == c.left);
    // A separate object with the same bytes, so that equality cannot come from comparing an
    // address with itself.
    const Address copy = *Address::from(c.left.view());
    EXPECT_TRUE(c.left == copy);
  }
}

// What the kernel reports back for a bound address is the same address.
TEST(Address, BindsAsTheSystemReadsIt) {
  // An array and not a pointer to a literal, because `mkdtemp` writes the name it picks over the
  // six X characters.
  char directory_template[] = "/tmp/brantle-address-XXXXXX";
  ASSERT_NE(::mkdtemp(directory_template), nullptr);
  const std::string path = std::string(directory_template) + "/s";
  // An abstract name has no directory to keep it apart from others, so the process number keeps
  // two runs at the same time from asking for the same one.
  const std::string abstract = text_of("\0brantle-address-test-"sv) + std::to_string(::getpid());
  for (const Address& address : {*Address::from_ip("127.0.0.1", 0), *Address::from_path(path),
                                 *Address::from_path(abstract), *Address::from_path("")}) {
    const Result<Socket> socket = Socket::create(address.family(), sock_stream, 0);
    ASSERT_TRUE(socket.has_value()) << socket.error().str();
    ASSERT_TRUE(socket->bind(address.view()).has_value()) << address;
    sockaddr_storage bound{};
    // Read and written by the call: it goes in as the room available and comes back as the length
    // of the address, which `from_ptr` then needs.
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(socket->descriptor(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    const Address reported = *Address::from(*SocketAddr::from_ptr(&bound, length));
    // Port 0 asks the system to choose one, so the reported address cannot equal the requested
    // one. Only the IP and the presence of a port can be checked.
    if (address.family() == af_inet) {
      EXPECT_EQ(reported.ip(), "127.0.0.1");
      EXPECT_NE(reported.port(), 0);
    } else if (address.size() == 2) {
      // An unnamed bind gets an abstract name from the kernel.
      EXPECT_EQ(reported.family(), af_unix);
    } else {
      // Holds for both the file path and the abstract name, and covers the length as well: it must
      // be counted just as the system counts it, with a terminator for the first and none for the
      // second.
      EXPECT_EQ(reported, address) << address;
    }
    // Closing leaves the file of a path-bound socket in place. It is unlinked after the loop and
    // before the directory goes, since `rmdir` removes only an empty one.
    ASSERT_TRUE(socket->close().has_value());
  }
  ::unlink(path.c_str());
  ::rmdir(directory_template);
}

// RFC 5952's form of each IPv6 address, and the dotted quad only where the
// address is IPv4-mapped.
TEST(Ip, WritesTheRecommendedIpv6Form) {
  struct Case {
    std::string_view written;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {.written = "0:0:0:0:0:0:0:0", .expected = "::"},
      {.written = "0:0:0:0:0:0:0:1", .expected = "::1"},
      {.written = "1:0:0:0:0:0:0:0", .expected = "1::"},
      {.written = "0:0:0:0:0:0:1:1", .expected = "::1:1"},
      {.written = "::0.1.0.1", .expected = "::1:1"},
      {.written = "::1.2.3.4", .expected = "::102:304"},
      {.written = "::ffff:1.2.3.4", .expected = "::ffff:1.2.3.4"},
      {.written = "0:0:0:0:0:FFFF:C000:0201", .expected = "::ffff:192.0.2.1"},
      {.written = "::ffff:0:0", .expected = "::ffff:0.0.0.0"},
      {.written = "0:0:0:0:1:ffff:c000:201", .expected = "::1:ffff:c000:201"},
      {.written = "::ffff:0:c000:201", .expected = "::ffff:0:c000:201"},
      {.written = "64:ff9b::192.0.2.1", .expected = "64:ff9b::c000:201"},
      {.written = "2001:0db8:0000:0000:0001:0000:0000:0001", .expected = "2001:db8::1:0:0:1"},
      {.written = "2001:db8:0:0:0:1:0:1", .expected = "2001:db8::1:0:1"},
      {.written = "2001:db8:0:1:1:1:1:1", .expected = "2001:db8:0:1:1:1:1:1"},
      {.written = "2001:db8:0:0:1:1:1:1", .expected = "2001:db8::1:1:1:1"},
      {.written = "1:0:1:0:1:0:1:0", .expected = "1:0:1:0:1:0:1:0"},
      {.written = "1:0:0:1:0:0:0:1", .expected = "1:0:0:1::1"},
      {.written = "0:0:1:0:0:0:1:0", .expected = "0:0:1::1:0"},
      {.written = "1:2:3:4:5:6:7:0", .expected = "1:2:3:4:5:6:7:0"},
      {.written = "1:0:0:0:0:0:0:1", .expected = "1::1"},
      {.written = "FFFF:ABCD:00EF:0A0B:0:0:0:0", .expected = "ffff:abcd:ef:a0b::"},
      {.written = "fe80::21A:2BFF:FE3C:4D5E", .expected = "fe80::21a:2bff:fe3c:4d5e"},
      {.written = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       .expected = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {.written = "127.0.0.1", .expected = "127.0.0.1"},
      {.written = "0.0.0.0", .expected = "0.0.0.0"},
      {.written = "255.255.255.255", .expected = "255.255.255.255"},
      {.written = "10.200.3.40", .expected = "10.200.3.40"},
  };
  for (const Case& c : cases) {
    const Result<Address> made = Address::from_ip(c.written, 1);
    ASSERT_TRUE(made.has_value()) << c.written;
    EXPECT_EQ(made->ip(), c.expected) << c.written;
    // Shortening must lose nothing: the text written is read again and has to give the same
    // record.
    EXPECT_EQ(*Address::from_ip(made->ip(), 1), *made) << c.written;
  }
}

// For paths known to fit, as the result is used without a check. An abstract name needs the `sv`
// suffix on its literal, or its leading zero byte would end the view at once.
Address local(std::string_view path) { return *Address::from_path(path); }

// An address of `length` bytes of which only the family field is set.
Address of_family(std::uint16_t family, std::uint32_t length) {
  // The bytes start out as zero, and the minimum keeps the copy inside the record: at length 1
  // just the first byte of the family is written, which leaves the field incomplete.
  std::vector<std::byte> bytes(length);
  std::memcpy(bytes.data(), &family, std::min<std::size_t>(length, sizeof family));
  return *Address::from(view_of(bytes));
}

TEST(ToString, GivesTheConventionalText) {
  struct Case {
    Address address;
    std::string text;
  };
  // Local addresses need signs of their own: "@" stands for the leading zero byte of an abstract
  // name, and other unprintable bytes are escaped with a backslash doubled, so two names cannot
  // look alike. "(unnamed)" is a bare family field and "(empty)" a record too short for one.
  // "(family 2)" and "(family 10)" are IPv4 and IPv6 records one byte short of a whole IP, and
  // other families are shown by number too.
  const std::vector<Case> cases = {
      {.address = *Address::parse("127.0.0.1:80"), .text = "127.0.0.1:80"},
      {.address = *Address::parse("0.0.0.0:0"), .text = "0.0.0.0:0"},
      {.address = *Address::parse("255.255.255.255:65535"), .text = "255.255.255.255:65535"},
      {.address = *Address::parse("[::1]:1081"), .text = "[::1]:1081"},
      {.address = *Address::parse("[::]:0"), .text = "[::]:0"},
      {.address = *Address::parse("[2001:db8:0:0:1:0:0:1]:443"), .text = "[2001:db8::1:0:0:1]:443"},
      {.address = *Address::parse("[::FFFF:192.0.2.1]:7"), .text = "[::ffff:192.0.2.1]:7"},
      {.address = *Address::parse("[::0.1.0.1]:7"), .text = "[::1:1]:7"},
      {.address = *Address::parse("[0000:0000:0000:0000:0000:0000:0000:0001]:65535"),
       .text = "[::1]:65535"},
      {.address = local("/run/listener.sock"), .text = "/run/listener.sock"},
      {.address = local(std::string(107, 'p')), .text = std::string(107, 'p')},
      {.address = local("\0listener"sv), .text = "@listener"},
      {.address = local("\0a\0b\n\x1b\\\xff"sv), .text = R"(@a\x00b\x0a\x1b\\\xff)"},
      {.address = local("\0"sv), .text = "@"},
      {.address = local(""), .text = "(unnamed)"},
      {.address = Address(), .text = "(empty)"},
      {.address = of_family(af_inet, 1), .text = "(empty)"},
      {.address = of_family(af_inet, 7), .text = "(family 2)"},
      {.address = of_family(af_inet6, 23), .text = "(family 10)"},
      {.address = of_family(0, 16), .text = "(family 0)"},
      {.address = of_family(17, 20), .text = "(family 17)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.address.to_string(), c.text) << c.address;
    std::ostringstream streamed;
    streamed << c.address;
    EXPECT_EQ(streamed.str(), c.text);
  }
}

TEST(ToString, StreamsWithTheStreamsWidth) {
  std::ostringstream streamed;
  streamed << std::setw(12) << *Address::parse("[::1]:7") << '|' << std::left << std::setw(12)
           << *Address::parse("1.2.3.4:5") << '|';
  EXPECT_EQ(streamed.str(), "     [::1]:7|1.2.3.4:5   |");
}

#if defined(__cpp_lib_format)
TEST(ToString, FormatsWithAStringsSpecification) {
  const Address address = *Address::parse("[::1]:7");
  EXPECT_EQ(std::format("{}", address), "[::1]:7");
  // The specification is applied to the whole text: 7 characters in a field of 9, right-aligned,
  // leave two spaces in front.
  EXPECT_EQ(std::format("<{:>9}>", address), "<  [::1]:7>");
}
#endif

// Lower case without leading zeros, and "0" for zero. Sixteen digits are enough for any 64-bit
// value, so the conversion cannot run out of room and its error code needs no check.
std::string hex(std::uint64_t value) {
  std::array<char, 16> digits{};
  return {digits.data(), std::to_chars(digits.begin(), digits.end(), value, 16).ptr};
}

// Deterministic addresses with zero groups in every arrangement: each
// group is zero half of the time, and some are IPv4-mapped.
std::vector<Address> many_addresses() {
  std::vector<Address> addresses;
  // A fixed start value makes every run see the same sequence, so a failure can be repeated. It
  // must not be zero: the shifts and exclusive-ors below would then give zero for ever.
  std::uint64_t state = 0x9e3779b97f4a7c15U;
  const auto next = [&state] {
    state ^= state << 13U;
    state ^= state >> 7U;
    state ^= state << 17U;
    return state;
  };
  for (int i = 0; i < 2000; ++i) {
    const auto port = static_cast<std::uint16_t>(next());
    // One address in four is IPv4. Its octets are cut from a single 32-bit number, highest first,
    // so each is within 0 to 255.
    if (i % 4 == 0) {
      const auto v4 = static_cast<std::uint32_t>(next());
      const std::string ip = std::to_string(v4 >> 24U) + "." + std::to_string((v4 >> 16U) & 255U) +
                             "." + std::to_string((v4 >> 8U) & 255U) + "." +
                             std::to_string(v4 & 255U);
      addresses.push_back(*Address::from_ip(ip, port));
      continue;
    }
    std::string ip;
    for (int group = 0; group < 8; ++group) {
      const std::uint64_t bits = next();
      ip += (group == 0 ? "" : ":");
      // The lowest bit decides whether the group is zero, and bits 8 to 23 give its value
      // otherwise. Using separate bits keeps the value from being tied to that choice.
      ip += (bits & 1U) != 0 ? "0" : hex((bits >> 8U) & 0xffffU);
    }
    // Replaces the groups just made by a mapped address. Multiples of 28 do not get here, as they
    // were already used for IPv4.
    if (i % 7 == 0) {
      ip = "::ffff:" + std::to_string(next() & 255U) + ".2.3." + std::to_string(next() & 255U);
    }
    const Result<Address> made = Address::from_ip(ip, port);
    EXPECT_TRUE(made.has_value()) << ip;
    addresses.push_back(*made);
  }
  return addresses;
}

// No group with a leading zero, one "::" at most and standing for two
// groups or more, and no two zero groups left side by side without it.
void expect_shortest(std::string_view ip) {
  std::vector<std::string_view> groups;
  for (std::size_t start = 0;;) {
    const std::size_t colon = ip.find(':', start);
    // For the last group `colon` is npos, which makes the count larger than what is left; `substr`
    // then stops at the end of the text.
    groups.push_back(ip.substr(start, colon - start));
    if (colon == std::string_view::npos) {
      break;
    }
    start = colon + 1;
  }
  // The second search starts one character after the first hit, so it finds a further "::"
  // elsewhere and also a run of three colons.
  const std::size_t compressed = ip.find("::");
  EXPECT_EQ(ip.find("::", compressed == std::string_view::npos ? 0 : compressed + 1),
            std::string_view::npos)
      << ip;
  // Counts the groups that have digits. Splitting at each colon leaves empty pieces where "::"
  // stands, two of them when it is at the start or end, and those must not count.
  std::size_t written = 0;
  for (const std::string_view group : groups) {
    EXPECT_LE(group.size(), 4U) << ip;
    EXPECT_FALSE(group.size() > 1 && group.front() == '0') << ip;
    written += group.empty() ? 0U : 1U;
  }
  if (compressed == std::string_view::npos) {
    // Without "::" all eight groups must be written out. With it at most six may be, as it has to
    // replace two or more: 2001:db8::1:0:0:1 has exactly six.
    EXPECT_EQ(written, 8U) << ip;
    for (std::size_t i = 1; i < groups.size(); ++i) {
      EXPECT_FALSE(groups[i - 1] == "0" && groups[i] == "0") << ip;
    }
  } else {
    EXPECT_LE(written, 6U) << ip;
  }
}

TEST(ToString, ParsesBackToTheSameAddress) {
  for (const Address& address : many_addresses()) {
    const std::string text = address.to_string();
    const Result<Address> parsed = Address::parse(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().msg();
    EXPECT_EQ(*parsed, address) << text;
    EXPECT_EQ(parsed->view().str(), address.view().str()) << text;
    // The shortness check knows only groups of up to four hexadecimal digits. The dotted quad at
    // the end of a mapped address would fail it, and so would an IPv4 address.
    if (address.family() == af_inet6 && !address.ip().starts_with("::ffff:")) {
      expect_shortest(address.ip());
    }
  }
}

std::vector<std::string> texts_of(const std::vector<Address>& addresses) {
  std::vector<std::string> texts;
  texts.reserve(addresses.size());
  for (const Address& address : addresses) {
    texts.push_back(address.to_string());
  }
  return texts;
}

// Sorting gives one sequence that shows every level of the order at once. Comparing texts instead
// of addresses makes a wrong position readable in the report.
TEST(Order, SortsByFamilyThenIpThenPort) {
  std::vector<Address> addresses;
  for (const std::string_view text :
       {"[::1]:1", "10.0.0.10:1", "9.0.0.1:80", "[::]:5", "10.0.0.2:1", "10.0.0.2:0",
        "[2001:db8::1]:2", "[::ffff:1.2.3.4]:1", "255.0.0.0:0", "[2001:db8::1]:1", "[::1]:0"}) {
    addresses.push_back(*Address::parse(text));
  }
  addresses.push_back(local("/b"));
  addresses.push_back(local("/a"));
  addresses.emplace_back();
  std::ranges::sort(addresses);
  EXPECT_EQ(
      texts_of(addresses),
      (std::vector<std::string>{"(empty)", "/a", "/b", "9.0.0.1:80", "10.0.0.2:0", "10.0.0.2:1",
                                "10.0.0.10:1", "255.0.0.0:0", "[::]:5", "[::1]:0", "[::1]:1",
                                "[::ffff:1.2.3.4]:1", "[2001:db8::1]:1", "[2001:db8::1]:2"}));
}

// Addresses that differ in one thing each, short records of a family
// beside whole ones among them.
std::vector<Address> varied_addresses() {
  // No two entries may be equal, since the hash test counts them as separate keys. Whoever adds
  // one must keep it different from the rest in length or in some byte.
  std::vector<Address> addresses = {Address(), local(""), local("/a"), local("/a/b"),
                                    local("\0a"sv)};
  for (const std::string_view text : {"1.0.0.0:2", "2.0.0.0:1", "1.0.0.0:1", "[::1]:2", "[::2]:1",
                                      "[::1]:1", "[::ffff:1.0.0.0]:2"}) {
    addresses.push_back(*Address::parse(text));
  }
  // Cuts one IPv4 record in every part: inside the family, the port and the address, and after it.
  // At 8 and 15 bytes IP and port read the same as in the whole record listed above, so only the
  // length is left to order them.
  for (const std::uint32_t length : {1U, 2U, 3U, 4U, 5U, 7U, 8U, 15U}) {
    std::vector<std::byte> prefix = bytes_of(*Address::parse("2.0.0.0:1"));
    prefix.resize(length);
    addresses.push_back(*Address::from(view_of(prefix)));
  }
  // The same for IPv6: one byte short of the IP, just after it, and inside the scope field.
  for (const std::uint32_t length : {23U, 24U, 27U}) {
    std::vector<std::byte> prefix = bytes_of(*Address::parse("[::1]:2"));
    prefix.resize(length);
    addresses.push_back(*Address::from(view_of(prefix)));
  }
  // Has the IP and port of "[::1]:1" above and differs from it in the scope alone, so an order
  // that looked only at those two would call them equal.
  sockaddr_in6 scoped{};
  scoped.sin6_family = AF_INET6;
  scoped.sin6_port = htons(1);
  scoped.sin6_addr.s6_addr[15] = 1;
  scoped.sin6_scope_id = 3;
  addresses.push_back(*Address::from(*SocketAddr::from_ptr(&scoped, sizeof scoped)));
  return addresses;
}

TEST(Order, IsATotalOrderThatAgreesWithEquality) {
  const std::vector<Address> addresses = varied_addresses();
  for (const Address& a : addresses) {
    for (const Address& b : addresses) {
      const std::strong_ordering ab = a <=> b;
      // An order that put two different addresses level would let a sorted map merge them although
      // `==` tells them apart.
      EXPECT_EQ(ab == 0, a == b) << a << " " << b;
      // Comparing zero with a result turns it round, so this says that swapping the operands must
      // swap less and greater and leave equal as it is.
      EXPECT_EQ(ab, 0 <=> (b <=> a)) << a << " " << b;
      for (const Address& c : addresses) {
        // Tries every triple of the 24 addresses, 13824 in all. Short records beside whole ones
        // are where a comparison by different fields could run in a circle.
        if (a < b && b < c) {
          EXPECT_TRUE(a < c) << a << " " << b << " " << c;
        }
      }
    }
  }
}

TEST(Hash, AgreesWithEqualityAndKeysMaps) {
  std::unordered_map<Address, int> hashed;
  std::map<Address, int> ordered;
  const std::vector<Address> addresses = varied_addresses();
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    hashed[addresses[i]] = static_cast<int>(i);
    ordered[addresses[i]] = static_cast<int>(i);
  }
  // If hash and equality, or the order, took two entries for one, the later would have overwritten
  // the earlier and the map would be smaller than the list.
  EXPECT_EQ(hashed.size(), addresses.size());
  EXPECT_EQ(ordered.size(), addresses.size());
  // The same address made three ways is one key.
  const Address parsed = *Address::parse("[::1]:1");
  std::vector<std::byte> bytes = bytes_of(parsed);
  for (const Address& same :
       {*Address::from_ip("0:0:0:0:0:0:0:1", 1), *Address::from(view_of(bytes)), parsed}) {
    EXPECT_EQ(std::hash<Address>{}(same), std::hash<Address>{}(parsed));
    // Both maps stored the entry's index, so equal values mean that both found the same entry.
    // `at` throws if the key is missing.
    EXPECT_EQ(hashed.at(same), ordered.at(same));
  }
  // Stricter than a hash has to be, as different keys may share a value. It holds for this fixed
  // list and would show a hash that left out the length, the scope or the end of a record.
  std::set<std::size_t> hashes;
  for (const Address& address : addresses) {
    hashes.insert(std::hash<Address>{}(address));
  }
  EXPECT_EQ(hashes.size(), addresses.size());
}

// As the system leaves it after recvfrom, accept4, getsockname or
// getpeername: the address's bytes, then storage nobody wrote (which
// valgrind follows) or bytes of an earlier address. Nothing past the
// length changes any result.
TEST(Address, ReadsNothingPastItsLength) {
  for (const Address& wanted :
       {*Address::parse("1.2.3.4:5"), *Address::parse("[::1]:7"), local("/a"), local(""),
        local("\0x"sv), Address(), of_family(0, 1)}) {
    const SocketAddr source = wanted.view();
    // With -1 the storage stays unwritten. The other values are bytes that would change a result
    // if read: 0x2f is a slash that would lengthen a path, and 0xff would upset a comparison or a
    // hash that went on to the end of the storage.
    for (const int fill : {-1, 0x00, 0x2f, 0xff}) {
      Address filled = detail::AddressAccess::uninitialized();
      if (fill >= 0) {
        std::memset(detail::AddressAccess::storage(filled), fill, Address::capacity);
      }
      // `memcpy` needs valid pointers even for a count of zero, so the empty address skips the
      // copy and gets only its length.
      if (source.size() != 0) {
        std::memcpy(detail::AddressAccess::storage(filled), source.ptr(), source.size());
      }
      detail::AddressAccess::set_size(filled, source.size());
      EXPECT_TRUE(filled == wanted) << wanted << " " << fill;
      EXPECT_EQ(filled <=> wanted, std::strong_ordering::equal);
      EXPECT_EQ(std::hash<Address>{}(filled), std::hash<Address>{}(wanted));
      EXPECT_EQ(filled.to_string(), wanted.to_string());
      if (!wanted.view().str().starts_with("SocketAddr(")) {  // that one names the storage
        EXPECT_EQ(filled.view().str(), wanted.view().str());
      }
      EXPECT_EQ(filled.ip(), wanted.ip());
      EXPECT_EQ(filled.port(), wanted.port());
      EXPECT_EQ(filled.family(), wanted.family());
      // A copy may be made while part of the storage was never written, and it too must depend
      // only on the bytes within the length.
      const Address copy = filled;
      EXPECT_TRUE(copy == wanted);
    }
  }
}

// System calls can report an address's full length even when it did not fit the space given.
// Taking 129 as it stands would let later reads run past the 128 bytes of storage.
TEST(Address, CapsTheLengthTheSystemReports) {
  Address filled = detail::AddressAccess::uninitialized();
  std::memset(detail::AddressAccess::storage(filled), 0, Address::capacity);
  detail::AddressAccess::set_size(filled, Address::capacity + 1);
  EXPECT_EQ(filled.size(), Address::capacity);
}

// What the system writes in: the local and peer addresses, a sender's, an
// accepted peer's, each read whole (valgrind follows the rest).
TEST(Address, ReadsWhatTheSystemWrote) {
  for (const std::string_view where : {"127.0.0.1:0"sv, "[::1]:0"sv}) {
    const Address wanted = *Address::parse(where);
    // Datagrams let a single socket be both sender and receiver, with no second thread or
    // connection needed.
    const Result<Socket> socket = Socket::create(wanted.family(), sock_dgram, 0);
    ASSERT_TRUE(socket.has_value()) << socket.error().str();
    // A machine may lack the IPv6 loopback address, which is no failure of this code. The socket
    // is closed first, because the skip leaves the test at once, along with the socket pair below.
    if (!socket->bind(wanted.view())) {
      ASSERT_TRUE(socket->close().has_value());
      GTEST_SKIP() << "no " << where;
    }
    const Result<Address> bound = socket->local_addr();
    ASSERT_TRUE(bound.has_value());
    EXPECT_EQ(bound->ip(), wanted.ip());
    EXPECT_NE(bound->port(), 0);
    const std::array<std::byte, 3> sent{std::byte{1}, std::byte{2}, std::byte{3}};
    // Goes to the socket's own address, taken from `local_addr` because that has the port the
    // system chose; the requested one still says 0.
    ASSERT_TRUE(socket->send_to(sent, 0, bound->view()).has_value());
    std::array<std::byte, 8> buffer{};
    const Result<Datagram> received = socket->recv_from(buffer, 0);
    ASSERT_TRUE(received.has_value()) << received.error().str();
    EXPECT_EQ(received->size, 3);
    // The sender is the socket itself, so the address stored on receipt must match the one asked
    // for earlier in every byte, although two different system calls wrote them.
    EXPECT_EQ(received->from, *bound);
    EXPECT_EQ(received->from <=> *bound, std::strong_ordering::equal);
    EXPECT_EQ(std::hash<Address>{}(received->from), std::hash<Address>{}(*bound));
    // Text holds no padding, flow or scope, so equality after the round trip shows that the system
    // left those bytes zero, as `parse` does.
    EXPECT_EQ(*Address::parse(received->from.to_string()), *bound);
    EXPECT_EQ(received->from.view().str(), bound->view().str());
    ASSERT_TRUE(socket->close().has_value());
  }
  // The ends of a socket pair are bound to no name, so the system reports just the 2-byte family
  // field. That must be the same address as an empty path gives, and not the empty address of
  // length 0.
  const Result<std::array<Socket, 2>> pair = Socket::create_pair(af_unix, sock_stream, 0);
  ASSERT_TRUE(pair.has_value());
  for (const Socket& end : *pair) {
    const Result<Address> unnamed = end.peer_addr();
    ASSERT_TRUE(unnamed.has_value());
    EXPECT_EQ(unnamed->to_string(), "(unnamed)");
    EXPECT_EQ(*unnamed, local(""));
    EXPECT_EQ(std::hash<Address>{}(*unnamed), std::hash<Address>{}(local("")));
    EXPECT_EQ(unnamed->view().str(), "");
    ASSERT_TRUE(end.close().has_value());
  }
}
}  // namespace
}  // namespace brantle
