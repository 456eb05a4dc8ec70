// SPDX-License-Identifier: MIT
// Address: an owning socket address of any family, with its own storage.
//
// A SocketAddr is only a view: the one in an AddrInfo entry or an Accepted
// lives as long as that value, no longer. To keep an address past the value
// that made it, copy it into an Address, and take a view again where a call
// wants one:
//
//     const Result<Accepted> accepted = listening.accept();
//     const Result<Address> peer = Address::from(accepted->addr);  // a copy
//     const Result<Address> server = Address::parse("[::1]:1081");
//     client.connect(server->view());
//
// With clang, the view is marked as bound to its Address, so the compiler
// warns (-Wdangling, -Wdangling-assignment-gsl, -Wreturn-stack-address, on
// by default) when a view of a temporary Address is kept in a variable or a
// member, and when a view of a local is returned. It does not see through
// std::expected (`SocketAddr v = Address::parse(t)->view();` dangles
// unwarned), nor into the SocketAddr fields of AddrInfo and Accepted (no
// attribute goes on a data member), nor a view assigned out of an inner
// scope.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brantle/constants.hpp"
#include "brantle/error.hpp"
#include "brantle/lifetime.hpp"
#include "brantle/socket_addr.hpp"

namespace brantle {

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
  constexpr Address() noexcept = default;

  /// A copy of the bytes that `addr` views. Fails with
  /// "Address.from: SocketAddr is nil" when it has no storage, and with
  /// "Address.from: longer than 128 bytes" when its length exceeds `capacity`.
  [[nodiscard]] static Result<Address> from(SocketAddr addr);

  /// An IPv4 or IPv6 address from its numeric text ("127.0.0.1", "::1",
  /// "0000:...:0001", no brackets) and a port: a sockaddr_in of 16 bytes or
  /// a sockaddr_in6 of 28 with no flow label and no scope. A zone
  /// ("fe80::1%2") is refused, as the text form has no room for one. Fails
  /// with "Address.from_ip: not an IP address: <text>" (code 0).
  [[nodiscard]] static Result<Address> from_ip(std::string_view ip, std::uint16_t port);

  /// An IPv4 or IPv6 address from "a.b.c.d:port" or "[ipv6]:port", the IPv6
  /// part in any of its textual forms (compressed or eight full groups), so
  /// `parse(a.str())` gives `a` back for an address `from_ip` made. The
  /// port is 0 to 65535 in decimal digits, without sign or leading zero.
  /// Fails (code 0) with "Address.parse: " and the reason: "empty text",
  /// "missing port: <text>", "missing ']': <text>", "expected ':' after
  /// ']': <text>", "IPv6 address needs brackets: <text>", "not an IPv4
  /// address: <host>", "not an IPv6 address: <host>", "bad port: <port>" or
  /// "port out of range: <port>". Nothing is read beyond `text`.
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

  /// The IP address in its conventional text ("127.0.0.1", "::1",
  /// "::ffff:127.0.0.1"), with no zone; empty for a family that has none,
  /// or an address too short for the form `str()` shows.
  [[nodiscard]] std::string ip() const;

  /// The same text form as `SocketAddr::str` of `view()`.
  [[nodiscard]] std::string str() const;

  /// The number of address bytes, the length handed to the system.
  [[nodiscard]] std::uint32_t size() const noexcept { return length_; }

  /// A view of this address's own bytes, valid while this value lives and
  /// is not assigned to; writes through it fill this address.
  [[nodiscard]] SocketAddr view() noexcept BRANTLE_LIFETIMEBOUND;

  /// A view for reading, such as for bind, connect or send_to; it must not
  /// be written through, as SocketAddr has no read-only form.
  [[nodiscard]] SocketAddr view() const noexcept BRANTLE_LIFETIMEBOUND;

  /// Equal when the lengths and all address bytes are equal.
  friend bool operator==(const Address& left, const Address& right) noexcept;

 private:
  friend class Socket;
  friend class OwnedSocket;

  // Builds results in place in address.cpp: one zeroing of the storage, no
  // copy of it on the way out.
  struct InPlace;

  // For the calls that write an address into its storage (getsockname,
  // getpeername, recvfrom, accept4); the storage must still be all zero.
  [[nodiscard]] void* system_storage() noexcept { return storage_.data(); }

  // The length such a call reported; the system gives the full length of an
  // address it cut short, and an address never claims more than it holds.
  void set_size(std::uint32_t length) noexcept { length_ = length < capacity ? length : capacity; }

  alignas(8) std::array<std::byte, capacity> storage_{};
  std::uint32_t length_ = 0;
};

}  // namespace brantle
