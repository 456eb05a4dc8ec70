// SPDX-License-Identifier: MIT
#include "brantle/owned_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "owning.hpp"

namespace brantle {
namespace {

// Checks that an OwnedFd is the only owner of its descriptor: it cannot be copied, a move empties
// its source, and the number is closed once, by reset, close, assignment or destruction. The tests
// keep the plain number beside the owner, since an emptied owner no longer knows it, and ask
// is_open about it afterwards. Pipes and raw sockets supply the descriptors. Because the kernel
// reuses freed numbers, no other descriptor may be opened between a close and the check that
// follows it. The tests that take over descriptor 0 put standard input back before they check
// their results.
static_assert(!std::is_copy_constructible_v<OwnedFd>);
static_assert(!std::is_copy_assignable_v<OwnedFd>);
static_assert(std::is_nothrow_move_constructible_v<OwnedFd>);
static_assert(std::is_nothrow_move_assignable_v<OwnedFd>);

using testing::is_open;
using testing::text_of;

// Gives the read end first and the write end second, the order in which pipe2 fills the array. If
// pipe2 fails, both owners hold -1 and the failure is recorded.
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
    // release hands the number to the test, so the end of the block must leave it open and the
    // test closes it itself.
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
  // Asks for the lowest free number from 3 upwards, so the saved copy cannot land on a standard
  // stream.
  const int saved_input = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ASSERT_GE(saved_input, 0);
  const int other = ::dup(STDERR_FILENO);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::dup2(other, STDIN_FILENO), STDIN_FILENO);
  bool closed = false;
  {
    OwnedFd owner(STDIN_FILENO);
    // Closes 0 and takes over the other number, which the end of the block then closes.
    owner.reset(other);
    // Kept in a variable because standard input has to be restored before a check can fail and
    // report.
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
  // The number held before would leak if assignment merely overwrote it.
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
  EXPECT_EQ(read.close().error().str(), "OwnedFd.close: Bad file descriptor; code: 9");
}

TEST(OwnedFd, ReadsWhatWasWrittenThenTheEnd) {
  auto [read, write] = pipe_ends();
  ASSERT_EQ(::write(write.descriptor(), "abc", 3), 3);
  // The pipe reports its end only when no write end is open; without this close the second read
  // below would block forever.
  ASSERT_TRUE(write.close().has_value());
  std::array<std::byte, 8> buffer{};
  // A read returns what is there, 3 bytes, and does not wait to fill the 8.
  EXPECT_EQ(read.read(buffer), 3);
  EXPECT_EQ(text_of(std::span(buffer).first(3)), "abc");
  EXPECT_EQ(read.read(buffer), 0);
  EXPECT_EQ(write.read(buffer).error().str(), "OwnedFd.read: Bad file descriptor; code: 9");
}

// A socket made with the raw call, so that what closes it is only the code
// under test.
int raw_socket() {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(descriptor, 0);
  return descriptor;
}

// Linux hands out the lowest free number, so a socket opened now takes the
// number just freed: an owner that wrongly still held it would close this
// one. Checks that it stays open, then closes it.
void expect_reused_number_survives(int freed, const std::function<void()>& drop_owner) {
  const int reused = raw_socket();
  // Without the same number the check would prove nothing, so it stops here, before the owner is
  // dropped.
  ASSERT_EQ(reused, freed);
  drop_owner();
  EXPECT_TRUE(is_open(reused));
  ::close(reused);
}

TEST(OwnedFd, DefaultOwnsNothing) {
  const OwnedFd none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.descriptor(), -1);
  EXPECT_EQ(none.socket(), Socket());
}

TEST(OwnedFd, ClosesOnDestruction) {
  const int descriptor = raw_socket();
  {
    const OwnedFd owner{descriptor};
    EXPECT_TRUE(owner);
    EXPECT_EQ(owner.descriptor(), descriptor);
    EXPECT_EQ(owner.socket(), Socket(descriptor));
    EXPECT_TRUE(is_open(descriptor));
  }
  EXPECT_FALSE(is_open(descriptor));
}

