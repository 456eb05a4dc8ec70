// SPDX-License-Identifier: MIT
// The buffered reader and writer: first the look for a line and the
// reader's bytes alone, on tables of cases; then, on each engine, lines
// however the peer cuts them, lines too long, the end of the stream, time-outs,
// lines mixed with binary, a writer held back by a peer that does not
// read, and reading lines and writing without allocating.
#include "brantle/buffered_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "allocation_count.hpp"
#include "brantle/async_stream.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/stream.hpp"
#include "brantle/task.hpp"
#include "engines.hpp"
#include "looped_pair.hpp"
#include "stream_io.hpp"
#include "text_bytes.hpp"

namespace brantle {
namespace {

// Every task here ends, or is destroyed, while what its reference
// parameters name still lives: the test body owns both.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::text_of;

// The look for a line alone.
struct FindLineCase {
  const char* name;
  std::string_view held;
  std::size_t max_length;
  std::size_t scanned;
  detail::LineFound found;
  std::size_t length;
  std::size_t scanned_after;
};

class FindLine : public ::testing::TestWithParam<FindLineCase> {};

TEST_P(FindLine, FindsTheFirstDelimiterWithinTheLimit) {
  const FindLineCase& c = GetParam();
  const detail::LineScan scan =
      detail::find_line(bytes_of(c.held), std::byte{'\n'}, c.max_length, c.scanned);
  EXPECT_EQ(scan.found, c.found);
  EXPECT_EQ(scan.length, c.length);
  EXPECT_EQ(scan.scanned, c.scanned_after);
}

constexpr auto a_line = detail::LineFound::line;
constexpr auto too_long = detail::LineFound::too_long;
constexpr auto more = detail::LineFound::more;

INSTANTIATE_TEST_SUITE_P(
    , FindLine,
    ::testing::Values(FindLineCase{"Nothing", "", 8, 0, more, 0, 0},
                      FindLineCase{"NoDelimiterYet", "abc", 8, 0, more, 0, 3},
                      FindLineCase{"ALine", "abc\n", 8, 0, a_line, 4, 4},
                      FindLineCase{"TheFirstOfTwo", "ab\ncd\n", 8, 0, a_line, 3, 3},
                      FindLineCase{"DelimiterFirst", "\nabc\n", 8, 0, a_line, 1, 1},
                      FindLineCase{"ExactlyTheLimit", "1234567\n", 8, 0, a_line, 8, 8},
                      FindLineCase{"OneOverTheLimit", "12345678\n", 8, 0, too_long, 0, 8},
                      FindLineCase{"TheLimitHeldWithoutDelimiter", "12345678", 8, 0, too_long, 0,
                                   8},
                      FindLineCase{"OneShortOfTheLimit", "1234567", 8, 0, more, 0, 7},
                      FindLineCase{"GoesOnWhereItStopped", "abc\n", 8, 3, a_line, 4, 4},
                      // What was looked at is not looked at again: a
                      // delimiter there (which a caller never leaves)
                      // goes unseen.
                      FindLineCase{"SkipsWhatItLookedAt", "a\nbc", 8, 2, more, 0, 4},
                      FindLineCase{"ALimitOfOne", "\nx", 1, 0, a_line, 1, 1},
                      FindLineCase{"ALimitOfOneWithoutDelimiter", "x\n", 1, 0, too_long, 0, 1},
                      // Looked further under a larger limit: over this one.
                      FindLineCase{"LookedPastASmallerLimit", "abcdef", 4, 6, too_long, 0, 6}),
    [](const ::testing::TestParamInfo<FindLineCase>& tested) { return tested.param.name; });

struct LineTextCase {
  const char* name;
  std::string_view line;
  std::string_view text;
};

class LineText : public ::testing::TestWithParam<LineTextCase> {};

TEST_P(LineText, TakesOffTheEndingAlone) {
  EXPECT_EQ(detail::line_text(bytes_of(GetParam().line)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(, LineText,
                         ::testing::Values(LineTextCase{"NewLine", "abc\n", "abc"},
                                           LineTextCase{"CrLf", "abc\r\n", "abc"},
                                           LineTextCase{"EmptyNewLine", "\n", ""},
                                           LineTextCase{"EmptyCrLf", "\r\n", ""},
                                           LineTextCase{"OneCrOnly", "a\r\r\n", "a\r"},
                                           LineTextCase{"ACrInside", "a\rb\n", "a\rb"},
                                           LineTextCase{"ACrWithoutNewLine", "ab\r", "ab\r"},
                                           LineTextCase{"NoEnding", "ab", "ab"}),
                         [](const ::testing::TestParamInfo<LineTextCase>& tested) {
                           return tested.param.name;
                         });

// The reader's bytes alone, fed `input` `piece` bytes at a time as a
// reader's receives would: each line read, "too long" for each line over
// the limit, and what is held at the end.
std::vector<std::string> split(std::string_view input, std::size_t piece, std::size_t capacity,
                               std::size_t max_length) {
  detail::LineBuffer buffer(capacity);
  std::vector<std::string> out;
  for (;;) {
    const detail::LineScan scan = buffer.scan(std::byte{'\n'}, max_length);
    if (scan.found == detail::LineFound::line) {
      out.push_back(text_of(buffer.take_line(scan.length)));
      continue;
    }
    if (scan.found == detail::LineFound::too_long) {
      buffer.drop_line(max_length);
      out.emplace_back("too long");
      continue;
    }
    if (input.empty()) {
      break;
    }
    const std::span<std::byte> room = buffer.room();
    EXPECT_FALSE(room.empty());
    const std::size_t count = std::min({piece, room.size(), input.size()});
    std::memcpy(room.data(), input.data(), count);
    buffer.received(count);
    input.remove_prefix(count);
  }
  out.push_back("held " + text_of(buffer.held()));
  return out;
}

struct SplitCase {
  const char* name;
  std::string_view input;
  std::size_t capacity;
  std::size_t max_length;
  std::vector<std::string> lines;
};

class LineBufferSplits : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LineBufferSplits, TheSameLinesHoweverTheBytesCome) {
  const SplitCase& c = GetParam();
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, c.capacity}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(split(c.input, piece, c.capacity, c.max_length), c.lines);
  }
}

INSTANTIATE_TEST_SUITE_P(
    , LineBufferSplits,
    ::testing::Values(
        SplitCase{"ManyLines", "a\nbb\nccc\n", 8, 8, {"a\n", "bb\n", "ccc\n", "held "}},
        SplitCase{"ThePartAfterStaysHeld", "a\nbc", 8, 8, {"a\n", "held bc"}},
        SplitCase{"ALineAcrossTheBufferEnd", "ab\ncdefgh\n", 8, 8, {"ab\n", "cdefgh\n", "held "}},
        SplitCase{"ALineFillingTheBuffer", "1234567\n1\n", 8, 8, {"1234567\n", "1\n", "held "}},
        SplitCase{"OverTheLimitIsDroppedToTheNextLine",
                  "abcdefgh\nok\n",
                  8,
                  4,
                  {"too long", "ok\n", "held "}},
        SplitCase{"ALineLongerThanTheBufferIsDroppedWhole",
                  "0123456789abcdefghij\nok\n",
                  8,
                  4,
                  {"too long", "ok\n", "held "}},
        SplitCase{"TwoTooLong",
                  "aaaaa\nbbbbbbbbbbbb\nc\n",
                  8,
                  4,
                  {"too long", "too long", "c\n", "held "}},
        SplitCase{"DroppingUntilTheEnd", "aaaaaaaaaaaa", 8, 4, {"too long", "held "}},
        SplitCase{"EmptyLines", "\n\n\n", 4, 4, {"\n", "\n", "\n", "held "}}),
    [](const ::testing::TestParamInfo<SplitCase>& tested) { return tested.param.name; });

// On the loop. A peer served by the same loop as the reader, so that a
// task sends it what a case says, one piece each round.
struct BufferedPair {
  BufferedPair(Engine engine, testing::Transport transport) : pair(engine, transport) {
    auto adopted = pair.loop->adopt(std::move(pair.peer));
    EXPECT_TRUE(adopted);
    peer = std::make_unique<AsyncStream>(std::move(*adopted));
  }
  [[nodiscard]] EventLoop& loop() const { return *pair.loop; }
  [[nodiscard]] AsyncStream& served() const { return *pair.served; }

