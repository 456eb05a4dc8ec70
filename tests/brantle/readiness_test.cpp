// SPDX-License-Identifier: MIT
#include "brantle/readiness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "allocation_count.hpp"
#include "brantle/address.hpp"
#include "brantle/owned_fd.hpp"
#include "descriptors.hpp"
#include "each_ip.hpp"
#include "loopback.hpp"
#include "owning.hpp"
#include "peer.hpp"
#include "raw_view.hpp"

namespace brantle {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Loopback;
using testing::Peer;
using testing::RawAddr;
using testing::view_of;

// Generous: these bound waits that should end at once or at their time-out,
// on a machine that may be busy with other builds.
constexpr auto at_once = 1s;
constexpr auto margin = 1s;
constexpr auto short_timeout = 300ms;

// Time-outs past the 2^31 - 1 ms that one poll can take, each of which must
// wait without limit: cut to poll's int they would wrap around to a
// negative wait, no wait at all, or 5 ms. The event each test waits for
// comes after `event_delay`.
const std::array<std::chrono::milliseconds, 3> beyond_one_poll = {
    std::chrono::milliseconds(std::int64_t{1} << 31),
    std::chrono::milliseconds(std::int64_t{1} << 32),
    std::chrono::milliseconds((std::int64_t{1} << 32) + 5)};
constexpr auto event_delay = 200ms;

bool nonblocking(Socket socket) { return testing::is_nonblocking(socket.descriptor()); }

template <typename Call>
auto timed(Call call) {
  const auto start = Clock::now();
  auto result = call();
  return std::pair(std::move(result), Clock::now() - start);
}

// SIGALRM after `delay`, with a handler that does nothing, so the wait in
// progress fails with EINTR instead of the process ending.
class AlarmAfter {
 public:
  using Handler = void (*)(int);
  explicit AlarmAfter(std::chrono::microseconds delay, Handler handler = [](int) {}) {
    struct sigaction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, &previous_);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(delay);
    itimerval timer{};
    timer.it_value.tv_sec = seconds.count();
    timer.it_value.tv_usec = (delay - seconds).count();
    ::setitimer(ITIMER_REAL, &timer, nullptr);
  }
  AlarmAfter(const AlarmAfter&) = delete;
  AlarmAfter& operator=(const AlarmAfter&) = delete;
  AlarmAfter(AlarmAfter&&) = delete;
  AlarmAfter& operator=(AlarmAfter&&) = delete;
  ~AlarmAfter() {
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous_, nullptr);
  }

 private:
  struct sigaction previous_{};
};

// The text form of a loopback address ends in its port.
bool names_port(SocketAddr addr, std::uint16_t port) {
  return addr.str().ends_with(":" + std::to_string(port));
}

void expect_timed_out(const MessageError& error) {
  EXPECT_EQ(error.str(), "Connection timed out; code: 110");
  EXPECT_TRUE(error == std::errc::timed_out);
}

TEST(Readiness, DefaultReportsNothingReady) {
  const Readiness none;
  EXPECT_EQ(none.events, 0);
  EXPECT_FALSE(none.readable() || none.writable() || none.error() || none.hang_up() ||
               none.peer_shut_down());
}

TEST(BlockingMode, SwitchesOnlyTheNonblockingFlag) {
  const auto made = Socket::create(af_inet, sock_stream, 0);
  ASSERT_TRUE(made.has_value());
  const int fd = made->descriptor();
  // Another status flag that must survive both switches.
  ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_APPEND), 0);
  const int before = ::fcntl(fd, F_GETFL);

  ASSERT_TRUE(made->set_nonblocking(true).has_value());
  EXPECT_EQ(::fcntl(fd, F_GETFL), before | O_NONBLOCK);
  EXPECT_EQ(made->is_nonblocking(), true);
  ASSERT_TRUE(made->set_nonblocking(true).has_value());
  EXPECT_EQ(::fcntl(fd, F_GETFL), before | O_NONBLOCK);

  ASSERT_TRUE(made->set_nonblocking(false).has_value());
  EXPECT_EQ(::fcntl(fd, F_GETFL), before);
  EXPECT_EQ(made->is_nonblocking(), false);
  EXPECT_TRUE(made->close().has_value());
}

