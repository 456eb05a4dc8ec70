// SPDX-License-Identifier: MIT
#include "brantle/poll_set.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "brantle/listener.hpp"
#include "brantle/stream.hpp"
#include "owning.hpp"

namespace brantle {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::bytes_of;
using testing::Loopback;

// Runs PollSet against real epoll descriptors and connected streams, checking what it reports, how
// long it waits, how sockets join and leave, and when its descriptor closes. The usual path is
// make_set() and make_pair(), add() on one end under a token, an action on the other end, then
// wait_once() for the count and first event. Expected bits are written as the system's EPOLL
// constants, so a wrong mapping in PollEvents would show. Tests that replace standard input or a
// signal handler put it back before their final checks. The token uses the upper 32 bits too, so
// one cut to 0x76543210 would not match.
constexpr std::uint64_t token = 0xFEDC'BA98'7654'3210;
constexpr auto at_once = 0ms;

PollSet make_set() {
  auto made = PollSet::create();
  EXPECT_TRUE(made.has_value()) << made.error().str();
  return std::move(*made);
}

std::array<Stream, 2> make_pair() {
  auto made = Stream::pair();
  EXPECT_TRUE(made.has_value()) << made.error().str();
  return std::move(*made);
}

// One wait with room for a few events: how many came, and the first.
struct Waited {
  std::size_t count = 0;
  PollEvent first{};
};

// A failed wait is recorded as a test failure and then counts as 0 events. With a count of 0,
// `first` is just the empty event the array started with, so check the count before reading it.
Waited wait_once(const PollSet& set, std::chrono::milliseconds timeout = at_once) {
  std::array<PollEvent, 4> events{};
  const auto count = set.wait(events, timeout);
  EXPECT_TRUE(count.has_value()) << count.error().str();
  return {.count = count.value_or(0), .first = events[0]};
}

// Each case does something to one end of a pair and names what the other
// end, watched for `watched`, must report: exactly those bits.
struct ReportCase {
  std::string name;
  PollEvents watched;
  std::function<void(Stream&)> act_on_peer;
  std::uint32_t reported;
};

TEST(PollSetEvents, ReportsExactlyWhatHappened) {
  const auto nothing = [](Stream&) {};
  // An ASSERT in these lambdas leaves only the lambda; the test itself goes on to its wait.
  const auto send = [](Stream& peer) { ASSERT_TRUE(peer.send(bytes_of("ping")).has_value()); };
  const auto shut = [](Stream& peer) { ASSERT_TRUE(peer.shutdown(Shutdown::write).has_value()); };
  const auto close = [](Stream& peer) { ASSERT_TRUE(peer.close().has_value()); };
  // `act` is a template parameter because each lambda has its own type. Storing it in the
  // std::function member gives all the cases one type, which the array below needs.
  const auto watch = [](const char* name, PollEvents watched, auto act, std::uint32_t reported) {
    return ReportCase{.name = name, .watched = watched, .act_on_peer = act, .reported = reported};
  };
  // EPOLLRDHUP comes only when asked for, so a shut-down peer watched for `readable` alone gives
  // just EPOLLIN. EPOLLHUP cannot be masked: the last case asks for nothing and still gets it.
  const std::array cases{
      watch("idle stream is writable only", PollEvents::readable | PollEvents::writable, nothing,
            EPOLLOUT),
      watch("readable after a send", PollEvents::readable, send, EPOLLIN),
      watch("readable and writable after a send", PollEvents::readable | PollEvents::writable, send,
            EPOLLIN | EPOLLOUT),
      watch("end of stream is readable", PollEvents::readable, shut, EPOLLIN),
      watch("peer shut down when asked for", PollEvents::readable | PollEvents::peer_shut_down,
            shut, EPOLLIN | EPOLLRDHUP),
      watch("hang-up after a close", PollEvents::readable | PollEvents::peer_shut_down, close,
            EPOLLIN | EPOLLRDHUP | EPOLLHUP),
      watch("hang-up though nothing was asked for", PollEvents(), close, EPOLLHUP),
  };
  for (const ReportCase& each : cases) {
    SCOPED_TRACE(each.name);
    const PollSet set = make_set();
    // A new pair for each case, since some actions shut or close the peer for good. Both ends stay
    // in scope during the wait; a peer destroyed early would itself cause a hang-up.
    auto [watched, peer] = make_pair();
    ASSERT_TRUE(set.add(watched, each.watched, token).has_value());
    each.act_on_peer(peer);
    const Waited waited = wait_once(set);
    ASSERT_EQ(waited.count, 1U);
    EXPECT_EQ(waited.first.token(), token);
    // Compares the whole mask, so an extra bit fails as surely as a missing one. The accessors are
    // then checked against the same mask: for EPOLLIN | EPOLLRDHUP, readable() and
    // peer_shut_down() are true and the others false.
    EXPECT_EQ(waited.first.bits(), each.reported);
    EXPECT_EQ(waited.first.readable(), (each.reported & EPOLLIN) != 0);
    EXPECT_EQ(waited.first.writable(), (each.reported & EPOLLOUT) != 0);
    EXPECT_EQ(waited.first.peer_shut_down(), (each.reported & EPOLLRDHUP) != 0);
    EXPECT_EQ(waited.first.hang_up(), (each.reported & EPOLLHUP) != 0);
    EXPECT_FALSE(waited.first.error());
  }
}

TEST(PollSetEvents, NothingReadyGivesNoEvent) {
  const PollSet set = make_set();
  auto [watched, peer] = make_pair();
  ASSERT_TRUE(set.add(watched, PollEvents::readable, token).has_value());
  EXPECT_EQ(wait_once(set).count, 0U);
}

// A zero time-out looks without waiting: nothing yet, then what came.
TEST(PollSetWait, ZeroTimeOutLooksWithoutWaiting) {
  const PollSet set = make_set();
  auto [watched, peer] = make_pair();
  ASSERT_TRUE(set.add(watched, PollEvents::readable, token).has_value());
  EXPECT_EQ(wait_once(set, 0ms).count, 0U);
  ASSERT_TRUE(peer.send_all(bytes_of("x")).has_value());
  EXPECT_EQ(wait_once(set, 0ms).count, 1U);
}

TEST(PollSetEvents, ResetIsAnError) {
  for (const Loopback family : {Loopback::ipv4, Loopback::ipv6}) {
    if (const std::string why = testing::unavailable(family); !why.empty()) {
      GTEST_SKIP() << why;
    }
    SCOPED_TRACE(std::string(testing::name_of(family)));
    auto listening = Listener::bind(testing::loopback_address(family));
    ASSERT_TRUE(listening.has_value()) << listening.error().str();
    const auto client = Stream::connect(*listening->local_addr());
    ASSERT_TRUE(client.has_value()) << client.error().str();
    {
      // Lives in its own block so that the accepted stream is closed before the set is made and
      // waited on.
      const auto accepted = listening->accept();
      ASSERT_TRUE(accepted.has_value());
      // A zero linger turns the close into a reset.
      ASSERT_TRUE(accepted->stream.set_linger(0s).has_value());
    }
    const PollSet set = make_set();
    ASSERT_TRUE(set.add(*client, PollEvents::readable, token).has_value());
    // Waits up to 5 s instead of looking once, because the reset may still be on its way over
    // loopback.
    const Waited waited = wait_once(set, 5s);
    ASSERT_EQ(waited.count, 1U);
    // Only `readable` was asked for; epoll reports error and hang-up regardless.
    EXPECT_TRUE(waited.first.error());
    EXPECT_TRUE(waited.first.hang_up());
    EXPECT_EQ(client->take_error(), ECONNRESET);
  }
}

TEST(PollSetEvents, TokensComeBackWithTheirSockets) {
  const PollSet set = make_set();
  std::array pairs{make_pair(), make_pair(), make_pair()};
  for (std::uint64_t i = 0; i < pairs.size(); ++i) {
    ASSERT_TRUE(set.add(pairs.at(i)[0], PollEvents::readable, token + i).has_value());
  }
  // Only the middle pair gets data, so the single event must carry token + 1; a set that mixed up
  // its registrations would return another token.
  ASSERT_TRUE(pairs[1][1].send(bytes_of("x")).has_value());
  const Waited waited = wait_once(set);
  ASSERT_EQ(waited.count, 1U);
  EXPECT_EQ(waited.first.token(), token + 1);
}

TEST(PollSetEvents, EventsBeyondTheRoomComeNextTime) {
  const PollSet set = make_set();
  std::array pairs{make_pair(), make_pair(), make_pair()};
  for (std::uint64_t i = 0; i < pairs.size(); ++i) {
    ASSERT_TRUE(set.add(pairs.at(i)[0], PollEvents::readable, i).has_value());
    ASSERT_TRUE(pairs.at(i)[1].send(bytes_of("x")).has_value());
  }
  std::set<std::uint64_t> seen;
  // Three sockets are ready but there is room for two. Nothing is read, so level-triggered sockets
  // stay ready, and epoll moves reported ones behind those still waiting. If the first round gives
  // 0 and 1, the second gives 2 and one of the earlier two, so both rounds count 2 and together
  // name all three.
  for (int round = 0; round < 2; ++round) {
    std::array<PollEvent, 2> events{};
    const auto count = set.wait(events, at_once);
    ASSERT_EQ(count, 2U);
    seen.insert(events[0].token());
    seen.insert(events[1].token());
  }
  EXPECT_EQ(seen, (std::set<std::uint64_t>{0, 1, 2}));
}

TEST(PollSetTriggering, LevelRepeatsAndEdgeReportsEachChangeOnce) {
  for (const bool edge : {false, true}) {
    SCOPED_TRACE(edge ? "edge-triggered" : "level-triggered");
    const PollSet set = make_set();
    auto [watched, peer] = make_pair();
    const PollEvents events =
        edge ? PollEvents::readable | PollEvents::edge_triggered : PollEvents::readable;
    ASSERT_TRUE(set.add(watched, events, token).has_value());
    ASSERT_TRUE(peer.send(bytes_of("one")).has_value());
    EXPECT_EQ(wait_once(set).count, 1U);
    // Nothing was read: level goes on reporting, edge waits for news.
    EXPECT_EQ(wait_once(set).count, edge ? 0U : 1U);
    ASSERT_TRUE(peer.send(bytes_of("two")).has_value());
    // The second send is a new change, so edge triggering reports again though "one" is still
    // unread. The three counts are 1, 1, 1 for level and 1, 0, 1 for edge.
    EXPECT_EQ(wait_once(set).count, 1U);
  }
}

TEST(PollSetTriggering, OneShotWaitsForModifyToRearm) {
  const PollSet set = make_set();
  auto [watched, peer] = make_pair();
  const PollEvents events = PollEvents::readable | PollEvents::one_shot;
  ASSERT_TRUE(set.add(watched, events, token).has_value());
  ASSERT_TRUE(peer.send(bytes_of("one")).has_value());
  EXPECT_EQ(wait_once(set).count, 1U);
  ASSERT_TRUE(peer.send(bytes_of("two")).has_value());
  // The first event disarmed the socket but left it in the set, so neither the unread "one" nor
  // the new "two" is reported.
  EXPECT_EQ(wait_once(set).count, 0U);

  // Rearming looks at the present state: the unread data is reported at once without another send,
  // and under the new token. That report disarms the socket again, hence the 0 at the end.
  ASSERT_TRUE(set.modify(watched, events, token + 1).has_value());
  const Waited rearmed = wait_once(set);
  ASSERT_EQ(rearmed.count, 1U);
  EXPECT_EQ(rearmed.first.token(), token + 1);
  EXPECT_EQ(wait_once(set).count, 0U);
}

TEST(PollSetMembership, ModifyReplacesTheEvents) {
  const PollSet set = make_set();
  auto [watched, peer] = make_pair();
  ASSERT_TRUE(set.add(watched, PollEvents::writable, token).has_value());
  EXPECT_EQ(wait_once(set).count, 1U);
  ASSERT_TRUE(set.modify(watched, PollEvents::readable, token).has_value());
  // An idle stream is writable but has nothing to read. Had modify added to the old events instead
  // of replacing them, the count would still be 1.
  EXPECT_EQ(wait_once(set).count, 0U);
}

TEST(PollSetMembership, RemovedSocketIsNotReported) {
  const PollSet set = make_set();
  auto [watched, peer] = make_pair();
  ASSERT_TRUE(set.add(watched, PollEvents::readable, token).has_value());
  ASSERT_TRUE(set.remove(watched).has_value());
  ASSERT_TRUE(peer.send(bytes_of("x")).has_value());
  EXPECT_EQ(wait_once(set).count, 0U);
  // And it can come back.
  ASSERT_TRUE(set.add(watched, PollEvents::readable, token).has_value());
  // The data came while the socket was outside the set. Adding it again checks what is ready now,
  // so the earlier send is not lost.
  EXPECT_EQ(wait_once(set).count, 1U);
}

TEST(PollSetMembership, TheHandleAndTheOwnerNameTheSameSocket) {
  const PollSet set = make_set();
  auto [watched, peer] = make_pair();
  ASSERT_TRUE(set.add(watched.handle(), PollEvents::readable, token).has_value());
  // Membership goes by descriptor: the owner names the same number as the handle added above, so
  // this is a duplicate. In the same way, removing through the owner leaves nothing for the handle
  // to remove.
  const auto again = set.add(watched, PollEvents::readable, token);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().str(), "PollSet.add: File exists; code: 17");
  ASSERT_TRUE(set.remove(watched).has_value());
  const auto gone = set.remove(watched.handle());
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().str(), "PollSet.remove: No such file or directory; code: 2");
  // The peer was never added, and modify does not add a socket that is missing.
  const auto never = set.modify(peer, PollEvents::readable, token);
  ASSERT_FALSE(never.has_value());
  EXPECT_TRUE(never.error() == std::errc::no_such_file_or_directory);
}

