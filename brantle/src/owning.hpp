// SPDX-License-Identifier: MIT
// Making the owning types: a new close-on-exec socket, or a connected local
// pair, handed to the type that will own it.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "brantle/error.hpp"
#include "brantle/owned_fd.hpp"
#include "failure.hpp"
#include "sys.hpp"

namespace brantle::detail {

/// A close-on-exec socket of `family` and `sock_type`, owned by an `Owner`;
/// a failure is named by `operation`.
template <typename Owner>
[[nodiscard]] Result<Owner> open_owned(std::int32_t family, std::int32_t sock_type,
                                       const char* operation) {
  const int descriptor = sys::open_socket(family, sock_type | SOCK_CLOEXEC, 0);
  if (descriptor < 0) {
    return std::unexpected(operation_error(operation, errno));
  }
  return Owner(OwnedFd(descriptor));
}

/// Two connected, close-on-exec local sockets of `sock_type`, each owned by
/// an `Owner`; a failure is named by `operation`.
template <typename Owner>
[[nodiscard]] Result<std::array<Owner, 2>> owned_pair(std::int32_t sock_type,
                                                      const char* operation) {
  std::array<int, 2> ends{-1, -1};
  if (sys::open_pair(AF_UNIX, sock_type | SOCK_CLOEXEC, 0, ends) == -1) {
    return std::unexpected(operation_error(operation, errno));
  }
  return std::array{Owner(OwnedFd(ends[0])), Owner(OwnedFd(ends[1]))};
}

}  // namespace brantle::detail
