// SPDX-License-Identifier: MIT
#include "brantle/message.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "allocation_count.hpp"
#include "brantle/datagram_socket.hpp"
#include "brantle/listener.hpp"
#include "brantle/stream.hpp"
#include "loopback.hpp"
#include "owning.hpp"

namespace brantle {
namespace {

using testing::bytes_of;
using testing::Loopback;
using testing::open_descriptor_count;
using testing::text_of;

using Bytes = std::span<const std::byte>;

// Connected streams of each kind the vectored calls serve.
enum class Kind { local, tcp_v4, tcp_v6 };

// GoogleTest puts the result into the name of each test of the suite, so the names must differ and
// hold only letters, digits and underscores.
std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::local:
      return "local";
    case Kind::tcp_v4:
      return "tcp_v4";
    case Kind::tcp_v6:
      return "tcp_v6";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new Kind is left out.
  return "unknown";
}

// The ends are interchangeable. Callers unpack them as sender and receiver, and the pair is moved
// out of the result so that ownership of both sockets passes to the caller.
std::array<Stream, 2> local_pair() {
  auto made = Stream::pair();
  EXPECT_TRUE(made.has_value()) << made.error().str();
  return std::move(*made);
}

// Gives each test two connected ends whatever the transport, so the test bodies need no branch on
// the kind. By convention ends_[0] sends and ends_[1] receives.
class VectoredStream : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::local) {
      ends_ = local_pair();
      return;
    }
    const Loopback family = GetParam() == Kind::tcp_v4 ? Loopback::ipv4 : Loopback::ipv6;
    // A skip raised in SetUp also keeps the test body from running, so ends_ is not used
    // unconnected.
    if (const std::string why = testing::unavailable(family); !why.empty()) {
      GTEST_SKIP() << why;
    }
    // The listener lives only as long as SetUp, since an accepted connection does not depend on
    // it. Connecting before accepting works in one thread because the kernel queues the finished
    // connection.
    const auto listener = Listener::bind(testing::loopback_address(family));
    ASSERT_TRUE(listener.has_value()) << listener.error().str();
    auto client = Stream::connect(listener->local_addr().value());
    ASSERT_TRUE(client.has_value()) << client.error().str();
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted.has_value()) << accepted.error().str();
    ends_ = {std::move(*client), std::move(accepted->stream)};
  }
  std::array<Stream, 2> ends_;
};

TEST_P(VectoredStream, BuffersGoOutAsOneRunAndFillInOrder) {
  // The two sides are cut differently: 2 + 4 + 5 bytes go out and 4 + 3 + 4 come in, 11 each way.
  // The first two receive buffers therefore end in the middle of a sent piece, and the next buffer
  // has to go on from there.
  const std::array<Bytes, 3> parts{bytes_of("he"), bytes_of("llo "), bytes_of("world")};
  EXPECT_EQ(ends_[0].send_vectored(parts), 11);
  std::array<std::byte, 4> first{};
  std::array<std::byte, 3> second{};
  std::array<std::byte, 4> third{};
  const std::array<std::span<std::byte>, 3> into{first, second, third};
  // A TCP receive may return with only part of the bytes; wait_all holds the call until all 11 are
  // in, so that the count can be compared exactly.
  EXPECT_EQ(ends_[1].recv_vectored(into, MessageFlags::wait_all), 11);
  EXPECT_EQ(text_of(std::span(first).first(4)), "hell");
  EXPECT_EQ(text_of(std::span(second).first(3)), "o w");
  EXPECT_EQ(text_of(std::span(third).first(4)), "orld");
}

TEST_P(VectoredStream, PeekLeavesTheBytesForTheNextReceive) {
  EXPECT_EQ(ends_[0].send_vectored(std::array<Bytes, 1>{bytes_of("abc")}), 3);
  std::array<std::byte, 3> buffer{};
  const std::array<std::span<std::byte>, 1> into{buffer};
  EXPECT_EQ(ends_[1].recv_vectored(into, MessageFlags::peek | MessageFlags::wait_all), 3);
  // The count is the real check here: the buffer already holds "abc" from the peek, so the text
  // alone would not show that the bytes were still queued.
  EXPECT_EQ(ends_[1].recv_vectored(into), 3);
  EXPECT_EQ(text_of(std::span(buffer).first(3)), "abc");
}

INSTANTIATE_TEST_SUITE_P(Kinds, VectoredStream,
                         ::testing::Values(Kind::local, Kind::tcp_v4, Kind::tcp_v6), kind_name);

// The bound is this library's, checked before any call; at it, all goes.
TEST(Vectored, MoreBuffersThanTheBoundAreRefusedWithoutACall) {
  const auto [sender, receiver] = local_pair();
  const std::byte one{1};
  // The bound is 64, so the loop runs once at 64, where all goes through, and once at 65, where
  // both directions refuse.
  for (const std::size_t count : {max_buffers, max_buffers + 1}) {
    SCOPED_TRACE(count);
    // All the sent parts may view the same byte, but each receive span needs a slot of its own.
    // The storage has its full size from the start, as growing it would leave the spans pointing
    // at freed memory.
    const std::vector<Bytes> parts(count, Bytes(&one, 1));
    std::vector<std::byte> storage(count);
    std::vector<std::span<std::byte>> into;
    into.reserve(count);
    for (std::byte& slot : storage) {
      into.emplace_back(&slot, 1);
    }
    const auto sent = sender.send_vectored(parts);
    // At 65 the send was refused and nothing is waiting, so with dont_wait a missing check on this
    // side would show up as EAGAIN and not as a hang. At 64 the bytes are already queued, because
    // a local send puts them straight into the receiver's queue.
    const auto got = receiver.recv_vectored(into, MessageFlags::dont_wait);
    if (count == max_buffers) {
      EXPECT_EQ(sent, 64);
      EXPECT_EQ(got, 64);
      continue;
    }
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().str(), "Stream.send_vectored: more than 64 buffers; code: 22");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().str(), "Stream.recv_vectored: more than 64 buffers; code: 22");
    const auto datagrams = DatagramSocket::pair();
    ASSERT_TRUE(datagrams.has_value());
    // The datagram class has vectored calls of its own, which must keep the same bound.
    EXPECT_EQ((*datagrams)[0].send_vectored(parts).error().code(), EINVAL);
    EXPECT_EQ((*datagrams)[1].recv_vectored(into).error().code(), EINVAL);
  }
}

