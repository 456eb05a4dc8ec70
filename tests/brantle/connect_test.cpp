// SPDX-License-Identifier: MIT
// Stream::connect to a host or a list of addresses, in the private network
// and hosts file of the connect fixture.
#include "brantle/connect.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "brantle/listener.hpp"
#include "brantle/stream.hpp"
#include "connect_fixture.hpp"
#include "owning.hpp"

namespace brantle {
namespace {

using namespace std::chrono_literals;
using testing::at;
using testing::next_free_descriptor;
using testing::timed;
using testing::tried;
using Reason = ConnectError::Reason;

// Slack allowed on top of an expected duration. Most upper bounds here are the expected time plus
// this margin, while the lower bounds are exact, so a connect may finish a little late but not
// early.
constexpr auto margin = testing::connect_margin;

using Connect = testing::ConnectFixture;

// The first address never answers, so the time taken shows when the second was started: at least
// one stagger, and less than a stagger plus the margin. Each stagger runs once through the
// resolver and once with a ready list, which must behave alike.
TEST_F(Connect, ADroppedFirstAddressHandsOverToTheSecondAfterTheStagger) {
  // A fatal failure inside a helper returns only from that helper. The wrapper makes it end this
  // test too, which would otherwise time an address that does not drop.
  ASSERT_NO_FATAL_FAILURE(dropping("::1"));
  const Listener second = answering("127.0.0.1");
  const std::vector<Address> addresses{at("::1", port_), at("127.0.0.1", port_)};
  const std::string service = std::to_string(port_);
  // With 0 ms both attempts start together and the lower bound on the time is trivially met; 100
  // and 300 ms show that the wait follows the option.
  for (const auto stagger : {0ms, 100ms, 300ms}) {
    for (const bool by_name : {true, false}) {
      SCOPED_TRACE((by_name ? "both.test, stagger " : "two addresses, stagger ") +
                   std::to_string(stagger.count()) + " ms");
      // The system hands out the lowest free descriptor, so comparing the next free one before and
      // after a connect reveals a socket left open. Both values must be read before connecting.
      const int free_before = next_free_descriptor();
      const int free_after_it = testing::second_free_descriptor();
      {
        const ConnectOptions options{.timeout = 5s, .stagger = stagger};
        const auto [stream, elapsed] = timed([&] {
          return by_name ? Stream::connect("both.test", service, options)
                         : Stream::connect(addresses, options);
        });
        ASSERT_TRUE(stream.has_value()) << stream.error().str();
        // The peer tells which attempt won; a connected stream alone would not show that it was
        // the second address.
        EXPECT_EQ(stream->peer_addr().value(), addresses[1]);
        EXPECT_GE(elapsed, stagger);
        EXPECT_LT(elapsed, stagger + margin);
        // An in-flight attempt must not block the race, but the caller gets an ordinary blocking
        // stream.
        EXPECT_FALSE(testing::is_nonblocking(stream->handle().descriptor()));
        EXPECT_TRUE(testing::has_cloexec(stream->handle().descriptor()));
        // The attempt on ::1 took the first free descriptor, and is closed
        // already: the stream on the next free one is all that is left open.
        EXPECT_EQ(stream->handle().descriptor(), free_after_it);
        // Checked while the stream is still alive: the lower slot is free again, so the losing
        // socket was closed by the time connect returned and not when the stream goes.
        EXPECT_EQ(next_free_descriptor(), free_before);
      }
      // The inner scope has destroyed the stream, so both slots must be free before the next round
      // measures again.
      EXPECT_EQ(next_free_descriptor(), free_before);
      // Takes this round's connection off the listener's queue, so that each of the six rounds
      // finds its own connection and none pile up.
      ASSERT_TRUE(second.accept(1s).has_value());
    }
  }
}

// The stagger of 10 s is far longer than the expected time, so a connect that sat out the stagger
// before returning would fail the bound on elapsed time.
TEST_F(Connect, AFirstAddressThatAnswersWinsAndTheSecondIsNeverTried) {
  const Listener first = answering("::1");
  const Listener second = answering("127.0.0.1");
  const auto [stream, elapsed] =
      timed([&] { return Stream::connect("both.test", std::to_string(port_), {.stagger = 10s}); });
  ASSERT_TRUE(stream.has_value()) << stream.error().str();
  EXPECT_EQ(stream->peer_addr().value(), at("::1", port_));
  EXPECT_LT(elapsed, margin);
  EXPECT_TRUE(first.accept(1s).has_value());
  // A connection to the second address would be waiting in its queue, so a short accept that times
  // out shows that no attempt was made there.
  const auto nobody = second.accept(100ms);
  ASSERT_FALSE(nobody.has_value());
  EXPECT_TRUE(nobody.error() == std::errc::timed_out) << nobody.error().str();
}

// Nothing listens on the port, so both attempts are refused. The error must keep every attempt in
// the order tried, and also compare equal to the plain refused condition.
TEST_F(Connect, EveryAddressRefusingGivesEveryErrorAtOnce) {
  const std::string port = std::to_string(port_);
  const std::vector<Address> addresses{at("::1", port_), at("127.0.0.1", port_)};
  // The part of the message that both ways of connecting share. The IPv6 address stands in
  // brackets so that its colons stay apart from the one before the port.
  const std::string refusals = ": no address connected: [::1]:" + port +
                               ": Connection refused; 127.0.0.1:" + port + ": Connection refused";
  for (const bool by_name : {true, false}) {
    SCOPED_TRACE(by_name ? "both.test" : "two addresses");
    const int free_before = next_free_descriptor();
    // Each refusal hands its turn on at once: the stagger never runs out.
    const ConnectOptions options{.timeout = 20s, .stagger = 10s};
    const auto [stream, elapsed] = timed([&] {
      return by_name ? Stream::connect("both.test", port, options)
                     : Stream::connect(addresses, options);
    });
    ASSERT_FALSE(stream.has_value());
    EXPECT_LT(elapsed, margin);
    const ConnectError& error = stream.error();
    EXPECT_EQ(error.reason(), Reason::all_failed);
    EXPECT_TRUE(error == std::errc::connection_refused);
    // By name, the host and service come first.
    const std::string named = by_name ? "Stream.connect both.test:" + port : "Stream.connect";
    // The code comes once, at the end of the whole message, although each attempt below carries
    // its own when printed alone. 111 is ECONNREFUSED on Linux.
    EXPECT_EQ(error.str(), named + refusals + "; code: 111");
    EXPECT_EQ(tried(error), (std::vector{addresses[0].to_string(), addresses[1].to_string()}));
    for (const FailedAttempt& attempt : error.attempts()) {
      EXPECT_EQ(attempt.error.str(), "Connection refused; code: 111");
    }
    EXPECT_EQ(next_free_descriptor(), free_before);
  }
}

TEST_F(Connect, FamiliesAreInterleavedFirstFamilyFirstEachInItsOwnOrder) {
  struct Case {
    std::vector<const char*> given;
    std::vector<const char*> tried;
  };
  const std::vector<Case> cases{
      {.given = {"127.0.0.1", "127.0.0.2", "::1", "127.0.0.3"},
       .tried = {"127.0.0.1", "::1", "127.0.0.2", "127.0.0.3"}},
      {.given = {"::1", "::ffff:127.0.0.2", "127.0.0.1"},
       .tried = {"::1", "127.0.0.1", "::ffff:127.0.0.2"}},
      {.given = {"::1", "127.0.0.1", "127.0.0.2", "::ffff:127.0.0.3", "::ffff:127.0.0.4"},
       .tried = {"::1", "127.0.0.1", "::ffff:127.0.0.3", "127.0.0.2", "::ffff:127.0.0.4"}},
  };
  for (const Case& test : cases) {
    std::vector<Address> given;
    std::vector<std::string> expected;
    given.reserve(test.given.size());
    expected.reserve(test.tried.size());
    for (const char* ip : test.given) {
      given.push_back(at(ip, port_));
    }
    for (const char* ip : test.tried) {
      expected.push_back(at(ip, port_).to_string());
    }
    // Every address refuses, so the race runs through the whole list and the recorded attempts
    // show the complete order.
    const auto refused = Stream::connect(given, {.timeout = 5s, .stagger = 5s});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().reason(), Reason::all_failed) << refused.error().str();
    EXPECT_EQ(tried(refused.error()), expected);
  }
}

// The limit of eight applies to the text only: the error still holds all 20 attempts, and the
// message ends with 20 - 8 = 12 more.
TEST_F(Connect, TheMessageNamesEightAddressesAndCountsTheRest) {
  std::vector<Address> given;
  for (int last = 1; last <= 20; ++last) {
    given.push_back(at(("127.0.0." + std::to_string(last)).c_str(), port_));
  }
  const auto refused = Stream::connect(given, {.timeout = 5s, .stagger = 5s});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().attempts().size(), 20U);
  const std::string message = refused.error().msg();
  const std::string eighth = "127.0.0.8:" + std::to_string(port_) + ": Connection refused";
  EXPECT_TRUE(message.ends_with(eighth + "; and 12 more")) << message;
  // The colon ends the address, so the search matches the ninth address exactly.
  EXPECT_EQ(message.find("127.0.0.9:"), std::string::npos) << message;

