// SPDX-License-Identifier: MIT
// Address resolution: from an optional host and service to a list of
// socket addresses to create, bind or connect with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brantle/constants.hpp"
#include "brantle/error.hpp"
#include "brantle/socket_addr.hpp"

namespace brantle {

/// \addtogroup resolution
/// @{

/// What to resolve: an optional host and service, and hints that narrow
/// the answer. 0 in a hint means "any".
struct AddrInfoRequest {
  /// Host name or numeric address; absent asks for a local or, with
  /// `ai_passive`, the wildcard address.
  std::optional<std::string> host;
  /// Service name or decimal port.
  std::optional<std::string> service;
  /// Address family wanted, such as `af_inet6`.
  std::int32_t family = 0;
  /// Socket type wanted, such as `sock_stream`.
  std::int32_t sock_type = 0;
  /// Protocol wanted, 0 for the family's default.
  std::int32_t protocol = 0;
  /// Resolver flags such as `ai_passive`.
  std::int32_t flags = 0;
};

/// One resolved entry. It owns a copy of its address bytes, so `addr` and
/// its copies stay valid while the entry lives, moves included.
class AddrInfo {
 public:
  /// An entry over a copy of `addr_bytes`.
  AddrInfo(std::int32_t flags, std::int32_t family, std::int32_t sock_type, std::int32_t protocol,
           std::span<const std::byte> addr_bytes, std::string canon_name);

 private:
  // Declared first: `addr` views these bytes.
  std::unique_ptr<std::byte[]> storage_;

 public:
  /// The resolver's flags for this entry.
  std::int32_t flags;
  /// Address family, to pass to `Socket::create`.
  std::int32_t family;
  /// Socket type, to pass to `Socket::create`.
  std::int32_t sock_type;
  /// Protocol, to pass to `Socket::create`.
  std::int32_t protocol;
  /// The resolved address, a view of this entry's own copy of the bytes.
  SocketAddr addr;
  /// The canonical name the resolver reported; empty when it reported none.
  std::string canon_name;
};

/// Resolves `request` with getaddrinfo and gives the entries in the
/// resolver's order, possibly none. Fails with the resolver's error, or with
/// the `SocketAddr::from_ptr` error for an entry that has no address.
[[nodiscard]] Result<std::vector<AddrInfo>> addr_info(const AddrInfoRequest& request);

/// @}

}  // namespace brantle