TEST(Vectored, ASendToAPeerThatHasGoneGivesBrokenPipeAndNoSignal) {
  auto [sender, receiver] = local_pair();
  ASSERT_TRUE(receiver.close().has_value());
  const std::array<Bytes, 2> parts{bytes_of("a"), bytes_of("b")};
  // By default a send to a closed stream raises SIGPIPE, which ends the process, so reaching the
  // checks below is part of the proof.
  const auto sent = sender.send_vectored(parts);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().str(), "Stream.send_vectored: Broken pipe; code: 32");
  // Sending descriptors is a separate call and must hold the signal back as well. The sender's own
  // descriptor serves as cargo because it is certainly open, so the broken pipe is the only thing
  // left to fail.
  const std::array<BorrowedFd, 1> passed{sender};
  const auto with_descriptors = sender.send_descriptors(bytes_of("x"), passed);
  ASSERT_FALSE(with_descriptors.has_value());
  EXPECT_EQ(with_descriptors.error().str(), "Stream.send_descriptors: Broken pipe; code: 32");
}

TEST(Vectored, AReceiveAfterThePeerHasGoneSeesTheEndOfTheStream) {
  auto [sender, receiver] = local_pair();
  ASSERT_TRUE(sender.close().has_value());
  std::array<std::byte, 4> buffer{};
  // Zero bytes into a buffer with room is the end of the stream, not an error. The end is a
  // lasting state, so the second kind of receive sees it too.
  EXPECT_EQ(receiver.recv_vectored(std::array<std::span<std::byte>, 1>{buffer}), 0);
  const auto got = receiver.recv_descriptors(buffer);
  ASSERT_TRUE(got.has_value()) << got.error().str();
  EXPECT_EQ(got->size(), 0);
  EXPECT_TRUE(got->descriptors().empty());
}

// Both sockets are bound, the sender as well. A UDP socket that is bound only by its first send
// keeps a wildcard local address, which would not equal the source address that the receiver sees.
class VectoredDatagram : public ::testing::TestWithParam<Loopback> {
 protected:
  void SetUp() override {
    if (const std::string why = testing::unavailable(GetParam()); !why.empty()) {
      GTEST_SKIP() << why;
    }
    auto receiver = DatagramSocket::bind(testing::loopback_address(GetParam()));
    ASSERT_TRUE(receiver.has_value()) << receiver.error().str();
    auto sender = DatagramSocket::bind(testing::loopback_address(GetParam()));
    ASSERT_TRUE(sender.has_value()) << sender.error().str();
    receiver_ = std::move(*receiver);
    sender_ = std::move(*sender);
  }
  DatagramSocket receiver_;
  DatagramSocket sender_;
};

TEST_P(VectoredDatagram, OneDatagramFromSeveralBuffersComesWithItsSender) {
  const std::array<Bytes, 3> parts{bytes_of("one "), bytes_of("two "), bytes_of("three")};
  EXPECT_EQ(sender_.send_to_vectored(parts, receiver_.local_addr().value()), 13);
  // The 13 bytes (4 + 4 + 5) meet 16 bytes of room: the first buffer takes 8 and the second the
  // last 5, which is why the text is put together from 8 and 5.
  std::array<std::byte, 8> first{};
  std::array<std::byte, 8> second{};
  const auto got = receiver_.recv_vectored(std::array<std::span<std::byte>, 2>{first, second});
  ASSERT_TRUE(got.has_value()) << got.error().str();
  EXPECT_EQ(got->size, 13);
  EXPECT_EQ(got->flags, MessageFlags::none);
  EXPECT_EQ(text_of(std::span(first).first(8)) + text_of(std::span(second).first(5)),
            "one two three");
  EXPECT_EQ(got->from, sender_.local_addr().value());
}