  // Eight fit whole, with nothing left to count.
  given.resize(8);
  const auto eight = Stream::connect(given, {.timeout = 5s, .stagger = 5s});
  ASSERT_FALSE(eight.has_value());
  EXPECT_TRUE(eight.error().msg().ends_with(eighth)) << eight.error().msg();
}

TEST_F(Connect, AListWithNoTimeTriesNothing) {
  // The address would accept a connection, so a failure here can come only from the lack of time,
  // not from a refusal.
  const Listener listening = answering("127.0.0.1");
  const Address address = at("127.0.0.1", port_);
  const auto none = Stream::connect(std::span(&address, 1), {.timeout = 0ms});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().reason(), Reason::timed_out);
  // With no attempt made, the message stops after the time limit and lists no address. 110 is
  // ETIMEDOUT on Linux.
  EXPECT_EQ(none.error().str(), "Stream.connect: no address connected within 0 ms; code: 110");
  const auto nobody = listening.accept(100ms);
  EXPECT_FALSE(nobody.has_value());
}

// While the first address hangs, a second that fails hands its turn to the
// third at once rather than after another stagger.
TEST_F(Connect, AFailureHandsItsTurnOnWhileAnotherIsInFlight) {
  ASSERT_NO_FATAL_FAILURE(dropping("::1"));
  const Listener third = answering("127.0.0.1");
  // Interleaved, the order is ::1, 127.0.0.2 (nobody there), 127.0.0.1.
  const std::vector<Address> addresses{at("::1", port_), at("127.0.0.2", port_),
                                       at("127.0.0.1", port_)};
  const auto stagger = 1s;
  const auto [stream, elapsed] =
      timed([&] { return Stream::connect(addresses, {.timeout = 10s, .stagger = stagger}); });
  ASSERT_TRUE(stream.has_value()) << stream.error().str();
  EXPECT_EQ(stream->peer_addr().value(), addresses[2]);
  // The first attempt starts at 0 s and hangs, the second starts at 1 s and is refused, and the
  // third starts right then and connects. Waiting out another stagger would bring the third to
  // about 2 s.
  EXPECT_GE(elapsed, stagger);
  EXPECT_LT(elapsed, stagger + margin);
}

