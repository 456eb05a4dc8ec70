// SPDX-License-Identifier: MIT
#include "brantle/socket_addr.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "brantle/socket.hpp"

namespace brantle {
namespace {

using Bytes = std::vector<std::byte>;

// std::byte has no implicit conversion from int, hence the cast for each value. Values are
// expected in 0 to 255; larger ones would lose their high bits.
Bytes bytes_of(std::initializer_list<int> values) {
  Bytes bytes;
  for (const int value : values) {
    bytes.push_back(static_cast<std::byte>(value));
  }
  return bytes;
}

// Family in host order, as the system stores it, then the rest.
Bytes with_family(std::uint16_t family, const Bytes& rest) {
  Bytes bytes(sizeof family);
  // Copying the object representation keeps the machine's own byte order. Writing the two bytes by
  // hand would fix one order and break on the other kind of machine.
  std::memcpy(bytes.data(), &family, sizeof family);
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  return bytes;
}

// The port is passed as its two network-order bytes: 4 and 57 give 4 * 256 + 57 = 1081. Port and
// address fill 6 bytes, and the resize adds 8 zeros of padding, so the record is 16 bytes with its
// family.
Bytes ipv4(int port_high, int port_low, std::array<int, 4> address) {
  Bytes rest = bytes_of({port_high, port_low, address[0], address[1], address[2], address[3]});
  rest.resize(sizeof(sockaddr_in) - 2);
  return with_family(AF_INET, rest);
}

// The address must hold 16 bytes, since the scope is appended straight after it. Behind the family
// come port, flow, address and scope, 2 + 4 + 16 + 4 = 26 bytes, which makes a record of 28.
Bytes ipv6(int port_high, int port_low, const Bytes& address, std::uint32_t flow = 0,
           std::uint32_t scope = 0) {
  Bytes rest = bytes_of({port_high, port_low});
  // Growing to 6 opens four zero bytes after the port, the slot the flow value is copied into.
  rest.resize(6);
  std::memcpy(rest.data() + 2, &flow, sizeof flow);
  rest.insert(rest.end(), address.begin(), address.end());
  rest.resize(rest.size() + sizeof scope);
  std::memcpy(rest.data() + rest.size() - sizeof scope, &scope, sizeof scope);
  return with_family(AF_INET6, rest);
}

// Unused path bytes stay zero and a longer path is cut to the field. A path that fills the field
// leaves no terminating zero. Taking a string_view lets zeros inside the path survive.
Bytes unix_path(std::string_view path) {
  Bytes rest(max_unix_path_len);
  std::memcpy(rest.data(), path.data(), std::min(path.size(), rest.size()));
  return with_family(AF_UNIX, rest);
}

Bytes v6_address(std::initializer_list<int> values) {
  Bytes address = bytes_of(values);
  // A miscounted literal would shift the scope in records built by ipv6(), so the length is
  // checked here.
  EXPECT_EQ(address.size(), 16U);
  return address;
}

// The returned address refers to the caller's buffer, which must outlive it; the non-const
// reference also keeps temporaries out. The buffer must not be empty, because its data pointer
// could then be null, which from_ptr refuses. A length below the buffer's size simulates a
// truncated record.
SocketAddr view_of(Bytes& bytes, std::size_t length) {
  auto made = SocketAddr::from_ptr(bytes.data(), static_cast<std::uint32_t>(length));
  EXPECT_TRUE(made.has_value());
  return *made;
}

SocketAddr view_of(Bytes& bytes) { return view_of(bytes, bytes.size()); }

// The width of 8 is a minimum, so longer pointer values print whole. Even 16 hex digits make a
// text of 30 characters, well within the buffer.
std::string generic_text(const void* storage) {
  char text[64];
  std::snprintf(text, sizeof text, "SocketAddr(0x%08" PRIxPTR ")",
                reinterpret_cast<std::uintptr_t>(storage));
  return text;
}

TEST(FromPtr, RefusesANullPointer) {
  // The length is a plausible 16, so the refusal can come only from the null pointer. No system
  // call is involved, hence code 0.
  const auto made = SocketAddr::from_ptr(nullptr, 16);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().msg(), "SocketAddr.from_ptr: cannot accept nil ptr");
  EXPECT_EQ(made.error().code(), 0);
  EXPECT_EQ(made.error().str(), "SocketAddr.from_ptr: cannot accept nil ptr");
}

TEST(FromPtr, KeepsPointerAndAnyLengthUnchecked) {
  std::array<std::byte, 4> bytes{};
  // The buffer has 4 bytes, so 4096 claims far more than exists. That is harmless here because
  // only accessors that return stored values are called; str() and family() would read the bytes.
  for (const std::uint32_t length : {0U, 3U, 4096U}) {
    const auto made = SocketAddr::from_ptr(bytes.data(), length);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->ptr(), bytes.data());
    EXPECT_EQ(made->size(), length);
    EXPECT_EQ(made->write_pos(), 0);
  }
}