TEST_P(VectoredDatagram, ADatagramLongerThanTheBuffersIsReportedCutShort) {
  // send_vectored takes no destination, so the socket has to be connected first.
  ASSERT_TRUE(sender_.connect(receiver_.local_addr().value()).has_value());
  std::array<std::byte, 2> first{};
  std::array<std::byte, 2> second{};
  const std::array<std::span<std::byte>, 2> into{first, second};
  // "longer" has 6 bytes and the buffers hold 2 + 2, so "long" arrives and the kernel drops "er".
  // Both rounds report the cut, and the second round finds a fresh "long", which shows that the
  // dropped bytes did not stay in the queue.
  for (const MessageFlags asked : {MessageFlags::none, MessageFlags::truncated}) {
    EXPECT_EQ(sender_.send_vectored(std::array<Bytes, 1>{bytes_of("longer")}), 6);
    const auto got = receiver_.recv_vectored(into, asked);
    ASSERT_TRUE(got.has_value()) << got.error().str();
    EXPECT_TRUE(has(got->flags, MessageFlags::truncated));
    // Asked for, the size is the datagram's own.
    EXPECT_EQ(got->size, asked == MessageFlags::truncated ? 6 : 4);
    EXPECT_EQ(text_of(std::span(first).first(2)) + text_of(std::span(second).first(2)), "long");
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, VectoredDatagram,
                         ::testing::Values(Loopback::ipv4, Loopback::ipv6),
                         [](const ::testing::TestParamInfo<Loopback>& tested) {
                           return std::string(testing::name_of(tested.param));
                         });

// Owns both ends, so they close when a test ends. Tests that pass a descriptor on only borrow from
// it, and the Pipe must outlive those borrowings.
struct Pipe {
  OwnedFd read;
  OwnedFd write;
};

Pipe make_pipe() {
  std::array<int, 2> ends{-1, -1};
  // pipe2 stores the read end first. Setting close-on-exec in the same call leaves no moment at
  // which another thread's fork and exec could inherit the pipe.
  EXPECT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
  return {.read = OwnedFd(ends[0]), .write = OwnedFd(ends[1])};
}

// A pipe and a socket go out; each arrives as a new descriptor that works
// and is close-on-exec, while the sender's stay open.
template <typename Pair>
void pass_a_pipe_and_a_socket(const Pair& carrier, Bytes message) {
  // The carrier is anything indexed 0 and 1, so one body serves streams and datagram sockets. The
  // local pair made next is part of the cargo, not a second carrier.
  const Pipe pipe = make_pipe();
  const auto [near, far] = local_pair();
  // Descriptors arrive in the order in which they were sent, and the checks below rely on it:
  // index 0 is the pipe's read end and index 1 the socket.
  const std::array<BorrowedFd, 2> passed{pipe.read, far};
  EXPECT_EQ(carrier[0].send_descriptors(message, passed),
            static_cast<std::int32_t>(message.size()));
  std::array<std::byte, 8> buffer{};
  auto got = carrier[1].recv_descriptors(buffer);
  ASSERT_TRUE(got.has_value()) << got.error().str();
  EXPECT_EQ(got->size(), static_cast<std::int32_t>(message.size()));
  ASSERT_EQ(got->descriptors().size(), 2U);
  for (const OwnedFd& arrived : got->descriptors()) {
    EXPECT_TRUE(testing::has_cloexec(arrived.descriptor()));
    // Both ends live in one process and share one descriptor table, so an equal number would mean
    // that no new descriptor had been made.
    EXPECT_NE(arrived.descriptor(), pipe.read.descriptor());
    EXPECT_NE(arrived.descriptor(), far.handle().descriptor());
  }
  EXPECT_TRUE(testing::is_open(pipe.read.descriptor()));
  EXPECT_TRUE(testing::is_open(far.handle().descriptor()));

  // Written through the sender's write end and read through the received copy: different numbers,
  // but the same open pipe behind them.
  ASSERT_EQ(::write(pipe.write.descriptor(), "pipe", 4), 4);
  EXPECT_EQ(got->descriptors()[0].read(buffer), 4);
  EXPECT_EQ(text_of(std::span(buffer).first(4)), "pipe");
  // Moving the descriptor out makes the new Stream its owner. It is a second descriptor for the
  // same socket as far, so what it sends comes out at near.
  const Stream passed_stream(std::move(got->descriptors()[1]));
  EXPECT_EQ(passed_stream.send(bytes_of("sock")), 4);
  EXPECT_EQ(near.recv(buffer), 4);
  EXPECT_EQ(text_of(std::span(buffer).first(4)), "sock");
}

TEST(Descriptors, APipeAndASocketPassOverALocalStream) {
  pass_a_pipe_and_a_socket(local_pair(), bytes_of("fds"));
}

TEST(Descriptors, APipeAndASocketPassOverALocalDatagramPairEvenWithNoBytes) {
  const auto pair = DatagramSocket::pair();
  ASSERT_TRUE(pair.has_value()) << pair.error().str();
  // An empty datagram is still a message and can carry descriptors. A stream has no empty message,
  // so there the same send is refused, as WhatTheLimitsRefuseReachesNoCall checks.
  pass_a_pipe_and_a_socket(*pair, Bytes());
}

// The bytes travel with the descriptors, and a buffer too small for them
// takes only what fits: a stream keeps the rest for the next receive, a
// datagram is reported cut short.
TEST(Descriptors, TheirBytesComeWithThemAndABufferTakesOnlyWhatFits) {
  const Pipe pipe = make_pipe();
  // Used for both halves of the test: a send only borrows the descriptor, so the same one can go
  // out again.
  const std::array<BorrowedFd, 1> passed{pipe.read};
  std::array<std::byte, 4> small{};
  {
    const auto [sender, receiver] = local_pair();
    ASSERT_EQ(sender.send_descriptors(bytes_of("abcdefgh"), passed), 8);
    const auto got = receiver.recv_descriptors(small);
    ASSERT_TRUE(got.has_value()) << got.error().str();
    EXPECT_EQ(got->size(), 4);
    EXPECT_EQ(text_of(small), "abcd");
    // Descriptors are tied to the start of the bytes they were sent with, so the one sent comes
    // with the first four of the eight. No byte is lost on a stream, so truncated stays unset.
    EXPECT_EQ(got->descriptors().size(), 1U);
    EXPECT_FALSE(has(got->flags(), MessageFlags::truncated));
    EXPECT_EQ(receiver.recv(small), 4);
    EXPECT_EQ(text_of(small), "efgh");
  }
  const auto pair = DatagramSocket::pair();
  ASSERT_TRUE(pair.has_value()) << pair.error().str();
  ASSERT_EQ((*pair)[0].send_descriptors(bytes_of("abcdefgh"), passed), 8);
  const auto got = (*pair)[1].recv_descriptors(small);
  ASSERT_TRUE(got.has_value()) << got.error().str();
  EXPECT_EQ(got->size(), 4);
  EXPECT_EQ(text_of(small), "abcd");
  EXPECT_EQ(got->descriptors().size(), 1U);
  EXPECT_TRUE(has(got->flags(), MessageFlags::truncated));
}

// Credentials that the receiver asked the kernel to attach (SO_PASSCRED)
// come as a control message of their own, never taken for descriptors.
TEST(Descriptors, OtherControlMessagesAreNotTakenForDescriptors) {
  const auto [sender, receiver] = local_pair();
  ASSERT_TRUE(receiver.handle().set_option(SOL_SOCKET, SO_PASSCRED, 1).has_value());
  const Pipe pipe = make_pipe();
  const std::array<BorrowedFd, 1> passed{pipe.read};
  // A descriptor in flight takes no place in this process's table, so the count moves only when
  // the receive installs it: up by one inside the scope, and back once got is destroyed. A
  // credentials message taken for descriptors would upset one of these counts.
  const int open_before = open_descriptor_count();
  ASSERT_EQ(sender.send_descriptors(bytes_of("c"), passed), 1);
  std::array<std::byte, 4> buffer{};
  {
    const auto got = receiver.recv_descriptors(buffer);
    ASSERT_TRUE(got.has_value()) << got.error().str();
    ASSERT_EQ(got->descriptors().size(), 1U);
    EXPECT_EQ(open_descriptor_count(), open_before + 1);
  }
  EXPECT_EQ(open_descriptor_count(), open_before);
}

// What a receiver may ask the kernel to attach to every message beside the
// descriptors: the sender's credentials (SO_PASSCRED), a pidfd of the
// sending process (SO_PASSPIDFD, Linux 6.5, which older headers lack).
constexpr int so_passpidfd = 76;

// A set of socket options to turn on together in a receiver, with the name that traces and skip
// reasons show.
struct Attachment {
  std::string_view name;
  std::vector<int> options;
};

// Built once, on first use, and returned by reference. The order matters:
// APidfdThatComesWithEachMessageIsClosed takes index 1, the pidfd alone, and the loop over all of
// them reaches credentials before any option that an older kernel may refuse.
const std::array<Attachment, 3>& attachments() {
  static const std::array<Attachment, 3> all{{
      {.name = "credentials", .options = {SO_PASSCRED}},
      {.name = "pidfd", .options = {so_passpidfd}},
      {.name = "credentials and pidfd", .options = {SO_PASSCRED, so_passpidfd}},
  }};
  return all;
}

// Empty when `receiver` now asks for all of `attachment`, else why not.
std::string ask_for(const SocketBase& receiver, const Attachment& attachment) {
  for (const int option : attachment.options) {
    // Stops at the first option that the kernel refuses. Options set before it stay on, so a
    // socket that gets a reason back should not be used further.
    if (const auto set = receiver.handle().set_option(SOL_SOCKET, option, 1); !set) {
      return std::string(attachment.name) + ": " + set.error().str();
    }
  }
  return {};
}

// `sent` descriptors in one message, received with room for `most`: all
// arrive beside what else the kernel attached, with the message's byte and
// no flag, and nothing else stays open.
template <typename Pair>
void receive_beside(const Pair& carrier, const Attachment& attachment, std::size_t sent,
                    std::size_t most) {
  // GTEST_SKIP returns from this helper only, not from the test that called it, so the caller has
  // to look at IsSkipped itself.
  if (const std::string why = ask_for(carrier[1], attachment); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const Pipe pipe = make_pipe();
  // The same number repeated is enough, since the kernel installs a separate descriptor for each
  // entry: 3 sent gives 3 new ones.
  const std::vector<BorrowedFd> passed(sent, BorrowedFd(pipe.read));
  ASSERT_EQ(carrier[0].send_descriptors(bytes_of("m"), passed), 1);
  const int open_before = open_descriptor_count();
  std::array<std::byte, 4> buffer{};
  {
    const auto got = carrier[1].recv_descriptors(buffer, most);
    ASSERT_TRUE(got.has_value()) << got.error().str();
    EXPECT_EQ(got->size(), 1);
    EXPECT_EQ(got->flags(), MessageFlags::none);
    EXPECT_EQ(got->descriptors().size(), sent);
    // A pidfd left open beside the descriptors would make this sent + 1. The exact count shows
    // that it is already closed when the receive returns, not only when got goes away.
    EXPECT_EQ(open_descriptor_count(), open_before + static_cast<int>(sent));
  }
  EXPECT_EQ(open_descriptor_count(), open_before);
}

// Room for `most` descriptors is room for them and what comes beside them;
// the credentials alone once left 8 fewer, and a pidfd found no room.
TEST(Descriptors, RoomForThemHoldsWhatTheKernelAttachesBeside) {
  for (const Attachment& attachment : attachments()) {
    // Control data is padded to the platform's alignment. On a 64-bit system one 4-byte descriptor
    // takes 8 bytes, the same as two, so odd and even rooms leave different slack; hence the run
    // of small values beside the largest.
    for (const std::size_t most : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4},
                                   std::size_t{5}, max_descriptors}) {
      // The first value leaves spare room and the second fills it. With most at 1 they are the
      // same, and the case simply runs twice.
      for (const std::size_t sent : {std::size_t{1}, most}) {
        SCOPED_TRACE(::testing::Message()
                     << attachment.name << ", " << sent << " sent, room for " << most);
        // Each call gets a new pair, so that options set for one attachment do not carry over to
        // the next.
        receive_beside(local_pair(), attachment, sent, most);
        const auto datagrams = DatagramSocket::pair();
        ASSERT_TRUE(datagrams.has_value()) << datagrams.error().str();
        receive_beside(*datagrams, attachment, sent, most);
        // Without this the loop would go on after a skip. What the kernel does support has been
        // checked by then, as far as it comes earlier in the order.
        if (::testing::Test::IsSkipped()) {
          return;
        }
      }
    }
  }
}

