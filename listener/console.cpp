#include "console.hpp"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace listener {
namespace {

// Longer than any line of the connection loop (a 1024-byte host text, or
// 512 bytes of data), so the common path never touches the heap.
constexpr std::size_t stack_line_size = 2048;

// Goes on until the stream has taken every byte; a stream that takes none,
// or fails, ends the line quietly: nobody is left to tell.
void write_all(int fd, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t taken = ::write(fd, data, size);
    if (taken <= 0) {
      return;
    }
    data += taken;
    size -= static_cast<std::size_t>(taken);
  }
}

std::size_t line_size(std::initializer_list<std::string_view> pieces) noexcept {
  std::size_t size = 1;
  for (const std::string_view piece : pieces) {
    size += piece.size();
  }
  return size;
}

void assemble(char* line, std::initializer_list<std::string_view> pieces) noexcept {
  for (const std::string_view piece : pieces) {
    std::memcpy(line, piece.data(), piece.size());
    line += piece.size();
  }
  *line = '\n';
}

void write_line(int fd, std::initializer_list<std::string_view> pieces) noexcept {
  const std::size_t size = line_size(pieces);
  if (size <= stack_line_size) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): assemble fills it.
    std::array<char, stack_line_size> line;
    assemble(line.data(), pieces);
    write_all(fd, line.data(), size);
    return;
  }
  std::string line(size, '\0');
  assemble(line.data(), pieces);
  write_all(fd, line.data(), size);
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
