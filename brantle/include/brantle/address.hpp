// SPDX-License-Identifier: MIT
// Address: an owning socket address of any family, and its text forms.
//
// A SocketAddr only views bytes that something else keeps; copy it into an
// Address to keep it, and take `view()` again where a call wants one. With
// clang, a view kept from a temporary Address is warned of; one taken
// through std::expected (`Address::parse(t)->view()`) is not.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <version>

#include "brantle/constants.hpp"
#include "brantle/error.hpp"
#include "brantle/lifetime.hpp"
#include "brantle/socket_addr.hpp"

#if defined(__cpp_lib_format)
#include <format>
#endif

namespace brantle {

class Address;

namespace detail {

/// The library's own way into an Address, for the calls that write an
/// address into its storage (recvfrom, accept4, getsockname, getpeername);
/// not for users.
struct AddressAccess {
  /// The tag of Address's unfilled constructor; only AddressAccess makes one.
  class Unfilled {
    friend struct AddressAccess;
    constexpr Unfilled() noexcept = default;
  };

  [[nodiscard]] static constexpr Unfilled unfilled() noexcept { return {}; }

  /// An empty address whose storage is left unwritten, for the system to fill.
  [[nodiscard]] static Address uninitialized() noexcept;

  /// The storage, `Address::capacity` bytes, to hand to the system.
  [[nodiscard]] static void* storage(Address& address) noexcept;

  /// Sets the length the system reported; the system gives the full length
  /// of an address it cut short, so it is capped at `Address::capacity`.
  static void set_size(Address& address, std::uint32_t length) noexcept;
};

}  // namespace detail

/// A socket address that owns its bytes: copies are independent, and it
/// stays valid for as long as the value lives.
///
///     const Result<Address> kept = Address::from(accepted->addr);  // a copy
///     SocketAddr view = kept->view();  // valid while `kept` lives
class BRANTLE_OWNER Address {
 public:
  /// Room for an address of any family (sizeof(sockaddr_storage)).
  static constexpr std::uint32_t capacity = 128;

  /// An empty address: no bytes, family 0.
  constexpr Address() noexcept : storage_{} {}

  /// An empty address whose storage is left unwritten, for a system call to
  /// fill; a tag only the library makes. Not explicit, so that a record
  /// holding an Address is built in place from the tag.
  Address(detail::AddressAccess::Unfilled /*unused*/) noexcept {}  // NOLINT(*-member-init)

  /// A copy of the bytes that `addr` views. Fails with
  /// "Address.from: SocketAddr is nil" when it has no storage, and with
  /// "Address.from: longer than 128 bytes" when its length exceeds `capacity`.
  [[nodiscard]] static Result<Address> from(SocketAddr addr);

  /// An IPv4 or IPv6 address from its numeric text ("127.0.0.1", "::1",
  /// "0000:...:0001", no brackets) and a port: a sockaddr_in of 16 bytes or
  /// a sockaddr_in6 of 28 with no flow label and no scope. A zone
  /// ("fe80::1%2") is refused, as the text form has no room for one. Fails
  /// with "Address.from_ip: not an IP address: <text>" (code 0), the text
  /// quoted as the `parse` errors quote theirs.
  [[nodiscard]] static Result<Address> from_ip(std::string_view ip, std::uint16_t port);

  /// An IPv4 or IPv6 address from "a.b.c.d:port" or "[ipv6]:port", the IPv6
  /// part in any of its textual forms (compressed or eight full groups), so
  /// `parse(a.str())` gives `a` back for an address `from_ip` made. The
  /// port is 0 to 65535 in decimal digits, without sign or leading zero.
  /// Fails (code 0) with "Address.parse: " and the reason: "empty text",
  /// "missing port: <text>", "missing ']': <text>", "expected ':' after
  /// ']': <text>", "IPv6 address needs brackets: <text>", "not an IPv4
  /// address: <host>", "not an IPv6 address: <host>", "bad port: <port>" or
  /// "port out of range: <port>". A quoted text is cut to its first 32 bytes
  /// and then "...", with a byte below 0x20 or from 0x7f up shown as
  /// `\\xNN` and a backslash as `\\\\`, so that any input gives a short, printable
  /// message. Nothing is read beyond `text`.
  [[nodiscard]] static Result<Address> parse(std::string_view text);

  /// A local (af_unix) address for a file-system path, its length counting
  /// the terminating zero; an abstract one, all of whose bytes count, when
  /// `path` starts with a zero byte; the unnamed address (the family alone,
  /// 2 bytes) for an empty path. Fails (code 0) with "Address.from_path:
  /// zero byte in path", "Address.from_path: path longer than 107 bytes" or
  /// "Address.from_path: abstract name longer than 108 bytes".
  [[nodiscard]] static Result<Address> from_path(std::string_view path);