// The kernel installs a pidfd with every message on a socket that asked for
// one, descriptors or none; what nobody asked to keep is closed.
TEST(Descriptors, APidfdThatComesWithEachMessageIsClosed) {
  const auto [sender, receiver] = local_pair();
  const auto datagrams = DatagramSocket::pair();
  ASSERT_TRUE(datagrams.has_value()) << datagrams.error().str();
  // A braced list needs one element type, so both addresses are cast to the common base. The
  // datagram pair's second end is the one that receives below.
  for (const SocketBase* asking : {static_cast<const SocketBase*>(&receiver),
                                   static_cast<const SocketBase*>(&(*datagrams)[1])}) {
    if (const std::string why = ask_for(*asking, attachments()[1]); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }
  const Pipe pipe = make_pipe();
  const std::array<BorrowedFd, 1> passed{pipe.read};
  // Counted apart from the total, so that a failure tells a leaked pidfd from a leaked passed
  // descriptor.
  const int pidfds_before = testing::open_descriptors_to("anon_inode:[pidfd]");
  const int open_before = open_descriptor_count();
  std::array<std::byte, 1> buffer{};
  // Each round takes three messages, so a pidfd kept for each would show as 3 too many after the
  // first round and 9 after the last.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(sender.send_descriptors(bytes_of("d"), passed), 1);
    ASSERT_EQ(sender.send(bytes_of("n")), 1);
    ASSERT_EQ((*datagrams)[0].send_descriptors(bytes_of("g"), passed), 1);
    // The buffer holds a single byte, so each stream receive takes just one of the two messages
    // queued: first the one with a descriptor, then the plain one.
    const auto with_one = receiver.recv_descriptors(buffer);
    ASSERT_TRUE(with_one.has_value()) << with_one.error().str();
    EXPECT_EQ(with_one->descriptors().size(), 1U);
    const auto with_none = receiver.recv_descriptors(buffer);
    ASSERT_TRUE(with_none.has_value()) << with_none.error().str();
    EXPECT_EQ(with_none->size(), 1);
    EXPECT_TRUE(with_none->descriptors().empty());
    const auto datagram = (*datagrams)[1].recv_descriptors(buffer);
    ASSERT_TRUE(datagram.has_value()) << datagram.error().str();
    EXPECT_EQ(datagram->descriptors().size(), 1U);
    EXPECT_EQ(testing::open_descriptors_to("anon_inode:[pidfd]"), pidfds_before);
    // with_one and datagram still hold a descriptor each, which makes the 2. They close at the end
    // of the round, so the next one starts from the same count.
    EXPECT_EQ(open_descriptor_count(), open_before + 2);
  }
  EXPECT_EQ(open_descriptor_count(), open_before);
}