TEST(PollSetMembership, ClosedDescriptorIsRefused) {
  const PollSet set = make_set();
  auto [watched, peer] = make_pair();
  // Copies the number before the close. Nothing may be opened between that close and the loop
  // below, or the stale number would name a live descriptor again.
  const Socket stale = watched.handle();
  ASSERT_TRUE(watched.close().has_value());
  const Stream empty;
  for (const Socket socket : {stale, empty.handle()}) {
    const auto added = set.add(socket, PollEvents::readable, token);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().str(), "PollSet.add: Bad file descriptor; code: 9");
  }
  const auto by_owner = set.add(empty, PollEvents::readable, token);
  ASSERT_FALSE(by_owner.has_value());
  EXPECT_TRUE(by_owner.error() == std::errc::bad_file_descriptor);
}

TEST(PollSetMembership, ClosingTheSocketLeavesTheSet) {
  const PollSet set = make_set();
  auto [watched, peer] = make_pair();
  ASSERT_TRUE(set.add(peer, PollEvents::writable, token).has_value());
  ASSERT_TRUE(peer.close().has_value());
  // The peer was watched for `writable` and would have been reported while open. The kernel drops
  // a registration once the last descriptor of its open file is closed, so no remove call is
  // needed.
  EXPECT_EQ(wait_once(set).count, 0U);
}

