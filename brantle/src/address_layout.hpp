// SPDX-License-Identifier: MIT
// The byte layout of the Linux socket addresses the library reads and
// writes (sockaddr_in, sockaddr_in6, sockaddr_un), for the sources only:
// every offset and length is taken from the system's own structures here
// and nowhere else.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "brantle/constants.hpp"

namespace brantle::layout {

/// Room for an address of any family.
inline constexpr std::uint32_t storage_capacity = sizeof(sockaddr_storage);

inline constexpr std::size_t family_offset = offsetof(sockaddr, sa_family);
inline constexpr std::size_t family_size = sizeof(sa_family_t);
inline constexpr std::size_t port_offset = offsetof(sockaddr_in, sin_port);
inline constexpr std::size_t ipv4_offset = offsetof(sockaddr_in, sin_addr);
inline constexpr std::size_t ipv4_size = sizeof(in_addr);
inline constexpr std::size_t ipv6_offset = offsetof(sockaddr_in6, sin6_addr);
inline constexpr std::size_t ipv6_size = sizeof(in6_addr);
inline constexpr std::size_t path_offset = offsetof(sockaddr_un, sun_path);

/// What an address of each family must hold for its port and IP address to
/// be read: the text forms show them exactly when the length reaches these.
inline constexpr std::uint32_t ipv4_form_length = ipv4_offset + ipv4_size;
inline constexpr std::uint32_t ipv6_form_length = ipv6_offset + ipv6_size;

/// The whole system structures, as the library makes them.
inline constexpr std::uint32_t ipv4_length = sizeof(sockaddr_in);
inline constexpr std::uint32_t ipv6_length = sizeof(sockaddr_in6);

static_assert(port_offset == offsetof(sockaddr_in6, sin6_port));
static_assert(family_offset == offsetof(sockaddr_in6, sin6_family));
static_assert(family_offset == offsetof(sockaddr_un, sun_family));
static_assert(path_offset + max_unix_path_len == sizeof(sockaddr_un));
static_assert(ipv4_size == 4 && ipv6_size == 16);

/// The family field of the `length` bytes at `bytes`; 0 when they are too
/// short to hold it, so no byte past `length` is read.
[[nodiscard]] inline std::int32_t family_of(const std::byte* bytes, std::uint32_t length) noexcept {
  if (length < family_offset + family_size) {
    return 0;
  }
  sa_family_t value = 0;
  std::memcpy(&value, bytes + family_offset, sizeof value);
  return value;
}

/// The port, in host order, of an IPv4 or IPv6 address at least as long as
/// its family's form length.
[[nodiscard]] inline std::uint16_t port_of(const std::byte* bytes) noexcept {
  return static_cast<std::uint16_t>((std::to_integer<unsigned>(bytes[port_offset]) << 8U) |
                                    std::to_integer<unsigned>(bytes[port_offset + 1]));
}

/// Whether an address of `family` and `length` bytes is an IPv4 or IPv6
/// address long enough for its port and IP address.
[[nodiscard]] inline bool has_ip_form(std::int32_t family, std::uint32_t length) noexcept {
  return (family == af_inet && length >= ipv4_form_length) ||
         (family == af_inet6 && length >= ipv6_form_length);
}

}  // namespace brantle::layout