  testing::LoopedPair pair;
  std::unique_ptr<AsyncStream> peer;
};

class BufferedReaderOn : public testing::EachEngine {};
INSTANTIATE_TEST_SUITE_P(, BufferedReaderOn, testing::every_engine(),
                         testing::EngineInstanceName());
class BufferedWriterOn : public testing::EachEngine {};
INSTANTIATE_TEST_SUITE_P(, BufferedWriterOn, testing::every_engine(),
                         testing::EngineInstanceName());

// Sends each piece, yielding after it so that the reader receives it
// alone, then ends the peer's sending.
Task<> send_pieces(EventLoop& loop, AsyncStream& peer, std::vector<std::string> pieces) {
  for (const std::string& piece : pieces) {
    EXPECT_TRUE(co_await peer.send_all(bytes_of(piece), 10s));
    static_cast<void>(co_await loop.yield());
  }
  EXPECT_TRUE(peer.stream().shutdown(Shutdown::write));
  co_return {};
}

// Reads lines until an error other than a line too long: each line's
// text, then each error's.
Task<> read_lines(BufferedReader& reader, std::size_t max_length, std::vector<std::string>& out) {
  for (;;) {
    auto got = co_await reader.read_line(max_length, 10s);
    if (got) {
      out.emplace_back(*got);
      continue;
    }
    out.push_back("! " + got.error().str());
    if (got.error().code() != EMSGSIZE) {
      co_return {};
    }
  }
}

std::string too_long_error(std::size_t max_length) {
  return "! BufferedReader.read_line: line longer than " + std::to_string(max_length) +
         " bytes; code: " + std::to_string(EMSGSIZE);
}
const std::string end_error = "! BufferedReader.read_line: end of stream";

struct LinesCase {
  const char* name;
  std::vector<std::string> pieces;
  std::size_t capacity;
  std::size_t max_length;
  std::vector<std::string> lines;
};

// Each case's pieces as they are, then byte by byte: one receive or many
// per line, a delimiter alone in a receive, a line over the limit spread
// over many, over both transports.
// A table, read in columns.
// NOLINTBEGIN(modernize-use-designated-initializers)
const std::vector<LinesCase>& lines_cases() {
  static const std::vector<LinesCase> cases{
      {"ManyLinesInOneReceive",
       {"a\nbb\r\nccc\n\r\nd\n"},
       64,
       64,
       {"a", "bb", "ccc", "", "d", end_error}},
      {"LinesAcrossReceives",
       {"hel", "lo\r", "\nwor", "ld\n"},
       64,
       64,
       {"hello", "world", end_error}},
      {"ExactlyTheLimit",
       {"123456\r\n", "1234567\n", "x\n"},
       16,
       8,
       {"123456", "1234567", "x", end_error}},
      {"OneByteOverTheLimit", {"12345678\n", "x\n"}, 16, 8, {too_long_error(8), "x", end_error}},
      {"OverTheLimitWithCrLf", {"1234567\r\n", "x\n"}, 16, 8, {too_long_error(8), "x", end_error}},
      {"LongerThanTheBuffer",
       {std::string(100, 'z') + "\n", "after\n"},
       16,
       16,
       {too_long_error(16), "after", end_error}},
      {"TheLimitIsTheCapacity",
       {"1234567\n", "abcdefgh\n", "ok\n"},
       8,
       8,
       {"1234567", too_long_error(8), "ok", end_error}},
      // The rest of a line at the buffer's end moves to its front.
      {"ALineAcrossTheBufferEnd", {"ab\ncdefg", "h\n"}, 8, 8, {"ab", "cdefgh", end_error}},
      {"DelimiterFirst", {"\n", "\nz\n"}, 16, 16, {"", "", "z", end_error}},
      {"EndInALine",
       {"ab\ncd"},
       16,
       16,
       {"ab", "! BufferedReader.read_line: end of stream after 2 bytes of a line"}},
      {"EndWhileDroppingALine", {"aaaaaaaaaaaa"}, 16, 4, {too_long_error(4), end_error}},
      {"NothingSent", {}, 16, 16, {end_error}},
  };
  return cases;
}
// NOLINTEND(modernize-use-designated-initializers)

std::vector<std::string> byte_by_byte(const std::vector<std::string>& pieces) {
  std::vector<std::string> bytes;
  for (const std::string& piece : pieces) {
    for (const char c : piece) {
      bytes.emplace_back(1, c);
    }
  }
  return bytes;
}

TEST_P(BufferedReaderOn, ReadsTheSameLinesHoweverThePeerCutsThem) {
  for (const testing::Transport transport : {testing::Transport::local, testing::Transport::tcp}) {
    for (const LinesCase& c : lines_cases()) {
      for (const bool bytewise : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " over " + testing::transport_name(transport) +
                     (bytewise ? ", byte by byte" : ""));
        BufferedPair pair(GetParam(), transport);
        BufferedReader reader(pair.served(), c.capacity);
        std::vector<std::string> lines;
        pair.loop().spawn(read_lines(reader, c.max_length, lines));
        pair.loop().spawn(
            send_pieces(pair.loop(), *pair.peer, bytewise ? byte_by_byte(c.pieces) : c.pieces));
        ASSERT_TRUE(pair.loop().run());
        EXPECT_EQ(lines, c.lines);
      }
    }
  }
}

// The end of the stream in a line: the error tells how many bytes the line
// had, and they stay for a binary read, which then finds the end.
TEST_P(BufferedReaderOn, AnEndInALineLeavesItsBytesToRead) {
  testing::LoopedPair pair(GetParam());
  BufferedReader reader(*pair.served, 16);
  auto task = [](BufferedReader& from, Stream& peer) -> Task<> {
    EXPECT_TRUE(peer.send_all(bytes_of("abc"), 5s));
    EXPECT_TRUE(peer.shutdown(Shutdown::write));
    const auto got = co_await from.read_line(16, 5s);
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_TRUE(got.error().end_of_stream());
      EXPECT_EQ(got.error().transferred(), 3U);
      EXPECT_EQ(got.error().code(), 0);
    }
    EXPECT_EQ(text_of(from.buffered()), "abc");
    std::array<std::byte, 8> into{};
    const auto some = co_await from.read_some(into, 5s);
    EXPECT_EQ(some.value_or(-1), 3);
    EXPECT_EQ(text_of(std::span(into).first(3)), "abc");
    EXPECT_EQ((co_await from.read_some(into, 5s)).value_or(-1), 0);
    co_return {};
  };
  pair.run(task(reader, pair.peer));
}

