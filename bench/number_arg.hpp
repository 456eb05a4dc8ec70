// SPDX-License-Identifier: MIT
// The load generators' numeric options.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace bench {

// `text` as a whole decimal number from `low` to `high`, or nothing.
inline std::optional<long> number_in(const char* text, long low, long high) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

}  // namespace bench
