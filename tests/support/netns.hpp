// SPDX-License-Identifier: MIT
// Private network namespaces for tests that need the listener's fixed port.
#pragma once

#include <string>

namespace brantle::testing {

/// Moves the calling process into a network namespace of its own with the
/// loopback interface up: as root directly, otherwise inside a new user
/// namespace. Idempotent. Gives an empty string on success, else the reason.
[[nodiscard]] std::string enter_private_network();

/// An interface of the private network namespace that multicast sends loop
/// back on, and its index.
struct MulticastInterface {
  unsigned index = 0;
  std::string ipv4;     ///< its IPv4 address
  std::string ipv6;     ///< its IPv6 address
  std::string failure;  ///< empty when it stands, else why not
};

/// Enters the private network namespace and sets up, once, a veth whose
/// peer stays down, so nothing leaves it, with an address of each family
/// and the multicast routes through it. Not `lo`: Linux delivers IPv4
/// multicast sent on `lo` to its members, but not IPv6 multicast.
[[nodiscard]] const MulticastInterface& multicast_interface();

/// Moves the calling process into a further network namespace of its own,
/// leaving the one it was in, so that a run starts with nothing of the
/// runs before it. Gives an empty string on success, else the reason.
[[nodiscard]] std::string enter_fresh_private_network();

}  // namespace brantle::testing
