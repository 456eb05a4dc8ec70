// Address: an owning socket address of any family, with its own storage.
// Keep one wherever an address must outlive the value that produced it; a
// SocketAddr is only a view.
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
  /// "0000:...:0001", no brackets) and a port. Fails with
  /// "Address.from_ip: not an IP address: <text>" (code 0).
  [[nodiscard]] static Result<Address> from_ip(std::string_view ip, std::uint16_t port);

  /// An IPv4 or IPv6 address from "a.b.c.d:port" or "[ipv6]:port", the IPv6
  /// part in any of its textual forms (compressed or eight full groups), so
  /// `parse(a.str())` gives `a` back. Fails with a message that begins with
  /// "Address.parse: " and says what is wrong (code 0); nothing is read
  /// beyond `text`.
  [[nodiscard]] static Result<Address> parse(std::string_view text);

  /// A local (af_unix) address for a file-system path, or an abstract one
  /// when `path` starts with a zero byte. Fails with a message that begins
  /// with "Address.from_path: " when the path does not fit the 108-byte
  /// field with its terminating zero, or holds a zero byte after its start.
  [[nodiscard]] static Result<Address> from_path(std::string_view path);

  /// The family field: af_inet, af_inet6, af_unix, ...; 0 when empty.
  [[nodiscard]] std::int32_t family() const noexcept;

  /// The port in host byte order; 0 for a family without ports.
  [[nodiscard]] std::uint16_t port() const noexcept;

  /// The IP address in its conventional text ("127.0.0.1", "::1"); empty
  /// for a family that has none.
  [[nodiscard]] std::string ip() const;

  /// The same text form as `SocketAddr::str` of `view()`.
  [[nodiscard]] std::string str() const;

  /// The number of address bytes, the length handed to the system.
  [[nodiscard]] std::uint32_t size() const noexcept { return length_; }

  /// A view of this address's own bytes, valid while this value lives and
  /// is not assigned to; writes through it fill this address.
  [[nodiscard]] SocketAddr view() noexcept BRANTLE_LIFETIMEBOUND;

  /// A view for reading, such as for bind, connect or send_to; it must not
  /// be written through.
  [[nodiscard]] SocketAddr view() const noexcept BRANTLE_LIFETIMEBOUND;

  /// Equal when the lengths and all address bytes are equal.
  friend bool operator==(const Address& left, const Address& right) noexcept;

 private:
  alignas(8) std::array<std::byte, capacity> storage_{};
  std::uint32_t length_ = 0;
};

}  // namespace brantle
