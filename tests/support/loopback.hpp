// SPDX-License-Identifier: MIT
// Loopback addresses for library tests, which bind port 0 only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace brantle::testing {

enum class Loopback { ipv4, ipv6 };

/// Text for test names and messages.
[[nodiscard]] std::string_view name_of(Loopback family);

/// A system socket address with room for any family, and its length.
struct RawAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

/// 127.0.0.1 or ::1 on `port`.
[[nodiscard]] RawAddr loopback_addr(Loopback family, std::uint16_t port = 0);

/// The IPv6 wildcard on `port`.
[[nodiscard]] RawAddr ipv6_wildcard(std::uint16_t port = 0);

/// The port a socket is bound to.
[[nodiscard]] std::uint16_t bound_port(int fd);

/// Empty when the family can be used here, else why not.
[[nodiscard]] std::string unavailable(Loopback family);

}  // namespace brantle::testing