TEST(PollSetWait, WaitsOutItsTimeOut) {
  const PollSet set = make_set();
  auto [watched, peer] = make_pair();
  ASSERT_TRUE(set.add(watched, PollEvents::readable, token).has_value());
  for (const auto timeout : {0ms, 200ms}) {
    const auto start = Clock::now();
    EXPECT_EQ(wait_once(set, timeout).count, 0U);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, timeout);
    // The extra second leaves room for a busy machine; only the lower bound is strict.
    EXPECT_LT(waited, timeout + 1s);
  }
}

TEST(PollSetWait, EndsAsSoonAsAnEventComes) {
  const PollSet set = make_set();
  auto [watched, peer] = make_pair();
  ASSERT_TRUE(set.add(watched, PollEvents::readable, token).has_value());
  std::thread sender([&peer] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(peer.send(bytes_of("x")).has_value());
  });
  const auto start = Clock::now();
  const Waited waited = wait_once(set, wait_forever);
  // The thread uses `peer` by reference and must end before it goes out of scope. Destroying a
  // std::thread that was not joined would also end the process.
  sender.join();
  EXPECT_EQ(waited.count, 1U);
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(PollSetWait, RefusesBeforeAnySystemCall) {
  const PollSet set = make_set();
  std::array<PollEvent, 1> room{};
  // Handed on to epoll_wait, -1 would mean waiting without limit, so a negative time-out has to be
  // told apart from wait_forever. The last case matters for the same reason: a wait with no room
  // must fail at once, not block.
  const struct {
    std::span<PollEvent> events;
    std::chrono::milliseconds timeout;
    std::string error;
  } cases[] = {
      {.events = room, .timeout = -1ms, .error = "PollSet.wait: negative time-out; code: 22"},
      {.events = room,
       .timeout = std::chrono::milliseconds::min(),
       .error = "PollSet.wait: negative time-out; code: 22"},
      {.events = {}, .timeout = 0ms, .error = "PollSet.wait: no room for events; code: 22"},
      {.events = {},
       .timeout = wait_forever,
       .error = "PollSet.wait: no room for events; code: 22"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.error);
    const auto start = Clock::now();
    const auto waited = set.wait(each.events, each.timeout);
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().str(), each.error);
    EXPECT_TRUE(waited.error() == std::errc::invalid_argument);
    EXPECT_LT(Clock::now() - start, 1s);
  }
}