// The type flags asked for at create are the only flags the new socket
// has, through the plain handle and the owner alike.
TEST(BlockingMode, CreateSetsTheFlagsAskedForAndNoOther) {
  struct Case {
    std::int32_t type_flags;
    bool nonblocking;
    bool close_on_exec;
  };
  const std::array<Case, 4> cases = {{
      {.type_flags = 0, .nonblocking = false, .close_on_exec = false},
      {.type_flags = sock_nonblock, .nonblocking = true, .close_on_exec = false},
      {.type_flags = sock_cloexec, .nonblocking = false, .close_on_exec = true},
      {.type_flags = sock_nonblock | sock_cloexec, .nonblocking = true, .close_on_exec = true},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type_flags);
    const auto plain = Socket::create(af_inet, sock_stream | c.type_flags, 0);
    ASSERT_TRUE(plain.has_value());
    const OwnedFd plain_owner{plain->descriptor()};
    const auto owned = testing::owned_socket(af_inet, sock_dgram | c.type_flags, 0);
    ASSERT_TRUE(owned.has_value());
    for (const Socket socket : {plain_owner.socket(), owned->socket()}) {
      EXPECT_EQ(nonblocking(socket), c.nonblocking);
      EXPECT_EQ(socket.is_nonblocking(), c.nonblocking);
      EXPECT_EQ(testing::has_cloexec(socket.descriptor()), c.close_on_exec);
    }
  }
}

TEST(BlockingMode, ClosedDescriptorFailsWithBadDescriptor) {
  const Socket closed = *Socket::create(af_inet, sock_stream, 0);
  ASSERT_TRUE(closed.close().has_value());
  EXPECT_EQ(closed.set_nonblocking(true).error().str(), "Bad file descriptor; code: 9");
  EXPECT_EQ(closed.is_nonblocking().error().str(), "Bad file descriptor; code: 9");
}

TEST(WaitReady, NegativeTimeOutsAreRefusedBeforeAnythingChanges) {
  const Socket socket = *Socket::create(af_inet, sock_stream, 0);
  EXPECT_EQ(wait_ready(socket, poll_in, -1ms).error().str(),
            "wait_ready: negative time-out; code: 22");
  EXPECT_EQ(connect_timeout(socket, SocketAddr(), -1ms).error().str(),
            "connect_timeout: negative time-out; code: 22");
  EXPECT_EQ(accept_timeout(socket, -1ms).error().str(),
            "accept_timeout: negative time-out; code: 22");
  EXPECT_FALSE(nonblocking(socket));
  EXPECT_TRUE(socket.close().has_value());
}

TEST(WaitReady, NoSocketFailsAtOnceWithBadDescriptor) {
  const Socket closed = *Socket::create(af_inet, sock_stream, 0);
  ASSERT_TRUE(closed.close().has_value());
  for (const Socket socket : {Socket(), closed}) {
    const auto [waited, took] = timed([&] { return wait_ready(socket, poll_in, 5s); });
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().str(), "Bad file descriptor; code: 9");
    EXPECT_LT(took, at_once);
  }
}

// A local connect finishes, and queues the connection, within the call, so
// a zero time-out is enough for it: zero is the shortest wait, not a
// negative one.
TEST(ZeroTimeOut, WaitsNoTimeAndRefusesNothing) {
  const Address name =
      *Address::from_path(std::string(1, '\0') + "brantle-readiness-" + std::to_string(::getpid()));
  const auto listener = testing::owned_socket(af_unix, sock_stream, 0);
  ASSERT_TRUE(listener.has_value());
  ASSERT_TRUE(listener->socket().bind(name.view()).has_value());
  ASSERT_TRUE(listener->socket().listen(1).has_value());
  const auto nobody = accept_timeout(listener->socket(), 0ms);
  ASSERT_FALSE(nobody.has_value());
  expect_timed_out(nobody.error());

  const auto client = testing::owned_socket(af_unix, sock_stream, 0);
  ASSERT_TRUE(client.has_value());
  const auto connected = connect_timeout(client->socket(), name.view(), 0ms);
  ASSERT_TRUE(connected.has_value()) << connected.error().str();
  EXPECT_FALSE(nonblocking(client->socket()));
  const auto accepted = accept_timeout(listener->socket(), 0ms);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().str();
  const OwnedFd connection(accepted->socket.descriptor());
  const auto ready = wait_ready(client->socket(), poll_out, 0ms);
  ASSERT_TRUE(ready.has_value()) << ready.error().str();
  EXPECT_TRUE(ready->writable());
}

