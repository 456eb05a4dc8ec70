// SPDX-License-Identifier: MIT
#include "brantle/owned_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "descriptors.hpp"
#include "text_bytes.hpp"

namespace brantle {
namespace {

// Checks who closes a socket's descriptor, when, and that nothing closes it twice. The tests open
// a descriptor with raw_socket(), hand it to an owner, act on that owner, and then ask is_open()
// about the number itself. A second close is caught by expect_reused_number_survives(), which
// needs the number to be free and no lower one to be free, so the order of opens and closes in
// those tests matters. The assertions here fix at compile time that ownership moves without
// throwing and cannot be copied.
static_assert(!std::is_copy_constructible_v<OwnedSocket>);
static_assert(!std::is_copy_assignable_v<OwnedSocket>);
static_assert(std::is_nothrow_move_constructible_v<OwnedSocket>);
static_assert(std::is_nothrow_move_assignable_v<OwnedSocket>);

using testing::bytes_of;
using testing::is_open;
using testing::next_free_descriptor;

// A socket made with the raw call, so that what closes it is only the code
// under test.
int raw_socket() {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so works only in
  // functions that return void.
  EXPECT_GE(descriptor, 0);
  return descriptor;
}

// Linux hands out the lowest free number, so a socket opened now takes the
// number just freed: an owner that wrongly still held it would close this
// one. Checks that it stays open, then closes it.
void expect_reused_number_survives(int freed, const std::function<void()>& drop_owner) {
  const int reused = raw_socket();
  // If a lower number were free the new socket would land there and the check would prove nothing.
  // The assertion then leaves this helper before drop_owner() runs, but the calling test goes on.
  ASSERT_EQ(reused, freed);
  drop_owner();
  EXPECT_TRUE(is_open(reused));
  ::close(reused);
}

// Takes a plain handle, so the caller's owner still closes the socket. It makes a single recv of
// at most 32 bytes, enough for the short texts sent here.
std::string received_text(Socket socket) {
  std::array<std::byte, 32> buffer{};
  const auto got = socket.recv(buffer, 0);
  EXPECT_TRUE(got.has_value()) << got.error().str();
  if (!got) {
    return {};
  }
  // Only the bytes received become text: for "ping" that is the first 4 of the 32.
  return testing::text_of(std::span(buffer).first(static_cast<std::size_t>(*got)));
}

TEST(OwnedSocket, DefaultOwnsNothing) {
  const OwnedSocket none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get().descriptor(), -1);
}

TEST(OwnedSocket, ClosesOnDestruction) {
  const int descriptor = raw_socket();
  {
    // The braces matter: with parentheses this line would declare a function named owner taking a
    // Socket.
    const OwnedSocket owner{Socket(descriptor)};
    EXPECT_TRUE(owner);
    EXPECT_EQ(owner->descriptor(), descriptor);
    EXPECT_TRUE(is_open(descriptor));
  }
  EXPECT_FALSE(is_open(descriptor));
}

// A process started without standard input hands 0 to its first socket:
// 0 is owned and closed like any other number.
TEST(OwnedSocket, DescriptorZeroIsOwnedAndClosed) {
  // The third argument is the lowest number allowed, here 3, so the saved copy cannot land on one
  // of the standard streams.
  const int saved_input = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ASSERT_GE(saved_input, 0);
  const int descriptor = raw_socket();
  ASSERT_EQ(::dup2(descriptor, STDIN_FILENO), STDIN_FILENO);
  ::close(descriptor);
  bool owned = false;
  {
    const OwnedSocket owner{Socket(STDIN_FILENO)};
    owned = static_cast<bool>(owner);
  }
  // Must be read before the next line, which opens 0 again. The results wait in variables so that
  // standard input is back before they are checked.
  const bool closed = !is_open(STDIN_FILENO);
  ASSERT_EQ(::dup2(saved_input, STDIN_FILENO), STDIN_FILENO);
  ::close(saved_input);
  EXPECT_TRUE(owned);
  EXPECT_TRUE(closed);
}

TEST(OwnedSocket, ReleaseGivesTheDescriptorUpWithoutClosingIt) {
  const int descriptor = raw_socket();
  // Held by pointer so that the test picks the moment of destruction: owner.reset() below is the
  // pointer's reset, which destroys the OwnedSocket.
  auto owner = std::make_unique<OwnedSocket>(Socket(descriptor));
  const Socket released = owner->release();
  EXPECT_EQ(released.descriptor(), descriptor);
  EXPECT_FALSE(*owner);
  EXPECT_TRUE(is_open(descriptor));
  ::close(descriptor);
  expect_reused_number_survives(descriptor, [&] { owner.reset(); });
}

TEST(OwnedSocket, MoveLeavesTheSourceEmptyAndOnlyTheTargetCloses) {
  const int descriptor = raw_socket();
  auto source = std::make_unique<OwnedSocket>(Socket(descriptor));
  auto target = std::make_unique<OwnedSocket>(std::move(*source));
  EXPECT_EQ(source->get().descriptor(), -1);
  EXPECT_EQ(target->get().descriptor(), descriptor);
  target.reset();
  EXPECT_FALSE(is_open(descriptor));
  // The target has already closed the number, so a source that still remembered it would now close
  // the socket that reuses it.
  expect_reused_number_survives(descriptor, [&] { source.reset(); });
}

TEST(OwnedSocket, MoveAssignmentClosesWhatTheTargetHeld) {
  const int first = raw_socket();
  const int second = raw_socket();
  OwnedSocket target{Socket(first)};
  OwnedSocket source{Socket(second)};
  target = std::move(source);
  EXPECT_FALSE(is_open(first));
  EXPECT_TRUE(is_open(second));
  EXPECT_EQ(target.get().descriptor(), second);
  EXPECT_EQ(source.get().descriptor(), -1);  // NOLINT(bugprone-use-after-move)
}

TEST(OwnedSocket, MoveAssignmentToItselfKeepsTheDescriptor) {
  const int descriptor = raw_socket();
  OwnedSocket owner{Socket(descriptor)};
  OwnedSocket& same = owner;
  // Both sides are one object. An assignment that closed the target's descriptor before taking the
  // source's would leave the number closed here.
  owner = std::move(same);
  EXPECT_EQ(owner.get().descriptor(), descriptor);
  EXPECT_TRUE(is_open(descriptor));
}

TEST(OwnedSocket, ResetClosesTheOldDescriptorAndOwnsTheNewOne) {
  const int first = raw_socket();
  const int second = raw_socket();
  OwnedSocket owner{Socket(first)};
  owner.reset(Socket(second));
  EXPECT_FALSE(is_open(first));
  EXPECT_EQ(owner.get().descriptor(), second);

  // Resetting to the number already owned must not close it, or the owner would be left holding a
  // dead descriptor.
  owner.reset(Socket(second));
  EXPECT_TRUE(is_open(second));

  owner.reset();
  EXPECT_FALSE(is_open(second));
  EXPECT_FALSE(owner);
}

TEST(OwnedSocket, CloseReportsAndLeavesNothingOwned) {
  const int descriptor = raw_socket();
  auto owner = std::make_unique<OwnedSocket>(Socket(descriptor));
  EXPECT_TRUE(owner->close().has_value());
  EXPECT_EQ(owner->get().descriptor(), -1);
  EXPECT_FALSE(is_open(descriptor));

  // Nothing is owned any more, so a second close reports a bad descriptor instead of success.
  const auto again = owner->close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().str(), "Bad file descriptor; code: 9");
  expect_reused_number_survives(descriptor, [&] { owner.reset(); });
}

