// Private network namespaces for tests that need the listener's fixed port.
#pragma once

#include <string>

namespace brantle::testing {

/// Moves the calling process into a network namespace of its own with the
/// loopback interface up: as root directly, otherwise inside a new user
/// namespace. Idempotent. Gives an empty string on success, else the reason.
[[nodiscard]] std::string enter_private_network();

/// Moves the calling process into a further network namespace of its own,
/// leaving the one it was in, so that a run starts with nothing of the
/// runs before it. Gives an empty string on success, else the reason.
[[nodiscard]] std::string enter_fresh_private_network();

}  // namespace brantle::testing