// A read that runs out of time keeps what came, and the next goes on from
// there; zero tries once and waits for nothing; a negative time-out is
// refused even for a line held, which stays.
TEST_P(BufferedReaderOn, ATimeOutKeepsThePartOfTheLineThatCame) {
  testing::LoopedPair pair(GetParam());
  BufferedReader reader(*pair.served, 64);
  auto task = [](BufferedReader& from, Stream& peer) -> Task<> {
    EXPECT_TRUE(peer.send_all(bytes_of("ab"), 5s));
    const auto timed_out = co_await from.read_line(64, 50ms);
    EXPECT_FALSE(timed_out);
    if (!timed_out) {
      EXPECT_EQ(timed_out.error(), std::errc::timed_out);
      EXPECT_EQ(timed_out.error().transferred(), 2U);
      EXPECT_EQ(timed_out.error().msg(), "BufferedReader.read_line: Connection timed out");
    }
    EXPECT_TRUE(peer.send_all(bytes_of("c\nd"), 5s));
    EXPECT_EQ((co_await from.read_line(64, 5s)).value_or("?"), "abc");
    const auto zero = co_await from.read_line(64, 0ms);
    EXPECT_FALSE(zero);
    if (!zero) {
      EXPECT_EQ(zero.error(), std::errc::timed_out);
      EXPECT_EQ(zero.error().transferred(), 1U);
    }
    EXPECT_TRUE(peer.send_all(bytes_of("\ne\n"), 5s));
    EXPECT_EQ((co_await from.read_line(64, 5s)).value_or("?"), "d");
    const auto refused = co_await from.read_line(64, -1ms);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error(), std::errc::invalid_argument);
    }
    EXPECT_EQ((co_await from.read_line(64, 0ms)).value_or("?"), "e");
    co_return {};
  };
  pair.run(task(reader, pair.peer));
}

