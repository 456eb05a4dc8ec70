// SPDX-License-Identifier: MIT
// The one way a fuzz target reports a broken property: a message naming it,
// then abort, which libFuzzer records as a finding with its input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzz {

inline void require(bool holds, const char* property) {
  if (!holds) {
    std::fputs("property broken: ", stderr);
    std::fputs(property, stderr);
    std::fputs("\n", stderr);
    std::abort();
  }
}

}  // namespace fuzz
