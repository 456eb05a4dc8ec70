// SPDX-License-Identifier: MIT
#include "brantle/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace brantle {
namespace {

static_assert(Address::capacity == sizeof(sockaddr_storage));
static_assert(Address::capacity <= UINT32_MAX);

constexpr std::size_t port_offset = offsetof(sockaddr_in, sin_port);
constexpr std::size_t ipv4_offset = offsetof(sockaddr_in, sin_addr);
constexpr std::size_t ipv6_offset = offsetof(sockaddr_in6, sin6_addr);
constexpr std::size_t path_offset = offsetof(sockaddr_un, sun_path);
// What SocketAddr::str reads of each family, so that port() and ip() stand
// for a record exactly when str() shows them.
constexpr std::uint32_t ipv4_form_length = ipv4_offset + sizeof(in_addr);
constexpr std::uint32_t ipv6_form_length = ipv6_offset + sizeof(in6_addr);

static_assert(port_offset == offsetof(sockaddr_in6, sin6_port));
static_assert(max_unix_path_len == sizeof(sockaddr_un::sun_path));

// Longer than any text inet_pton accepts ("ffff:...:255.255.255.255" is 45),
// so a longer input is refused without being looked at.
constexpr std::size_t max_ip_text = 63;

MessageError text_error(std::string_view operation_and_reason, std::string_view text) {
  std::string message(operation_and_reason);
  message.append(text);
  return MessageError(std::move(message));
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
// call, so the result is built in the caller's slot: the storage is zeroed
// once where it stays, and its unused tail stays zero for operator== and
// str().
struct Address::InPlace {
  static Result<Address> copy(const void* bytes, std::uint32_t length) noexcept {
    Result<Address> made(std::in_place);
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

std::int32_t Address::family() const noexcept {
  if (length_ < sizeof(sa_family_t)) {
    return 0;
  }
  sa_family_t value = 0;
  std::memcpy(&value, storage_.data(), sizeof value);
  return value;
}

std::uint16_t Address::port() const noexcept {
  const std::int32_t f = family();
  if ((f == af_inet && length_ >= ipv4_form_length) ||
      (f == af_inet6 && length_ >= ipv6_form_length)) {
    std::uint16_t network = 0;
    std::memcpy(&network, storage_.data() + port_offset, sizeof network);
    return ntohs(network);
  }
  return 0;
}

std::string Address::ip() const {
  const std::int32_t f = family();
  std::array<char, INET6_ADDRSTRLEN> text{};
  const char* written = nullptr;
  if (f == af_inet && length_ >= ipv4_form_length) {
    in_addr bytes{};
    std::memcpy(&bytes, storage_.data() + ipv4_offset, sizeof bytes);
    written = ::inet_ntop(AF_INET, &bytes, text.data(), text.size());
  } else if (f == af_inet6 && length_ >= ipv6_form_length) {
    in6_addr bytes{};
    std::memcpy(&bytes, storage_.data() + ipv6_offset, sizeof bytes);
    written = ::inet_ntop(AF_INET6, &bytes, text.data(), text.size());
  }
  return written == nullptr ? std::string() : std::string(written);
}

std::string Address::str() const { return view().str(); }

SocketAddr Address::view() noexcept { return *SocketAddr::from_ptr(storage_.data(), length_); }

// SocketAddr has no read-only form; this one is handed only to calls that
// read, as its brief says.
SocketAddr Address::view() const noexcept {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): see above.
  return *SocketAddr::from_ptr(const_cast<std::byte*>(storage_.data()), length_);
}

bool operator==(const Address& left, const Address& right) noexcept {
  return left.length_ == right.length_ &&
         std::memcmp(left.storage_.data(), right.storage_.data(), left.length_) == 0;
}

}  // namespace brantle
