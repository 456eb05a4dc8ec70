// SPDX-License-Identifier: MIT
// Private network namespaces for tests that need the listener's fixed port.
#pragma once

#include <string>

namespace brantle::testing {

/// Moves the calling process into a network namespace of its own with the
/// loopback interface up: as root directly, otherwise inside a new user
/// namespace. Idempotent. Gives an empty string on success, else the reason.
[[nodiscard]] std::string enter_private_network();

}  // namespace brantle::testing
