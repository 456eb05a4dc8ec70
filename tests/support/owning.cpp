// SPDX-License-Identifier: MIT
#include "owning.hpp"

#include <stdexcept>

namespace brantle::testing {

Address loopback_address(Loopback family, std::uint16_t port) {
  const auto made = Address::from_ip(family == Loopback::ipv4 ? "127.0.0.1" : "::1", port);
  if (!made) {
    throw std::logic_error(made.error().str());
  }
  return *made;
}

}  // namespace brantle::testing
