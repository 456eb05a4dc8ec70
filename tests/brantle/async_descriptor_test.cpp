// SPDX-License-Identifier: MIT
// Descriptors that are no sockets, served by the loop on each engine:
// pipes written on the loop and from a thread, to their end; eventfd
// wake-ups; time-outs and a close while a task waits; a borrowed
// descriptor left open in the mode it had; a terminal's lines; a regular
// file, which the poll set refuses to watch.
#include "brantle/async_descriptor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "brantle/event_loop.hpp"
#include "brantle/owned_fd.hpp"
#include "brantle/poll_set.hpp"
#include "brantle/socket.hpp"
#include "brantle/task.hpp"
#include "descriptors.hpp"
#include "engines.hpp"

namespace brantle {
namespace {

// Every task here ends while what its reference parameters name still
// lives: the test body owns both.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

using namespace std::chrono_literals;

class DescriptorOn : public testing::EachEngine {};
INSTANTIATE_TEST_SUITE_P(, DescriptorOn, testing::every_engine(), testing::EngineInstanceName());

struct Pipe {
  OwnedFd read_end;
  OwnedFd write_end;
};
Pipe make_pipe() {
  std::array<int, 2> ends{-1, -1};
  EXPECT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0) << std::strerror(errno);
  return {.read_end = OwnedFd(ends[0]), .write_end = OwnedFd(ends[1])};
}

std::vector<std::byte> patterned(std::size_t size) {
  std::vector<std::byte> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::byte>((i * 7 + i / 251) & 0xff);
  }
  return bytes;
}

std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text));
}