// No listener on a local name refuses the connect within the call itself.
TEST(ZeroTimeOut, LocalNameWithoutListenerIsRefusedAtOnce) {
  const Address name = *Address::from_path(std::string(1, '\0') + "brantle-readiness-nobody-" +
                                           std::to_string(::getpid()));
  const auto client = testing::owned_socket(af_unix, sock_stream, 0);
  ASSERT_TRUE(client.has_value());
  const auto refused = connect_timeout(client->socket(), name.view(), 5s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().str(), "Connection refused; code: 111");
  EXPECT_FALSE(nonblocking(client->socket()));
}

// A local connect is taken in the call itself; that success is the call's
// return, whatever errno held before it.
TEST(LocalConnectTimeout, AConnectTakenAtOnceSucceedsWhateverErrnoHeld) {
  const Address name = *Address::from_path(std::string(1, '\0') + "brantle-readiness-once-" +
                                           std::to_string(::getpid()));
  const auto listener = testing::owned_socket(af_unix, sock_stream, 0);
  ASSERT_TRUE(listener.has_value());
  ASSERT_TRUE(listener->socket().bind(name.view()).has_value());
  ASSERT_TRUE(listener->socket().listen(4).has_value());
  for (const int stale : {0, EIO, ENOENT}) {
    SCOPED_TRACE(stale);
    const auto client = testing::owned_socket(af_unix, sock_stream, 0);
    ASSERT_TRUE(client.has_value());
    errno = stale;
    const auto connected = connect_timeout(client->socket(), name.view(), 5s);
    EXPECT_TRUE(connected.has_value()) << connected.error().str();
    EXPECT_FALSE(nonblocking(client->socket()));
  }
}

// A local listener's full queue refuses a connect within the call: the
// system never retries it, so there is nothing to wait for.
TEST(LocalConnectTimeout, FullQueueFailsAtOnceWithTryAgain) {
  const Address name = *Address::from_path(std::string(1, '\0') + "brantle-readiness-full-" +
                                           std::to_string(::getpid()));
  const auto listener = testing::owned_socket(af_unix, sock_stream, 0);
  ASSERT_TRUE(listener.has_value());
  ASSERT_TRUE(listener->socket().bind(name.view()).has_value());
  ASSERT_TRUE(listener->socket().listen(0).has_value());
  std::vector<OwnedFd> queued;
  // Linux queues one connection beyond a backlog of 0; the loop does not
  // count on that number.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto client = testing::owned_socket(af_unix, sock_stream, 0);
    ASSERT_TRUE(client.has_value());
    const auto [connected, took] =
        timed([&] { return connect_timeout(client->socket(), name.view(), 5s); });
    if (!connected.has_value()) {
      EXPECT_EQ(connected.error().str(), "Resource temporarily unavailable; code: 11");
      EXPECT_LT(took, at_once);
      EXPECT_FALSE(nonblocking(client->socket()));
      EXPECT_FALSE(queued.empty());
      return;
    }
    queued.push_back(std::move(*client));
  }
  ADD_FAILURE() << "the queue never filled";
}

