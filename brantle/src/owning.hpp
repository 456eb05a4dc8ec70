// SPDX-License-Identifier: MIT
// Making the owning types: a new close-on-exec socket, or a connected local
// pair, handed to the type that will own it.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "brantle/constants.hpp"
#include "brantle/error.hpp"
#include "brantle/owned_socket.hpp"

namespace brantle::detail {

/// A close-on-exec socket of `family` and `sock_type`, owned by an `Owner`.
template <typename Owner>
[[nodiscard]] Result<Owner> open_owned(std::int32_t family, std::int32_t sock_type) {
  auto made = OwnedSocket::create(family, sock_type | sock_cloexec, 0);
  if (!made) {
    return std::unexpected(std::move(made.error()));
  }
  return Owner(std::move(*made));
}

/// Two connected, close-on-exec local sockets of `sock_type`, each owned by an `Owner`.
template <typename Owner>
[[nodiscard]] Result<std::array<Owner, 2>> owned_pair(std::int32_t sock_type) {
  auto ends = OwnedSocket::create_pair(af_unix, sock_type | sock_cloexec, 0);
  if (!ends) {
    return std::unexpected(std::move(ends.error()));
  }
  return std::array{Owner(std::move((*ends)[0])), Owner(std::move((*ends)[1]))};
}

}  // namespace brantle::detail