std::string text_of(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// What a call gave, as text to compare: its count, or its error's message.
std::string told(const Result<std::int32_t>& result) {
  return result ? std::to_string(*result) : result.error().str();
}
std::string told(const TransferResult& result) { return result ? "all" : result.error().str(); }

AsyncDescriptor adopted(EventLoop& loop, OwnedFd fd) {
  auto served = loop.adopt(std::move(fd));
  EXPECT_TRUE(served) << served.error().str();
  return std::move(*served);
}

// Reads with `piece`-byte reads until the end of the file, into `got`.
Task<> read_to_end(AsyncDescriptor& in, std::size_t piece, std::vector<std::byte>& got) {
  std::vector<std::byte> buffer(piece);
  for (;;) {
    auto read = co_await in.read(buffer, 10s);
    if (!read) {
      ADD_FAILURE() << read.error().str();
      co_return {};
    }
    if (*read == 0) {
      co_return {};
    }
    got.insert(got.end(), buffer.begin(), buffer.begin() + *read);
  }
}

Task<> write_all_and_close(AsyncDescriptor& out, std::span<const std::byte> bytes) {
  auto written = co_await out.write_all(bytes, 10s);
  EXPECT_TRUE(written) << written.error().str();
  EXPECT_TRUE(out.close());
  co_return {};
}

// More than a pipe holds, so that the writer waits for room as the reader
// waits for bytes.
constexpr std::size_t pipe_load = std::size_t{1} << 20;

TEST_P(DescriptorOn, APipeWrittenOnTheLoopIsReadWholeToItsEnd) {
  auto loop = create_loop();
  ASSERT_TRUE(loop);
  Pipe pipe = make_pipe();
  AsyncDescriptor in = adopted(*loop, std::move(pipe.read_end));
  AsyncDescriptor out = adopted(*loop, std::move(pipe.write_end));
  const auto sent = patterned(pipe_load);
  std::vector<std::byte> got;
  loop->spawn(read_to_end(in, 3000, got));
  loop->spawn(write_all_and_close(out, sent));
  ASSERT_TRUE(loop->run());
  EXPECT_EQ(got, sent);
}

TEST_P(DescriptorOn, APipeWrittenFromAThreadIsReadWholeToItsEnd) {
  auto loop = create_loop();
  ASSERT_TRUE(loop);
  Pipe pipe = make_pipe();
  AsyncDescriptor in = adopted(*loop, std::move(pipe.read_end));
  const auto sent = patterned(pipe_load);
  // Blocking writes of uneven pieces, with pauses, so that the reader
  // finds the pipe empty now and then.
  std::thread writer([&sent, out = std::move(pipe.write_end)]() mutable {
    std::size_t done = 0;
    for (std::size_t round = 0; done < sent.size(); ++round) {
      const std::size_t piece =
          std::min<std::size_t>(sent.size() - done, 1000 + ((round * 4099) % 70000));
      const ssize_t wrote = ::write(out.descriptor(), sent.data() + done, piece);
      ASSERT_GT(wrote, 0) << std::strerror(errno);
      done += static_cast<std::size_t>(wrote);
      if (round % 8 == 0) {
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  std::vector<std::byte> got;
  loop->spawn(read_to_end(in, 4096, got));
  ASSERT_TRUE(loop->run());
  writer.join();
  EXPECT_EQ(got, sent);
}

Task<> read_twice(AsyncDescriptor& in, std::atomic<bool>& waiting,
                  std::array<std::string, 2>& reads) {
  std::array<std::byte, 16> buffer{};
  waiting = true;
  reads[0] = told(co_await in.read(buffer, 10s));
  reads[1] = told(co_await in.read(buffer, 10s));
  co_return {};
}

// The writer's end closes while the reader waits, with nothing written:
// the waiting read wakes with 0, and so does every read after.
TEST_P(DescriptorOn, AReadWaitingOnAPipeEndsWithZeroWhenItsWriterCloses) {
  auto loop = create_loop();
  ASSERT_TRUE(loop);
  Pipe pipe = make_pipe();
  AsyncDescriptor in = adopted(*loop, std::move(pipe.read_end));
  std::atomic<bool> waiting = false;
  std::array<std::string, 2> reads;
  loop->spawn(read_twice(in, waiting, reads));
  std::thread closer([&waiting, out = std::move(pipe.write_end)]() mutable {
    while (!waiting) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(out.close());
  });
  ASSERT_TRUE(loop->run());
  closer.join();
  EXPECT_EQ(reads, (std::array<std::string, 2>{"0", "0"}));
}

Task<> write_and_write_all(AsyncDescriptor& out, std::string& wrote, std::string& wrote_all) {
  wrote = told(co_await out.write(bytes_of("lost"), 5s));
  wrote_all = told(co_await out.write_all(bytes_of("lost too")));
  co_return {};
}

// With SIGPIPE ignored, as a program that writes to pipes ignores it, a
// write to a pipe with no reader fails with EPIPE, named.
TEST_P(DescriptorOn, AWriteToAPipeWithNoReaderFailsWithBrokenPipe) {
  auto loop = create_loop();
  ASSERT_TRUE(loop);
  Pipe pipe = make_pipe();
  pipe.read_end.reset();
  AsyncDescriptor out = adopted(*loop, std::move(pipe.write_end));
  struct sigaction ignore{};
  struct sigaction previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  std::string wrote;
  std::string wrote_all;
  loop->spawn(write_and_write_all(out, wrote, wrote_all));
  ASSERT_TRUE(loop->run());
  ASSERT_EQ(::sigaction(SIGPIPE, &previous, nullptr), 0);
  EXPECT_EQ(wrote, "AsyncDescriptor.write: Broken pipe; code: 32");
  EXPECT_EQ(wrote_all, "AsyncDescriptor.write_all: Broken pipe; code: 32");
}

constexpr std::uint64_t posts = 5;

Task<> read_posts(AsyncDescriptor& wakes, std::atomic<std::uint64_t>& read_count,
                  std::vector<std::uint64_t>& counts) {
  while (counts.size() < posts) {
    std::uint64_t count = 0;
    auto read = co_await wakes.read(std::as_writable_bytes(std::span(&count, 1)), 10s);
    if (!read) {
      ADD_FAILURE() << read.error().str();
      co_return {};
    }
    EXPECT_EQ(*read, 8);
    counts.push_back(count);
    ++read_count;
  }
  co_return {};
}

// Each wake-up posted from another thread wakes the task waiting on the
// eventfd, with the count posted; the thread posts the next only once the
// last was read, so that every read has waited.
TEST_P(DescriptorOn, AnEventfdWakesItsReaderForEveryPostFromAThread) {
  auto loop = create_loop();
  ASSERT_TRUE(loop);
  const int event = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(event, 0) << std::strerror(errno);
  AsyncDescriptor wakes = adopted(*loop, OwnedFd(event));
  std::atomic<std::uint64_t> read_count = 0;
  std::vector<std::uint64_t> counts;
  loop->spawn(read_posts(wakes, read_count, counts));
  std::thread poster([&read_count, event] {
    for (std::uint64_t post = 1; post <= posts; ++post) {
      std::this_thread::sleep_for(5ms);
      ASSERT_EQ(::eventfd_write(event, post), 0);
      for (int tries = 0; read_count < post && tries < 10000; ++tries) {
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  ASSERT_TRUE(loop->run());
  poster.join();
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

Task<> read_three_posts(AsyncDescriptor& wakes, std::vector<std::uint64_t>& counts) {
  for (int round = 0; round < 3; ++round) {
    std::uint64_t count = 0;
    auto read = co_await wakes.read(std::as_writable_bytes(std::span(&count, 1)), 10s);
    EXPECT_TRUE(read) << read.error().str();
    counts.push_back(count);
  }
  co_return {};
}

Task<> post_three_times(EventLoop& loop, AsyncDescriptor& wakes) {
  for (std::uint64_t post = 1; post <= 3; ++post) {
    EXPECT_TRUE(co_await loop.sleep_for(5ms));
    const std::uint64_t value = post * 10;
    auto posted = co_await wakes.write_all(std::as_bytes(std::span(&value, 1)), 10s);
    EXPECT_TRUE(posted) << posted.error().str();
  }
  co_return {};
}

// One descriptor, both ways at once: a reader waits on the eventfd while
// another task of the loop posts to it through the same AsyncDescriptor.
TEST_P(DescriptorOn, AnEventfdPostedOnTheLoopWakesAReaderOnTheSameDescriptor) {
  auto loop = create_loop();
  ASSERT_TRUE(loop);
  const int event = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(event, 0) << std::strerror(errno);
  AsyncDescriptor wakes = adopted(*loop, OwnedFd(event));
  std::vector<std::uint64_t> counts;
  loop->spawn(read_three_posts(wakes, counts));
  loop->spawn(post_three_times(*loop, wakes));
  ASSERT_TRUE(loop->run());
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{10, 20, 30}));
}

// A read end with nothing in it and a write end that is full.
struct Blocked {
  AsyncDescriptor in;
  AsyncDescriptor out;
  Pipe kept;  // the other end of each, so that neither sees an end
};
Blocked blocked_pipes(EventLoop& loop) {
  Pipe empty = make_pipe();
  Pipe full = make_pipe();
  EXPECT_EQ(::fcntl(full.write_end.descriptor(), F_SETFL, O_NONBLOCK), 0);
  const std::vector<std::byte> filler(65536);
  while (::write(full.write_end.descriptor(), filler.data(), filler.size()) > 0) {
  }
  EXPECT_EQ(errno, EAGAIN);
  return {.in = adopted(loop, std::move(empty.read_end)),
          .out = adopted(loop, std::move(full.write_end)),
          .kept = {.read_end = std::move(full.read_end), .write_end = std::move(empty.write_end)}};
}

enum class Call : std::uint8_t { read, readable, write, write_all, writable };
struct TimeOutCase {
  Call call;
  std::chrono::milliseconds timeout;
};

Task<> try_to_time_out(Blocked& blocked, TimeOutCase timed, std::optional<int>& code) {
  std::array<std::byte, 64> buffer{};
  switch (timed.call) {
    case Call::read: {
      auto got = co_await blocked.in.read(buffer, timed.timeout);
      code = got ? 0 : got.error().code();
      break;
    }
    case Call::readable: {
      auto got = co_await blocked.in.readable(timed.timeout);
      code = got ? 0 : got.error().code();
      break;
    }
    case Call::write: {
      auto got = co_await blocked.out.write(buffer, timed.timeout);
      code = got ? 0 : got.error().code();
      break;
    }
    case Call::write_all: {
      auto got = co_await blocked.out.write_all(buffer, timed.timeout);
      code = got ? 0 : got.error().code();
      break;
    }
    case Call::writable: {
      auto got = co_await blocked.out.writable(timed.timeout);
      code = got ? 0 : got.error().code();
      break;
    }
  }
  co_return {};
}

// Each call that cannot complete ends with ETIMEDOUT when its time runs
// out, zero trying once; each wait ends, proving the timer was kept.
TEST_P(DescriptorOn, EveryCallThatCannotCompleteTimesOut) {
  auto loop = create_loop();
  ASSERT_TRUE(loop);
  Blocked blocked = blocked_pipes(*loop);
  for (const TimeOutCase& timed : {TimeOutCase{.call = Call::read, .timeout = 0ms},
                                   TimeOutCase{.call = Call::read, .timeout = 30ms},
                                   TimeOutCase{.call = Call::readable, .timeout = 0ms},
                                   TimeOutCase{.call = Call::readable, .timeout = 30ms},
                                   TimeOutCase{.call = Call::write, .timeout = 0ms},
                                   TimeOutCase{.call = Call::write, .timeout = 30ms},
                                   TimeOutCase{.call = Call::write_all, .timeout = 30ms},
                                   TimeOutCase{.call = Call::writable, .timeout = 30ms}}) {
    std::optional<int> code;
    loop->spawn(try_to_time_out(blocked, timed, code));
    ASSERT_TRUE(loop->run());
    EXPECT_EQ(code, ETIMEDOUT) << "call " << static_cast<int>(timed.call) << " within "
                               << timed.timeout.count() << "ms";
  }
}

Task<> read_once_at_once(AsyncDescriptor& in, std::string& got) {
  std::array<std::byte, 64> buffer{};
  auto read = co_await in.read(buffer, 0ms);
  EXPECT_TRUE(read) << read.error().str();
  if (read) {
    got = text_of(std::span(buffer).first(static_cast<std::size_t>(*read)));
  }
  co_return {};
}

// What a zero time-out finds there, it takes.
TEST_P(DescriptorOn, AZeroTimeOutReadsWhatIsThere) {
  auto loop = create_loop();
  ASSERT_TRUE(loop);
  Pipe pipe = make_pipe();
  ASSERT_EQ(::write(pipe.write_end.descriptor(), "ready", 5), 5);
  AsyncDescriptor in = adopted(*loop, std::move(pipe.read_end));
  std::string got;
  loop->spawn(read_once_at_once(in, got));
  ASSERT_TRUE(loop->run());
  EXPECT_EQ(got, "ready");
}

Task<> read_and_keep_code(AsyncDescriptor& in, std::optional<int>& code) {
  std::array<std::byte, 8> buffer{};
  auto got = co_await in.read(buffer, 10s);
  code = got ? 0 : got.error().code();
  co_return {};
}

Task<> write_all_and_keep_code(AsyncDescriptor& out, std::optional<int>& code) {
  auto got = co_await out.write_all(patterned(1000));
  code = got ? 0 : got.error().code();
  co_return {};
}

Task<> close_both_later(EventLoop& loop, AsyncDescriptor& in, AsyncDescriptor& out) {
  EXPECT_TRUE(co_await loop.sleep_for(20ms));
  EXPECT_TRUE(in.close());
  EXPECT_TRUE(out.close());
  co_return {};
}

// Closed by another task while one waits to read and one to write: both
// waits end with ECANCELED, and the close leaves a borrowed descriptor
// open as it does an owned one closed.
TEST_P(DescriptorOn, ClosingWhileTasksWaitEndsTheirWaitsWithCancelled) {
  for (const bool borrowed : {false, true}) {
    auto loop = create_loop();
    ASSERT_TRUE(loop);
    Blocked blocked = blocked_pipes(*loop);
    // The reading side again, as a borrowed read end when asked.
    Pipe borrowed_pipe = make_pipe();
    std::optional<AsyncDescriptor> borrowed_in;
    if (borrowed) {
      auto served = loop->borrow(borrowed_pipe.read_end.descriptor());
      ASSERT_TRUE(served) << served.error().str();
      borrowed_in.emplace(std::move(*served));
    }
    AsyncDescriptor& in = borrowed ? *borrowed_in : blocked.in;
    const int in_descriptor = in.descriptor();
    std::optional<int> read_code;
    std::optional<int> write_code;
    loop->spawn(read_and_keep_code(in, read_code));
    loop->spawn(write_all_and_keep_code(blocked.out, write_code));
    loop->spawn(close_both_later(*loop, in, blocked.out));
    ASSERT_TRUE(loop->run());
    EXPECT_EQ(read_code, ECANCELED) << (borrowed ? "borrowed" : "owned");
    EXPECT_EQ(write_code, ECANCELED);
    EXPECT_EQ(testing::is_open(in_descriptor), borrowed);
    // Closed already: a second close says so.
    auto again = blocked.out.close();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().str(), "AsyncDescriptor.close: Bad file descriptor; code: 9");
  }
}

TEST_P(DescriptorOn, ASecondReaderOfOneDescriptorIsRefusedAsBusy) {
  auto loop = create_loop();
  ASSERT_TRUE(loop);
  Blocked blocked = blocked_pipes(*loop);
  std::optional<int> first;
  std::optional<int> second;
  auto reader = [](AsyncDescriptor& in, std::chrono::milliseconds timeout,
                   std::optional<int>& code) -> Task<> {
    std::array<std::byte, 8> buffer{};
    auto got = co_await in.read(buffer, timeout);
    code = got ? 0 : got.error().code();
    co_return {};
  };
  loop->spawn(reader(blocked.in, 50ms, first));
  loop->spawn(reader(blocked.in, 5s, second));
  ASSERT_TRUE(loop->run());
  EXPECT_EQ(first, ETIMEDOUT);
  EXPECT_EQ(second, EBUSY);
}

enum class End : std::uint8_t { destroyed, closed };
enum class Held : std::uint8_t { borrowed, adopted_duplicate };
struct ModeCase {
  Held held;
  End end;
  bool was_nonblocking;
};

Task<> read_one_then_none(AsyncDescriptor& in) {
  std::array<std::byte, 8> buffer{};
  auto got = co_await in.read(buffer, 5s);
  EXPECT_TRUE(got && *got == 1);
  auto none = co_await in.read(buffer, 10ms);
  EXPECT_FALSE(none);
  co_return {};
}

// Whether borrowed or adopted as a duplicate (which shares the open file,
// and so its mode, as a terminal's descriptors do), the descriptor is
// non-blocking while served and has its own mode back afterwards; a
// borrowed one stays open, an adopted duplicate is closed.
TEST_P(DescriptorOn, TheOpenFileGetsItsModeBackAndABorrowedOneStaysOpen) {
  for (const Held held : {Held::borrowed, Held::adopted_duplicate}) {
    for (const End end : {End::destroyed, End::closed}) {
      for (const bool was_nonblocking : {false, true}) {
        const ModeCase mode{.held = held, .end = end, .was_nonblocking = was_nonblocking};
        SCOPED_TRACE(::testing::Message()
                     << "held " << static_cast<int>(mode.held) << ", end "
                     << static_cast<int>(mode.end) << ", non-blocking " << mode.was_nonblocking);
        auto loop = create_loop();
        ASSERT_TRUE(loop);
        Pipe pipe = make_pipe();
        const int original = pipe.read_end.descriptor();
        ASSERT_EQ(::fcntl(original, F_SETFL, mode.was_nonblocking ? O_NONBLOCK : 0), 0);
        ASSERT_EQ(::write(pipe.write_end.descriptor(), "x", 1), 1);
        int served_descriptor = original;
        std::optional<AsyncDescriptor> served;
        if (mode.held == Held::borrowed) {
          auto borrowed = loop->borrow(original);
          ASSERT_TRUE(borrowed) << borrowed.error().str();
          served.emplace(std::move(*borrowed));
        } else {
          served_descriptor = ::fcntl(original, F_DUPFD_CLOEXEC, 0);
          ASSERT_GE(served_descriptor, 0);
          served.emplace(adopted(*loop, OwnedFd(served_descriptor)));
        }
        EXPECT_EQ(served->owns_descriptor(), mode.held == Held::adopted_duplicate);
        EXPECT_TRUE(testing::is_nonblocking(original));
        // Served through the loop, which registers it on epoll.
        loop->spawn(read_one_then_none(*served));
        ASSERT_TRUE(loop->run());
        if (mode.end == End::closed) {
          EXPECT_TRUE(served->close());
        } else {
          served.reset();
        }
        EXPECT_TRUE(testing::is_open(original));
        EXPECT_EQ(testing::is_nonblocking(original), mode.was_nonblocking);
        if (mode.held == Held::adopted_duplicate) {
          EXPECT_FALSE(testing::is_open(served_descriptor));
        }
      }
    }
  }
}

Task<> read_once(AsyncDescriptor& in, std::string& read) {
  std::array<std::byte, 8> buffer{};
  read = told(co_await in.read(buffer, 5s));
  co_return {};
}

// A descriptor borrowed, let go and borrowed again is served again: the
// first left the poll set as it went.
TEST_P(DescriptorOn, ADescriptorBorrowedAgainIsServedAgain) {
  auto loop = create_loop();
  ASSERT_TRUE(loop);
  Pipe pipe = make_pipe();
  for (int round = 0; round < 2; ++round) {
    auto served = loop->borrow(pipe.read_end.descriptor());
    ASSERT_TRUE(served) << served.error().str();
    std::string read;
    loop->spawn(read_once(*served, read));
    std::thread writer([&pipe] {
      std::this_thread::sleep_for(10ms);
      EXPECT_EQ(::write(pipe.write_end.descriptor(), "y", 1), 1);
    });
    ASSERT_TRUE(loop->run());
    writer.join();
    EXPECT_EQ(read, "1") << "round " << round;
  }
}

TEST_P(DescriptorOn, ABadDescriptorIsRefusedNamed) {
  auto loop = create_loop();
  ASSERT_TRUE(loop);
  const int closed = testing::next_free_descriptor();
  auto borrowed = loop->borrow(closed);
  ASSERT_FALSE(borrowed);
  EXPECT_EQ(borrowed.error().str(), "EventLoop.borrow: Bad file descriptor; code: 9");
  auto adopted_none = loop->adopt(OwnedFd());
  ASSERT_FALSE(adopted_none);
  EXPECT_EQ(adopted_none.error().str(), "EventLoop.adopt: Bad file descriptor; code: 9");
}

// A pseudo-terminal: the master is the keyboard, the served slave end what
// an interactive program reads. In canonical mode a line comes when it is
// ended, and one read gives one line, so a read that got less than its
// buffer still finds the next line at once.
struct Terminal {
  OwnedFd master;
  OwnedFd slave;
};
std::optional<Terminal> open_terminal() {
  OwnedFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master || ::grantpt(master.descriptor()) != 0 || ::unlockpt(master.descriptor()) != 0) {
    return std::nullopt;
  }
  std::array<char, 128> name{};
  if (::ptsname_r(master.descriptor(), name.data(), name.size()) != 0) {
    return std::nullopt;
  }
  OwnedFd slave(::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) {
    return std::nullopt;
  }
  return Terminal{.master = std::move(master), .slave = std::move(slave)};
}

void type_into(const Terminal& terminal, std::string_view keys) {
  ASSERT_EQ(::write(terminal.master.descriptor(), keys.data(), keys.size()),
            static_cast<ssize_t>(keys.size()));
}

Task<> read_lines_and_answer(AsyncDescriptor& keyboard, std::optional<int>& unended,
                             std::vector<std::string>& lines, std::atomic<bool>& waiting) {
  std::array<std::byte, 256> buffer{};
  // A line not yet ended is not there to be read.
  auto early = co_await keyboard.readable(30ms);
  unended = early ? 0 : early.error().code();
  waiting = true;
  for (int line = 0; line < 3; ++line) {
    auto got = co_await keyboard.read(buffer, 10s);
    if (!got) {
      ADD_FAILURE() << got.error().str();
      co_return {};
    }
    lines.push_back(text_of(std::span(buffer).first(static_cast<std::size_t>(*got))));
  }
  auto echoed = co_await keyboard.write_all(bytes_of("ok\n"), 10s);
  EXPECT_TRUE(echoed) << echoed.error().str();
  co_return {};
}

TEST_P(DescriptorOn, ATerminalGivesTheLinesTypedIntoIt) {
  auto loop = create_loop();
  ASSERT_TRUE(loop);
  auto terminal = open_terminal();
  if (!terminal) {
    GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
  }
  auto borrowed = loop->borrow(terminal->slave.descriptor());
  ASSERT_TRUE(borrowed) << borrowed.error().str();
  std::optional<AsyncDescriptor> served(std::move(*borrowed));
  type_into(*terminal, "ab");
  std::optional<int> unended;
  std::vector<std::string> lines;
  std::atomic<bool> waiting = false;
  loop->spawn(read_lines_and_answer(*served, unended, lines, waiting));
  std::thread typist([&terminal, &waiting] {
    while (!waiting) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(10ms);
    type_into(*terminal, "c\nsecond\nthird\n");
  });
  ASSERT_TRUE(loop->run());
  typist.join();
  EXPECT_EQ(unended, ETIMEDOUT);
  EXPECT_EQ(lines, (std::vector<std::string>{"abc\n", "second\n", "third\n"}));
  // What the program wrote reaches the master after the echo of the keys,
  // with the terminal's newline translation.
  std::string shown;
  std::array<char, 512> buffer{};
  pollfd master{.fd = terminal->master.descriptor(), .events = POLLIN, .revents = 0};
  while (shown.find("ok\r\n") == std::string::npos && ::poll(&master, 1, 5000) == 1) {
    const ssize_t got = ::read(master.fd, buffer.data(), buffer.size());
    ASSERT_GT(got, 0);
    shown.append(buffer.data(), static_cast<std::size_t>(got));
  }
  EXPECT_NE(shown.find("ok\r\n"), std::string::npos) << shown;
  served.reset();
  EXPECT_FALSE(testing::is_nonblocking(terminal->slave.descriptor()));
}

Task<> write_then_read_back(AsyncDescriptor& file, std::span<const std::byte> written,
                            std::vector<std::byte>& got) {
  EXPECT_TRUE(co_await file.writable(0ms));
  auto wrote = co_await file.write_all(written, 5s);
  EXPECT_TRUE(wrote) << wrote.error().str();
  EXPECT_EQ(::lseek(file.descriptor(), 0, SEEK_SET), 0);
  EXPECT_TRUE(co_await file.readable(0ms));
  EXPECT_TRUE(co_await read_to_end(file, 7000, got));
  co_return {};
}

// A regular file, which epoll refuses to watch: every call on it is made
// at once and completes, as a regular file is always ready.
TEST_P(DescriptorOn, ARegularFileIsWrittenAndReadWithoutWaiting) {
  auto loop = create_loop();
  ASSERT_TRUE(loop);
  const int file = ::memfd_create("async_descriptor_test", MFD_CLOEXEC);
  ASSERT_GE(file, 0) << std::strerror(errno);
  auto poll_set = PollSet::create();
  ASSERT_TRUE(poll_set);
  auto refused = poll_set->add(Socket(file), PollEvents::readable, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), EPERM);

  AsyncDescriptor served = adopted(*loop, OwnedFd(file));
  const auto written = patterned(200000);
  std::vector<std::byte> got;
  loop->spawn(write_then_read_back(served, written, got));
  ASSERT_TRUE(loop->run());
  EXPECT_EQ(got, written);
}

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace
}  // namespace brantle
