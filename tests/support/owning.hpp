// SPDX-License-Identifier: MIT
// Loopback addresses as the owning layer takes them.
#pragma once

#include <array>
#include <cstdint>

#include "brantle/address.hpp"
#include "brantle/error.hpp"
#include "brantle/owned_fd.hpp"
#include "brantle/socket.hpp"
#include "brantle/stream.hpp"
#include "descriptors.hpp"
#include "loopback.hpp"
#include "text_bytes.hpp"

namespace brantle::testing {

/// 127.0.0.1 or ::1 on `port`.
[[nodiscard]] Address loopback_address(Loopback family, std::uint16_t port = 0);

/// A new close-on-exec socket made with the raw call, owned: for a test of
/// what an owning type does with a socket it adopts.
[[nodiscard]] OwnedFd raw_socket(int family, int type);

/// A socket made by the handle layer (`Socket::create`), owned, so that a
/// test of the handle's calls closes what it opened on every return.
[[nodiscard]] Result<OwnedFd> owned_socket(std::int32_t family, std::int32_t sock_type,
                                           std::int32_t protocol);

/// A connected pair made by the handle layer (`Socket::create_pair`), owned.
[[nodiscard]] Result<std::array<OwnedFd, 2>> owned_pair(std::int32_t family, std::int32_t sock_type,
                                                        std::int32_t protocol);

/// A connected pair of TCP streams over 127.0.0.1, both blocking.
[[nodiscard]] Result<std::array<Stream, 2>> tcp_pair();

}  // namespace brantle::testing
