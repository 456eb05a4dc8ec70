// SPDX-License-Identifier: MIT
// Loopback addresses as the owning layer takes them.
#pragma once

#include <cstdint>

#include "brantle/address.hpp"
#include "descriptors.hpp"
#include "loopback.hpp"
#include "text_bytes.hpp"

namespace brantle::testing {

/// 127.0.0.1 or ::1 on `port`.
[[nodiscard]] Address loopback_address(Loopback family, std::uint16_t port = 0);

}  // namespace brantle::testing