TEST(OwnedSocket, CreateOwnsANewSocket) {
  auto made = OwnedSocket::create(af_inet, sock_stream, 0);
  ASSERT_TRUE(made.has_value()) << made.error().str();
  const int descriptor = made->get().descriptor();
  EXPECT_TRUE(is_open(descriptor));
  EXPECT_EQ((*made)->get_option<std::int32_t>(sol_socket, so_type), sock_stream);
  // Assigning the failed result destroys the OwnedSocket held in `made`, which closes the first
  // descriptor.
  made = OwnedSocket::create(9999, sock_stream, 0);
  EXPECT_FALSE(is_open(descriptor));
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().str(), "Address family not supported by protocol; code: 97");
}

TEST(OwnedSocket, CreatePairOwnsTwoConnectedEndsAndClosesBoth) {
  // Declared outside the block so that the numbers can still be checked once both owners are gone.
  int first_descriptor = -1;
  int second_descriptor = -1;
  {
    const auto pair = OwnedSocket::create_pair(af_unix, sock_stream, 0);
    ASSERT_TRUE(pair.has_value()) << pair.error().str();
    const auto& [first, second] = *pair;
    first_descriptor = first->descriptor();
    second_descriptor = second->descriptor();
    ASSERT_TRUE(first->send(bytes_of("ping"), msg_nosignal).has_value());
    EXPECT_EQ(received_text(second.get()), "ping");
  }
  EXPECT_FALSE(is_open(first_descriptor));
  EXPECT_FALSE(is_open(second_descriptor));

  // The lowest free number is the same before and after the refused call, which shows that it left
  // no descriptor open.
  const int next = next_free_descriptor();
  const auto refused = OwnedSocket::create_pair(af_inet, sock_stream, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().str(), "Operation not supported; code: 95");
  EXPECT_EQ(next_free_descriptor(), next);
}

}  // namespace
}  // namespace brantle
