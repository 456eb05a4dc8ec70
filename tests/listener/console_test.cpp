// SPDX-License-Identifier: MIT
// The console on its own: how a line is cut into writes, and what comes out
// ahead of it. The streams are swapped for a local sequenced-packet socket,
// which keeps each write as one record, so the cuts show.
#include "console.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "allocation_count.hpp"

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

// Up to eight pieces and the line feed go out in one write; a longer line
// goes out eight pieces at a time, every byte once and in order.
TEST_P(LineCuts, AtMostEightPiecesPerWrite) {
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
        CutCase{"Seven", [] { output_line({"a", "b", "c", "d", "e", "f", "g"}); }, {"abcdefg\n"}},
        CutCase{
            "Eight", [] { output_line({"a", "b", "c", "d", "e", "f", "g", "h"}); }, {"abcdefgh\n"}},
        CutCase{"EightAmongEmptyOnes",
                [] { output_line({"a", "b", "c", "d", "", "e", "f", "g", "h", ""}); },
                {"abcdefgh\n"}},
        CutCase{"Nine",
                [] { output_line({"a", "b", "c", "d", "e", "f", "g", "h", "i"}); },
                {"abcdefgh", "i\n"}},
        CutCase{"Seventeen",
                [] {
                  output_line({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n",
                               "o", "p", "q"});
                },
                {"abcdefgh", "ijklmnop", "q\n"}}),
    [](const auto& test) { return test.param.name; });

// However long the line and however many its pieces, writing it allocates
// nothing.
TEST_F(Console, LinesOfAnyLengthAllocateNothing) {
  const std::string piece(1000, 'x');
  const std::string whole(9 * piece.size(), 'x');
  capture(STDOUT_FILENO);
  capture(STDERR_FILENO);
  const long before = brantle::testing::allocations_so_far();
  output_line({piece, piece, piece, piece, piece, piece, piece, piece, piece});
  error_line({piece, piece, piece, piece, piece, piece, piece, piece, piece});
  output_line({"short"});
  const long made = brantle::testing::allocations_so_far() - before;
  std::string got;
  for (const std::string& record : records()) {
    got += record;
  }
  restore();
  EXPECT_EQ(made, 0);
  EXPECT_EQ(got, whole + "\n" + whole + "\nshort\n");
}

TEST_F(Console, ErrorLineGoesToStandardErrorInTheSameCuts) {
  capture(STDERR_FILENO);
  error_line({"a", "b", "c", "d", "e", "f", "g", "h", "i"});
  const std::vector<std::string> got = records();
  restore();
  EXPECT_EQ(got, (std::vector<std::string>{"abcdefgh", "i\n"}));
}

// A write the stream refuses ends the line: what was left of it is not
// written after the failure. The socket refuses a record longer than its
// send buffer, so the first eight pieces fail and the ninth would fit.
TEST_F(Console, RefusedWriteEndsTheLine) {
  const int smallest = 1;  // the system raises it to its minimum, a few KiB
  ASSERT_EQ(::setsockopt(writer_, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
  const std::string piece(1024, 'p');
  capture(STDOUT_FILENO);
  output_line({piece, piece, piece, piece, piece, piece, piece, piece, "tail"});
  output_line({"next"});
  const std::vector<std::string> got = records();
  restore();
  EXPECT_EQ(got, (std::vector<std::string>{"next\n"}));
}

// Text still in the stdio buffer of either stream is written before the
// line; the line itself bypasses stdio.
TEST_F(Console, ErrorLineComesAfterWhatStdioHolds) {
  struct Stream {
    std::FILE* file;
    const char* text;
  };
  std::array<char, 256> error_buffer{};
  for (const Stream& stream : {Stream{.file = stdout, .text = "held by stdout"},
                               Stream{.file = stderr, .text = "held by stderr"}}) {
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

// The stream takes one byte per write, by the fault shim, in a run of its
// own (tests/CMakeLists.txt); skipped in the ordinary run. Each write then
// ends exactly at the end of a piece, and a long line is still written
// whole, every byte once.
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
