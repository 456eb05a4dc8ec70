// SPDX-License-Identifier: MIT
// The connection loop: one peer at a time, for ever.
#pragma once

#include "brantle/socket.hpp"

namespace listener {

/// Serves connections on `listening` until a failure ends the process.
[[noreturn]] void serve_forever(brantle::Socket listening);

}  // namespace listener
