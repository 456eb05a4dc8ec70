// SPDX-License-Identifier: MIT
// Console lines: each one handed to the system whole, its pieces and line
// feed in a single writev, so a line is never split between two writes while
// the stream takes it all; nothing is copied or allocated on the way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace listener {

/// Writes the pieces and a line feed to standard output.
void output_line(std::initializer_list<std::string_view> pieces) noexcept;

/// Writes the pieces and a line feed to standard error, after everything
/// already sent to standard output.
void error_line(std::initializer_list<std::string_view> pieces) noexcept;

/// Decimal text of a count, valid while the holder lives.
class Decimal {
 public:
  explicit Decimal(std::int64_t value) noexcept;
  [[nodiscard]] std::string_view text() const noexcept { return {digits_.data(), length_}; }

 private:
  std::array<char, 24> digits_{};
  std::size_t length_ = 0;
};

/// Ends the process through the normal exit, which flushes the streams.
[[noreturn]] void exit_with(int status) noexcept;

}  // namespace listener
