// SPDX-License-Identifier: MIT
// Text as the bytes the library's calls take and give.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace brantle::testing {

/// The bytes of `text`, viewed in place.
[[nodiscard]] inline std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text));
}

/// The bytes as text, copied.
[[nodiscard]] inline std::string text_of(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace brantle::testing