// A process started without standard input hands 0 to its first socket,
// which is waited on like any other.
TEST(WaitReady, DescriptorZeroIsASocketLikeAnyOther) {
  int pair[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int saved_input = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ASSERT_GE(saved_input, 0);
  ASSERT_EQ(::dup2(pair[0], STDIN_FILENO), STDIN_FILENO);
  const auto ready = wait_ready(Socket(STDIN_FILENO), poll_out, 0ms);
  ASSERT_EQ(::dup2(saved_input, STDIN_FILENO), STDIN_FILENO);
  for (const int fd : {saved_input, pair[0], pair[1]}) {
    ::close(fd);
  }
  ASSERT_TRUE(ready.has_value()) << ready.error().str();
  EXPECT_EQ(ready->events, poll_out);
}

// Sockets over one loopback family, closed when the test ends. Every test
// process gets a network namespace of its own: a full accept queue and a
// closed port then depend on nothing else on the machine.
class LoopbackSockets {
 public:
  LoopbackSockets() = default;
  LoopbackSockets(const LoopbackSockets&) = delete;
  LoopbackSockets& operator=(const LoopbackSockets&) = delete;
  LoopbackSockets(LoopbackSockets&&) = delete;
  LoopbackSockets& operator=(LoopbackSockets&&) = delete;
  ~LoopbackSockets() {
    for (const Socket socket : opened_) {
      EXPECT_TRUE(socket.close().has_value());
    }
  }

 protected:
  Socket open_socket() {
    const auto made =
        Socket::create(testing::loopback_addr(family_).storage.ss_family, sock_stream, 0);
    EXPECT_TRUE(made.has_value()) << made.error().str();
    return kept(made.value_or(Socket()));
  }

  // A socket bound to a fresh loopback port, which `server_` then names.
  Socket bound_socket() {
    const Socket socket = open_socket();
    RawAddr any_port = testing::loopback_addr(family_);
    EXPECT_TRUE(socket.bind(view_of(any_port)).has_value());
    port_ = testing::bound_port(socket.descriptor());
    server_ = testing::loopback_addr(family_, port_);
    return socket;
  }

  Socket listening(std::int32_t backlog) {
    const Socket socket = bound_socket();
    EXPECT_TRUE(socket.listen(backlog).has_value());
    return socket;
  }

  // The server's side of the connection a test peer has made.
  Socket accepted_connection(Socket listener) {
    const auto accepted = listener.accept();
    EXPECT_TRUE(accepted.has_value()) << accepted.error().str();
    return kept(accepted ? accepted->socket : Socket());
  }

  struct Attempt {
    Socket socket;
    Result<void> outcome;
    Clock::duration took;
  };

  // Connects one client after another until one fails, which with a
  // listener of backlog 0 is a time-out: Linux keeps one connection in its
  // queue and drops the SYNs beyond it, syncookies or not. The loop does
  // not count on that number.
  Attempt connect_to_full_queue(std::chrono::milliseconds timeout, bool start_nonblocking) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      const Socket client = open_socket();
      EXPECT_TRUE(client.set_nonblocking(start_nonblocking).has_value());
      auto [outcome, took] =
          timed([&] { return connect_timeout(client, view_of(server_), timeout); });
      if (!outcome) {
        return {.socket = client, .outcome = std::move(outcome), .took = took};
      }
    }
    ADD_FAILURE() << "the accept queue never filled";
    return {.socket = Socket(), .outcome = {}, .took = {}};
  }

  Loopback family_ = Loopback::ipv4;
  RawAddr server_;
  std::uint16_t port_ = 0;

 private:
  Socket kept(Socket socket) {
    if (socket.descriptor() >= 0) {
      opened_.push_back(socket);
    }
    return socket;
  }

  std::vector<Socket> opened_;
};

class OverLoopback : public testing::EachIp, protected LoopbackSockets {
 protected:
  void SetUp() override {
    family_ = GetParam();
    EachIp::SetUp();
  }
  [[nodiscard]] testing::Network network() const override {
    return testing::Network::private_namespace;
  }
};

using ConnectTimeout = OverLoopback;

TEST_P(ConnectTimeout, ConnectsToAListener) {
  const Socket listener = listening(10);
  const Socket client = open_socket();
  const auto [connected, took] =
      timed([&] { return connect_timeout(client, view_of(server_), 5s); });
  ASSERT_TRUE(connected.has_value()) << connected.error().str();
  EXPECT_LT(took, at_once);
  const auto accepted = listener.accept();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_TRUE(names_port(accepted->addr, testing::bound_port(client.descriptor())))
      << accepted->addr.str();
  EXPECT_TRUE(accepted->socket.close().has_value());
}

