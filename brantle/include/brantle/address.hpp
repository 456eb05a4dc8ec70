// SPDX-License-Identifier: MIT
// Address: an owning socket address of any family, and its text forms.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

  /// Converts to the Address that `fill(storage, &length)` writes, called
  /// on the address being built with `length` at `Address::capacity`: a
  /// record holding an Address, built from one of these, is filled by the
  /// system where it lies, with no copy.
  template <typename Fill>
  class FilledBy {
   public:
    explicit FilledBy(Fill& fill) noexcept : fill_(&fill) {}
    // NOLINTNEXTLINE(google-explicit-constructor): converts where the record is built
    operator Address() const noexcept;

   private:
    Fill* fill_;
  };
};

}  // namespace detail

/// \addtogroup addresses
/// @{

/// A socket address that owns its bytes: a value, copied whole.
///
/// `view()` gives the `SocketAddr` the handle layer takes, valid while the
/// value lives; clang warns of a view kept from a temporary. Nothing here
/// allocates but the text forms; the parsers fail with code 0 and a message
/// that names the operation and quotes at most 32 bytes of the input, made
/// printable.
///
///     const Result<Address> kept = Address::from(accepted->addr);  // a copy
///     SocketAddr view = kept->view();  // valid while `kept` lives
class BRANTLE_OWNER Address {
 public:
  /// Room for an address of any family (sizeof(sockaddr_storage)).
  static constexpr std::uint32_t capacity = 128;

  /// An empty address: no bytes, family 0.
  constexpr Address() noexcept : storage_{} {}

#ifndef BRANTLE_DOXYGEN
  // Left out of the reference: only the library can make the tag.

  /// An empty address left unwritten for a system call to fill; the tag is
  /// the library's. Implicit, so a record holding one is built in place.
  Address(detail::AddressAccess::Unfilled /*unused*/) noexcept {}  // NOLINT(*-member-init)

  /// An address that `fill(storage, &length)` writes where it is built,
  /// for the library's receive calls; see `detail::AddressAccess::FilledBy`.
  template <typename Fill>
  Address(detail::AddressAccess::Unfilled /*unused*/, Fill& fill) noexcept  // NOLINT(*-member-init)
      : length_(capacity) {
    fill(static_cast<void*>(storage_.data()), &length_);
  }
#endif

  /// A copy of the bytes that `addr` views; fails when it has no storage or
  /// more than `capacity` bytes.
  [[nodiscard]] static Result<Address> from(SocketAddr addr);

  /// An IPv4 or IPv6 address from its numeric text ("127.0.0.1", "::1", no
  /// brackets) and a port, with no flow label and no scope; a zone
  /// ("fe80::1%2") is refused, as the text form has no room for one.
  [[nodiscard]] static Result<Address> from_ip(std::string_view ip, std::uint16_t port);

  /// An IPv4 or IPv6 address from "a.b.c.d:port" or "[ipv6]:port", the IPv6
  /// part in any textual form: it reads back `to_string()` of any IP
  /// address, and `SocketAddr::str`'s fixed-width form. The port is 0 to 65535 in decimal, without
  /// sign or leading zero.
  [[nodiscard]] static Result<Address> parse(std::string_view text);

  /// A local (af_unix) address: a file-system path of at most 107 bytes,
  /// counted with its terminating zero; an abstract name of at most 108 when
  /// `path` starts with a zero byte; the unnamed address for an empty path.
  [[nodiscard]] static Result<Address> from_path(std::string_view path);

  /// The family field: `Family::ipv4`, `Family::ipv6`, `Family::local`, or
  /// whatever other number it holds; `Family()` (0) when too short. It
  /// compares with `af_inet` and the like, and is what
  /// `DatagramSocket::open` takes.
  [[nodiscard]] Family family() const noexcept {
    // The family is the first field of every system address, two bytes wide.
    if (length_ < sizeof(std::uint16_t)) {
      return {};
    }
    std::uint16_t family = 0;
    std::memcpy(&family, storage_.data(), sizeof family);
    return Family(family);
  }

  /// The port in host byte order; 0 for a family without ports, or an
  /// address too short for its family's form.
  [[nodiscard]] std::uint16_t port() const noexcept;

  /// The IP address as RFC 5952 writes it: "127.0.0.1", "::1",
  /// "::ffff:192.0.2.1"; empty for a family without one, or a short address.
  [[nodiscard]] std::string ip() const;

  /// The conventional text, which `parse` reads back: "127.0.0.1:80",
  /// "[2001:db8::1]:443"; a local address's path, "@name" for an abstract
  /// one (bytes escaped as `\\xNN`), "(unnamed)"; "(family N)" for any other
  /// or a short address, "(empty)" for the empty one.
  [[nodiscard]] std::string to_string() const;

  /// The number of address bytes, the length handed to the system.
  [[nodiscard]] std::uint32_t size() const noexcept { return length_; }

  /// A view of this address's own bytes, valid while this value lives and
  /// is not assigned to; writes through it fill this address.
  [[nodiscard]] SocketAddr view() noexcept BRANTLE_LIFETIMEBOUND {
    return {storage_.data(), length_};
  }

  /// A view for reading (bind, connect, send_to); not to be written
  /// through, as SocketAddr has no read-only form.
  [[nodiscard]] SocketAddr view() const noexcept BRANTLE_LIFETIMEBOUND {
    // SocketAddr has no read-only form; this one is handed only to calls
    // that read, as its brief says.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): see above.
    return {const_cast<std::byte*>(storage_.data()), length_};
  }

  /// Equal when the lengths and all address bytes are equal.
  friend bool operator==(const Address& left, const Address& right) noexcept;

  /// A total order consistent with ==: by family, then the IP address and
  /// the port, so sorted addresses read in their natural order.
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

/// @}

namespace detail {

inline Address AddressAccess::uninitialized() noexcept { return {unfilled()}; }

inline void* AddressAccess::storage(Address& address) noexcept { return address.storage_.data(); }

template <typename Fill>
AddressAccess::FilledBy<Fill>::operator Address() const noexcept {
  return Address(unfilled(), *fill_);
}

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
