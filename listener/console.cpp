// SPDX-License-Identifier: MIT
#include "console.hpp"

#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace listener {
namespace {

// Whether peer bytes in error lines are escaped; set once, at start.
bool& error_stream_is_terminal() noexcept {
  static bool terminal = false;
  return terminal;
}

// Goes on until the stream has taken every byte, carrying on after a partial
// write; a stream that takes none, or fails, ends the line quietly: nobody
// is left to tell. False when the line was ended.
bool write_all(WriteCall write, int fd, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t taken = write(fd, data, size);
    if (taken <= 0) {
      return false;
    }
    data += taken;
    size -= static_cast<std::size_t>(taken);
  }
  return true;
}

// A well-formed UTF-8 sequence at the start of some bytes: its length and
// code point, or length 0 for a stray, overlong, surrogate, out-of-range or
// cut-short form.
struct Decoded {
  std::size_t length = 0;
  char32_t code = 0;
};

Decoded decode_utf8(std::string_view bytes) noexcept {
  const auto lead = static_cast<unsigned char>(bytes.front());
  Decoded decoded;
  char32_t least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    decoded = {.length = 2, .code = lead & 0x1FU};
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    decoded = {.length = 3, .code = lead & 0x0FU};
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    decoded = {.length = 4, .code = lead & 0x07U};
    least = 0x10000;
  } else {
    return {};
  }
  if (bytes.size() < decoded.length) {
    return {};
  }
  for (std::size_t i = 1; i < decoded.length; ++i) {
    const auto next = static_cast<unsigned char>(bytes[i]);
    if ((next & 0xC0U) != 0x80U) {
      return {};
    }
    decoded.code = (decoded.code << 6U) | (next & 0x3FU);
  }
  if (decoded.code < least || decoded.code > 0x10FFFF ||
      (decoded.code >= 0xD800 && decoded.code <= 0xDFFF)) {
    return {};
  }
  return decoded;
}

// Code points a terminal obeys or hides rather than shows: the C1 controls,
// which terminals obey as they do ESC sequences, and Unicode's format
// characters (general category Cf, as of Unicode 15.0), which reorder, join
// or hide the text around them, with the line and paragraph separators
// beside them and the one unassigned point among the invisible operators.
// Sorted, so that a search finds the one range that could hold a code.
using CodeRange = std::pair<char32_t, char32_t>;  // the first and the last
constexpr std::array<CodeRange, 21> hidden_codes{{
    {0x0080, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};
static_assert(std::ranges::is_sorted(hidden_codes, {}, &CodeRange::second));

// False for the code points above, so that what the operator reads is what
// came.
bool shows_as_text(char32_t code) noexcept {
  const auto* range = std::ranges::lower_bound(hidden_codes, code, {}, &CodeRange::second);
  return range == hidden_codes.end() || code < range->first;
}

// One line on its way to a descriptor: pieces are copied into the buffer,
// which goes out in one write when the line is done, or whenever it is
// full, should a line ever outgrow it.
class LineWriter {
 public:
  // The buffer is left as it is: see below.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init)
  explicit LineWriter(int fd, WriteCall write = ::write) noexcept : write_(write), fd_(fd) {}

  void put(std::string_view text) noexcept {
    if (text.size() <= buffer_.size() - used_) {
      std::copy_n(text.begin(), text.size(), buffer_.begin() + used_);
      used_ += text.size();
      return;
    }
    while (!text.empty()) {
      if (used_ == buffer_.size()) {
        send();
      }
      const std::size_t part = std::min(text.size(), buffer_.size() - used_);
      std::copy_n(text.begin(), part, buffer_.begin() + used_);
      used_ += part;
      text.remove_prefix(part);
    }
  }

  // Printable ASCII and well-formed printable UTF-8 as they are; a
  // backslash doubled, so that no byte can pass for an escape; every other
  // byte as \t, \n, \r or \xNN. Each form goes through put(), so the
  // buffer fills to its last byte before it is sent, as for plain text.
  void put_escaped(std::string_view bytes) noexcept {
    while (!bytes.empty()) {
      const auto byte = static_cast<unsigned char>(bytes.front());
      if (byte >= 0x80) {
        if (const Decoded decoded = decode_utf8(bytes);
            decoded.length != 0 && shows_as_text(decoded.code)) {
          put(bytes.substr(0, decoded.length));
          bytes.remove_prefix(decoded.length);
          continue;
        }
        put_hex(byte);
      } else if (byte == '\\') {
        put("\\\\");
      } else if (byte == '\t') {
        put("\\t");
      } else if (byte == '\n') {
        put("\\n");
      } else if (byte == '\r') {
        put("\\r");
      } else if (byte < 0x20 || byte == 0x7F) {
        put_hex(byte);
      } else {
        put(bytes.substr(0, 1));
      }
      bytes.remove_prefix(1);
    }
  }

  // The line feed, then whatever the buffer holds.
  void finish() noexcept {
    put("\n");
    send();
  }

 private:
  void put_hex(unsigned char byte) noexcept {
    static constexpr std::string_view hex = "0123456789abcdef";
    const std::array<char, 4> escaped{'\\', 'x', hex[byte >> 4U], hex[byte & 0x0FU]};
    put({escaped.data(), escaped.size()});
  }

  // A write the stream refuses ends the line: the rest is not written.
  void send() noexcept {
    if (!ended_ && !write_all(write_, fd_, buffer_.data(), used_)) {
      ended_ = true;
    }
    used_ = 0;
  }

  WriteCall write_;
  int fd_;
  std::size_t used_ = 0;
  bool ended_ = false;
  // Not zeroed: only the bytes put are written, and clearing 4 KiB for
  // every line would cost more than building it.
  std::array<char, line_capacity> buffer_;
};

// A flush with nothing pending does nothing, yet takes the stream's lock and
// a trip through stdio; the check is a read of two pointers.
void flush_pending(std::FILE* stream) noexcept {
  if (__fpending(stream) != 0) {
    std::fflush(stream);
  }
}

}  // namespace

void detect_terminal() noexcept { error_stream_is_terminal() = ::isatty(STDERR_FILENO) == 1; }

void output_line(std::initializer_list<std::string_view> pieces) noexcept {
  LineWriter line(STDOUT_FILENO);
  for (const std::string_view piece : pieces) {
    line.put(piece);
  }
  line.finish();
}

void error_line(std::initializer_list<Piece> pieces) noexcept {
  // Whatever went to either stream through stdio comes out ahead of the line.
  flush_pending(stdout);
  flush_pending(stderr);
  write_line(STDERR_FILENO, pieces, error_stream_is_terminal());
  flush_pending(stderr);
}

void write_line(int fd, std::initializer_list<Piece> pieces, bool for_terminal) noexcept {
  write_line_through(::write, fd, pieces, for_terminal);
}

void write_line_through(WriteCall write, int fd, std::initializer_list<Piece> pieces,
                        bool for_terminal) noexcept {
  LineWriter line(fd, write);
  for (const Piece& piece : pieces) {
    if (piece.is_from_peer() && for_terminal) {
      line.put_escaped(piece.text());
    } else {
      line.put(piece.text());
    }
  }
  line.finish();
}

Decimal::Decimal(std::int64_t value) noexcept
    : length_(static_cast<std::size_t>(std::to_chars(digits_.begin(), digits_.end(), value).ptr -
                                       digits_.data())) {}

void exit_with(int status) noexcept { std::exit(status); }

}  // namespace listener