// At namespace scope because a lambda that serves as a signal handler cannot capture anything.
std::atomic<int> signals_seen{0};

TEST(PollSetWait, SignalEndsTheWait) {
  struct sigaction action{};
  action.sa_handler = [](int) { signals_seen.fetch_add(1); };
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART
  struct sigaction previous{};
  // The handler must be in place before the signaller starts, since the default action of SIGUSR1
  // ends the process.
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  const PollSet set = make_set();
  std::atomic<bool> done{false};
  // Taken here so that the signal goes to the waiting thread; a signal sent to the whole process
  // could be handled by the signaller instead.
  const pthread_t waiter = ::pthread_self();
  // Sent again until the wait has ended, in case one lands before it starts.
  std::thread signaller([&] {
    // At most 100 tries 20 ms apart, about 2 s, which is well within the 10 s wait below.
    for (int tries = 0; tries < 100 && !done.load(); ++tries) {
      std::this_thread::sleep_for(20ms);
      ::pthread_kill(waiter, SIGUSR1);
    }
  });
  std::array<PollEvent, 1> events{};
  const auto waited = set.wait(events, 10s);
  done = true;
  // Joined before the old action returns, because a late SIGUSR1 would otherwise meet that action.
  // It also comes before the ASSERT below, which could leave the test with the thread unjoined.
  signaller.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  ASSERT_FALSE(waited.has_value());
  // The interruption reaches the caller as an error: wait neither starts again nor reports it as 0
  // events.
  EXPECT_EQ(waited.error().str(), "PollSet.wait: Interrupted system call; code: 4");
  EXPECT_TRUE(waited.error() == std::errc::interrupted);
  EXPECT_GE(signals_seen.load(), 1);
}