// A limit of 0 or past the capacity is refused before anything is read.
TEST_P(BufferedReaderOn, ALimitOutsideTheCapacityIsRefused) {
  testing::LoopedPair pair(GetParam());
  BufferedReader reader(*pair.served, 8);
  auto task = [](BufferedReader& from, Stream& peer) -> Task<> {
    EXPECT_TRUE(peer.send_all(bytes_of("a\n"), 5s));
    for (const std::size_t max_length : {std::size_t{0}, std::size_t{9}}) {
      const auto got = co_await from.read_line(max_length, 5s);
      EXPECT_FALSE(got);
      if (!got) {
        EXPECT_EQ(got.error(), std::errc::invalid_argument);
        EXPECT_EQ(got.error().msg(), "BufferedReader.read_line: max_length " +
                                         std::to_string(max_length) +
                                         " is not from 1 to the capacity, 8");
      }
    }
    EXPECT_EQ((co_await from.read_line(8, 5s)).value_or("?"), "a");
    co_return {};
  };
  pair.run(task(reader, pair.peer));
}

// Lines, then binary, then records of another delimiter, as a protocol
// with a header and a body reads them: each read starts where the last
// stopped, whether the bytes were held or still to come.
TEST_P(BufferedReaderOn, MixesLinesWithBinary) {
  for (const testing::Transport transport : {testing::Transport::local, testing::Transport::tcp}) {
    SCOPED_TRACE(testing::transport_name(transport));
    testing::LoopedPair pair(GetParam(), transport);
    BufferedReader reader(*pair.served, 32);
    auto task = [](BufferedReader& from, Stream& peer) -> Task<> {
      using namespace std::string_view_literals;
      EXPECT_TRUE(peer.send_all(bytes_of("SIZE 4\r\n\x00\x01\n\x03key\0value\0rest\nAB"sv), 5s));
      EXPECT_EQ((co_await from.read_line(32, 5s)).value_or("?"), "SIZE 4");
      std::array<std::byte, 4> body{};
      EXPECT_TRUE(co_await from.read_exact(body, 5s));
      EXPECT_EQ(text_of(body), "\x00\x01\n\x03"sv);
      const auto key = co_await from.read_until(std::byte{0}, 32, 5s);
      EXPECT_EQ(key ? text_of(*key) : "?", "key\0"sv);
      std::array<std::byte, 3> some{};
      EXPECT_EQ((co_await from.read_some(some, 5s)).value_or(-1), 3);
      EXPECT_EQ(text_of(some), "val");
      const auto value = co_await from.read_until(std::byte{0}, 32, 5s);
      EXPECT_EQ(value ? text_of(*value) : "?", "ue\0"sv);
      EXPECT_EQ((co_await from.read_line(32, 5s)).value_or("?"), "rest");
      // Two bytes held, two to come: read_exact takes both.
      EXPECT_TRUE(peer.send_all(bytes_of("CD"), 5s));
      EXPECT_TRUE(co_await from.read_exact(body, 5s));
      EXPECT_EQ(text_of(body), "ABCD");
      // With nothing held, read_some is the stream's receive.
      EXPECT_TRUE(peer.send_all(bytes_of("xy"), 5s));
      EXPECT_TRUE(peer.shutdown(Shutdown::write));
      const auto short_of = co_await from.read_exact(body, 5s);
      EXPECT_FALSE(short_of);
      if (!short_of) {
        EXPECT_TRUE(short_of.error().end_of_stream());
        EXPECT_EQ(short_of.error().transferred(), 2U);
        EXPECT_EQ(short_of.error().msg(),
                  "BufferedReader.read_exact: end of stream after 2 of 4 bytes");
      }
      co_return {};
    };
    pair.run(task(reader, pair.peer));
  }
}

