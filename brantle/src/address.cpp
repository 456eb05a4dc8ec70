// SPDX-License-Identifier: MIT
#include "brantle/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "address_layout.hpp"

namespace brantle {
namespace {

static_assert(Address::capacity == layout::storage_capacity);
static_assert(Address::capacity <= UINT32_MAX);

using layout::ipv4_offset;
using layout::ipv6_offset;
using layout::path_offset;

// Longer than any text inet_pton accepts ("ffff:...:255.255.255.255" is 45),
// so a longer input is refused without being looked at.
constexpr std::size_t max_ip_text = 63;

// The longest IP text written here: eight groups of four hex digits.
constexpr std::size_t max_written_ip = 39;

// Enough of an input to recognise it by; any longer input still gives a
// short message.
constexpr std::size_t max_quoted = 32;

constexpr std::string_view hex_digits = "0123456789abcdef";

// A byte as it reads in one line of text: printable ASCII as itself, a
// backslash doubled, anything else (control bytes, DEL, bytes of 0x80 and
// up) as \xNN, so the text never carries what a terminal would act on.
void append_escaped(std::string& text, char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (c == '\\') {
    text += "\\\\";
  } else if (byte >= 0x20 && byte < 0x7f) {
    text += c;
  } else {
    const std::array<char, 4> escape = {'\\', 'x', hex_digits[byte >> 4U], hex_digits[byte & 0xFU]};
    text.append(escape.data(), escape.size());
  }
}

MessageError text_error(std::string_view operation_and_reason, std::string_view text) {
  std::string message(operation_and_reason);
  for (const char c : text.substr(0, max_quoted)) {
    append_escaped(message, c);
  }
  if (text.size() > max_quoted) {
    message += "...";
  }
  return MessageError(std::move(message));
}

char* write_ipv4(char* out, const std::byte* bytes) noexcept {
  for (std::size_t i = 0; i < layout::ipv4_size; ++i) {
    if (i != 0) {
      *out++ = '.';
    }
    out = std::to_chars(out, out + 3, std::to_integer<unsigned>(bytes[i])).ptr;
  }
  return out;
}

// RFC 5952's form, written here rather than by inet_ntop, which also gives
// the dotted quad to addresses whose first 96 bits are zero ("::0.1.0.1").
char* write_ipv6(char* out, const std::byte* bytes) noexcept {
  constexpr std::size_t group_count = layout::ipv6_size / 2;
  std::array<unsigned, group_count> groups{};
  for (std::size_t i = 0; i < group_count; ++i) {
    groups[i] = (std::to_integer<unsigned>(bytes[2 * i]) << 8U) |
                std::to_integer<unsigned>(bytes[(2 * i) + 1]);
  }
  if (std::ranges::all_of(groups.begin(), groups.begin() + 5, [](unsigned g) { return g == 0; }) &&
      groups[5] == 0xffff) {
    constexpr std::string_view mapped = "::ffff:";
    out = std::ranges::copy(mapped, out).out;
    return write_ipv4(out, bytes + 12);
  }
  // The longest run of zero groups, the first of equal runs; one zero group
  // alone is written out.
  std::size_t run_start = group_count;
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < group_count;) {
    std::size_t end = i;
    while (end < group_count && groups[end] == 0) {
      ++end;
    }
    if (end - i > run_length) {
      run_start = i;
      run_length = end - i;
    }
    i = end == i ? i + 1 : end;
  }
  for (std::size_t i = 0; i < group_count;) {
    if (i == run_start) {
      *out++ = ':';
      *out++ = ':';
      i += run_length;
      continue;
    }
    if (i != 0 && i != run_start + run_length) {
      *out++ = ':';
    }
    out = std::to_chars(out, out + 4, groups[i], 16).ptr;
    ++i;
  }
  return out;
}

// The IP text of an address for which layout::has_ip_form holds.
char* write_ip(char* out, std::int32_t family, const std::byte* storage) noexcept {
  return family == af_inet ? write_ipv4(out, storage + ipv4_offset)
                           : write_ipv6(out, storage + ipv6_offset);
}

// The path up to its first zero byte, "@" and the escaped name of an
// abstract address (all of whose bytes count), or "(unnamed)"; never past
// the path field or the length.
std::string local_text(const std::byte* storage, std::uint32_t length) {
  const std::size_t field_end = std::min<std::size_t>(length, path_offset + max_unix_path_len);
  if (field_end <= path_offset) {
    return "(unnamed)";
  }
  const auto* first = reinterpret_cast<const char*>(storage) + path_offset;
  const auto* last = reinterpret_cast<const char*>(storage) + field_end;
  if (*first != '\0') {
    return {first, std::find(first, last, '\0')};
  }
  std::string text = "@";
  std::for_each(first + 1, last, [&text](char c) { append_escaped(text, c); });
  return text;
}

// inet_pton wants a terminated string; the view may be neither terminated
// nor free of zero bytes, and a zero byte would hide the rest of it. Only
// the text and its terminator are written, as nothing reads beyond them.
bool to_ip_bytes(int family, std::string_view text, void* out) noexcept {
  if (text.size() > max_ip_text || text.find('\0') != std::string_view::npos) {
    return false;
  }
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): filled up to its terminator.
  std::array<char, max_ip_text + 1> terminated;
  std::memcpy(terminated.data(), text.data(), text.size());
  terminated[text.size()] = '\0';
  return ::inet_pton(family, terminated.data(), out) == 1;
}

