// SPDX-License-Identifier: MIT
// The buffered reader's bytes and its look for lines, fed as a peer's
// receives would feed them, in pieces the input chooses. What comes out
// must be what splitting the whole stream at each '\n' gives, whatever the
// pieces: each line through its delimiter while it is at most the limit,
// one "too long" for each line over it (dropped through its delimiter),
// and at the end the unfinished line held, unless it reached the limit.
// The buffer is one heap block of the capacity, so a read or write past
// it is ASan's finding.
//
// Input: the capacity (1 to 64) and the limit (1 to the capacity) from the
// first two bytes, then pieces: a byte telling the next piece's length (1
// to 16), then up to that many of the stream's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brantle/buffered_stream.hpp"
#include "require.hpp"

namespace {

using fuzz::require;

constexpr std::byte delimiter{'\n'};

std::string text_of(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The stream split whole, as the reader must split it.
std::vector<std::string> split_whole(std::string_view stream, std::size_t max_length,
                                     std::string& held) {
  std::vector<std::string> lines;
  while (!stream.empty()) {
    const std::size_t end = stream.find('\n');
    if (end == std::string_view::npos) {
      if (stream.size() >= max_length) {
        lines.emplace_back("too long");
      } else {
        held = stream;
      }
      break;
    }
    const std::string_view line = stream.substr(0, end + 1);
    lines.emplace_back(line.size() <= max_length ? std::string(line) : "too long");
    stream.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::size_t capacity = 1 + (data[0] % 64U);
  const std::size_t max_length = 1 + (data[1] % capacity);
  std::span<const std::uint8_t> input(data + 2, size - 2);

  std::vector<std::string> pieces;
  std::string stream;
  while (!input.empty()) {
    const std::size_t length = std::min<std::size_t>(1 + (input[0] % 16U), input.size() - 1);
    pieces.emplace_back(reinterpret_cast<const char*>(input.data() + 1), length);
    stream += pieces.back();
    input = input.subspan(1 + length);
  }

  brantle::detail::LineBuffer buffer(capacity);
  std::vector<std::string> lines;
  std::size_t next = 0;
  std::string_view piece;
  for (;;) {
    const brantle::detail::LineScan scan = buffer.scan(delimiter, max_length);
    require(buffer.held().size() <= capacity, "no more held than the capacity");
    if (scan.found == brantle::detail::LineFound::line) {
      const std::span<const std::byte> line = buffer.take_line(scan.length);
      require(line.size() <= max_length, "a line within the limit");
      require(!line.empty() && line.back() == delimiter, "a line ends with its delimiter");
      require(std::find(line.begin(), line.end() - 1, delimiter) == line.end() - 1,
              "a line holds one delimiter, its last byte");
      lines.push_back(text_of(line));
      continue;
    }
    if (scan.found == brantle::detail::LineFound::too_long) {
      require(buffer.held().size() >= max_length, "too long only once the limit is held");
      buffer.drop_line(max_length);
      lines.emplace_back("too long");
      continue;
    }
    require(buffer.held().size() < max_length, "more wanted only below the limit");
    if (piece.empty()) {
      if (next == pieces.size()) {
        break;
      }
      piece = pieces[next++];
    }
    const std::span<std::byte> room = buffer.room();
    require(!room.empty(), "room while a line is undecided");
    const std::size_t count = std::min(room.size(), piece.size());
    std::memcpy(room.data(), piece.data(), count);
    buffer.received(count);
    piece.remove_prefix(count);
  }

  std::string held;
  const std::vector<std::string> expected = split_whole(stream, max_length, held);
  require(lines == expected, "the lines of the stream split whole");
  require(text_of(buffer.held()) == held, "the unfinished line held");
  return 0;
}