// After a line too long, a binary read takes the bytes as they are, from
// the first past the limit.
TEST_P(BufferedReaderOn, ABinaryReadAfterALineTooLongTakesTheRestAsItIs) {
  testing::LoopedPair pair(GetParam());
  BufferedReader reader(*pair.served, 8);
  auto task = [](BufferedReader& from, Stream& peer) -> Task<> {
    EXPECT_TRUE(peer.send_all(bytes_of("abcdefgh\nij\n"), 5s));
    const auto got = co_await from.read_line(4, 5s);
    EXPECT_EQ(got ? 0 : got.error().code(), EMSGSIZE);
    std::array<std::byte, 5> rest{};
    EXPECT_TRUE(co_await from.read_exact(rest, 5s));
    EXPECT_EQ(text_of(rest), "efgh\n");
    EXPECT_EQ((co_await from.read_line(4, 5s)).value_or("?"), "ij");
    co_return {};
  };
  pair.run(task(reader, pair.peer));
}

// One read at a time: a second, of either kind, is refused with EBUSY
// and takes nothing, and the first gets its line.
TEST_P(BufferedReaderOn, ASecondReadWhileOneWaitsIsBusy) {
  testing::LoopedPair pair(GetParam());
  BufferedReader reader(*pair.served, 16);
  std::string first;
  auto waits = [](BufferedReader& from, std::string& line) -> Task<> {
    const auto got = co_await from.read_line(16, 5s);
    line = got ? std::string(*got) : got.error().str();
    co_return {};
  };
  auto second = [](BufferedReader& from, Stream& peer) -> Task<> {
    const auto line = co_await from.read_line(16, 5s);
    EXPECT_EQ(line ? 0 : line.error().code(), EBUSY);
    std::array<std::byte, 4> into{};
    const auto some = co_await from.read_some(into, 5s);
    EXPECT_EQ(some ? 0 : some.error().code(), EBUSY);
    const auto exact = co_await from.read_exact(into, 5s);
    EXPECT_EQ(exact ? 0 : exact.error().code(), EBUSY);
    EXPECT_TRUE(peer.send_all(bytes_of("line\n"), 5s));
    co_return {};
  };
  pair.loop->spawn(waits(reader, first));
  pair.loop->spawn(second(reader, pair.peer));
  ASSERT_TRUE(pair.loop->run());
  EXPECT_EQ(first, "line");
}