TEST(PollSetLifetime, IsCloseOnExecAndClosesWhenItGoes) {
  // The set is expected to take the lowest free number, so noting it first lets the test check the
  // set's descriptor from outside.
  const int next = testing::next_free_descriptor();
  {
    const PollSet set = make_set();
    ASSERT_TRUE(set);
    EXPECT_TRUE(testing::is_open(next));
    EXPECT_TRUE(testing::has_cloexec(next));
  }
  EXPECT_FALSE(testing::is_open(next));
}

// A process started without standard input may be handed 0 for its set.
TEST(PollSetLifetime, DescriptorZeroMakesASet) {
  const int saved_input = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ASSERT_GE(saved_input, 0);
  ::close(STDIN_FILENO);
  bool made = false;
  {
    const auto set = PollSet::create();
    made = set.has_value() && testing::is_open(STDIN_FILENO);
  }
  // Read after the set's block has ended and before the next block, which may take 0 again.
  const bool closed = !testing::is_open(STDIN_FILENO);
  // Assigning over a set on 0 closes it like any other number.
  bool moved_away = false;
  {
    auto set = PollSet::create();
    auto other = PollSet::create();
    // Checks that the set being assigned over really sits on 0. If any part of this setup fails,
    // moved_away stays false and the test fails after standard input is restored.
    if (set && other && testing::is_open(STDIN_FILENO)) {
      *set = std::move(*other);
      moved_away = !testing::is_open(STDIN_FILENO);
    }
  }
  ASSERT_EQ(::dup2(saved_input, STDIN_FILENO), STDIN_FILENO);
  ::close(saved_input);
  EXPECT_TRUE(made);
  EXPECT_TRUE(moved_away);
  EXPECT_TRUE(closed);
}

