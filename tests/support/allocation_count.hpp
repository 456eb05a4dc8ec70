// SPDX-License-Identifier: MIT
// Counts every allocation through operator new in a test program that links
// allocation_count.cpp, which replaces the global operators.
#pragma once

namespace brantle::testing {

/// Allocations made so far by operator new, in every thread.
[[nodiscard]] long allocations_so_far() noexcept;

}  // namespace brantle::testing