// Nothing waiting, asked not to wait: the system's EAGAIN, and no message.
TEST(Messages, AReceiveWithNothingWaitingIsTheSystemsError) {
  const auto [sender, receiver] = local_pair();
  std::array<std::byte, 4> buffer{};
  const auto descriptors =
      receiver.recv_descriptors(buffer, max_descriptors, MessageFlags::dont_wait);
  ASSERT_FALSE(descriptors.has_value());
  EXPECT_EQ(descriptors.error().code(), EAGAIN);
  const auto pair = DatagramSocket::pair();
  ASSERT_TRUE(pair.has_value()) << pair.error().str();
  const std::array<std::span<std::byte>, 1> into{buffer};
  const auto nothing = (*pair)[1].recv_vectored(into, MessageFlags::dont_wait);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().code(), EAGAIN);
  // An empty datagram is a message, of size 0.
  ASSERT_EQ((*pair)[0].send(Bytes()), 0);
  const auto empty = (*pair)[1].recv_vectored(into, MessageFlags::dont_wait);
  ASSERT_TRUE(empty.has_value()) << empty.error().str();
  // On a stream a size of 0 would mean that the peer has gone; here it counts as success, and only
  // EAGAIN says that nothing was there.
  EXPECT_EQ(empty->size, 0);
}