// Both addresses hang, so only the time limit can end the race. Attempts that were started are
// listed as timed out; addresses whose turn never came are left out.
TEST_F(Connect, TheDeadlineEndsTheWholeAttempt) {
  ASSERT_NO_FATAL_FAILURE(dropping("::1"));
  ASSERT_NO_FATAL_FAILURE(dropping("127.0.0.1"));
  const std::string port = std::to_string(port_);
  const std::string v6 = at("::1", port_).to_string() + ": Connection timed out";
  const std::string v4 = "127.0.0.1:" + port + ": Connection timed out";
  // The message is kept without its code, which is the same for every case and is added in the
  // comparison. It also labels the case in a failure report.
  struct Case {
    ConnectOptions options;
    std::string message;
  };
  const std::vector<Case> cases{
      {.options = {.timeout = 500ms, .stagger = 100ms},
       .message = "Stream.connect both.test:" + port +
                  ": no address connected within 500 ms: " + v6 + "; " + v4},
      // The second address's turn never comes.
      {.options = {.timeout = 300ms, .stagger = 5s},
       .message =
           "Stream.connect both.test:" + port + ": no address connected within 300 ms: " + v6},
      // No time at all: nothing is tried.
      {.options = {.timeout = 0ms},
       .message = "Stream.connect both.test:" + port + ": no address connected within 0 ms"},
  };
  // In the first case the attempts start at 0 and 100 ms and both are pending at 500 ms, so both
  // are named. In the second the next start would be at 5 s, long after the 300 ms limit, so only
  // the first is named.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.message);
    const int free_before = next_free_descriptor();
    const auto [stream, elapsed] =
        timed([&] { return Stream::connect("both.test", port, test.options); });
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().reason(), Reason::timed_out);
    EXPECT_EQ(stream.error().str(), test.message + "; code: 110");
    // The time-out is optional in the options. Every case sets one, so the fallback of 0 ms is not
    // used.
    const auto timeout = test.options.timeout.value_or(0ms);
    EXPECT_GE(elapsed, timeout);
    EXPECT_LT(elapsed, timeout + margin);
    EXPECT_EQ(next_free_descriptor(), free_before);
  }
}

