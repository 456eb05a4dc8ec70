// SPDX-License-Identifier: MIT
#include "console.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace listener {
namespace {

// More than any line of the program has; a line of more pieces goes out in
// several writes, still without allocating.
constexpr std::size_t max_pieces = 8;

// Goes on until the stream has taken every byte, moving through the pieces
// after a partial write; a stream that takes none, or fails, ends the line
// quietly: nobody is left to tell. False when the line was ended.
bool write_all(int fd, std::span<iovec> parts) noexcept {
  while (!parts.empty()) {
    const ssize_t taken = ::writev(fd, parts.data(), static_cast<int>(parts.size()));
    if (taken <= 0) {
      return false;
    }
    auto left = static_cast<std::size_t>(taken);
    while (!parts.empty() && left >= parts.front().iov_len) {
      left -= parts.front().iov_len;
      parts = parts.subspan(1);
    }
    if (!parts.empty()) {
      parts.front().iov_base = static_cast<char*>(parts.front().iov_base) + left;
      parts.front().iov_len -= left;
    }
  }
  return true;
}

iovec part_of(std::string_view piece) noexcept {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): writev only reads through it.
  return {.iov_base = const_cast<char*>(piece.data()), .iov_len = piece.size()};
}

// The pieces and the line feed as one writev; no piece is copied.
void write_line(int fd, std::initializer_list<std::string_view> pieces) noexcept {
  static constexpr std::string_view line_feed = "\n";
  std::array<iovec, max_pieces + 1> parts{};
  std::size_t count = 0;
  for (const std::string_view piece : pieces) {
    if (piece.empty()) {
      continue;
    }
    if (count == max_pieces) {
      if (!write_all(fd, std::span(parts.data(), count))) {
        return;
      }
      count = 0;
    }
    parts[count++] = part_of(piece);
  }
  parts[count++] = part_of(line_feed);
  write_all(fd, std::span(parts.data(), count));
}

}  // namespace

void output_line(std::initializer_list<std::string_view> pieces) noexcept {
  write_line(STDOUT_FILENO, pieces);
}

void error_line(std::initializer_list<std::string_view> pieces) noexcept {
  // Whatever went to either stream through stdio comes out ahead of the line.
  std::fflush(stdout);
  std::fflush(stderr);
  write_line(STDERR_FILENO, pieces);
  std::fflush(stderr);
}

Decimal::Decimal(std::int64_t value) noexcept
    : length_(static_cast<std::size_t>(std::to_chars(digits_.begin(), digits_.end(), value).ptr -
                                       digits_.data())) {}

void exit_with(int status) noexcept { std::exit(status); }

}  // namespace listener
