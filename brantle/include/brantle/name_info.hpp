// SPDX-License-Identifier: MIT
// Peer name lookup: a socket address to host and service texts.
#pragma once

#include <cstdint>
#include <string>

#include "brantle/error.hpp"
#include "brantle/socket_addr.hpp"

namespace brantle {

/// \addtogroup resolution
/// @{

/// The two texts of a name lookup, copies that belong to the caller.
struct NameInfo {
  /// The host text: a numeric address, or a name when lookups are allowed.
  std::string host;
  /// The service text: a decimal port, or a service name.
  std::string service;
};

/// Looks up `addr` with getnameinfo and the given flags (`ni_numerichost |
/// ni_numericserv` asks no name service); fails with the resolver's error.
[[nodiscard]] Result<NameInfo> name_info(SocketAddr addr, std::int32_t flags);

/// @}

}  // namespace brantle