  /// The family field: af_inet, af_inet6, af_unix, ...; 0 when shorter
  /// than the field.
  [[nodiscard]] std::int32_t family() const noexcept;

  /// The port in host byte order; 0 for a family without ports, or an
  /// address too short for the form `str()` shows.
  [[nodiscard]] std::uint16_t port() const noexcept;

  /// The IP address in its conventional text, such as 127.0.0.1 or ::1,
  /// with no zone; empty for a family that has none, or an address too short
  /// for the form `str()` shows. IPv6 is written as RFC 5952 has it:
  /// lowercase hex without leading zeros, the longest run of two or more
  /// zero groups (the first of equal runs) as "::", and a dotted quad for
  /// IPv4-mapped addresses only, as in "[::ffff:192.0.2.1]:7" above.
  [[nodiscard]] std::string ip() const;

  /// The same text form as `SocketAddr::str` of `view()`: eight full groups
  /// for IPv6, so the width never varies.
  [[nodiscard]] std::string str() const;

  /// The conventional text, which `parse` reads back to an equal address
  /// for any address `from_ip` or `parse` made: "127.0.0.1:80",
  /// "[2001:db8::1]:443", "[::ffff:192.0.2.1]:7" (`ip()` and the port; an
  /// IPv6 flow label and scope are not shown). A local address gives its
  /// path, an abstract one "@" and its name with each byte below 0x20 or
  /// from 0x7f up as `\\xNN` and a backslash as `\\\\`, the unnamed one
  /// "(unnamed)". An address too short for its family's form, or of any
  /// other family, gives "(family N)", and one too short to hold a family
  /// (the empty address) "(empty)".
  [[nodiscard]] std::string to_string() const;

  /// The number of address bytes, the length handed to the system.
  [[nodiscard]] std::uint32_t size() const noexcept { return length_; }

  /// A view of this address's own bytes, valid while this value lives and
  /// is not assigned to; writes through it fill this address.
  [[nodiscard]] SocketAddr view() noexcept BRANTLE_LIFETIMEBOUND {
    return {storage_.data(), length_};
  }

  /// A view for reading, such as for bind, connect or send_to; it must not
  /// be written through, as SocketAddr has no read-only form.
  [[nodiscard]] SocketAddr view() const noexcept BRANTLE_LIFETIMEBOUND {
    // SocketAddr has no read-only form; this one is handed only to calls
    // that read, as its brief says.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): see above.
    return {const_cast<std::byte*>(storage_.data()), length_};
  }

  /// Equal when the lengths and all address bytes are equal.
  friend bool operator==(const Address& left, const Address& right) noexcept;

  /// A total order consistent with ==: by family, then for IPv4 and IPv6 by
  /// the IP address bytes and then the port, so sorted addresses read in
  /// their natural order; the remaining bytes and the length settle ties.
  friend std::strong_ordering operator<=>(const Address& left, const Address& right) noexcept;

 private:
  friend struct detail::AddressAccess;

  // Builds results in place in address.cpp, with no copy of the storage on
  // the way out.
  struct InPlace;

  // Nothing reads the storage past length_, so bytes there may be left as
  // the system or a builder left them.
  alignas(8) std::array<std::byte, capacity> storage_;
  std::uint32_t length_ = 0;
};

/// Writes `address.to_string()`.
std::ostream& operator<<(std::ostream& out, const Address& address);

namespace detail {

inline Address AddressAccess::uninitialized() noexcept { return {unfilled()}; }

inline void* AddressAccess::storage(Address& address) noexcept { return address.storage_.data(); }

inline void AddressAccess::set_size(Address& address, std::uint32_t length) noexcept {
  address.length_ = length < Address::capacity ? length : Address::capacity;
}

}  // namespace detail

}  // namespace brantle

// Doxygen cannot place a specialisation inside std, so it skips this one.
/// @cond
/// Hashes the length and the address bytes, as == compares them.
template <>
struct std::hash<brantle::Address> {
  /// The hash of `address`; equal addresses hash alike.
  [[nodiscard]] std::size_t operator()(const brantle::Address& address) const noexcept;
};
/// @endcond

#if defined(__cpp_lib_format)
/// Formats `address.to_string()`, with the width, fill and alignment of a
/// string ("{:>24}").
template <>
struct std::formatter<brantle::Address> : std::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const brantle::Address& address, FormatContext& context) const {
    return std::formatter<std::string_view>::format(address.to_string(), context);
  }
};
#endif
