// SPDX-License-Identifier: MIT
// Unicode's own table of general categories, read from the copy that
// Debian's unicode-data package installs, so that checks of how text is
// shown are made against the standard rather than against a list of ours.
// Header only, as the fuzz targets use it too.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace brantle::testing {

inline constexpr const char* unicode_data_path = "/usr/share/unicode/UnicodeData.txt";
inline constexpr char32_t code_point_count = 0x110000;

/// The two-letter general category of every code point.
class GeneralCategories {
 public:
  /// The table in the file at `path`; nothing where it cannot be read.
  /// Code points the file leaves out are "Cn", unassigned; a range it gives
  /// by its first and last entries is filled in.
  [[nodiscard]] static std::optional<GeneralCategories> read(const char* path = unicode_data_path) {
    std::ifstream file(path);
    if (!file) {
      return std::nullopt;
    }
    GeneralCategories table;
    std::string line;
    char32_t range_first = 0;
    while (std::getline(file, line)) {
      // CODE;NAME;CATEGORY;...
      const std::size_t name_at = line.find(';');
      const std::size_t category_at = line.find(';', name_at + 1);
      if (name_at == std::string::npos || category_at == std::string::npos ||
          line.size() < category_at + 3) {
        return std::nullopt;
      }
      std::uint32_t code = 0;
      if (std::from_chars(line.data(), line.data() + name_at, code, 16).ec != std::errc() ||
          code >= code_point_count) {
        return std::nullopt;
      }
      const std::string_view name(line.data() + name_at + 1, category_at - name_at - 1);
      const std::string_view category(line.data() + category_at + 1, 2);
      if (name.ends_with(", First>")) {
        range_first = code;
        continue;
      }
      const char32_t first = name.ends_with(", Last>") ? range_first : code;
      for (char32_t each = first; each <= code; ++each) {
        table.letters_.replace(2 * std::size_t{each}, 2, category);
      }
    }
    return table;
  }

  [[nodiscard]] std::string_view of(char32_t code) const {
    return std::string_view(letters_).substr(2 * std::size_t{code}, 2);
  }

 private:
  GeneralCategories() = default;

  std::string letters_ = [] {
    std::string all;
    all.reserve(2 * std::size_t{code_point_count});
    for (char32_t code = 0; code < code_point_count; ++code) {
      all += "Cn";
    }
    return all;
  }();
};

}  // namespace brantle::testing