TEST_P(ConnectTimeout, ClosedPortIsRefusedAtOnce) {
  static_cast<void>(bound_socket());  // bound, never listening: taken and closed
  const Socket client = open_socket();
  const auto [refused, took] = timed([&] { return connect_timeout(client, view_of(server_), 5s); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().str(), "Connection refused; code: 111");
  EXPECT_TRUE(refused.error() == std::errc::connection_refused);
  EXPECT_LT(took, at_once);
}

TEST_P(ConnectTimeout, FullQueueGivesUpAfterTheTimeOut) {
  static_cast<void>(listening(0));
  const auto attempt = connect_to_full_queue(short_timeout, false);
  ASSERT_FALSE(attempt.outcome.has_value());
  expect_timed_out(attempt.outcome.error());
  EXPECT_GE(attempt.took, short_timeout - 10ms);
  EXPECT_LT(attempt.took, short_timeout + margin);
}

TEST_P(ConnectTimeout, BlockingModeIsAsItWasOnEveryOutcome) {
  for (const bool start_nonblocking : {false, true}) {
    SCOPED_TRACE(start_nonblocking ? "non-blocking" : "blocking");
    static_cast<void>(listening(10));
    const Socket connected = open_socket();
    ASSERT_TRUE(connected.set_nonblocking(start_nonblocking).has_value());
    EXPECT_TRUE(connect_timeout(connected, view_of(server_), 5s).has_value());
    EXPECT_EQ(nonblocking(connected), start_nonblocking);

    static_cast<void>(bound_socket());
    const Socket refused = open_socket();
    ASSERT_TRUE(refused.set_nonblocking(start_nonblocking).has_value());
    EXPECT_FALSE(connect_timeout(refused, view_of(server_), 5s).has_value());
    EXPECT_EQ(nonblocking(refused), start_nonblocking);

    static_cast<void>(listening(0));
    const auto timed_out = connect_to_full_queue(short_timeout, start_nonblocking);
    EXPECT_FALSE(timed_out.outcome.has_value());
    EXPECT_EQ(nonblocking(timed_out.socket), start_nonblocking);
  }
}

TEST_P(ConnectTimeout, SignalEndsTheWaitWithoutRetryAndRestoresBlockingMode) {
  static_cast<void>(listening(0));
  const AlarmAfter alarm(200ms);
  const auto attempt = connect_to_full_queue(5s, false);
  ASSERT_FALSE(attempt.outcome.has_value());
  EXPECT_EQ(attempt.outcome.error().str(), "Interrupted system call; code: 4");
  EXPECT_LT(attempt.took, 5s);
  EXPECT_FALSE(nonblocking(attempt.socket));
}

// The socket a signal handler closes in the middle of a connect's wait.
std::atomic<int> closed_by_the_signal{-1};

// The wait ends with the signal, and switching back to blocking mode then
// fails too, on the closed descriptor: the connect's own failure is the one
// reported.
TEST_P(ConnectTimeout, ItsOwnFailureIsReportedBeforeAFailureToSwitchBack) {
  static_cast<void>(listening(0));
  static_cast<void>(connect_to_full_queue(short_timeout, false));
  const auto client = Socket::create(server_.storage.ss_family, sock_stream, 0);
  ASSERT_TRUE(client.has_value());
  closed_by_the_signal = client->descriptor();
  const AlarmAfter alarm(200ms, [](int) { ::close(closed_by_the_signal); });
  const auto [outcome, took] =
      timed([&] { return connect_timeout(*client, view_of(server_), 5s); });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().str(), "Interrupted system call; code: 4");
  EXPECT_LT(took, 5s);
  EXPECT_EQ(::fcntl(client->descriptor(), F_GETFL), -1);
}

// The client's SYN meets a full queue and is dropped; a helper starts
// taking connections after `event_delay`, and the SYN sent again a second
// later gets through.
TEST_P(ConnectTimeout, TimeOutsBeyondOnePollWaitForTheConnection) {
  for (const auto timeout : beyond_one_poll) {
    SCOPED_TRACE(timeout.count());
    const Socket listener = listening(0);
    static_cast<void>(connect_to_full_queue(short_timeout, false));
    const Socket client = open_socket();
    std::atomic<bool> connected_or_failed{false};
    std::jthread accepting([&] {
      std::this_thread::sleep_for(event_delay);
      while (!connected_or_failed) {
        if (const auto accepted = accept_timeout(listener, 50ms)) {
          EXPECT_TRUE(accepted->socket.close().has_value());
        }
      }
    });
    const auto [connected, took] =
        timed([&] { return connect_timeout(client, view_of(server_), timeout); });
    connected_or_failed = true;
    accepting.join();
    ASSERT_TRUE(connected.has_value()) << connected.error().str();
    EXPECT_GE(took, event_delay);
  }
}