// The deadline is the race's, not an attempt's: one that starts halfway
// through gets only what is left, so the race ends at the time-out and not
// a stagger after it. The bounds are wide: this checks what ends the race,
// not how fast.
TEST_F(Connect, AnAttemptStartedLateEndsAtTheRacesDeadline) {
  ASSERT_NO_FATAL_FAILURE(dropping("::1"));
  ASSERT_NO_FATAL_FAILURE(dropping("127.0.0.1"));
  const std::vector<Address> addresses{at("::1", port_), at("127.0.0.1", port_)};
  const int free_before = next_free_descriptor();
  // The attempts start at 0 s and 1 s, and the race must end at 2 s. If the second had a full
  // time-out of its own, the race would last until 3 s, beyond the upper bound below.
  const auto [stream, elapsed] =
      timed([&] { return Stream::connect(addresses, {.timeout = 2s, .stagger = 1s}); });
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().reason(), Reason::timed_out);
  // Both were tried, and both were still in flight at the deadline.
  EXPECT_EQ(tried(stream.error()),
            (std::vector<std::string>{addresses[0].to_string(), addresses[1].to_string()}));
  EXPECT_GE(elapsed, 1900ms);
  EXPECT_LT(elapsed, 2800ms);
  EXPECT_EQ(next_free_descriptor(), free_before);
}

// The largest stagger is a wait like any other: the next address waits for
// the first to fail, and a first that never answers holds the second back
// until the deadline. Added to the clock without care, it would overflow
// and start the second, which answers, at once.
TEST_F(Connect, TheLargestStaggerWaitsForAFailure) {
  ASSERT_NO_FATAL_FAILURE(dropping("::1"));
  const std::vector<Address> addresses{at("::1", port_), at("127.0.0.1", port_)};
  // Two different limits: the first value overflows when converted to a finer clock unit or added
  // to a time point, and the second is 2147483648 ms, one more than an int count of milliseconds
  // can hold.
  for (const std::chrono::milliseconds stagger :
       {std::chrono::milliseconds::max(), std::chrono::milliseconds(INT_MAX) + 1ms}) {
    SCOPED_TRACE(stagger.count());
    const int free_before = next_free_descriptor();
    const auto [stream, elapsed] =
        timed([&] { return Stream::connect(addresses, {.timeout = 300ms, .stagger = stagger}); });
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().reason(), Reason::timed_out);
    // The list of attempts is the real check: a stagger that wrapped to a negative or tiny wait
    // would have started the second address and put it here.
    EXPECT_EQ(tried(stream.error()), std::vector<std::string>{addresses[0].to_string()});
    EXPECT_GE(elapsed, 300ms);
    EXPECT_EQ(next_free_descriptor(), free_before);
  }
}

// The refusal has to be checked before the listener exists, since both halves use the same address
// and port. A single address takes the same path as a list, and gives the same form of message.
TEST_F(Connect, OneAddressConnectsOrSaysWhyNot) {
  const Address address = at("127.0.0.1", port_);
  {
    const auto refused = Stream::connect(std::span(&address, 1));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().reason(), Reason::all_failed);
    EXPECT_EQ(refused.error().str(), "Stream.connect: no address connected: 127.0.0.1:" +
                                         std::to_string(port_) + ": Connection refused; code: 111");
  }
  const Listener listening = answering("127.0.0.1");
  // No accept is needed for this to succeed: the system completes the connection while it waits in
  // the listener's queue.
  const auto stream = Stream::connect(std::span(&address, 1));
  ASSERT_TRUE(stream.has_value()) << stream.error().str();
  EXPECT_EQ(stream->peer_addr().value(), address);
  const auto by_name = Stream::connect("localhost", std::to_string(port_));
  ASSERT_TRUE(by_name.has_value()) << by_name.error().str();
  EXPECT_EQ(by_name->peer_addr().value(), address);
}