// The family's layout for `ip`, filled straight by inet_pton (and with no
// optional in between, whose flag and bytes the CPU would then reassemble);
// false when `ip` is not an address of the family.
bool to_ipv4(std::string_view ip, std::uint16_t port, sockaddr_in& system) noexcept {
  system.sin_family = AF_INET;
  system.sin_port = htons(port);
  return to_ip_bytes(AF_INET, ip, &system.sin_addr);
}

bool to_ipv6(std::string_view ip, std::uint16_t port, sockaddr_in6& system) noexcept {
  system.sin6_family = AF_INET6;
  system.sin6_port = htons(port);
  return to_ip_bytes(AF_INET6, ip, &system.sin6_addr);
}

bool is_ipv6(std::string_view ip) noexcept {
  in6_addr ignored{};
  return to_ip_bytes(AF_INET6, ip, &ignored);
}

// Decimal digits only, with no sign and no leading zero (but "0" itself):
// the form str() writes, so each port has one text. `text` is the whole
// input, for the message. One pass checks and converts; the value stops
// growing once it is out of range, so no length of digits overflows it.
Result<std::uint16_t> parse_port(std::string_view text, std::string_view digits) {
  if (digits.empty()) {
    return std::unexpected(text_error("Address.parse: missing port: ", text));
  }
  std::uint32_t value = 0;
  for (const char digit : digits) {
    if (digit < '0' || digit > '9') {
      return std::unexpected(text_error("Address.parse: bad port: ", digits));
    }
    if (value <= UINT16_MAX) {
      value = value * 10 + static_cast<std::uint32_t>(digit - '0');
    }
  }
  if (digits.size() > 1 && digits.front() == '0') {
    return std::unexpected(text_error("Address.parse: bad port: ", digits));
  }
  if (value > UINT16_MAX) {
    return std::unexpected(text_error("Address.parse: port out of range: ", digits));
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// The builders of results. Each has one return of one variable or of a
// call, so the result is built in the caller's slot; only the address's
// own bytes are written, as nothing reads past the length.
struct Address::InPlace {
  static Result<Address> copy(const void* bytes, std::uint32_t length) noexcept {
    Result<Address> made(std::in_place, detail::AddressAccess::unfilled());
    // memmove, not memcpy: g++ expands a memcpy of at most 128 bytes into
    // rep movs, whose start-up costs more than the library call at these
    // sizes.
    std::memmove(made->storage_.data(), bytes, length);
    made->length_ = length;
    return made;
  }

  template <typename SystemAddress>
  static Result<Address> of(const SystemAddress& system) noexcept {
    return copy(&system, sizeof system);
  }

  // "[ipv6]:port"; `text` starts with '['.
  static Result<Address> bracketed(std::string_view text) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(text_error("Address.parse: missing ']': ", text));
    }
    const std::string_view host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      return std::unexpected(text_error("Address.parse: expected ':' after ']': ", text));
    }
    sockaddr_in6 system{};
    if (!to_ipv6(host, 0, system)) {
      return std::unexpected(text_error("Address.parse: not an IPv6 address: ", host));
    }
    const Result<std::uint16_t> port = parse_port(text, rest.empty() ? rest : rest.substr(1));
    if (!port) {
      return std::unexpected(port.error());
    }
    system.sin6_port = htons(*port);
    return of(system);
  }

  // "a.b.c.d:port".
  static Result<Address> plain(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(text_error("Address.parse: missing port: ", text));
    }
    const std::size_t last_colon = text.rfind(':');
    if (last_colon != colon && is_ipv6(text.substr(0, last_colon))) {
      return std::unexpected(text_error("Address.parse: IPv6 address needs brackets: ", text));
    }
    const std::string_view host = text.substr(0, colon);
    sockaddr_in system{};
    if (!to_ipv4(host, 0, system)) {
      return std::unexpected(text_error("Address.parse: not an IPv4 address: ", host));
    }
    const Result<std::uint16_t> port = parse_port(text, text.substr(colon + 1));
    if (!port) {
      return std::unexpected(port.error());
    }
    system.sin_port = htons(*port);
    return of(system);
  }
};

Result<Address> Address::from(SocketAddr addr) {
  if (addr.ptr() == nullptr) {
    return std::unexpected(MessageError("Address.from: SocketAddr is nil"));
  }
  if (addr.size() > capacity) {
    return std::unexpected(MessageError("Address.from: longer than 128 bytes"));
  }
  return InPlace::copy(addr.ptr(), addr.size());
}