TEST(SocketAddr, DefaultRecordHasNoStorage) {
  // With a null pointer and size 0, family() and str() must answer without touching memory: family
  // 0, and the generic form with eight zeros.
  const SocketAddr addr;
  EXPECT_EQ(addr.ptr(), nullptr);
  EXPECT_EQ(addr.size(), 0U);
  EXPECT_EQ(addr.write_pos(), 0);
  EXPECT_EQ(addr.family(), 0);
  EXPECT_EQ(addr.str(), "SocketAddr(0x00000000)");
}

TEST(Family, ReadsTheHostOrderField) {
  Bytes v6 = with_family(AF_INET6, Bytes(26));
  EXPECT_EQ(view_of(v6).family(), af_inet6);
  // Two bytes with nothing behind them are enough for the family to be read.
  Bytes odd = with_family(17, {});
  EXPECT_EQ(view_of(odd).family(), 17);
  // 0xFFFF must come back as 65535; reading the field as a signed 16-bit value would give -1.
  Bytes high = with_family(0xFFFF, {});
  EXPECT_EQ(view_of(high).family(), 65535);
}

TEST(Family, IsZeroWhenTheRecordIsTooShortForIt) {
  Bytes v6 = with_family(AF_INET6, Bytes(26));
  // The limit is the width of the family field: length 1 cuts it in half and yields 0, while
  // length 2 is enough, even though the buffer itself is always full size.
  EXPECT_EQ(view_of(v6, 1).family(), 0);
  EXPECT_EQ(view_of(v6, 0).family(), 0);
  EXPECT_EQ(view_of(v6, 2).family(), af_inet6);
}

TEST(SocketAddr, ViewsTheBytesWithoutCopying) {
  Bytes bytes = ipv4(4, 57, {127, 0, 0, 1});
  const SocketAddr addr = view_of(bytes);
  const SocketAddr copy = addr;
  EXPECT_EQ(copy.str(), "127.0.0.1:1081");
  bytes[7] = std::byte{2};
  bytes[3] = std::byte{58};
  EXPECT_EQ(addr.str(), "127.0.0.2:1082");
  EXPECT_EQ(copy.str(), "127.0.0.2:1082");
  const std::uint16_t family = AF_INET6;
  std::memcpy(bytes.data(), &family, sizeof family);
  EXPECT_EQ(copy.family(), af_inet6);
}