// The in-progress step is an errno, never an error value: a connect that
// succeeds builds no message, so it allocates nothing.
TEST_P(ConnectTimeout, AllocatesNothingWhenItConnects) {
  const Socket listener = listening(10);
  const Socket client = open_socket();
  const SocketAddr server = view_of(server_);
  const long before = testing::allocations_so_far();
  const auto connected = connect_timeout(client, server, 5s);
  const long made = testing::allocations_so_far() - before;
  ASSERT_TRUE(connected.has_value()) << connected.error().str();
  EXPECT_EQ(made, 0);
  EXPECT_EQ(nonblocking(client), false);
  const auto accepted = listener.accept();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_TRUE(accepted->socket.close().has_value());
}

INSTANTIATE_TEST_SUITE_P(Loopback, ConnectTimeout, testing::each_ip(), testing::family_name);

using AcceptTimeout = OverLoopback;

TEST_P(AcceptTimeout, NobodyComingGivesTheTimeOutAndLeavesTheFlags) {
  const Socket listener = listening(10);
  for (const bool start_nonblocking : {false, true}) {
    ASSERT_TRUE(listener.set_nonblocking(start_nonblocking).has_value());
    const auto [accepted, took] = timed([&] { return accept_timeout(listener, short_timeout); });
    ASSERT_FALSE(accepted.has_value());
    expect_timed_out(accepted.error());
    EXPECT_GE(took, short_timeout - 10ms);
    EXPECT_LT(took, short_timeout + margin);
    EXPECT_EQ(nonblocking(listener), start_nonblocking);
  }
}

TEST_P(AcceptTimeout, APeerArrivingDuringTheWaitIsAcceptedWithTheFlagsAskedFor) {
  const Socket listener = listening(10);
  std::uint16_t peer_port = 0;
  std::jthread arriving([&] {
    std::this_thread::sleep_for(100ms);
    const Peer peer(GetParam(), port_);
    peer_port = peer.local_port();
    static_cast<void>(peer.wait_for_close());
  });
  const auto accepted = accept_timeout(listener, 5s, sock_nonblock);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().str();
  EXPECT_TRUE(nonblocking(accepted->socket));
  EXPECT_FALSE(nonblocking(listener));
  EXPECT_TRUE(accepted->socket.close().has_value());
  arriving.join();
  EXPECT_TRUE(names_port(accepted->addr, peer_port)) << accepted->addr.str();
}