// An empty list has its own reason and no system error behind it, so the text carries no code,
// unlike a refusal or a time-out.
TEST_F(Connect, NoAddressIsAnErrorOfItsOwn) {
  const int free_before = next_free_descriptor();
  const auto none = Stream::connect(std::span<const Address>());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().reason(), Reason::no_address);
  EXPECT_EQ(none.error().str(), "Stream.connect: no address to connect to");
  EXPECT_TRUE(none.error().attempts().empty());
  EXPECT_EQ(next_free_descriptor(), free_before);
}

TEST_F(Connect, AResolverFailureIsTheResolversError) {
  // The host is one the other tests connect to, so it is the service name that makes the lookup
  // fail. The race never starts, hence no attempts in the error.
  const auto unknown = Stream::connect("both.test", "no-such-service");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().reason(), Reason::resolver);
  EXPECT_EQ(unknown.error().error_code(), ResolverErrc::service);
  EXPECT_EQ(unknown.error().str(),
            "Stream.connect both.test:no-such-service: Servname not supported for ai_socktype");
  EXPECT_TRUE(unknown.error().attempts().empty());
}

TEST_F(Connect, NegativeOptionsAreRefusedBeforeAnythingIsOpened) {
  const Address address = at("127.0.0.1", port_);
  struct Case {
    ConnectOptions options;
    const char* message;
  };
  const std::vector<Case> cases{
      {.options = {.timeout = -1ms}, .message = "Stream.connect: negative time-out; code: 22"},
      {.options = {.stagger = -1ms}, .message = "Stream.connect: negative stagger; code: 22"},
  };
  for (const Case& test : cases) {
    for (const bool by_name : {true, false}) {
      // The host name cannot resolve, as .invalid is a reserved domain. Getting the option's error
      // rather than a resolver error shows that the options are checked before the lookup, and the
      // message names no host for the same reason.
      const auto refused = by_name ? Stream::connect("nowhere.invalid", "1", test.options)
                                   : Stream::connect(std::span(&address, 1), test.options);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().reason(), Reason::other);
      EXPECT_EQ(refused.error().str(), test.message);
    }
  }
}

// Attempts that fail in the connect call itself (a socket of a family the
// system has none of, a local path where nothing is bound) hand their turn
// on at once, are listed with their own errors, and leave nothing open.
TEST_F(Connect, AttemptsThatFailAtOnceAreListedAndHandOnAtOnce) {
  // mkdtemp replaces the six X characters in place, so the path must be a writable string, and is
  // complete only after the call.
  std::string directory = (std::filesystem::temp_directory_path() / "connect-XXXXXX").string();
  ASSERT_NE(::mkdtemp(directory.data()), nullptr);
  const Address missing = Address::from_path(directory + "/nobody").value();
  // A family with no sockets: the bytes are only its number.
  std::array<std::byte, 16> unknown_bytes{};
  const std::uint16_t unknown_family = 9999;
  // A socket address begins with its family in native byte order, so copying the number's own
  // bytes to the front is enough. The rest stays zero.
  std::memcpy(unknown_bytes.data(), &unknown_family, sizeof unknown_family);
  const Address unknown =
      Address::from(SocketAddr::from_ptr(unknown_bytes.data(), unknown_bytes.size()).value())
          .value();
  const Listener second = answering("127.0.0.1");
  const Address answers = at("127.0.0.1", port_);

  // Measured after the listener is open, so that its descriptor is not mistaken for one left by an
  // attempt.
  const int free_before = next_free_descriptor();
  const std::vector<Address> failing{unknown, missing};
  const auto [refused, refused_after] =
      timed([&] { return Stream::connect(failing, {.timeout = 20s, .stagger = 10s}); });
  ASSERT_FALSE(refused.has_value());
  // Two failures with a 10 s stagger between them must still end within the margin, so neither may
  // wait for the stagger.
  EXPECT_LT(refused_after, margin);
  EXPECT_EQ(refused.error().reason(), Reason::all_failed);
  ASSERT_EQ(refused.error().attempts().size(), 2U);
  // The first error comes from creating the socket and the second from connecting it to a path
  // that does not exist. Each attempt keeps its own error instead of sharing the last one.
  EXPECT_EQ(refused.error().attempts()[0].error.code(), EAFNOSUPPORT);
  EXPECT_EQ(refused.error().attempts()[1].error.code(), ENOENT);
  EXPECT_EQ(next_free_descriptor(), free_before);

  // The same immediate failure, now followed by an address that answers: it must cost neither the
  // stagger nor the race.
  const std::vector<Address> then_answering{missing, answers};
  const auto [stream, elapsed] =
      timed([&] { return Stream::connect(then_answering, {.timeout = 20s, .stagger = 10s}); });
  ASSERT_TRUE(stream.has_value()) << stream.error().str();
  EXPECT_LT(elapsed, margin);
  EXPECT_EQ(stream->peer_addr().value(), answers);
  std::filesystem::remove_all(directory);
}