// More descriptors than the receiver has room for: those that fit arrive,
// the rest are closed, and the receive still reports its bytes, cut short,
// so that the stream goes on with the next message. Credentials beside the
// descriptors change none of it.
TEST(Descriptors, MoreThanTheReceiverTakesAreClosedAndTheBytesStillReported) {
  struct Case {
    std::size_t sent;
    std::size_t room;
  };
  for (const bool credentials : {false, true}) {
    // The pairs cover a small surplus, no room at all, and the full 16 sent against room for 15
    // and for 1, so from one descriptor too many up to fifteen.
    for (const Case c : {Case{.sent = 3, .room = 2}, Case{.sent = 1, .room = 0},
                         Case{.sent = max_descriptors, .room = max_descriptors - 1},
                         Case{.sent = max_descriptors, .room = 1}}) {
      SCOPED_TRACE(::testing::Message() << c.sent << " sent, room for " << c.room
                                        << (credentials ? ", credentials beside" : ""));
      const auto [sender, receiver] = local_pair();
      ASSERT_TRUE(
          receiver.handle().set_option(SOL_SOCKET, SO_PASSCRED, credentials ? 1 : 0).has_value());
      const Pipe pipe = make_pipe();
      const std::vector<BorrowedFd> passed(c.sent, BorrowedFd(pipe.read));
      ASSERT_EQ(sender.send_descriptors(bytes_of("m"), passed), 1);
      ASSERT_EQ(sender.send(bytes_of("next")), 4);
      const int before = open_descriptor_count();
      std::array<std::byte, 4> buffer{};
      {
        // The span is cut to one byte, the length of the first message, so that "next" is left for
        // the receive at the end.
        const auto got = receiver.recv_descriptors(std::span(buffer).first(1), c.room);
        ASSERT_TRUE(got.has_value()) << got.error().str();
        EXPECT_EQ(got->size(), 1);
        EXPECT_EQ(text_of(std::span(buffer).first(1)), "m");
        // The single byte arrived whole, so control_cut must stand alone, without truncated.
        EXPECT_EQ(got->flags(), MessageFlags::control_cut);
        EXPECT_EQ(got->descriptors().size(), c.room);
        // Only those that fit stay open: with 16 sent and room for 1 the count rises by 1.
        EXPECT_EQ(open_descriptor_count(), before + static_cast<int>(c.room));
      }
      EXPECT_EQ(open_descriptor_count(), before);
      EXPECT_EQ(receiver.recv(buffer), 4);
      EXPECT_EQ(text_of(buffer), "next");
    }
  }
}

TEST(Descriptors, WhatTheLimitsRefuseReachesNoCall) {
  const auto [sender, receiver] = local_pair();
  const Pipe pipe = make_pipe();
  // Seventeen copies of a descriptor that is open, so the number of them is the only thing to
  // refuse.
  const std::vector<BorrowedFd> too_many(max_descriptors + 1, BorrowedFd(pipe.read));
  const int before = open_descriptor_count();
  const auto many = sender.send_descriptors(bytes_of("m"), too_many);
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().str(), "Stream.send_descriptors: more than 16 descriptors; code: 22");
  const std::array<BorrowedFd, 1> one{pipe.read};
  const auto empty = sender.send_descriptors(Bytes(), one);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().str(),
            "Stream.send_descriptors: no bytes to carry the descriptors; code: 22");
  std::array<std::byte, 4> buffer{};
  const auto room = receiver.recv_descriptors(buffer, max_descriptors + 1);
  ASSERT_FALSE(room.has_value());
  EXPECT_EQ(room.error().str(),
            "Stream.recv_descriptors: room for more than 16 descriptors asked for; code: 22");
  // Nothing went out: the receiver finds nothing waiting.
  const std::array<std::span<std::byte>, 1> into{buffer};
  EXPECT_EQ(receiver.recv_vectored(into, MessageFlags::dont_wait).error().code(), EAGAIN);
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST(Descriptors, ANumberThatIsNotOpenIsRefusedByTheSystem) {
  const auto [sender, receiver] = local_pair();
  // The lowest unused number is not open, but it is the next to be handed out: anything opened
  // before the send would make it valid and spoil the test.
  const int closed = testing::next_free_descriptor();
  const std::array<BorrowedFd, 1> passed{BorrowedFd(closed)};
  const auto sent = sender.send_descriptors(bytes_of("m"), passed);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().str(), "Stream.send_descriptors: Bad file descriptor; code: 9");
}

