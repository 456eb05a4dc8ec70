// SPDX-License-Identifier: MIT
// The console's reading of a peer's bytes, the only code that interprets
// them: UTF-8 decoding and escaping for a terminal, the raw form for
// anything else. Each input makes a data line, two pieces of peer bytes
// between texts of the program's own, written to a sequenced-packet socket
// that keeps each write as one record. What comes out must be:
// - off a terminal, the bytes as they came;
// - on a terminal, a form that reads back to them, with no control, no
//   format character and no malformed UTF-8 left raw, and every character
//   a terminal shows as text kept as it came;
// - one write while the line fits the console's buffer, else writes of the
//   buffer's size.
// Each piece sits alone in a heap block of its own size, so a read past it
// is ASan's finding. Which characters are controls or format characters
// comes from Unicode's own table (Debian's unicode-data), not the console's.
//
// Input: a flags byte (bit 0: a terminal), two bytes of own text before the
// pieces (little-endian, modulo 4,200, so lines fall on every side of the
// buffer's end), two bytes where the first piece ends (modulo the rest's
// length plus one), then the pieces' bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console.hpp"
#include "require.hpp"
#include "unicode_data.hpp"

namespace {

using fuzz::require;

// Unicode's table, read once; the target cannot judge without it.
const brantle::testing::GeneralCategories& categories() {
  static const brantle::testing::GeneralCategories table = [] {
    auto read = brantle::testing::GeneralCategories::read();
    require(read.has_value(), "Unicode's table is there (Debian's unicode-data)");
    return *std::move(read);
  }();
  return table;
}

// The two ends of the socket that takes the console's writes.
struct Capture {
  int reader = -1;
  int writer = -1;
};

const Capture& capture() {
  static const Capture ends = [] {
    std::array<int, 2> pair{-1, -1};
    require(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair.data()) == 0,
            "a socket to capture the writes");
    return Capture{.reader = pair[0], .writer = pair[1]};
  }();
  return ends;
}

// Longer inputs would fill the socket before the line is read back.
constexpr std::size_t largest_input = 8192;

// A well-formed UTF-8 sequence at the start of `bytes`, by the table of
// well-formed byte sequences (each lead's allowed second byte, then plain
// continuation bytes): its length and code point, or length 0.
struct Sequence {
  std::size_t length = 0;
  char32_t code = 0;
};

Sequence decode(std::string_view bytes) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return {};
  }
  if (bytes.size() < length || at(1) < low || at(1) > high) {
    return {};
  }
  char32_t code = lead & (0xFFU >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    if ((at(i) & 0xC0U) != 0x80U) {
      return {};
    }
    code = (code << 6U) | (at(i) & 0x3FU);
  }
  return {.length = length, .code = code};
}

// Controls and format characters: never raw on a terminal.
bool must_escape(char32_t code) {
  const std::string_view category = categories().of(code);
  return category == "Cc" || category == "Cf";
}

