// SPDX-License-Identifier: MIT
// Start-up: one dual-stack listening socket on port 1081, announced on
// standard output.
#pragma once

#include "brantle/socket.hpp"

namespace listener {

/// The listening socket; every failure but a failed bind ends the process.
[[nodiscard]] brantle::Socket start_up();

}  // namespace listener