// Lines come in batches of many per receive; once the reader has run a
// while, reading them allocates nothing: no frame, no buffer, no error.
TEST_P(BufferedReaderOn, ReadingLinesAllocatesNothing) {
  for (const testing::Transport transport : {testing::Transport::local, testing::Transport::tcp}) {
    SCOPED_TRACE(testing::transport_name(transport));
    BufferedPair pair(GetParam(), transport);
    BufferedReader reader(pair.served(), 256);
    constexpr int lines = 2000;
    // Made before anything is counted, 50 lines to a batch.
    std::vector<std::string> batches(lines / 50);
    for (int i = 0; i < lines; ++i) {
      batches[static_cast<std::size_t>(i / 50)] += "line number " + std::to_string(i) + "\r\n";
    }
    auto send = [](EventLoop& loop, AsyncStream& peer,
                   const std::vector<std::string>& each) -> Task<> {
      for (const std::string& batch : each) {
        EXPECT_TRUE(co_await peer.send_all(bytes_of(batch), 10s));
        static_cast<void>(co_await loop.yield());
      }
      co_return {};
    };
    auto read = [](BufferedReader& from, long& allocated, int& matched) -> Task<> {
      long before = 0;
      for (int i = 0; i < lines; ++i) {
        if (i == 100) {
          before = testing::allocations_so_far();
        }
        const auto got = co_await from.read_line(64, 10s);
        // The expected text is made only while nothing is counted.
        if (got && (i >= 100 || *got == "line number " + std::to_string(i))) {
          ++matched;
        }
      }
      allocated = testing::allocations_so_far() - before;
      co_return {};
    };
    long allocated = -1;
    int matched = 0;
    pair.loop().spawn(send(pair.loop(), *pair.peer, batches));
    pair.loop().spawn(read(reader, allocated, matched));
    ASSERT_TRUE(pair.loop().run());
    EXPECT_EQ(matched, lines);
    EXPECT_EQ(allocated, 0);
  }
}

// A reader and a writer on one stream, as a line server holds them: each
// line goes back with "\r\n", whatever ending it came with.
TEST_P(BufferedReaderOn, ReadsAndWritesLinesOnOneStream) {
  testing::LoopedPair pair(GetParam(), testing::Transport::tcp);
  auto serve = [](AsyncStream& stream) -> Task<> {
    BufferedReader reader(stream, 4096);
    BufferedWriter writer(stream, 16384);
    for (;;) {
      const auto line = co_await reader.read_line(4096, 30s);
      if (!line) {
        EXPECT_TRUE(line.error().end_of_stream()) << line.error().str();
        EXPECT_TRUE(stream.stream().shutdown(Shutdown::write));
        co_return {};
      }
      if (!co_await writer.write(std::as_bytes(std::span(*line)))) {
        co_return {};
      }
      if (!co_await writer.write(std::as_bytes(std::span("\r\n", 2)))) {
        co_return {};
      }
      EXPECT_TRUE(co_await writer.flush(5s));
    }
  };
  EXPECT_TRUE(pair.peer.send_all(bytes_of("one\ntwo\r\n\nthree\n"), 5s));
  EXPECT_TRUE(pair.peer.shutdown(Shutdown::write));
  pair.run(serve(*pair.served));
  EXPECT_EQ(testing::read_to_end(pair.peer.handle().descriptor()).value_or("?"),
            "one\r\ntwo\r\n\r\nthree\r\n");
}

// The writer. The byte at `offset` of what a test writes.
std::byte pattern(std::size_t offset) {
  return static_cast<std::byte>((offset * 7 + offset / 251) & 0xff);
}
std::vector<std::byte> patterned(std::size_t size) {
  std::vector<std::byte> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = pattern(i);
  }
  return bytes;
}