struct TextCase {
  std::string name;
  Bytes bytes;
  std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class Text : public ::testing::TestWithParam<TextCase> {};

TEST_P(Text, IsExact) {
  // The parameter is const while view_of needs a mutable buffer, so the test works on a local copy
  // that outlives the view.
  Bytes bytes = GetParam().bytes;
  EXPECT_EQ(view_of(bytes).str(), GetParam().text);
}

const Bytes mapped_loopback = v6_address({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1});
const Bytes link_local =
    v6_address({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1a, 0x2b, 0xff, 0xfe, 0x3c, 0x4d, 0x5e});

// Ports are again given as byte pairs: 0xc3, 0x50 is 195 * 256 + 80 = 50000. Paths with an
// embedded zero pass an explicit length, because building a string_view from the literal alone
// would stop at that zero. An abstract name starts with a zero and therefore reads as empty, just
// like an unnamed socket.
INSTANTIATE_TEST_SUITE_P(
    Forms, Text,
    ::testing::Values(
        TextCase{"Ipv4Loopback", ipv4(4, 57, {127, 0, 0, 1}), "127.0.0.1:1081"},
        TextCase{"Ipv4Zero", ipv4(0, 0, {0, 0, 0, 0}), "0.0.0.0:0"},
        TextCase{"Ipv4Top", ipv4(255, 255, {255, 255, 255, 255}), "255.255.255.255:65535"},
        TextCase{"Ipv4NoLeadingZeros", ipv4(0, 7, {10, 0, 99, 100}), "10.0.99.100:7"},
        TextCase{"Ipv6Wildcard", ipv6(4, 57, Bytes(16)),
                 "[0000:0000:0000:0000:0000:0000:0000:0000]:1081"},
        TextCase{"Ipv6Mapped", ipv6(0xc3, 0x50, mapped_loopback),
                 "[0000:0000:0000:0000:0000:ffff:7f00:0001]:50000"},
        TextCase{"Ipv6LowercaseHex", ipv6(0, 80, link_local),
                 "[fe80:0000:0000:0000:021a:2bff:fe3c:4d5e]:80"},
        TextCase{"Ipv6ScopeAndFlowIgnored", ipv6(0, 80, link_local, 0xabcdef, 7),
                 "[fe80:0000:0000:0000:021a:2bff:fe3c:4d5e]:80"},
        TextCase{"Ipv6TopPort", ipv6(255, 255, Bytes(16, std::byte{0xff})),
                 "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
        TextCase{"UnixPath", unix_path("/tmp/s"), "/tmp/s"},
        TextCase{"UnixStopsAtFirstZero", unix_path(std::string_view("/tmp/s\0junk", 11)), "/tmp/s"},
        TextCase{"UnixUnnamed", unix_path(""), ""},
        TextCase{"UnixAbstract", unix_path(std::string_view("\0abstract", 9)), ""},
        TextCase{"UnixRawBytes", unix_path("\xff\x01 \n"), "\xff\x01 \n"},
        TextCase{"UnixFullField", unix_path(std::string(108, 'p')), std::string(108, 'p')}),
    [](const auto& test) { return test.param.name; });

// Family, port and address end at byte 8, so the trailing padding is not required. At 7 the last
// address byte is missing and the text falls back to the storage address, although the family is
// still readable.
TEST(Text, Ipv4NeedsEightBytes) {
  Bytes bytes = ipv4(4, 57, {127, 0, 0, 1});
  EXPECT_EQ(view_of(bytes, 8).str(), "127.0.0.1:1081");
  EXPECT_EQ(view_of(bytes, 7).str(), generic_text(bytes.data()));
}

// The needed part ends with the address, 2 + 2 + 4 + 16 = 24 bytes; the scope behind it may be
// absent. One byte less gives the generic form instead of a partial address.
TEST(Text, Ipv6NeedsTwentyFourBytes) {
  Bytes bytes = ipv6(4, 57, mapped_loopback);
  EXPECT_EQ(view_of(bytes, 24).str(), "[0000:0000:0000:0000:0000:ffff:7f00:0001]:1081");
  EXPECT_EQ(view_of(bytes, 23).str(), generic_text(bytes.data()));
}

TEST(Text, UnixPathEndsWithTheRecord) {
  // Length 5 leaves 5 - 2 = 3 path bytes, hence "abc". Length 2 leaves none, which is an empty
  // path and not the generic form. Adding 7 to the path's offset covers six letters and their
  // zero.
  Bytes bytes = unix_path("abcdef");
  EXPECT_EQ(view_of(bytes, 5).str(), "abc");
  EXPECT_EQ(view_of(bytes, 2).str(), "");
  // A kernel-reported length covers the path and its terminating zero.
  EXPECT_EQ(view_of(bytes, offsetof(sockaddr_un, sun_path) + 7).str(), "abcdef");
}

TEST(Text, UnixFieldWithoutZeroNeverGoesPastIt) {
  Bytes bytes = unix_path(std::string(108, 'q'));
  // The extra byte lies inside the record's stated length but behind the 108-byte path field. With
  // no zero to stop at, str() has to end at the field's own limit.
  bytes.push_back(std::byte{'!'});
  EXPECT_EQ(view_of(bytes).str(), std::string(108, 'q'));
}

TEST(Text, OtherFamiliesShowTheStorageAddress) {
  // None of these values is the Linux number for AF_UNIX (1), AF_INET (2) or AF_INET6 (10). The 14
  // bytes that follow make a full 16-byte record, so it is the family and not a short length that
  // selects the generic form.
  for (const std::uint16_t family : {std::uint16_t{0}, std::uint16_t{17}, std::uint16_t{3}}) {
    Bytes bytes = with_family(family, Bytes(14, std::byte{1}));
    EXPECT_EQ(view_of(bytes).str(), generic_text(bytes.data())) << "family " << family;
  }
}

TEST(Text, GenericFormPadsToEightDigitsAndNeverCuts) {
  // Length 0: no byte is read, so any pointer value will do.
  const auto small = SocketAddr::from_ptr(reinterpret_cast<void*>(0x10), 0);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->str(), "SocketAddr(0x00000010)");
  // Seven hex digits gain one leading zero, while the twelve-digit pointer below is printed whole.
  const auto seven = SocketAddr::from_ptr(reinterpret_cast<void*>(0x1234567), 0);
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ(seven->str(), "SocketAddr(0x01234567)");
  const auto wide = SocketAddr::from_ptr(reinterpret_cast<void*>(0x7ffdeadbeef0), 0);
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->str(), "SocketAddr(0x7ffdeadbeef0)");
}

TEST(Text, AgreesWithTheSystemLayouts) {
  // The other cases build their bytes by hand, so a wrong offset could be shared by helper and
  // parser. Filling the system's own structs, with htons and htonl for network order, checks the
  // layout independently. 0xC0A80102 splits into 192, 168, 1 and 2.
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(1081);
  v6.sin6_addr = in6addr_loopback;
  const auto addr = SocketAddr::from_ptr(&v6, sizeof v6);
  ASSERT_TRUE(addr.has_value());
  EXPECT_EQ(addr->str(), "[0000:0000:0000:0000:0000:0000:0000:0001]:1081");

  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(8080);
  v4.sin_addr.s_addr = htonl(0xC0A80102);
  const auto addr4 = SocketAddr::from_ptr(&v4, sizeof v4);
  ASSERT_TRUE(addr4.has_value());
  EXPECT_EQ(addr4->str(), "192.168.1.2:8080");
}

}  // namespace
}  // namespace brantle