// The receiving process may open no more descriptors (RLIMIT_NOFILE): Linux
// installs those it can, then sets MSG_CTRUNC and drops the rest: those
// arrive, the message reported cut short. In a child, so the lowered limit
// stays there; its exit status says what it saw.
TEST(Descriptors, AReceiverAtItsDescriptorLimitGetsThoseThatFitAndLeaksNothing) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtimes need descriptors of their own (UBSan's vptr check
  // opens files), so at the limit they fail first; the plain build runs it.
  GTEST_SKIP() << "no descriptor left for the sanitizer runtime";
#endif
  // Three descriptors are sent each time, so with room for 0, 1 or 2 the limit always cuts at
  // least one off.
  for (const int room : {0, 1, 2}) {
    SCOPED_TRACE(room);
    const auto [sender, receiver] = local_pair();
    const Pipe pipe = make_pipe();
    const std::array<BorrowedFd, 3> passed{pipe.read, pipe.read, pipe.write};
    // Queued before the fork. The child inherits the receiver and takes the message from the
    // shared queue; the parent must not receive it.
    ASSERT_EQ(sender.send_descriptors(bytes_of("m"), passed), 1);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      const int before = open_descriptor_count();
      const int lowest_free = testing::next_free_descriptor();
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      // RLIMIT_NOFILE bounds the descriptor number, not how many are open. With 7 as the lowest
      // free number and a room of 2 the limit is 9, which allows 7 and 8, provided both are free.
      // The hard limit stays as it was, because an unprivileged process can raise its soft limit
      // again only up to that.
      const rlimit lowered{.rlim_cur = static_cast<rlim_t>(lowest_free + room),
                           .rlim_max = limit.rlim_max};
      ::setrlimit(RLIMIT_NOFILE, &lowered);
      {
        std::array<std::byte, 4> buffer{};
        // The old limit comes back straight after the receive, so only the receive runs under the
        // lowered one. The scope then closes what got holds before the last count, and anything
        // still above the start is a leak.
        const auto got = receiver.recv_descriptors(buffer);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        // A failed EXPECT in the child would not reach the parent's results, so each outcome has
        // its own exit status. _exit also skips the exit handlers and buffered output that the
        // child copied from the parent.
        if (!got.has_value()) {
          ::_exit(10);
        }
        if (got->size() != 1 || got->flags() != MessageFlags::control_cut) {
          ::_exit(11);
        }
        if (got->descriptors().size() != static_cast<std::size_t>(room)) {
          ::_exit(12);
        }
      }
      ::_exit(open_descriptor_count() == before ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status means something only when the child ended by itself and was not killed by a
    // signal, so this comes first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10: an error, 11: not reported cut short, 12: too few or many kept, 13: a leak";
  }
}

TEST(Credentials, APairsPeerIsThisProcess) {
  // The kernel records the effective ids for a peer, hence geteuid and getegid, not the real ids.
  const PeerCredentials self{.pid = ::getpid(), .uid = ::geteuid(), .gid = ::getegid()};
  const auto [first, second] = local_pair();
  EXPECT_EQ(first.peer_credentials(), self);
  EXPECT_EQ(second.peer_credentials(), self);
  const auto datagrams = DatagramSocket::pair();
  ASSERT_TRUE(datagrams.has_value());
  EXPECT_EQ((*datagrams)[0].peer_credentials(), self);
}

// The kernel takes the credentials at connect, in the connecting process.
TEST(Credentials, AnAcceptedLocalStreamNamesTheProcessThatConnected) {
  std::string directory = (std::filesystem::temp_directory_path() / "message-XXXXXX").string();
  ASSERT_NE(::mkdtemp(directory.data()), nullptr);
  const Address path = Address::from_path(directory + "/s").value();
  // Bound and listening before the fork, so the child's connect cannot come too early.
  const auto listener = Listener::bind(path);
  ASSERT_TRUE(listener.has_value()) << listener.error().str();
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    const auto connected = Stream::connect(path);
    // The child blocks in recv on this one byte until the parent sends it.
    std::array<std::byte, 1> done{};
    // Stays connected until the parent has looked.
    ::_exit(connected && connected->recv(done) ? 0 : 1);
  }
  const auto accepted = listener->accept();
  ASSERT_TRUE(accepted.has_value()) << accepted.error().str();
  const auto credentials = accepted->stream.peer_credentials();
  ASSERT_TRUE(credentials.has_value()) << credentials.error().str();
  // The parent made the listener and the child connected, so the child's pid shows that the
  // credentials belong to the connecting side and not to this process.
  EXPECT_EQ(credentials->pid, child);
  EXPECT_EQ(credentials->uid, ::geteuid());
  // Lets the child out of its recv; without this byte the waitpid below would not return.
  EXPECT_EQ(accepted->stream.send(bytes_of("x")), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::filesystem::remove_all(directory);
}

TEST(Credentials, ASocketWithoutThemGivesAnError) {
  // A Stream made without a descriptor has nothing to ask about, and the answer is the system's
  // EBADF, 9.
  const Stream nothing;
  EXPECT_EQ(nothing.peer_credentials().error().str(),
            "Stream.peer_credentials: Bad file descriptor; code: 9");
  const auto listener = Listener::bind(testing::loopback_address(Loopback::ipv4));
  ASSERT_TRUE(listener.has_value()) << listener.error().str();
  const auto client = Stream::connect(listener->local_addr().value());
  ASSERT_TRUE(client.has_value()) << client.error().str();
  // Linux answers the credentials query on a TCP socket without an error but with no process in
  // it. The library turns that into a failure in its own words, with ENOPROTOOPT, 92, as the code.
  EXPECT_EQ(client->peer_credentials().error().str(),
            "Stream.peer_credentials: no peer credentials; code: 92");
  const auto udp = DatagramSocket::open(Family::ipv4);
  ASSERT_TRUE(udp.has_value());
  EXPECT_EQ(udp->peer_credentials().error().code(), ENOPROTOOPT);
}

// A receive reports the flags the system set, no more and no fewer: none
// for a plain message, never the MSG_CMSG_CLOEXEC that the descriptors'
// receive passes in. Each case sends `bytes` with `sent` descriptors and
// receives into two bytes with room for `room`.
TEST(Messages, TheFlagsReportedAreExactlyTheSystems) {
  // Chooses the kind of socket pair and the receiving call together, since a stream case and a
  // datagram case differ in both.
  enum class Receive { stream_descriptors, datagram_descriptors, datagram_vectored };
  struct Case {
    std::string_view name;
    Receive receive;
    std::string_view bytes;
    std::size_t sent;
    std::size_t room;
    MessageFlags reported;
  };
  const auto none = MessageFlags::none;
  const auto cut = MessageFlags::truncated;
  const auto control_cut = MessageFlags::control_cut;
  const std::array<Case, 10> cases{{
      {.name = "stream, a descriptor",
       .receive = Receive::stream_descriptors,
       .bytes = "ab",
       .sent = 1,
       .room = 1,
       .reported = none},
      {.name = "stream, none sent",
       .receive = Receive::stream_descriptors,
       .bytes = "ab",
       .sent = 0,
       .room = 1,
       .reported = none},
      {.name = "stream, more than the room",
       .receive = Receive::stream_descriptors,
       .bytes = "ab",
       .sent = 2,
       .room = 1,
       .reported = control_cut},
      {.name = "datagram, a descriptor",
       .receive = Receive::datagram_descriptors,
       .bytes = "ab",
       .sent = 1,
       .room = 1,
       .reported = none},
      {.name = "datagram, longer",
       .receive = Receive::datagram_descriptors,
       .bytes = "abc",
       .sent = 1,
       .room = 1,
       .reported = cut},
      {.name = "datagram, more than the room",
       .receive = Receive::datagram_descriptors,
       .bytes = "ab",
       .sent = 2,
       .room = 1,
       .reported = control_cut},
      {.name = "datagram, both",
       .receive = Receive::datagram_descriptors,
       .bytes = "abc",
       .sent = 2,
       .room = 1,
       .reported = cut | control_cut},
      {.name = "vectored datagram",
       .receive = Receive::datagram_vectored,
       .bytes = "ab",
       .sent = 0,
       .room = 0,
       .reported = none},
      {.name = "vectored datagram, longer",
       .receive = Receive::datagram_vectored,
       .bytes = "abc",
       .sent = 0,
       .room = 0,
       .reported = cut},
      // Descriptors with no room at all for them: the kernel drops them.
      {.name = "vectored datagram, descriptors",
       .receive = Receive::datagram_vectored,
       .bytes = "abc",
       .sent = 1,
       .room = 0,
       .reported = cut | control_cut},
  }};
  const Pipe pipe = make_pipe();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<BorrowedFd> passed(c.sent, BorrowedFd(pipe.read));
    // Two bytes of room decide the flags: "ab" fits, while "abc" is one too long for a datagram
    // and gives truncated. In the same way more descriptors than the room give control_cut, and a
    // case with both gives both.
    std::array<std::byte, 2> buffer{};
    const Bytes bytes = bytes_of(c.bytes);
    if (c.receive == Receive::stream_descriptors) {
      const auto [sender, receiver] = local_pair();
      // Each stream case carries "ab", hence the fixed 2. With no descriptors the stream goes
      // through plain send, whereas the datagram cases below use send_descriptors even with an
      // empty list, which must work as an ordinary send.
      ASSERT_EQ(c.sent == 0 ? sender.send(bytes) : sender.send_descriptors(bytes, passed), 2);
      const auto got = receiver.recv_descriptors(buffer, c.room);
      ASSERT_TRUE(got.has_value()) << got.error().str();
      EXPECT_EQ(got->flags(), c.reported);
      continue;
    }
    const auto pair = DatagramSocket::pair();
    ASSERT_TRUE(pair.has_value()) << pair.error().str();
    ASSERT_EQ((*pair)[0].send_descriptors(bytes, passed), static_cast<std::int32_t>(bytes.size()));
    if (c.receive == Receive::datagram_descriptors) {
      const auto got = (*pair)[1].recv_descriptors(buffer, c.room);
      ASSERT_TRUE(got.has_value()) << got.error().str();
      EXPECT_EQ(got->flags(), c.reported);
    } else {
      const auto got = (*pair)[1].recv_vectored(std::array<std::span<std::byte>, 1>{buffer});
      ASSERT_TRUE(got.has_value()) << got.error().str();
      EXPECT_EQ(got->flags, c.reported);
    }
  }
}

