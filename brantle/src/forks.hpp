// SPDX-License-Identifier: MIT
// How many times this process's line has forked, so that an object made
// before a fork can tell, without a system call, that it is in the child.
#pragma once

#include <cstdint>

namespace brantle::detail {

/// Counts up in each child of fork(2) (and so in theirs): an object that
/// keeps the count it was made with is in the process that made it while
/// the two agree.
[[nodiscard]] std::uint32_t fork_generation() noexcept;

}  // namespace brantle::detail