// Writes that fit stay in the buffer, sending nothing, until a flush.
TEST_P(BufferedWriterOn, WritesThatFitSendNothingUntilAFlush) {
  testing::LoopedPair pair(GetParam());
  BufferedWriter writer(*pair.served, 64);
  auto task = [](BufferedWriter& to, Stream& peer) -> Task<> {
    EXPECT_TRUE(co_await to.write(bytes_of("hello, "), 0ms));
    EXPECT_TRUE(co_await to.write(bytes_of("world\n")));
    EXPECT_EQ(to.buffered(), 13U);
    std::array<std::byte, 64> into{};
    const auto nothing = peer.recv(into, 0ms);
    EXPECT_FALSE(nothing);
    EXPECT_TRUE(co_await to.flush(5s));
    EXPECT_EQ(to.buffered(), 0U);
    const auto got = peer.recv(into, 5s);
    EXPECT_EQ(got ? text_of(std::span(into).first(static_cast<std::size_t>(*got))) : "?",
              "hello, world\n");
    EXPECT_TRUE(co_await to.flush(0ms));  // nothing to send
    co_return {};
  };
  pair.run(task(writer, pair.peer));
}

// A peer that does not read: writes go on until the stream's own buffers
// and the writer's are full, then a write waits, the writer's buffer full
// to its cap, and goes on only once the peer reads; every byte arrives,
// in order.
TEST_P(BufferedWriterOn, AWriteWaitsAtTheCapUntilThePeerReads) {
  for (const testing::Transport transport : {testing::Transport::local, testing::Transport::tcp}) {
    SCOPED_TRACE(testing::transport_name(transport));
    BufferedPair pair(GetParam(), transport);
    BufferedWriter writer(pair.served(), std::size_t{64} << 10U);
    const std::vector<std::byte> sent = patterned(std::size_t{16} << 20U);
    struct Progress {
      std::size_t written = 0;
      bool flushed = false;
    } progress;
    auto write = [](BufferedWriter& to, std::span<const std::byte> bytes,
                    Progress& done) -> Task<> {
      constexpr std::size_t piece = 1000;
      for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const auto chunk = bytes.subspan(at, std::min(piece, bytes.size() - at));
        const auto wrote = co_await to.write(chunk, 20s);
        EXPECT_TRUE(wrote) << wrote.error().str();
        if (!wrote) {
          co_return {};
        }
        done.written += chunk.size();
      }
      EXPECT_TRUE(co_await to.flush(20s));
      done.flushed = true;
      co_return {};
    };
    auto stall_then_read = [](EventLoop& loop, BufferedWriter& to, AsyncStream& peer,
                              const Progress& done, std::size_t total,
                              std::vector<std::byte>& received) -> Task<> {
      static_cast<void>(co_await loop.sleep_for(100ms));
      const std::size_t stalled = done.written;
      static_cast<void>(co_await loop.sleep_for(100ms));
      EXPECT_EQ(done.written, stalled);
      EXPECT_LT(stalled, total);
      EXPECT_EQ(to.buffered(), to.capacity());
      std::vector<std::byte> buffer(std::size_t{64} << 10U);
      while (received.size() < total) {
        const auto got = co_await peer.recv(buffer, 20s);
        if (!got || *got == 0) {
          ADD_FAILURE() << (got ? "end of stream" : got.error().str());
          co_return {};
        }
        received.insert(received.end(), buffer.begin(), buffer.begin() + *got);
      }
      co_return {};
    };
    std::vector<std::byte> received;
    pair.loop().spawn(write(writer, sent, progress));
    pair.loop().spawn(
        stall_then_read(pair.loop(), writer, *pair.peer, progress, sent.size(), received));
    ASSERT_TRUE(pair.loop().run());
    EXPECT_TRUE(progress.flushed);
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
  }
}

// A write that runs out of time says how many of its bytes the buffer
// took, and exactly those follow what came before; zero tries once.
TEST_P(BufferedWriterOn, AWriteThatTimesOutCountsWhatTheBufferTook) {
  BufferedPair pair(GetParam(), testing::Transport::local);
  BufferedWriter writer(pair.served(), 4096);
  const std::vector<std::byte> sent = patterned(std::size_t{8} << 20U);
  auto write = [](BufferedWriter& to, std::span<const std::byte> bytes,
                  std::size_t& accepted) -> Task<> {
    constexpr std::size_t piece = 3000;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const auto chunk = bytes.subspan(at, std::min(piece, bytes.size() - at));
      const auto wrote = co_await to.write(chunk, at % 2 == 0 ? 0ms : 20ms);
      if (!wrote) {
        EXPECT_EQ(wrote.error(), std::errc::timed_out);
        EXPECT_LE(wrote.error().transferred(), chunk.size());
        EXPECT_EQ(to.buffered(), to.capacity());
        accepted = at + wrote.error().transferred();
        co_return {};
      }
    }
    ADD_FAILURE() << "every write went through a peer that reads nothing";
    co_return {};
  };
  std::size_t accepted = 0;
  pair.loop().spawn(write(writer, sent, accepted));
  ASSERT_TRUE(pair.loop().run());
  ASSERT_GT(accepted, 0U);
  auto flush = [](BufferedWriter& to, AsyncStream& served) -> Task<> {
    EXPECT_TRUE(co_await to.flush(20s));
    EXPECT_TRUE(served.stream().shutdown(Shutdown::write));
    co_return {};
  };
  auto read_all = [](AsyncStream& peer, std::vector<std::byte>& received) -> Task<> {
    std::vector<std::byte> buffer(std::size_t{64} << 10U);
    for (;;) {
      const auto got = co_await peer.recv(buffer, 20s);
      if (!got || *got == 0) {
        EXPECT_TRUE(got);
        co_return {};
      }
      received.insert(received.end(), buffer.begin(), buffer.begin() + *got);
    }
  };
  std::vector<std::byte> received;
  pair.loop().spawn(flush(writer, pair.served()));
  pair.loop().spawn(read_all(*pair.peer, received));
  ASSERT_TRUE(pair.loop().run());
  ASSERT_EQ(received.size(), accepted);
  EXPECT_TRUE(std::equal(received.begin(), received.end(), sent.begin()));
}

