// SPDX-License-Identifier: MIT
// Console lines: each one built whole in a fixed buffer on the stack and
// handed to the system in one write, so a line is never split between two
// writes while the stream takes it all; nothing is allocated on the way.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace listener {

/// Lines of up to this many bytes, line feed included, go out in one write;
/// a longer one goes out in writes of this size. The longest line the
/// program makes, a data line of 512 received bytes each escaped to four
/// for a terminal, takes 2,088; the others, error texts included, a few
/// hundred. Sized for the whole line rather than escaping in chunks, as one
/// write per line is what keeps a line whole beside other writers of the
/// same terminal or log, and PIPE_BUF, 4,096 on Linux, is the most a pipe
/// takes in one piece. A page on the stack per line costs nothing.
inline constexpr std::size_t line_capacity = 4096;

/// One piece of an error line: text of the program's own, or bytes a peer
/// sent, which a terminal gets in a visible escaped form.
class Piece {
 public:
  // Implicit, as lines are written as braced lists of texts.
  Piece(const char* text) noexcept : text_(text) {}
  Piece(std::string_view text) noexcept : text_(text) {}
  Piece(const std::string& text) noexcept : text_(text) {}

  /// Bytes as a peer sent them.
  [[nodiscard]] static Piece from_peer(std::string_view bytes) noexcept {
    Piece piece(bytes);
    piece.from_peer_ = true;
    return piece;
  }

  [[nodiscard]] std::string_view text() const noexcept { return text_; }
  [[nodiscard]] bool is_from_peer() const noexcept { return from_peer_; }

 private:
  std::string_view text_;
  bool from_peer_ = false;
};

/// Looks, once, whether standard error is a terminal. From then on peer
/// bytes in error lines are escaped exactly when it is; until then they go
/// out raw, as they do to a file, a pipe or the journal.
void detect_terminal() noexcept;

/// Writes the pieces and a line feed to standard output.
void output_line(std::initializer_list<std::string_view> pieces) noexcept;

/// Writes the pieces and a line feed to standard error, after everything
/// already sent to standard output.
void error_line(std::initializer_list<Piece> pieces) noexcept;

/// Writes the pieces and a line feed to `fd` as error_line does, peer bytes
/// escaped exactly when `for_terminal`, whatever detect_terminal found; for
/// checks of the escaped form on a descriptor of their own.
void write_line(int fd, std::initializer_list<Piece> pieces, bool for_terminal) noexcept;

/// The call a line goes out through, with write(2)'s contract; every line
/// but write_line_through's uses write(2) itself.
using WriteCall = ssize_t (*)(int fd, const void* data, std::size_t size);

/// write_line through `write` in place of write(2), for checks of what a
/// line does when the stream takes part of it or fails.
void write_line_through(WriteCall write, int fd, std::initializer_list<Piece> pieces,
                        bool for_terminal) noexcept;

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
