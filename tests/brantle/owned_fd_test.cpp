// SPDX-License-Identifier: MIT
#include "brantle/owned_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <utility>

#include "owning.hpp"

namespace brantle {
namespace {

using testing::is_open;
using testing::text_of;

std::array<OwnedFd, 2> pipe_ends() {
  std::array<int, 2> ends{-1, -1};
  EXPECT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
  return {OwnedFd(ends[0]), OwnedFd(ends[1])};
}

TEST(OwnedFd, ClosesWhatItOwnsOnceAndOnlyThat) {
  int kept = -1;
  int dropped = -1;
  {
    auto [read, write] = pipe_ends();
    dropped = read.descriptor();
    kept = write.release();
    EXPECT_FALSE(write);
    OwnedFd moved = std::move(read);
    EXPECT_FALSE(read);  // NOLINT(bugprone-use-after-move): moved-from owns nothing
    EXPECT_EQ(moved.descriptor(), dropped);
    moved.reset(dropped);  // the one it holds: not closed
    EXPECT_TRUE(is_open(dropped));
  }
  EXPECT_FALSE(is_open(dropped));
  EXPECT_TRUE(is_open(kept));
  ::close(kept);
}

// A process started without standard input may be handed 0 for a file: 0
// is owned and closed like any other number.
TEST(OwnedFd, DescriptorZeroIsClosedOnReset) {
  const int saved_input = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ASSERT_GE(saved_input, 0);
  const int other = ::dup(STDERR_FILENO);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::dup2(other, STDIN_FILENO), STDIN_FILENO);
  bool closed = false;
  {
    OwnedFd owner(STDIN_FILENO);
    owner.reset(other);
    closed = !testing::is_open(STDIN_FILENO);
  }
  ASSERT_EQ(::dup2(saved_input, STDIN_FILENO), STDIN_FILENO);
  ::close(saved_input);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(testing::is_open(other));
}

TEST(OwnedFd, MoveAssignmentClosesTheOldDescriptor) {
  auto [first_read, first_write] = pipe_ends();
  auto [second_read, second_write] = pipe_ends();
  const int old = first_read.descriptor();
  first_read = std::move(second_read);
  EXPECT_FALSE(is_open(old));
  EXPECT_TRUE(is_open(first_read.descriptor()));
}

TEST(OwnedFd, CloseReportsAndASecondCloseIsABadDescriptor) {
  auto [read, write] = pipe_ends();
  const int number = read.descriptor();
  EXPECT_TRUE(read.close().has_value());
  EXPECT_FALSE(read);
  EXPECT_FALSE(is_open(number));
  EXPECT_EQ(read.close().error().str(), "Bad file descriptor; code: 9");
}

TEST(OwnedFd, ReadsWhatWasWrittenThenTheEnd) {
  auto [read, write] = pipe_ends();
  ASSERT_EQ(::write(write.descriptor(), "abc", 3), 3);
  ASSERT_TRUE(write.close().has_value());
  std::array<std::byte, 8> buffer{};
  EXPECT_EQ(read.read(buffer), 3);
  EXPECT_EQ(text_of(std::span(buffer).first(3)), "abc");
  EXPECT_EQ(read.read(buffer), 0);
  EXPECT_EQ(write.read(buffer).error().str(), "Bad file descriptor; code: 9");
}

TEST(OwnedFd, IntoSocketHandsTheDescriptorOver) {
  auto [read, write] = pipe_ends();
  const int number = read.descriptor();
  {
    const OwnedSocket socket = std::move(read).into_socket();
    EXPECT_FALSE(read);  // NOLINT(bugprone-use-after-move): moved-from owns nothing
    EXPECT_EQ(socket.get().descriptor(), number);
  }
  EXPECT_FALSE(is_open(number));
}

}  // namespace
}  // namespace brantle