// One operation at a time: a write or flush while a write waits is
// refused with EBUSY and changes nothing.
TEST_P(BufferedWriterOn, ASecondWriteWhileOneWaitsIsBusy) {
  BufferedPair pair(GetParam(), testing::Transport::local);
  BufferedWriter writer(pair.served(), 1024);
  const std::vector<std::byte> sent = patterned(std::size_t{4} << 20U);
  auto waits = [](BufferedWriter& to, std::span<const std::byte> bytes) -> Task<> {
    EXPECT_TRUE(co_await to.write(bytes, 20s));
    EXPECT_TRUE(co_await to.flush(20s));
    co_return {};
  };
  auto second = [](EventLoop& loop, BufferedWriter& to, AsyncStream& peer,
                   std::size_t total) -> Task<> {
    static_cast<void>(co_await loop.sleep_for(50ms));
    const std::size_t held = to.buffered();
    const auto write = co_await to.write(bytes_of("x"), 5s);
    EXPECT_EQ(write ? 0 : write.error().code(), EBUSY);
    const auto flush = co_await to.flush(5s);
    EXPECT_EQ(flush ? 0 : flush.error().code(), EBUSY);
    EXPECT_EQ(to.buffered(), held);
    std::vector<std::byte> buffer(std::size_t{64} << 10U);
    std::size_t received = 0;
    while (received < total) {
      const auto got = co_await peer.recv(buffer, 20s);
      if (!got || *got == 0) {
        ADD_FAILURE() << "the stream ended early";
        co_return {};
      }
      received += static_cast<std::size_t>(*got);
    }
    co_return {};
  };
  pair.loop().spawn(waits(writer, sent));
  pair.loop().spawn(second(pair.loop(), writer, *pair.peer, sent.size()));
  ASSERT_TRUE(pair.loop().run());
}

// Once the writer has run a while, writes and flushes allocate nothing.
TEST_P(BufferedWriterOn, WritingAllocatesNothing) {
  BufferedPair pair(GetParam(), testing::Transport::local);
  BufferedWriter writer(pair.served(), 256);
  auto write = [](BufferedWriter& to, long& allocated) -> Task<> {
    const std::vector<std::byte> bytes = patterned(100);
    long before = 0;
    for (int i = 0; i < 1000; ++i) {
      if (i == 10) {
        before = testing::allocations_so_far();
      }
      EXPECT_TRUE(co_await to.write(bytes, 10s));
      if (i % 7 == 0) {
        EXPECT_TRUE(co_await to.flush(10s));
      }
    }
    EXPECT_TRUE(co_await to.flush(10s));
    allocated = testing::allocations_so_far() - before;
    co_return {};
  };
  auto read = [](AsyncStream& peer, std::size_t& received) -> Task<> {
    std::array<std::byte, 4096> buffer{};
    while (received < 100'000) {
      const auto got = co_await peer.recv(buffer, 10s);
      if (!got || *got == 0) {
        ADD_FAILURE() << "the stream ended early";
        co_return {};
      }
      received += static_cast<std::size_t>(*got);
    }
    co_return {};
  };
  long allocated = -1;
  std::size_t received = 0;
  pair.loop().spawn(write(writer, allocated));
  pair.loop().spawn(read(*pair.peer, received));
  ASSERT_TRUE(pair.loop().run());
  EXPECT_EQ(received, 100'000U);
  EXPECT_EQ(allocated, 0);
}

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace
}  // namespace brantle
