// SPDX-License-Identifier: MIT
// The console on its own: how a line is cut into writes, what comes out
// ahead of it, and how a terminal gets a peer's bytes. The streams are swapped for a local
// sequenced-packet socket, which keeps each write as one record, so the cuts show; a
// stream that refuses part-way is a write call of the test's own.
#include "console.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "allocation_count.hpp"
#include "unicode_data.hpp"

namespace listener {
namespace {

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<int, 2> pair{-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, type_ | SOCK_CLOEXEC, 0, pair.data()), 0);
    reader_ = pair[0];
    writer_ = pair[1];
  }

  void TearDown() override {
    restore();
    show_standard_error(Shown::other);
    ::close(reader_);
    ::close(writer_);
  }

  // Sends `fd` (1 or 2) to the socket until the test ends.
  void capture(int fd) {
    std::fflush(nullptr);  // the test framework's own text stays out
    const int saved = ::dup(fd);
    ASSERT_GE(saved, 0);
    saved_.push_back({fd, saved});
    ASSERT_EQ(::dup2(writer_, fd), fd);
  }

  void restore() {
    std::fflush(nullptr);
    for (const auto& [fd, saved] : saved_) {
      ::dup2(saved, fd);
      ::close(saved);
    }
    saved_.clear();
  }

  // The records written so far, one per write.
  [[nodiscard]] std::vector<std::string> records() const {
    std::vector<std::string> got;
    std::array<char, 65536> buffer{};
    for (;;) {
      const ssize_t size = ::recv(reader_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (size < 0) {
        EXPECT_EQ(errno, EAGAIN);
        return got;
      }
      got.emplace_back(buffer.data(), static_cast<std::size_t>(size));
    }
  }

  enum class Shown { terminal, other };

  // What detect_terminal finds standard error to be: a terminal, or the
  // socket. Done before capture(), which then points the stream at the
  // socket either way.
  void show_standard_error(Shown shown) {
    int terminal = -1;
    int other_end = -1;
    if (shown == Shown::terminal) {
      ASSERT_EQ(::openpty(&other_end, &terminal, nullptr, nullptr, nullptr), 0);
    }
    std::fflush(nullptr);
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ::dup2(shown == Shown::terminal ? terminal : writer_, STDERR_FILENO);
    detect_terminal();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    if (shown == Shown::terminal) {
      ::close(terminal);
      ::close(other_end);
    }
  }

  int reader_ = -1;
  int writer_ = -1;
  int type_ = SOCK_SEQPACKET;

 private:
  struct Saved {
    int fd;
    int copy;
  };
  std::vector<Saved> saved_;
};