// The calls that succeed allocate nothing: errors alone build a message.
TEST(Messages, SuccessfulCallsAllocateNothing) {
  const auto [sender, receiver] = local_pair();
  const auto datagrams = DatagramSocket::pair();
  ASSERT_TRUE(datagrams.has_value());
  const Pipe pipe = make_pipe();
  const std::array<Bytes, 2> parts{bytes_of("ab"), bytes_of("cd")};
  std::array<std::byte, 8> buffer{};
  const std::array<std::span<std::byte>, 1> into{buffer};
  const std::array<BorrowedFd, 1> passed{pipe.read};

  // Everything the calls need exists by now, and no assertion stands between the two readings,
  // since sockets, containers and test messages may allocate on their own account.
  const long before = testing::allocations_so_far();
  // Each receive comes after the send that feeds it, so none of them has to wait. The chain stops
  // at the first failure, and all_went is checked before the count because a failed call builds a
  // message and would explain an allocation.
  const bool all_went =
      sender.send_vectored(parts).has_value() && receiver.recv_vectored(into).has_value() &&
      sender.send_descriptors(bytes_of("m"), passed).has_value() &&
      receiver.recv_descriptors(buffer).has_value() &&
      (*datagrams)[0].send_vectored(parts).has_value() &&
      (*datagrams)[1].recv_vectored(into).has_value() &&
      (*datagrams)[0].send_descriptors(Bytes(), passed).has_value() &&
      (*datagrams)[1].recv_descriptors(buffer).has_value() && sender.peer_credentials().has_value();
  const long after = testing::allocations_so_far();
  EXPECT_TRUE(all_went);
  EXPECT_EQ(after - before, 0);
}

}  // namespace
}  // namespace brantle
