// SPDX-License-Identifier: MIT
// A hosts file of the test's own, so names resolve without a name server.
#pragma once

#include <string>
#include <string_view>

namespace brantle::testing {

/// Moves the calling process into a mount namespace of its own, with `/`
/// private so nothing leaks out, and mounts a file holding `contents` over
/// /etc/hosts there. For a process of its own: every later lookup of the
/// process sees these names alone. Gives an empty string on success, else
/// the reason.
[[nodiscard]] std::string use_hosts_file(std::string_view contents);

}  // namespace brantle::testing