TEST(PollSetLifetime, MovingKeepsTheSetAndItsSockets) {
  const int next = testing::next_free_descriptor();
  PollSet first = make_set();
  auto [watched, peer] = make_pair();
  ASSERT_TRUE(first.add(watched, PollEvents::readable, token).has_value());
  PollSet second = std::move(first);
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): moved-from owns nothing
  ASSERT_TRUE(peer.send(bytes_of("x")).has_value());
  // The registration belongs to the kernel's set, so it follows the descriptor through the move.
  // The byte is never read, so the wait on `third` below reports it again.
  EXPECT_EQ(wait_once(second).count, 1U);

  PollSet third = make_set();
  third = std::move(second);
  EXPECT_FALSE(second);  // NOLINT(bugprone-use-after-move): moved-from owns nothing
  EXPECT_EQ(wait_once(third).count, 1U);
  // `next` is the number `first` was given. It has passed through two moves and is still open, and
  // only the close of `third` ends it.
  EXPECT_TRUE(testing::is_open(next));
  ASSERT_TRUE(third.close().has_value());
  EXPECT_FALSE(third);
  EXPECT_FALSE(testing::is_open(next));
}

TEST(PollSetLifetime, AnEmptySetRefusesEverything) {
  // A default-made set owns no descriptor. The arguments below are otherwise valid, so the
  // bad-descriptor errors come from the set itself.
  PollSet empty;
  EXPECT_FALSE(empty);
  auto [watched, peer] = make_pair();
  EXPECT_TRUE(empty.add(watched, PollEvents::readable, token).error() ==
              std::errc::bad_file_descriptor);
  std::array<PollEvent, 1> events{};
  EXPECT_TRUE(empty.wait(events, at_once).error() == std::errc::bad_file_descriptor);
  EXPECT_TRUE(empty.close().error() == std::errc::bad_file_descriptor);
}

TEST(PollEventsFlags, JoinAndContain) {
  PollEvents both = PollEvents::readable | PollEvents::writable;
  EXPECT_EQ(both.bits(), static_cast<std::uint32_t>(EPOLLIN | EPOLLOUT));
  EXPECT_TRUE(both.contains(PollEvents::readable));
  // contains() wants every bit it is given: `readable` is present but `one_shot` is not, so the
  // answer is false.
  EXPECT_FALSE(both.contains(PollEvents::readable | PollEvents::one_shot));
  both |= PollEvents::edge_triggered;
  EXPECT_EQ(both.bits(), static_cast<std::uint32_t>(EPOLLIN | EPOLLOUT | EPOLLET));
  EXPECT_EQ(PollEvents().bits(), 0U);
  EXPECT_NE(PollEvents::readable, PollEvents::writable);
}

}  // namespace

}  // namespace brantle