Result<Address> Address::from_ip(std::string_view ip, std::uint16_t port) {
  if (sockaddr_in system{}; to_ipv4(ip, port, system)) {
    return InPlace::of(system);
  }
  if (sockaddr_in6 system{}; to_ipv6(ip, port, system)) {
    return InPlace::of(system);
  }
  return std::unexpected(text_error("Address.from_ip: not an IP address: ", ip));
}

Result<Address> Address::parse(std::string_view text) {
  if (text.empty()) {
    return std::unexpected(MessageError("Address.parse: empty text"));
  }
  if (text.front() == '[') {
    return InPlace::bracketed(text);
  }
  return InPlace::plain(text);
}

Result<Address> Address::from_path(std::string_view path) {
  const bool abstract = !path.empty() && path.front() == '\0';
  if (abstract) {
    // Abstract names are counted bytes: zero bytes after the first are
    // part of the name.
    if (path.size() > max_unix_path_len) {
      return std::unexpected(
          MessageError("Address.from_path: abstract name longer than 108 bytes"));
    }
  } else {
    if (path.find('\0') != std::string_view::npos) {
      return std::unexpected(MessageError("Address.from_path: zero byte in path"));
    }
    if (path.size() >= max_unix_path_len) {
      return std::unexpected(MessageError("Address.from_path: path longer than 107 bytes"));
    }
  }
  sockaddr_un system{};
  system.sun_family = AF_UNIX;
  std::ranges::copy(path, std::begin(system.sun_path));
  // A pathname's length counts its terminating zero; an abstract name's
  // does not, and an empty path leaves only the family (unnamed).
  const std::size_t terminator = (abstract || path.empty()) ? 0 : 1;
  const auto length = static_cast<std::uint32_t>(path_offset + path.size() + terminator);
  return InPlace::copy(&system, length);
}

// Address::family reads the field inline, where it is.
static_assert(layout::family_offset == 0 && layout::family_size == sizeof(std::uint16_t));

std::uint16_t Address::port() const noexcept {
  return layout::has_ip_form(family(), length_) ? layout::port_of(storage_.data()) : 0;
}

std::string Address::ip() const {
  const std::int32_t f = family();
  if (!layout::has_ip_form(f, length_)) {
    return {};
  }
  std::array<char, max_written_ip> text;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  return {text.data(), write_ip(text.data(), f, storage_.data())};
}

std::string Address::to_string() const {
  const std::int32_t f = family();
  if (layout::has_ip_form(f, length_)) {
    // "[" + 39 + "]:" + 5 is the longest.
    std::array<char, max_written_ip + 8> text;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    char* out = text.data();
    if (f == af_inet6) {
      *out++ = '[';
    }
    out = write_ip(out, f, storage_.data());
    if (f == af_inet6) {
      *out++ = ']';
    }
    *out++ = ':';
    out = std::to_chars(out, text.data() + text.size(), layout::port_of(storage_.data())).ptr;
    return {text.data(), out};
  }
  if (f == af_unix) {
    return local_text(storage_.data(), length_);
  }
  if (length_ < layout::family_offset + layout::family_size) {
    return "(empty)";
  }
  return "(family " + std::to_string(f) + ")";
}

bool operator==(const Address& left, const Address& right) noexcept {
  return left.length_ == right.length_ &&
         std::memcmp(left.storage_.data(), right.storage_.data(), left.length_) == 0;
}

// A lexicographic order of (family, whether the IP form fits, IP bytes,
// port, bytes, length), the IP keys taken only where the form fits both;
// the last two alone already order every address, so the whole agrees
// with ==.
std::strong_ordering operator<=>(const Address& left, const Address& right) noexcept {
  const std::byte* const l = left.storage_.data();
  const std::byte* const r = right.storage_.data();
  const std::int32_t family = left.family();
  if (const auto by_family = family <=> right.family(); by_family != 0) {
    return by_family;
  }
  const bool left_ip = layout::has_ip_form(family, left.length_);
  if (left_ip != layout::has_ip_form(family, right.length_)) {
    return left_ip ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (left_ip) {
    const bool v4 = family == af_inet;
    const std::size_t offset = v4 ? ipv4_offset : ipv6_offset;
    const std::size_t size = v4 ? layout::ipv4_size : layout::ipv6_size;
    if (const int by_ip = std::memcmp(l + offset, r + offset, size); by_ip != 0) {
      return by_ip <=> 0;
    }
    if (const auto by_port = layout::port_of(l) <=> layout::port_of(r); by_port != 0) {
      return by_port;
    }
  }
  const std::uint32_t common = std::min(left.length_, right.length_);
  if (const int by_bytes = std::memcmp(l, r, common); by_bytes != 0) {
    return by_bytes <=> 0;
  }
  return left.length_ <=> right.length_;
}

std::ostream& operator<<(std::ostream& out, const Address& address) {
  return out << address.to_string();
}

}  // namespace brantle

std::size_t std::hash<brantle::Address>::operator()(
    const brantle::Address& address) const noexcept {
  const brantle::SocketAddr bytes = address.view();
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.ptr()), bytes.size()));
}