// A process started without standard input hands 0 to its first socket:
// 0 is owned and closed like any other number.
TEST(OwnedFd, DescriptorZeroIsOwnedAndClosed) {
  const int saved_input = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ASSERT_GE(saved_input, 0);
  const int descriptor = raw_socket();
  // Puts the socket at 0 in place of standard input; closing the first number next leaves 0 as its
  // only descriptor.
  ASSERT_EQ(::dup2(descriptor, STDIN_FILENO), STDIN_FILENO);
  ::close(descriptor);
  bool owned = false;
  {
    const OwnedFd owner{STDIN_FILENO};
    owned = static_cast<bool>(owner);
  }
  const bool closed = !is_open(STDIN_FILENO);
  // Restored only after the closed state was read, since this call makes 0 open again.
  ASSERT_EQ(::dup2(saved_input, STDIN_FILENO), STDIN_FILENO);
  ::close(saved_input);
  EXPECT_TRUE(owned);
  EXPECT_TRUE(closed);
}

TEST(OwnedFd, ReleaseGivesTheDescriptorUpWithoutClosingIt) {
  const int descriptor = raw_socket();
  // Held by pointer so that the test can choose when the owner is destroyed.
  auto owner = std::make_unique<OwnedFd>(descriptor);
  const int released = owner->release();
  EXPECT_EQ(released, descriptor);
  EXPECT_FALSE(*owner);
  EXPECT_TRUE(is_open(descriptor));
  ::close(descriptor);
  // This reset belongs to the unique_ptr: it destroys the OwnedFd, whose destructor must find
  // nothing to close.
  expect_reused_number_survives(descriptor, [&] { owner.reset(); });
}

TEST(OwnedFd, MoveLeavesTheSourceEmptyAndOnlyTheTargetCloses) {
  const int descriptor = raw_socket();
  auto source = std::make_unique<OwnedFd>(descriptor);
  auto target = std::make_unique<OwnedFd>(std::move(*source));
  EXPECT_EQ(source->descriptor(), -1);
  EXPECT_EQ(target->descriptor(), descriptor);
  target.reset();
  EXPECT_FALSE(is_open(descriptor));
  // The source dies last, when its former number already names another socket, so a source that
  // was not emptied would be caught.
  expect_reused_number_survives(descriptor, [&] { source.reset(); });
}

TEST(OwnedFd, MoveAssignmentClosesWhatTheTargetHeld) {
  const int first = raw_socket();
  const int second = raw_socket();
  OwnedFd target{first};
  OwnedFd source{second};
  target = std::move(source);
  EXPECT_FALSE(is_open(first));
  EXPECT_TRUE(is_open(second));
  EXPECT_EQ(target.descriptor(), second);
  EXPECT_EQ(source.descriptor(), -1);  // NOLINT(bugprone-use-after-move)
}

TEST(OwnedFd, MoveAssignmentToItselfKeepsTheDescriptor) {
  const int descriptor = raw_socket();
  OwnedFd owner{descriptor};
  OwnedFd& same = owner;
  // The reference hides the self-move from compiler warnings. An assignment that closed its old
  // descriptor without regard to the source would lose the very one it should keep.
  owner = std::move(same);
  EXPECT_EQ(owner.descriptor(), descriptor);
  EXPECT_TRUE(is_open(descriptor));
}

TEST(OwnedFd, ResetClosesTheOldDescriptorAndOwnsTheNewOne) {
  const int first = raw_socket();
  const int second = raw_socket();
  OwnedFd owner{first};
  owner.reset(second);
  EXPECT_FALSE(is_open(first));
  EXPECT_EQ(owner.descriptor(), second);

  // Resetting to the number already held must do nothing: closing the old one first would leave
  // the owner with a dead number.
  owner.reset(second);
  EXPECT_TRUE(is_open(second));

  owner.reset();
  EXPECT_FALSE(is_open(second));
  EXPECT_FALSE(owner);
}

TEST(OwnedFd, CloseReportsAndLeavesNothingOwned) {
  const int descriptor = raw_socket();
  auto owner = std::make_unique<OwnedFd>(descriptor);
  EXPECT_TRUE(owner->close().has_value());
  EXPECT_EQ(owner->descriptor(), -1);
  EXPECT_FALSE(is_open(descriptor));

  // The owner is empty by now, so the second close reports EBADF (9) and cannot hit a number that
  // has since been reused.
  const auto again = owner->close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().str(), "OwnedFd.close: Bad file descriptor; code: 9");
  expect_reused_number_survives(descriptor, [&] { owner.reset(); });
}

}  // namespace
}  // namespace brantle