// A local listener takes the connect at once, in the call itself.
TEST_F(Connect, ALocalAddressConnectsInTheCallItself) {
  std::string directory = (std::filesystem::temp_directory_path() / "connect-XXXXXX").string();
  ASSERT_NE(::mkdtemp(directory.data()), nullptr);
  const Address path = Address::from_path(directory + "/s").value();
  const auto listener = Listener::bind(path);
  ASSERT_TRUE(listener.has_value()) << listener.error().str();
  // Taken once the listener holds its descriptor, so this is the very slot the stream should get.
  const int free_before = next_free_descriptor();
  {
    const auto stream = Stream::connect(std::span(&path, 1), {.timeout = 5s});
    ASSERT_TRUE(stream.has_value()) << stream.error().str();
    // A stream in the first free slot means that nothing else opened for the connect is still
    // holding a lower one. The stream must be blocking again even though no wait was needed.
    EXPECT_EQ(stream->handle().descriptor(), free_before);
    EXPECT_FALSE(testing::is_nonblocking(stream->handle().descriptor()));
    EXPECT_TRUE(listener->accept(1s).has_value());
  }
  EXPECT_EQ(next_free_descriptor(), free_before);
  // Removes the socket file too, which outlives the listener's descriptor.
  std::filesystem::remove_all(directory);
}

// A signal ends the race with EINTR; nothing is retried, and an attempt
// still in flight is not reported as timed out.
TEST_F(Connect, ASignalEndsTheRace) {
  ASSERT_NO_FATAL_FAILURE(dropping("::1"));
  struct sigaction quiet{};
  // A handler is needed at all because the default action of SIGUSR1 ends the process. With no
  // SA_RESTART, a wait that the signal interrupts returns EINTR.
  quiet.sa_handler = [](int) {};  // no SA_RESTART
  struct sigaction saved{};
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &saved), 0);
  // The signal is aimed at this thread. Sent to the whole process it could be delivered to the
  // helper thread, and the wait in connect would go on undisturbed.
  const pthread_t racing = ::pthread_self();
  std::thread interrupting([&] {
    // Gives the connect below time to reach its wait, as only a signal that arrives there can
    // interrupt it.
    std::this_thread::sleep_for(100ms);
    ::pthread_kill(racing, SIGUSR1);
  });
  const int free_before = next_free_descriptor();
  const Address dropped = at("::1", port_);
  const auto stream = Stream::connect(std::span(&dropped, 1), {.timeout = 10s});
  // Joined before any assertion can return, since destroying a joinable thread terminates the
  // program, and before the old handler is restored, so that the signal cannot meet the default
  // action.
  interrupting.join();
  ASSERT_EQ(::sigaction(SIGUSR1, &saved, nullptr), 0);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().reason(), Reason::other);
  EXPECT_TRUE(stream.error() == std::errc::interrupted) << stream.error().str();
  EXPECT_TRUE(stream.error().attempts().empty());
  // The interrupted attempt was still pending, so its socket must have been closed on this way out
  // as well.
  EXPECT_EQ(next_free_descriptor(), free_before);
}

}  // namespace
}  // namespace brantle