// Letters, marks, numbers, punctuation, symbols, spaces and private use:
// what a terminal shows as text, so always raw. The rest (unassigned, the
// line and paragraph separators) may go either way.
bool must_show(char32_t code) {
  const std::string_view category = categories().of(code);
  return std::string_view("LMNPS").contains(category.front()) || category == "Zs" ||
         category == "Co";
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

// One escape at the start of `shown`: the byte it stands for and its width.
struct Escape {
  unsigned char stands_for = 0;
  std::size_t width = 0;
};

Escape read_escape(std::string_view shown) {
  require(shown.size() >= 2, "an escape is complete");
  switch (shown[1]) {
    case '\\':
      return {.stands_for = '\\', .width = 2};
    case 't':
      return {.stands_for = '\t', .width = 2};
    case 'n':
      return {.stands_for = '\n', .width = 2};
    case 'r':
      return {.stands_for = '\r', .width = 2};
    default:
      break;
  }
  require(shown[1] == 'x' && shown.size() >= 4, "an escape of a known form");
  const int high = hex_digit(shown[2]);
  const int low = hex_digit(shown[3]);
  require(high >= 0 && low >= 0, "\\x takes two lowercase hex digits");
  const auto byte = static_cast<unsigned char>((high * 16) + low);
  require(byte != '\\' && byte != '\t' && byte != '\n' && byte != '\r',
          "a byte with a short escape gets that one");
  return {.stands_for = byte, .width = 4};
}

// How many bytes of `shown` stand for the bytes at the start of `rest`,
// the first of which a terminal got escaped; checks that it had to be.
std::size_t read_escaped_byte(std::string_view shown, std::string_view rest) {
  const auto first = static_cast<unsigned char>(rest.front());
  require(first < 0x20 || first >= 0x7F || first == '\\', "printable ASCII is never escaped");
  if (first >= 0x80) {
    const Sequence came = decode(rest);
    require(came.length == 0 || !must_show(came.code), "text a terminal shows is never escaped");
  }
  const Escape escape = read_escape(shown);
  require(escape.stands_for == first, "an escape stands for the byte that came");
  return escape.width;
}

// How many bytes of `shown` stand for the UTF-8 sequence at its start, which
// a terminal got raw; checks that it could be.
std::size_t read_raw_sequence(std::string_view shown, std::string_view rest) {
  const Sequence raw = decode(shown);
  require(raw.length != 0, "no malformed UTF-8 raw on a terminal");
  require(!must_escape(raw.code), "no raw control or format character on a terminal");
  require(rest.starts_with(shown.substr(0, raw.length)), "UTF-8 shown as it came");
  return raw.length;
}

// Reads the escaped form of `raw` in `shown` from `at` on, checking each
// byte of it; returns where the form ends.
std::size_t read_escaped(std::string_view shown, std::size_t at, std::string_view raw) {
  std::size_t taken = 0;
  while (taken < raw.size()) {
    require(at < shown.size(), "the escaped form is complete");
    const std::string_view rest = raw.substr(taken);
    const auto next = static_cast<unsigned char>(shown[at]);
    if (next == '\\') {
      at += read_escaped_byte(shown.substr(at), rest);
      ++taken;
    } else if (next >= 0x20 && next < 0x7F) {
      require(rest.front() == shown[at], "printable ASCII as it came");
      ++at;
      ++taken;
    } else {
      require(next >= 0x80, "no raw control byte on a terminal");
      const std::size_t width = read_raw_sequence(shown.substr(at), rest);
      at += width;
      taken += width;
    }
  }
  return at;
}

std::vector<std::string> records_written() {
  std::vector<std::string> records;
  std::array<char, 2 * listener::line_capacity> buffer{};
  for (;;) {
    const ssize_t size = ::recv(capture().reader, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (size < 0) {
      return records;
    }
    records.emplace_back(buffer.data(), static_cast<std::size_t>(size));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t header = 5;
  if (size < header || size > largest_input) {
    return 0;
  }
  const bool terminal = (data[0] & 1U) != 0;
  const std::string own(static_cast<std::size_t>(data[1] | data[2] << 8U) % 4200, '.');
  const std::size_t rest = size - header;
  const std::size_t split = static_cast<std::size_t>(data[3] | data[4] << 8U) % (rest + 1);
  // Each piece in a block of exactly its size.
  const std::vector<char> first(data + header, data + header + split);
  const std::vector<char> second(data + header + split, data + size);
  const std::string_view first_piece(first.data(), first.size());
  const std::string_view second_piece(second.data(), second.size());

  listener::write_line(capture().writer,
                       {own, listener::Piece::from_peer(first_piece), " | ",
                        listener::Piece::from_peer(second_piece)},
                       terminal);

  const std::vector<std::string> records = records_written();
  std::string shown;
  for (const std::string& record : records) {
    shown += record;
  }
  require(!records.empty() && records.size() == (shown.size() + listener::line_capacity - 1) /
                                                    listener::line_capacity,
          "one write per line that fits, else writes of the buffer's size");
  for (std::size_t i = 0; i + 1 < records.size(); ++i) {
    require(records[i].size() == listener::line_capacity, "every write but the last is full");
  }

  const std::string_view line(shown);
  require(line.starts_with(own), "own text as it is");
  if (!terminal) {
    require(line == own + std::string(first_piece) + " | " + std::string(second_piece) + "\n",
            "the bytes unchanged off a terminal");
    return 0;
  }
  std::size_t at = read_escaped(line, own.size(), first_piece);
  require(line.substr(at, 3) == " | ", "own text between the pieces");
  at = read_escaped(line, at + 3, second_piece);
  require(line.substr(at) == "\n", "the line ends after the pieces");
  return 0;
}
