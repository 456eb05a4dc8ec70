// SPDX-License-Identifier: MIT
#include "each_ip.hpp"

#include "netns.hpp"

namespace brantle::testing {

// The namespace is entered first, so that unavailable() judges the family in the network the test
// will use.
std::string cannot_run_over(Loopback family, Network network) {
  if (network == Network::private_namespace) {
    if (const std::string why = enter_private_network(); !why.empty()) {
      return "no private network namespace: " + why;
    }
  }
  return unavailable(family);
}

}  // namespace brantle::testing