TEST_P(AcceptTimeout, TimeOutsBeyondOnePollWaitForThePeer) {
  const Socket listener = listening(10);
  for (const auto timeout : beyond_one_poll) {
    SCOPED_TRACE(timeout.count());
    std::optional<Peer> peer;
    std::jthread arriving([&] {
      std::this_thread::sleep_for(event_delay);
      peer.emplace(GetParam(), port_);
    });
    const auto [accepted, took] = timed([&] { return accept_timeout(listener, timeout); });
    arriving.join();
    ASSERT_TRUE(accepted.has_value()) << accepted.error().str();
    EXPECT_GE(took, event_delay - 10ms);
    EXPECT_TRUE(accepted->socket.close().has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, AcceptTimeout, testing::each_ip(), testing::family_name);

using WaitReadyOnAConnection = OverLoopback;

TEST_P(WaitReadyOnAConnection, QuietPeerGivesTheTimeOut) {
  const Socket listener = listening(10);
  const Peer peer(GetParam(), port_);
  const Socket connection = accepted_connection(listener);
  for (const auto timeout : {0ms, short_timeout}) {
    const auto [waited, took] = timed([&] { return wait_ready(connection, poll_in, timeout); });
    ASSERT_FALSE(waited.has_value());
    expect_timed_out(waited.error());
    EXPECT_GE(took, timeout - 10ms);
    EXPECT_LT(took, timeout + margin);
  }
}

TEST_P(WaitReadyOnAConnection, SignalEndsTheWaitWithoutRetry) {
  const Socket listener = listening(10);
  const Peer peer(GetParam(), port_);
  const Socket connection = accepted_connection(listener);
  const AlarmAfter alarm(200ms);
  const auto [waited, took] = timed([&] { return wait_ready(connection, poll_in, wait_forever); });
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().str(), "Interrupted system call; code: 4");
  EXPECT_TRUE(waited.error() == std::errc::interrupted);
  EXPECT_LT(took, 5s);
}

TEST_P(WaitReadyOnAConnection, TimeOutsBeyondOnePollWaitForTheData) {
  const Socket listener = listening(10);
  const Peer peer(GetParam(), port_);
  const Socket connection = accepted_connection(listener);
  for (const auto timeout : beyond_one_poll) {
    SCOPED_TRACE(timeout.count());
    std::jthread sending([&] {
      std::this_thread::sleep_for(event_delay);
      peer.send("x");
    });
    const auto [waited, took] = timed([&] { return wait_ready(connection, poll_in, timeout); });
    sending.join();
    ASSERT_TRUE(waited.has_value()) << waited.error().str();
    EXPECT_TRUE(waited->readable());
    EXPECT_GE(took, event_delay - 10ms);
    std::array<std::byte, 1> sent{};
    ASSERT_EQ(connection.recv(sent, 0), 1);  // so the next wait is for the next byte
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, WaitReadyOnAConnection, testing::each_ip(),
                         testing::family_name);

// What the peer does before the wait, what is asked for, and exactly what
// must come back.
struct PeerCase {
  const char* name;
  void (*act)(Peer&);
  std::int16_t asked;
  std::int16_t reported;
};

const PeerCase peer_cases[] = {
    {.name = "Nothing", .act = [](Peer&) {}, .asked = poll_in | poll_out, .reported = poll_out},
    {.name = "Sent",
     .act = [](Peer& peer) { peer.send("x"); },
     .asked = poll_in,
     .reported = poll_in},
    {.name = "SentAskedBoth",
     .act = [](Peer& peer) { peer.send("x"); },
     .asked = poll_in | poll_out,
     .reported = poll_in | poll_out},
    {.name = "ShutDownSending",
     .act = [](Peer& peer) { peer.shutdown_send(); },
     .asked = poll_in | poll_rdhup,
     .reported = poll_in | poll_rdhup},
    {.name = "Closed",
     .act = [](Peer& peer) { peer.close(); },
     .asked = poll_in | poll_rdhup,
     .reported = poll_in | poll_rdhup},
    {.name = "ClosedAskedReadable",
     .act = [](Peer& peer) { peer.close(); },
     .asked = poll_in,
     .reported = poll_in},
    {.name = "Reset",
     .act = [](Peer& peer) { peer.reset(); },
     .asked = poll_in,
     .reported = poll_in | poll_err | poll_hup},
};

class WaitReadyAfterThePeer : public ::testing::TestWithParam<std::tuple<Loopback, PeerCase>>,
                              protected LoopbackSockets {
 protected:
  void SetUp() override {
    family_ = std::get<Loopback>(GetParam());
    if (const std::string why =
            testing::cannot_run_over(family_, testing::Network::private_namespace);
        !why.empty()) {
      GTEST_SKIP() << why;
    }
  }
};

TEST_P(WaitReadyAfterThePeer, ReportsExactlyWhatIsReady) {
  const auto& which = std::get<PeerCase>(GetParam());
  const Socket listener = listening(10);
  Peer peer(family_, port_);
  const Socket connection = accepted_connection(listener);
  which.act(peer);
  // A packet on loopback can still be on its way; what was asked for
  // arrives within the wait, the rest of the bits with it.
  const auto ready = wait_ready(connection, which.asked, 5s);
  ASSERT_TRUE(ready.has_value()) << ready.error().str();
  EXPECT_EQ(ready->events, which.reported);
  EXPECT_EQ(ready->readable(), (which.reported & poll_in) != 0);
  EXPECT_EQ(ready->writable(), (which.reported & poll_out) != 0);
  EXPECT_EQ(ready->error(), (which.reported & poll_err) != 0);
  EXPECT_EQ(ready->hang_up(), (which.reported & poll_hup) != 0);
  EXPECT_EQ(ready->peer_shut_down(), (which.reported & poll_rdhup) != 0);
}

INSTANTIATE_TEST_SUITE_P(Peers, WaitReadyAfterThePeer,
                         ::testing::Combine(::testing::Values(Loopback::ipv4, Loopback::ipv6),
                                            ::testing::ValuesIn(peer_cases)),
                         [](const auto& test) {
                           return std::string(testing::name_of(std::get<Loopback>(test.param))) +
                                  std::get<PeerCase>(test.param).name;
                         });

}  // namespace
}  // namespace brantle