struct CutCase {
  std::string name;
  std::function<void()> write;
  std::vector<std::string> records;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class LineCuts : public Console, public ::testing::WithParamInterface<CutCase> {};

const std::string full_buffer(line_capacity, 'x');

// A line of any number of pieces goes out in one write while it fits the
// buffer; a longer one in writes of the buffer's size, every byte once and
// in order.
TEST_P(LineCuts, OneWritePerLineThatFits) {
  capture(STDOUT_FILENO);
  GetParam().write();
  const std::vector<std::string> got = records();
  restore();
  EXPECT_EQ(got, GetParam().records);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, LineCuts,
    ::testing::Values(
        CutCase{"One", [] { output_line({"a"}); }, {"a\n"}},
        CutCase{"None", [] { output_line({}); }, {"\n"}},
        CutCase{"EmptyOnesSkipped", [] { output_line({"", "a", "", "b", ""}); }, {"ab\n"}},
        // Views of nothing, with no bytes behind them at all.
        CutCase{"EmptyViewsSkipped",
                [] { output_line({std::string_view(), "a", std::string_view()}); },
                {"a\n"}},
        CutCase{"Seventeen",
                [] {
                  output_line({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n",
                               "o", "p", "q"});
                },
                {"abcdefghijklmnopq\n"}},
        CutCase{"FillsTheBuffer",
                [] { output_line({std::string_view(full_buffer).substr(1)}); },
                {full_buffer.substr(1) + "\n"}},
        CutCase{"OneByteOver", [] { output_line({full_buffer}); }, {full_buffer, "\n"}},
        CutCase{"OverTwice",
                [] { output_line({full_buffer, "ab", full_buffer}); },
                {full_buffer, "ab" + full_buffer.substr(2), "xx\n"}}),
    [](const auto& test) { return test.param.name; });

// However long the line and however many its pieces, escaped or not,
// writing it allocates nothing.
TEST_F(Console, LinesOfAnyLengthAllocateNothing) {
  const std::string piece(1000, 'x');
  const std::string whole(9 * piece.size(), 'x');
  const std::string controls(600, '\x1b');
  std::string escaped;
  for (std::size_t i = 0; i < controls.size(); ++i) {
    escaped += "\\x1b";
  }
  show_standard_error(Shown::terminal);
  capture(STDOUT_FILENO);
  capture(STDERR_FILENO);
  const long before = brantle::testing::allocations_so_far();
  output_line({piece, piece, piece, piece, piece, piece, piece, piece, piece});
  error_line({piece, piece, piece, piece, piece, piece, piece, piece, piece});
  error_line({"data: ", Piece::from_peer(controls)});
  output_line({"short"});
  const long made = brantle::testing::allocations_so_far() - before;
  std::string got;
  for (const std::string& record : records()) {
    got += record;
  }
  restore();
  EXPECT_EQ(made, 0);
  EXPECT_EQ(got, whole + "\n" + whole + "\ndata: " + escaped + "\nshort\n");
}

TEST_F(Console, ErrorLineGoesToStandardErrorInOneWrite) {
  capture(STDERR_FILENO);
  error_line({"a", "b", "c", "d", "e", "f", "g", "h", "i"});
  const std::vector<std::string> got = records();
  restore();
  EXPECT_EQ(got, (std::vector<std::string>{"abcdefghi\n"}));
}

// A write the stream refuses ends the line: nothing of it is written
// later. The socket is full, so the line is refused; once it has room
// again, the next line goes out whole.
TEST_F(Console, RefusedLineIsDroppedWhole) {
  ASSERT_EQ(::fcntl(writer_, F_SETFL, O_NONBLOCK), 0);
  const std::string filler(512, 'f');
  std::size_t fillers = 0;
  while (::send(writer_, filler.data(), filler.size(), 0) > 0) {
    ++fillers;
  }
  ASSERT_EQ(errno, EAGAIN);
  capture(STDOUT_FILENO);
  output_line({"refused", " line"});
  EXPECT_EQ(records().size(), fillers);
  output_line({"next"});
  const std::vector<std::string> got = records();
  restore();
  EXPECT_EQ(got, (std::vector<std::string>{"next\n"}));
}

// The worst a peer can send, 512 bytes that each escape to four, still
// makes a data line that goes out in one write.
TEST_F(Console, LongestEscapedDataLineIsOneWrite) {
  const std::string received(512, '\x07');
  std::string shown;
  for (std::size_t i = 0; i < received.size(); ++i) {
    shown += "\\x07";
  }
  show_standard_error(Shown::terminal);
  capture(STDERR_FILENO);
  error_line({"Received from client: ", "512", " bytes, data: ", Piece::from_peer(received)});
  const std::vector<std::string> got = records();
  restore();
  EXPECT_EQ(got,
            (std::vector<std::string>{"Received from client: 512 bytes, data: " + shown + "\n"}));
}

// Lines near the buffer's size on a terminal: one write while the whole
// line fits, however the escaped forms fall against its end; a longer one
// in writes of the buffer's size, as for text of the program's own.
struct EscapedCutCase {
  std::string name;
  std::string received;
  std::string shown;
};

void PrintTo(const EscapedCutCase& c, std::ostream* os) { *os << c.name; }

class EscapedLineCuts : public Console, public ::testing::WithParamInterface<EscapedCutCase> {};

std::string repeated(std::string_view text, std::size_t times) {
  std::string whole;
  for (std::size_t i = 0; i < times; ++i) {
    whole += text;
  }
  return whole;
}

TEST_P(EscapedLineCuts, OneWritePerLineThatFits) {
  const std::string line = "data: " + GetParam().shown + "\n";
  std::vector<std::string> expected;
  for (std::size_t at = 0; at < line.size(); at += line_capacity) {
    expected.push_back(line.substr(at, line_capacity));
  }
  show_standard_error(Shown::terminal);
  capture(STDERR_FILENO);
  error_line({"data: ", Piece::from_peer(GetParam().received)});
  const std::vector<std::string> got = records();
  restore();
  EXPECT_EQ(got, expected);
}

// "data: " and the line feed take 7 of the buffer's bytes.
INSTANTIATE_TEST_SUITE_P(
    NearTheEnd, EscapedLineCuts,
    ::testing::Values(
        EscapedCutCase{"TextOneShort", std::string(4088, 'x'), std::string(4088, 'x')},
        EscapedCutCase{"TextFillsIt", std::string(4089, 'x'), std::string(4089, 'x')},
        EscapedCutCase{"TextOneOver", std::string(4090, 'x'), std::string(4090, 'x')},
        EscapedCutCase{"TwoByteFormInTheLastThree", std::string(4087, 'x') + "\xc3\xa9",
                       std::string(4087, 'x') + "\xc3\xa9"},
        EscapedCutCase{"EscapeFillsIt", "x" + repeated("\x07", 1022),
                       "x" + repeated("\\x07", 1022)},
        EscapedCutCase{"EscapesOver", repeated("\x07", 1100), repeated("\\x07", 1100)},
        EscapedCutCase{"BackslashesOver", repeated("\\", 2100), repeated("\\\\", 2100)}),
    [](const auto& test) { return test.param.name; });

struct EscapeCase {
  std::string name;
  std::string received;
  std::string on_terminal;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class PeerBytes : public Console, public ::testing::WithParamInterface<EscapeCase> {
 protected:
  std::string line_shown_on(Shown shown) {
    show_standard_error(shown);
    capture(STDERR_FILENO);
    error_line({"data: ", Piece::from_peer(GetParam().received), " end"});
    const std::vector<std::string> got = records();
    restore();
    return got.size() == 1 ? got.front() : "not one write";
  }
};

// A terminal gets every byte that is not printable text escaped, and
// printable UTF-8 as it came; anything else gets the bytes raw.
TEST_P(PeerBytes, EscapedOnATerminalOnly) {
  EXPECT_EQ(line_shown_on(Shown::terminal), "data: " + GetParam().on_terminal + " end\n");
  EXPECT_EQ(line_shown_on(Shown::other), "data: " + GetParam().received + " end\n");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PeerBytes,
    ::testing::Values(
        EscapeCase{"Printable", "hello, world ~!", "hello, world ~!"},
        EscapeCase{"Retitle", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        EscapeCase{"Clear", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
        EscapeCase{"Clipboard", "\x1b]52;c;ZWNobw==\x1b\\", "\\x1b]52;c;ZWNobw==\\x1b\\\\"},
        EscapeCase{"CursorQuery", "\x1b[6n", "\\x1b[6n"},
        EscapeCase{"CarriageReturn", "12 bytes\rhidden", "12 bytes\\rhidden"},
        EscapeCase{"LineFeedAndTab", "a\tb\n", "a\\tb\\n"},
        EscapeCase{"Backslash", "a\\x41", "a\\\\x41"},
        EscapeCase{"OtherControls", std::string("\x01\x7f\x1f", 3), "\\x01\\x7f\\x1f"},
        EscapeCase{"Utf8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe4\xb8\xad",
                   "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe4\xb8\xad"},
        EscapeCase{"C1Controls",
                   "\xc2\x9b"
                   "2J\xc2\x9d"
                   "0;t\xc2\x9c",
                   "\\xc2\\x9b2J\\xc2\\x9d0;t\\xc2\\x9c"},
        EscapeCase{"InvisibleMarks",
                   "a\xe2\x80\xae"
                   "b\xe2\x80\x8b"
                   "c\xef\xbb\xbf",
                   "a\\xe2\\x80\\xaeb\\xe2\\x80\\x8bc\\xef\\xbb\\xbf"},
        // Format characters (Cf) of every UTF-8 length: the soft hyphen, an
        // Arabic number sign, the Mongolian vowel separator, a Kaithi number
        // sign, a musical beam, the language tag, a tag letter, cancel tag.
        EscapeCase{"FormatCharacters",
                   "\xc2\xad|\xd8\x80|\xe1\xa0\x8e|\xf0\x91\x82\xbd|\xf0\x9d\x85\xb3|"
                   "\xf3\xa0\x80\x81|\xf3\xa0\x81\xa1|\xf3\xa0\x81\xbf",
                   "\\xc2\\xad|\\xd8\\x80|\\xe1\\xa0\\x8e|\\xf0\\x91\\x82\\xbd|"
                   "\\xf0\\x9d\\x85\\xb3|\\xf3\\xa0\\x80\\x81|\\xf3\\xa0\\x81\\xa1|"
                   "\\xf3\\xa0\\x81\\xbf"},
        // Their neighbours, which show: the not sign and registered sign, a
        // Kaithi letter, musical combining marks and a variation selector.
        EscapeCase{"BesideFormatCharacters",
                   "\xc2\xac\xc2\xae|\xf0\x91\x82\xbc|\xf0\x9d\x85\xb2\xf0\x9d\x85\xbb|"
                   "\xf3\xa0\x84\x80",
                   "\xc2\xac\xc2\xae|\xf0\x91\x82\xbc|\xf0\x9d\x85\xb2\xf0\x9d\x85\xbb|"
                   "\xf3\xa0\x84\x80"},
        EscapeCase{"StrayBytes", "\xff\xfe\x80", "\\xff\\xfe\\x80"},
        EscapeCase{"Overlong", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        EscapeCase{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        EscapeCase{"BeyondUnicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        EscapeCase{"CutShort", "\xe2\x82", "\\xe2\\x82"},
        EscapeCase{"CutShortBeforeText", "\xe2\x82z\xc3\xa9", "\\xe2\\x82z\xc3\xa9"},
        // The edges of each UTF-8 form: the first and last of each length
        // kept, the overlong, surrogate and out-of-range forms beside them
        // escaped.
        EscapeCase{"TwoByteEdges", "\xc2\xa0|\xdf\xbf", "\xc2\xa0|\xdf\xbf"},
        EscapeCase{"BelowTwoByteLeads", "\xc1\xbf", "\\xc1\\xbf"},
        EscapeCase{"ThreeByteEdges", "\xe0\xa0\x80|\xed\x9f\xbf|\xee\x80\x80|\xef\xbf\xbd",
                   "\xe0\xa0\x80|\xed\x9f\xbf|\xee\x80\x80|\xef\xbf\xbd"},
        EscapeCase{"ThreeByteOverlong", "\xe0\x9f\xbf", "\\xe0\\x9f\\xbf"},
        EscapeCase{"LastSurrogate", "\xed\xbf\xbf", "\\xed\\xbf\\xbf"},
        EscapeCase{"FourByteEdges", "\xf0\x90\x80\x80|\xf4\x8f\xbf\xbf",
                   "\xf0\x90\x80\x80|\xf4\x8f\xbf\xbf"},
        EscapeCase{"FourByteOverlong", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
        EscapeCase{"BeyondFourByteLeads", "\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
        EscapeCase{"LastTwoByteLead", "\xdf", "\\xdf"},
        // A continuation byte where a lead should be, however well the
        // bytes after it would continue a four-byte form.
        EscapeCase{"ContinuationAsLead", "\x84\x80\x80\x80", "\\x84\\x80\\x80\\x80"},
        EscapeCase{"CutShortFourBytes", "\xf0\x9f\x98", "\\xf0\\x9f\\x98"},
        // A lead byte where a continuation should be: the form is refused
        // byte by byte, and the second lead is read afresh, as a form of its
        // own when the bytes after it make one.
        EscapeCase{"LeadAfterLead", "\xc3\xc3", "\\xc3\\xc3"},
        EscapeCase{"LeadAfterLeadThenItsForm", "\xc3\xc3\xa9", "\\xc3\xc3\xa9"},
        EscapeCase{"LeadAfterTwoOfThree", "\xe2\x82\xc3", "\\xe2\\x82\\xc3"},
        EscapeCase{"TwoOfThreeThenAForm", "\xe2\x82\xc3\xa9", "\\xe2\\x82\xc3\xa9"},
        EscapeCase{"LeadAfterThreeOfFour", "\xf0\x9f\x98\xf0\x9f\x98\x80",
                   "\\xf0\\x9f\\x98\xf0\x9f\x98\x80"},
        // A continuation byte alone between text.
        EscapeCase{"LoneContinuation", "a\x80z", "a\\x80z"}),
    [](const auto& test) { return test.param.name; });

std::string utf8(char32_t code) {
  const auto byte = [](char32_t bits) { return static_cast<char>(bits); };
  if (code < 0x80) {
    return {byte(code)};
  }
  if (code < 0x800) {
    return {byte(0xC0 | code >> 6U), byte(0x80 | (code & 0x3FU))};
  }
  if (code < 0x10000) {
    return {byte(0xE0 | code >> 12U), byte(0x80 | (code >> 6U & 0x3FU)),
            byte(0x80 | (code & 0x3FU))};
  }
  return {byte(0xF0 | code >> 18U), byte(0x80 | (code >> 12U & 0x3FU)),
          byte(0x80 | (code >> 6U & 0x3FU)), byte(0x80 | (code & 0x3FU))};
}

std::string hex_escaped(std::string_view bytes) {
  static constexpr std::string_view hex = "0123456789abcdef";
  std::string escaped;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    escaped += {'\\', 'x', hex[byte >> 4U], hex[byte & 0x0FU]};
  }
  return escaped;
}

// Against Unicode's own table, where the machine has it: a terminal gets
// every assigned character past ASCII as it came but the controls (Cc),
// the format characters (Cf) and the line and paragraph separators (Zl,
// Zp), which it gets escaped byte by byte. Unassigned code points are left
// out, as a later Unicode may assign them.
TEST_F(Console, TerminalEscapesWhatUnicodeCallsControlOrFormat) {
  using brantle::testing::code_point_count;
  const auto categories = brantle::testing::GeneralCategories::read();
  if (!categories) {
    GTEST_SKIP() << "no " << brantle::testing::unicode_data_path << " (Debian's unicode-data)";
  }
  const auto hidden = [](std::string_view category) {
    return category == "Cc" || category == "Cf" || category == "Zl" || category == "Zp";
  };
  show_standard_error(Shown::terminal);
  capture(STDERR_FILENO);
  std::vector<std::string> wrong;
  std::vector<char32_t> batch;
  // Lines of 200, at most 3,200 bytes once escaped: one write each.
  const auto check_batch = [&] {
    std::string received;
    for (const char32_t code : batch) {
      received += utf8(code);
    }
    error_line({Piece::from_peer(received)});
    std::string got;
    for (const std::string& record : records()) {
      got += record;
    }
    std::size_t at = 0;
    for (const char32_t code : batch) {
      const std::string raw = utf8(code);
      const std::string escaped = hex_escaped(raw);
      const std::string& expected = hidden(categories->of(code)) ? escaped : raw;
      if (got.compare(at, expected.size(), expected) != 0) {
        std::array<char, 16> name{};
        std::snprintf(name.data(), name.size(), "U+%04X ", static_cast<unsigned>(code));
        wrong.push_back(name.data() + std::string(categories->of(code)));
      }
      at += got.compare(at, 1, "\\") == 0 ? escaped.size() : raw.size();
    }
    EXPECT_EQ(got.substr(std::min(at, got.size())), "\n");
    batch.clear();
  };
  for (char32_t code = 0x80; code < code_point_count; ++code) {
    const std::string_view category = categories->of(code);
    if (category != "Cn" && category != "Cs") {
      batch.push_back(code);
    }
    if (batch.size() == 200) {
      check_batch();
    }
  }
  check_batch();
  restore();
  std::string first_wrong;
  for (std::size_t i = 0; i < std::min<std::size_t>(wrong.size(), 20); ++i) {
    first_wrong += "\n  " + wrong[i];
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " shown wrong, among them:" << first_wrong;
}

// Text still in the stdio buffer of either stream is written before the
// line; the line itself bypasses stdio.
TEST_F(Console, ErrorLineComesAfterWhatStdioHolds) {
  struct Stream {
    std::FILE* file;
    const char* text;
  };
  std::array<char, 256> error_buffer{};
  // One byte held is held all the same.
  for (const Stream& stream :
       {Stream{.file = stdout, .text = "held by stdout"},
        Stream{.file = stderr, .text = "held by stderr"}, Stream{.file = stdout, .text = "1"},
        Stream{.file = stderr, .text = "2"}}) {
    SCOPED_TRACE(stream.text);
    capture(STDOUT_FILENO);
    capture(STDERR_FILENO);
    // Standard error is unbuffered unless told otherwise.
    ASSERT_EQ(std::setvbuf(stderr, error_buffer.data(), _IOFBF, error_buffer.size()), 0);
    ASSERT_GE(std::fputs(stream.text, stream.file), 0);
    error_line({"line"});
    const std::vector<std::string> got = records();
    restore();
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    EXPECT_EQ(got, (std::vector<std::string>{stream.text, "line\n"}));
  }
}

// When both streams hold text and share a destination, standard output's
// goes out first, then standard error's, then the line.
TEST_F(Console, ErrorLineFlushesStandardOutputBeforeStandardError) {
  std::array<char, 256> error_buffer{};
  capture(STDOUT_FILENO);
  capture(STDERR_FILENO);
  ASSERT_EQ(std::setvbuf(stderr, error_buffer.data(), _IOFBF, error_buffer.size()), 0);
  ASSERT_GE(std::fputs("held by stderr", stderr), 0);
  ASSERT_GE(std::fputs("held by stdout", stdout), 0);
  error_line({"line"});
  const std::vector<std::string> got = records();
  restore();
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  EXPECT_EQ(got, (std::vector<std::string>{"held by stdout", "held by stderr", "line\n"}));
}

// A stream that takes the first `budget` bytes it is offered, the last of
// them as a short write where a call offers more, and refuses every call
// after that, by failing or by taking none. Every call is kept.
struct FailingStream {
  struct Call {
    std::size_t offered = 0;
    bool refused = false;
  };
  std::size_t budget = 0;
  bool fails = true;  // else takes none
  std::string taken;
  std::vector<Call> calls;
};

FailingStream failing_stream;
constexpr int failing_fd = 1000;

ssize_t write_to_failing_stream(int fd, const void* data, std::size_t size) {
  EXPECT_EQ(fd, failing_fd);
  FailingStream& stream = failing_stream;
  const std::size_t left = stream.budget - stream.taken.size();
  stream.calls.push_back({.offered = size, .refused = left == 0});
  if (left == 0) {
    errno = EIO;
    return stream.fails ? -1 : 0;
  }
  const std::size_t took = std::min(size, left);
  stream.taken.append(static_cast<const char*>(data), took);
  return static_cast<ssize_t>(took);
}

struct WriteFaultCase {
  std::string name;
  std::size_t budget;
  bool fails;
};

void PrintTo(const WriteFaultCase& c, std::ostream* os) { *os << c.name; }

class LineWriteFaults : public ::testing::TestWithParam<WriteFaultCase> {};

// A line three buffers long, refused before its last write: once a write of
// it is refused, wherever that falls, no later write of the line is tried,
// and what the stream took is the line's start, every byte once.
TEST_P(LineWriteFaults, NothingOfTheLineIsWrittenAfterARefusal) {
  std::string text;
  for (std::size_t i = 0; text.size() < (2 * line_capacity) + 1000; ++i) {
    text += std::to_string(i) + ' ';
  }
  const std::string line = "text: " + text + "\n";
  failing_stream = {.budget = GetParam().budget, .fails = GetParam().fails};
  write_line_through(write_to_failing_stream, failing_fd, {"text: ", text}, false);
  const FailingStream got = std::exchange(failing_stream, {});
  EXPECT_EQ(got.taken, line.substr(0, GetParam().budget));
  ASSERT_FALSE(got.calls.empty());
  EXPECT_TRUE(got.calls.back().refused);
  EXPECT_EQ(std::ranges::count_if(got.calls, &FailingStream::Call::refused), 1)
      << got.calls.size() << " calls in all";
}

INSTANTIATE_TEST_SUITE_P(
    WhereTheStreamStops, LineWriteFaults,
    ::testing::Values(WriteFaultCase{"AtTheStart", 0, true},
                      WriteFaultCase{"OneByteShortOfTheFirstWrite", line_capacity - 1, true},
                      WriteFaultCase{"AfterTheFirstWrite", line_capacity, true},
                      WriteFaultCase{"AfterTheFirstWriteTakingNone", line_capacity, false},
                      WriteFaultCase{"PartWayThroughTheSecond", line_capacity + 904, true},
                      WriteFaultCase{"PartWayThroughTheSecondTakingNone", line_capacity + 904,
                                     false}),
    [](const auto& test) { return test.param.name; });

// The same stream taking every byte gets the line whole, in writes of the
// buffer's size: the refusals above are the stream's, not the fake's.
TEST(LineWrites, AStreamThatTakesAllGetsTheWholeLine) {
  const std::string text((2 * line_capacity) + 1000, 't');
  failing_stream = {.budget = text.size() + 1};
  write_line_through(write_to_failing_stream, failing_fd, {text}, false);
  const FailingStream got = std::exchange(failing_stream, {});
  EXPECT_EQ(got.taken, text + "\n");
  EXPECT_EQ(got.calls.size(), 3U);
  EXPECT_EQ(std::ranges::count_if(got.calls, &FailingStream::Call::refused), 0);
}

// The stream takes one byte per write, by the fault shim, in a run of its
// own (tests/CMakeLists.txt); skipped in the ordinary run. A line is still
// written whole, every byte once. (Lines stay short: a stream socket holds
// only a few hundred one-byte writes before it waits for a reader.)
class ConsoleShortWrites : public Console {
 protected:
  ConsoleShortWrites() { type_ = SOCK_STREAM; }
};

TEST_F(ConsoleShortWrites, StillWriteEveryPieceOfALongLineOnce) {
  if (std::getenv("BRANTLE_FAULTS") == nullptr) {
    GTEST_SKIP() << "runs under the fault shim only";
  }
  capture(STDOUT_FILENO);
  output_line({"a", "b", "c", "d", "e", "f", "g", "h", "i"});
  output_line({"", "ab", "c", "", "def", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q"});
  std::string got;
  for (const std::string& record : records()) {
    got += record;
  }
  restore();
  EXPECT_EQ(got, "abcdefghi\nabcdefghijklmnopq\n");
}

}  // namespace
}  // namespace listener
