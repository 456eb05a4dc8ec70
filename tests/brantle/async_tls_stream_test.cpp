// SPDX-License-Identifier: MIT
#include "brantle/async_tls_stream.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brantle/address.hpp"
#include "brantle/async_listener.hpp"
#include "brantle/listener.hpp"
#include "brantle/task_handle.hpp"
#include "brantle/tls_stream.hpp"
#include "engines.hpp"
#include "text_bytes.hpp"
#include "tls_certificates.hpp"
#include "tls_peers.hpp"
#include "tls_server.hpp"

namespace brantle {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::Program;
using testing::test_client_context;
using testing::test_server_context;
using testing::tls_certificates;
using testing::TlsServerThread;

// The bytes 0, 1, ... 250, 0, ... of `size`, so that a shifted or lost
// byte shows.
std::vector<std::byte> counting(std::size_t size) {
  std::vector<std::byte> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::byte>(i % 251);
  }
  return bytes;
}

// How a connection's handshake or echo ended: `failed` with the error's
// kind, code and text, or not at all.
struct Ended {
  bool failed = false;
  TlsErrc kind = TlsErrc::system;
  std::int32_t code = 0;
  std::string text;

  void take(const TlsError& error) {
    failed = true;
    kind = error.kind();
    code = error.code();
    text = error.str();
  }
};

// A loop on the test's engine with a loopback listener on it, whose tasks
// the test runs within a bound.
class AsyncTls : public testing::EachEngine {
 protected:
  void SetUp() override {
    EachEngine::SetUp();
    if (IsSkipped()) {
      return;
    }
    auto made = create_loop();
    ASSERT_TRUE(made) << made.error().str();
    loop_ = std::make_unique<EventLoop>(std::move(*made));
    ListenOptions options;
    options.backlog = 2048;
    auto bound = Listener::bind(*Address::from_ip("127.0.0.1", 0), options);
    ASSERT_TRUE(bound) << bound.error().str();
    service_ = std::to_string(bound->local_addr()->port());
    auto served = loop_->adopt(std::move(*bound));
    ASSERT_TRUE(served) << served.error().str();
    listener_ = std::make_unique<AsyncListener>(std::move(*served));
  }

  // Runs the loop until `work` and every task it spawned end; past `limit`
  // the loop is stopped and the test fails.
  void run(Task<> work, std::chrono::milliseconds limit = 30s) {
    bool done = false;
    loop_->spawn(stop_after(*loop_, limit, done, stopped_));
    loop_->spawn(then_mark(std::move(work), done));
    auto ran = loop_->run();
    EXPECT_TRUE(ran) << ran.error().str();
    EXPECT_FALSE(stopped_) << "the loop's tasks did not end within " << limit.count() << " ms";
  }

  // The next connection's server handshake.
  Task<AsyncTlsStream, TlsError> accept_tls(Timeout handshake = 5s) {
    auto accepted = co_await listener_->accept(5s);
    if (!accepted) {
      co_return std::unexpected(TlsError(accepted.error()));
    }
    co_return co_await async_tls_accept(server_, std::move(accepted->stream), handshake);
  }

  std::unique_ptr<EventLoop> loop_;
  std::unique_ptr<AsyncListener> listener_;
  std::string service_;
  TlsContext server_ = test_server_context();
  bool stopped_ = false;

 private:
  // Looks every few milliseconds whether the work is done, until `limit`.
  static Task<> stop_after(EventLoop& loop, std::chrono::milliseconds limit, const bool& done,
                           bool& stopped) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done) {
      if (std::chrono::steady_clock::now() > until) {
        stopped = true;
        loop.stop();
        co_return {};
      }
      static_cast<void>(co_await loop.sleep_for(20ms));
    }
    co_return {};
  }
  static Task<> then_mark(Task<> work, bool& done) {
    static_cast<void>(co_await std::move(work));
    done = true;
    co_return {};
  }
};

// A blocking client of ours in a thread of its own, joined at the end.
class ClientThread {
 public:
  template <typename Body>
  explicit ClientThread(Body body) : thread_(std::move(body)) {}
  ClientThread(const ClientThread&) = delete;
  ClientThread& operator=(const ClientThread&) = delete;
  ClientThread(ClientThread&&) = delete;
  ClientThread& operator=(ClientThread&&) = delete;
  ~ClientThread() { thread_.join(); }

 private:
  std::thread thread_;
};

std::string received(TlsStream& stream, std::size_t size) {
  std::string text(size, '\0');
  auto got = stream.recv_exact(std::as_writable_bytes(std::span(text)), 10s);
  return got ? text : "(" + got.error().msg() + ")";
}

Task<std::string> received(AsyncTlsStream& stream, std::size_t size) {
  std::string text(size, '\0');
  auto got = co_await stream.recv_exact(std::as_writable_bytes(std::span(text)), 10s);
  co_return got ? text : "(" + got.error().msg() + ")";
}

// Each test's task is a lambda's, made and run to its end within the one
// expression that holds the lambda (`run(...)`), or a named one.
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

// The server on the loop, our blocking client in a thread: both ways, the
// accessors, and close_notify as the end of the stream.
TEST_P(AsyncTls, ServesOurBlockingClientBothWaysToCloseNotify) {
  ClientThread client([this] {
    auto tls = tls_connect(test_client_context(), "localhost", service_, 10s);
    ASSERT_TRUE(tls) << tls.error().str();
    EXPECT_TRUE(tls->send_all(bytes_of("ping"), 10s));
    EXPECT_EQ(received(*tls, 4), "pong");
    EXPECT_TRUE(tls->close());
  });
  run([this]() -> Task<> {
    auto tls = co_await accept_tls();
    EXPECT_TRUE(tls) << tls.error().str();
    if (!tls) {
      co_return {};
    }
    EXPECT_EQ(tls->version(), "TLSv1.3");
    EXPECT_FALSE(tls->cipher().empty());
    EXPECT_EQ(tls->peer_subject(), "");
    EXPECT_FALSE(tls->resumed());
    EXPECT_EQ(tls->stream().nodelay().value_or(false), true);
    EXPECT_EQ(co_await received(*tls, 4), "ping");
    auto sent = co_await tls->send_all(bytes_of("pong"), 10s);
    EXPECT_TRUE(sent) << sent.error().str();
    std::array<std::byte, 16> rest{};
    auto end = co_await tls->recv(rest, 10s);
    EXPECT_TRUE(end) << end.error().str();
    EXPECT_EQ(end.value_or(-1), 0) << "close_notify is the end of the stream";
    auto closed = co_await tls->close();
    EXPECT_TRUE(closed) << closed.error().str();
    co_return {};
  }());
}

// The client on the loop, against our blocking server: the same both ways,
// verified against the name it connected to.
TEST_P(AsyncTls, ConnectsByNameAndVerifiesTheServer) {
  TlsServerThread server(test_server_context(), [](TlsResult<TlsStream> accepted) {
    ASSERT_TRUE(accepted) << accepted.error().str();
    EXPECT_EQ(received(*accepted, 4), "ping");
    EXPECT_TRUE(accepted->send_all(bytes_of("pong"), 5s));
    EXPECT_TRUE(testing::ends_cleanly(*accepted));
  });
  const TlsContext client = test_client_context();
  run([&]() -> Task<> {
    auto tls = co_await async_tls_connect(*loop_, client, "localhost", server.service(), 10s);
    EXPECT_TRUE(tls) << tls.error().str();
    if (!tls) {
      co_return {};
    }
    EXPECT_EQ(tls->peer_subject(), "CN=localhost");
    EXPECT_EQ(tls->peer(), "localhost:" + server.service());
    auto sent = co_await tls->send(bytes_of("ping"), 10s);
    EXPECT_EQ(sent.value_or(0), 4);
    EXPECT_EQ(co_await received(*tls, 4), "pong");
    EXPECT_TRUE(co_await tls->close());
    co_return {};
  }());
}

struct RefusedServer {
  const char* name;
  bool expired;        // the server's certificate ran out
  const char* host;    // what the client connects to and checks
  const char* reason;  // what the error says
};

class AsyncTlsRefused : public testing::EachEngine {};

// A client verifies by default: a certificate out of date, or for another
// name, is refused with the verifier's reason.
TEST_P(AsyncTlsRefused, RefusesAnExpiredOrWronglyNamedServer) {
  const std::array cases{
      RefusedServer{.name = "expired",
                    .expired = true,
                    .host = "localhost",
                    .reason = "certificate has expired"},
      RefusedServer{.name = "wrong host",
                    .expired = false,
                    .host = "127.0.0.2",
                    .reason = "IP address mismatch"},
  };
  for (const RefusedServer& refused : cases) {
    SCOPED_TRACE(refused.name);
    const auto& certificates = tls_certificates();
    const auto& files = refused.expired ? certificates.expired : certificates.server;
    TlsServerThread server(
        test_server_context({.identity = TlsIdentity::from_files(files.certificate, files.key),
                             .by_name = {},
                             .alpn = {}}),
        [](TlsResult<TlsStream> accepted) { EXPECT_FALSE(accepted); }, 1,
        refused.expired ? "127.0.0.1" : "127.0.0.2");
    auto loop = EventLoop::create(GetParam());
    ASSERT_TRUE(loop);
    const TlsContext client = test_client_context();
    Ended outcome;
    bool connected = false;
    // Named, as the task reads its captures after this statement.
    auto connect = [&]() -> Task<> {
      auto tls = co_await async_tls_connect(*loop, client, refused.host, server.service(), 10s);
      connected = tls.has_value();
      if (!tls) {
        outcome.take(tls.error());
      }
      co_return {};
    };
    loop->spawn(connect());
    ASSERT_TRUE(loop->run());
    EXPECT_FALSE(connected);
    EXPECT_EQ(outcome.kind, TlsErrc::verification_failed) << outcome.text;
    EXPECT_NE(outcome.text.find(refused.reason), std::string::npos) << outcome.text;
  }
}

// A TLS server that is not ours, started before the loop runs, and the
// exchange it makes with our client.
struct ForeignServer {
  const char* name;
  std::vector<std::string> (*command)();
  const std::regex& port_line;  // what it prints once it listens, its port the first group
  std::string_view greeting;    // what it sends first, unasked
  std::string_view line;        // what our client sends it
  std::string_view answer;      // what it sends back
  std::string_view version;     // the version it settles on
  std::string_view alpn;        // what it selects of our "brantle"
  bool ends_first;              // whether its close_notify follows its answer
};

std::vector<std::string> s_server_rev(const std::vector<std::string>& extra) {
  const auto& made = tls_certificates();
  std::vector<std::string> command{"openssl",     "s_server",      "-accept",
                                   "127.0.0.1:0", "-naccept",      "1",
                                   "-rev",        "-cert",         made.server.certificate,
                                   "-key",        made.server.key, "-alpn",
                                   "x,brantle"};
  command.insert(command.end(), extra.begin(), extra.end());
  return command;
}

const std::regex python_port_line(R"(PORT (\d+)\n)");

// Our client on the loop, verifying against the tests' CA, to servers not
// ours: openssl s_server -rev (each line back reversed) on TLS 1.3 and held
// to 1.2, and Python's ssl server (a greeting, the line upper-cased, then
// its close_notify). Each ends by itself once our client has closed.
TEST_P(AsyncTls, TalksToServersNotOurs) {
  const std::array cases{
      ForeignServer{.name = "openssl s_server",
                    .command = [] { return s_server_rev({}); },
                    .port_line = testing::s_server_accept_line(),
                    .greeting = "",
                    .line = "hello\n",
                    .answer = "olleh\n",
                    .version = "TLSv1.3",
                    .alpn = "brantle",
                    .ends_first = false},
      ForeignServer{.name = "openssl s_server -tls1_2",
                    .command = [] { return s_server_rev({"-tls1_2"}); },
                    .port_line = testing::s_server_accept_line(),
                    .greeting = "",
                    .line = "twelve\n",
                    .answer = "evlewt\n",
                    .version = "TLSv1.2",
                    .alpn = "brantle",
                    .ends_first = false},
      ForeignServer{.name = "python ssl",
                    .command =
                        [] {
                          const auto& made = tls_certificates();
                          return std::vector<std::string>{"python3", "-c",
                                                          testing::python_tls_server,
                                                          made.server.certificate, made.server.key};
                        },
                    .port_line = python_port_line,
                    .greeting = "hi\n",
                    .line = "echo\n",
                    .answer = "ECHO\n",
                    .version = "TLSv1.3",
                    .alpn = "",
                    .ends_first = true},
  };
  const TlsContext client = test_client_context({.alpn = {"brantle"}});
  for (const ForeignServer& foreign : cases) {
    SCOPED_TRACE(foreign.name);
    Program server(foreign.command());
    const std::string port = server.wait_for(foreign.port_line);
    ASSERT_FALSE(port.empty()) << server.said();
    run([&]() -> Task<> {
      auto tls = co_await async_tls_connect(*loop_, client, "localhost", port, 10s);
      EXPECT_TRUE(tls) << tls.error().str();
      if (!tls) {
        co_return {};
      }
      EXPECT_EQ(tls->version(), foreign.version);
      EXPECT_EQ(tls->alpn(), foreign.alpn);
      EXPECT_EQ(tls->peer_subject(), "CN=localhost");
      if (!foreign.greeting.empty()) {
        EXPECT_EQ((co_await received(*tls, foreign.greeting.size())).value_or(""),
                  foreign.greeting);
      }
      auto sent = co_await tls->send_all(bytes_of(foreign.line), 10s);
      EXPECT_TRUE(sent) << sent.error().str();
      EXPECT_EQ((co_await received(*tls, foreign.answer.size())).value_or(""), foreign.answer);
      if (foreign.ends_first) {
        std::array<std::byte, 16> rest{};
        auto end = co_await tls->recv(rest, 10s);
        EXPECT_TRUE(end) << end.error().str();
        EXPECT_EQ(end.value_or(-1), 0) << "its close_notify is the end of the stream";
      }
      auto closed = co_await tls->close();
      EXPECT_TRUE(closed) << closed.error().str();
      co_return {};
    }());
    EXPECT_EQ(server.exit_status(), 0) << server.said();
  }
}

// A TLS client that is not ours, run in a thread of its own while our
// server on the loop answers it.
struct ForeignClient {
  const char* name;
  std::vector<std::string> (*command)(const std::string& service);
  std::string_view input;    // written to its standard input, closed once the answer shows
  std::string_view line;     // what it sends our server
  std::string_view answer;   // what our server sends back
  const char* shows_answer;  // what it prints once the answer came
};

// Clients not ours, each verifying our server against the tests' CA and
// the name localhost, to our server on the loop: openssl s_client and
// Python's ssl client, each a line and its answer, then close_notify, and
// each exits by itself with 0.
TEST_P(AsyncTls, ServesClientsNotOurs) {
  const std::array cases{
      ForeignClient{.name = "openssl s_client",
                    .command =
                        [](const std::string& service) {
                          return std::vector<std::string>{"openssl",
                                                          "s_client",
                                                          "-connect",
                                                          "127.0.0.1:" + service,
                                                          "-servername",
                                                          "localhost",
                                                          "-verify_hostname",
                                                          "localhost",
                                                          "-CAfile",
                                                          tls_certificates().ca,
                                                          "-verify_return_error",
                                                          "-quiet",
                                                          "-no_ign_eof"};
                        },
                    .input = "hello from s_client\n",
                    .line = "hello from s_client\n",
                    .answer = "HELLO\n",
                    .shows_answer = "HELLO\n"},
      ForeignClient{.name = "python ssl",
                    .command =
                        [](const std::string& service) {
                          return std::vector<std::string>{"python3", "-c",
                                                          testing::python_tls_client,
                                                          tls_certificates().ca, service};
                        },
                    .input = "",
                    .line = "python\n",
                    .answer = "brantle\n",
                    .shows_answer = "GOT brantle\n"},
  };
  for (const ForeignClient& foreign : cases) {
    SCOPED_TRACE(foreign.name);
    int exit_status = -1;
    std::string said;
    bool answered = false;
    {
      ClientThread client([&] {
        Program program(foreign.command(service_));
        program.write(foreign.input);
        answered = !program.wait_for(std::regex(foreign.shows_answer)).empty();
        program.close_input();
        exit_status = program.exit_status();
        said = program.said();
      });
      run([&]() -> Task<> {
        auto tls = co_await accept_tls(10s);
        EXPECT_TRUE(tls) << tls.error().str();
        if (!tls) {
          co_return {};
        }
        EXPECT_EQ(tls->version(), "TLSv1.3");
        EXPECT_EQ((co_await received(*tls, foreign.line.size())).value_or(""), foreign.line);
        auto sent = co_await tls->send_all(bytes_of(foreign.answer), 10s);
        EXPECT_TRUE(sent) << sent.error().str();
        std::array<std::byte, 16> rest{};
        auto end = co_await tls->recv(rest, 10s);
        EXPECT_TRUE(end) << end.error().str();
        EXPECT_EQ(end.value_or(-1), 0) << "its close_notify is the end of the stream";
        auto closed = co_await tls->close();
        EXPECT_TRUE(closed) << closed.error().str();
        co_return {};
      }());
    }
    EXPECT_TRUE(answered) << said;
    EXPECT_EQ(exit_status, 0) << said;
  }
}

// What a round trip of our blocking client through the loop's echo gives.
std::string blocking_round_trip(const std::string& service, const std::string& text) {
  auto tls = tls_connect(test_client_context(), "localhost", service, 10s);
  if (!tls) {
    return "(" + tls.error().msg() + ")";
  }
  if (auto sent = tls->send_all(bytes_of(text), 10s); !sent) {
    return "(" + sent.error().msg() + ")";
  }
  std::string back = received(*tls, text.size());
  if (auto closed = tls->close(); !closed) {
    return "(" + closed.error().msg() + ")";
  }
  return back;
}

// Echoes one connection's messages until its end; its outcome goes to
// `ended` (nothing for close_notify).
Task<> echo(AsyncTlsStream tls, Ended& ended) {
  std::array<std::byte, 1024> buffer{};
  for (;;) {
    auto got = co_await tls.recv(buffer, 60s);
    if (!got) {
      ended.take(got.error());
      co_return {};
    }
    if (*got == 0) {
      static_cast<void>(co_await tls.close());
      co_return {};
    }
    if (auto sent =
            co_await tls.send_all(std::span(buffer).first(static_cast<std::size_t>(*got)), 20s);
        !sent) {
      ended.take(sent.error().cause());
      co_return {};
    }
  }
}

// Makes the server handshake of `accepted` within `handshake`, then echoes
// it; the handshake's failure goes to `shook`, the echo's end to `ended`.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the test's, outliving it
Task<> handshake_then_echo(const TlsContext& context, AsyncStream accepted, Timeout handshake,
                           Ended& shook, Ended& ended) {
  auto tls = co_await async_tls_accept(context, std::move(accepted), handshake);
  if (!tls) {
    shook.take(tls.error());
    co_return {};
  }
  co_return co_await echo(std::move(*tls), ended);
}

// What a server of several connections saw of each, in order of accept.
struct Served {
  std::vector<Ended> handshakes;  // each handshake's failure, if it failed
  std::vector<Ended> ends;        // each echo's failure, none for close_notify
};

// Accepts `count` connections, each made and echoed in a task of its own,
// so that one connection holds up no other, and waits for them all.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the test's
Task<> serve_echo(EventLoop& loop, AsyncListener& listener, const TlsContext& context,
                  std::size_t count, Timeout handshake, Served& served) {
  served.handshakes.resize(count);
  served.ends.resize(count);
  std::vector<TaskHandle<>> running;
  for (std::size_t i = 0; i < count; ++i) {
    auto accepted = co_await listener.accept(20s);
    if (!accepted) {
      co_return std::unexpected(accepted.error());
    }
    running.push_back(loop.spawn(handshake_then_echo(
        context, std::move(accepted->stream), handshake, served.handshakes[i], served.ends[i])));
  }
  for (auto& task : running) {
    static_cast<void>(co_await task);
  }
  co_return {};
}

// A plain TCP connection to the server, for peers that speak no TLS.
Stream raw_connection(const std::string& service) {
  auto connected = Stream::connect("127.0.0.1", service, ConnectOptions{.timeout = 10s});
  EXPECT_TRUE(connected) << connected.error().str();
  return connected ? std::move(*connected) : Stream();
}

// Whether `stream` ends (its end, or a reset) within ten seconds, whatever
// it is sent meanwhile.
bool ends_within_bound(Stream& stream) {
  std::array<std::byte, 4096> buffer{};
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    auto got = stream.recv(buffer, 1s);
    if (!got ? got.error() != std::errc::timed_out : *got == 0) {
      return true;
    }
  }
  return false;
}

std::vector<std::byte> as_vector(std::string_view text) {
  const auto bytes = bytes_of(text);
  return {bytes.begin(), bytes.end()};
}

struct NotTls {
  const char* name;
  std::vector<std::byte> bytes;
};

// Random bytes, or a plaintext HTTP request, where a ClientHello belongs:
// that connection ends within a bound, with a protocol error, and the next
// client is served.
TEST_P(AsyncTls, EndsAPeerThatSendsNoTlsAndServesTheNext) {
  std::mt19937 random(7);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same noise each run
  std::vector<std::byte> noise(600);
  for (auto& byte : noise) {
    byte = static_cast<std::byte>(random());
  }
  const std::vector<NotTls> cases{
      {.name = "random bytes", .bytes = noise},
      {.name = "plaintext HTTP", .bytes = as_vector("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")},
  };
  Served served;
  std::string back;
  {
    ClientThread client([&] {
      for (const NotTls& peer : cases) {
        Stream raw = raw_connection(service_);
        EXPECT_TRUE(raw.send_all(peer.bytes, 5s));
        EXPECT_TRUE(ends_within_bound(raw)) << peer.name;
      }
      back = blocking_round_trip(service_, "served after them");
    });
    run(serve_echo(*loop_, *listener_, server_, cases.size() + 1, 5s, served));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(served.handshakes[i].failed) << cases[i].name;
    EXPECT_EQ(served.handshakes[i].kind, TlsErrc::protocol_error) << served.handshakes[i].text;
  }
  EXPECT_FALSE(served.handshakes.back().failed);
  EXPECT_EQ(back, "served after them");
}

// A client that stalls in the middle of its handshake (half a ClientHello,
// then nothing) is ended by the handshake's time-out, and a client that
// comes meanwhile is served at once.
TEST_P(AsyncTls, EndsAStalledHandshakeByItsTimeOutAndHoldsNobodyUp) {
  Served served;
  std::string back;
  {
    ClientThread client([&] {
      Stream raw = raw_connection(service_);
      // A record header for a handshake of 512 bytes, and a part of it.
      std::vector<std::byte> half{std::byte{0x16}, std::byte{0x03}, std::byte{0x01},
                                  std::byte{0x02}, std::byte{0x00}, std::byte{0x01}};
      EXPECT_TRUE(raw.send_all(half, 5s));
      back = blocking_round_trip(service_, "not held up");
      EXPECT_TRUE(ends_within_bound(raw));
    });
    run(serve_echo(*loop_, *listener_, server_, 2, 1500ms, served));
  }
  EXPECT_EQ(back, "not held up");
  ASSERT_TRUE(served.handshakes[0].failed);
  EXPECT_EQ(served.handshakes[0].code, ETIMEDOUT) << served.handshakes[0].text;
  EXPECT_FALSE(served.handshakes[1].failed);
}

// 8 MiB go out and come back exactly, through the echo's small buffer.
TEST_P(AsyncTls, EchoesEightMebibytesExactly) {
  const std::vector<std::byte> sent = counting(std::size_t{8} << 20);
  std::vector<std::byte> back(sent.size());
  Served served;
  {
    ClientThread client([&] {
      auto tls = tls_connect(test_client_context(), "localhost", service_, 10s);
      ASSERT_TRUE(tls) << tls.error().str();
      // A piece at a time, each read back before the next goes: the echo
      // takes it through its small buffer in many records.
      std::size_t done = 0;
      std::size_t got = 0;
      while (got < back.size()) {
        if (done < sent.size()) {
          const std::size_t piece = std::min<std::size_t>(16384, sent.size() - done);
          ASSERT_TRUE(tls->send_all(std::span(sent).subspan(done, piece), 10s));
          done += piece;
        }
        while (got < done) {
          auto received = tls->recv(std::span(back).subspan(got, done - got), 10s);
          ASSERT_TRUE(received) << received.error().str();
          ASSERT_GT(*received, 0);
          got += static_cast<std::size_t>(*received);
        }
      }
      EXPECT_TRUE(tls->close());
    });
    run(serve_echo(*loop_, *listener_, server_, 1, 5s, served), 60s);
  }
  EXPECT_TRUE(back == sent) << "the echo differs from what was sent";
  EXPECT_FALSE(served.ends[0].failed);
}

// A client that sends and never reads fills its own echo's way back and
// stalls its task alone: the next client's round trip goes through.
TEST_P(AsyncTls, AClientThatNeverReadsDelaysNoOneElse) {
  Served served;
  std::string back;
  {
    ClientThread client([&] {
      auto silent = tls_connect(test_client_context(), "localhost", service_, 10s);
      ASSERT_TRUE(silent) << silent.error().str();
      const std::vector<std::byte> lots = counting(std::size_t{1} << 20);
      // Until its echo's way back is full and the echo stops reading.
      std::size_t done = 0;
      while (done < std::size_t{64} << 20) {
        auto sent = silent->send(lots, 2s);
        if (!sent) {
          break;
        }
        done += static_cast<std::size_t>(*sent);
      }
      EXPECT_LT(done, std::size_t{64} << 20) << "the echo never stalled";
      back = blocking_round_trip(service_, "not delayed");
      // Its end: a reset, which ends its echo's send with an error.
      EXPECT_TRUE(silent->stream().set_linger(std::chrono::seconds(0)));
    });
    run(serve_echo(*loop_, *listener_, server_, 2, 5s, served));
  }
  EXPECT_EQ(back, "not delayed");
  EXPECT_TRUE(served.ends[0].failed) << "the silent client's echo ended cleanly";
  EXPECT_FALSE(served.ends[1].failed);
}

struct BadEnd {
  const char* name;
  // What the client does after its handshake and round trip.
  void (*end)(TlsStream& stream);
  TlsErrc kind;
};

// How a connection ends after the handshake: its end is its own, and the
// next client is served.
TEST_P(AsyncTls, AnAbruptEndEndsOnlyItsConnection) {
  const std::array cases{
      BadEnd{
          .name = "TCP close without close_notify",
          .end = [](TlsStream& stream) { EXPECT_TRUE(stream.stream().shutdown(Shutdown::both)); },
          .kind = TlsErrc::truncated},
      BadEnd{.name = "reset in the middle of a record",
             .end =
                 [](TlsStream& stream) {
                   // An application-data record header for 100 bytes, 3 of them, then a reset.
                   const std::array<std::byte, 8> part{
                       std::byte{0x17}, std::byte{0x03}, std::byte{0x03}, std::byte{0x00},
                       std::byte{0x64}, std::byte{1},    std::byte{2},    std::byte{3}};
                   EXPECT_TRUE(stream.stream().send_all(part, 5s));
                   EXPECT_TRUE(stream.stream().set_linger(std::chrono::seconds(0)));
                 },
             .kind = TlsErrc::system},
  };
  for (const BadEnd& bad : cases) {
    SCOPED_TRACE(bad.name);
    Served served;
    std::string back;
    {
      ClientThread client([&] {
        {
          auto tls = tls_connect(test_client_context(), "localhost", service_, 10s);
          ASSERT_TRUE(tls) << tls.error().str();
          ASSERT_TRUE(tls->send_all(bytes_of("once"), 10s));
          ASSERT_EQ(received(*tls, 4), "once");
          bad.end(*tls);
        }  // closed without close_notify
        back = blocking_round_trip(service_, "the next");
      });
      run(serve_echo(*loop_, *listener_, server_, 2, 5s, served));
    }
    ASSERT_TRUE(served.ends[0].failed);
    EXPECT_EQ(served.ends[0].kind, bad.kind) << served.ends[0].text;
    EXPECT_FALSE(served.ends[1].failed);
    EXPECT_EQ(back, "the next");
  }
}

// A client that refuses the server's certificate sends an alert in the
// middle of the handshake: the server's handshake fails with it, and the
// next client is served.
TEST_P(AsyncTls, AnAlertInTheHandshakeEndsOnlyItsConnection) {
  Served served;
  std::string back;
  {
    ClientThread client([&] {
      auto untrusting = TlsContext::client({.trust = TlsTrust::system_default()});
      ASSERT_TRUE(untrusting);
      auto refused = tls_connect(*untrusting, "localhost", service_, 10s);
      EXPECT_FALSE(refused);
      back = blocking_round_trip(service_, "after the alert");
    });
    run(serve_echo(*loop_, *listener_, server_, 2, 5s, served));
  }
  ASSERT_TRUE(served.handshakes[0].failed);
  EXPECT_EQ(served.handshakes[0].kind, TlsErrc::handshake_failure) << served.handshakes[0].text;
  EXPECT_FALSE(served.handshakes[1].failed);
  EXPECT_EQ(back, "after the alert");
}

// A thousand TLS connections held at once on one loop, clients and
// servers both, then a round trip on each.
TEST_P(AsyncTls, HoldsAThousandConnectionsThenEachMakesARoundTrip) {
  constexpr std::size_t count = 1000;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < (2 * count) + 64) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, (2 * count) + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  ASSERT_GE(limit.rlim_cur, (2 * count) + 64) << "too few descriptors allowed";
  Served served;
  std::size_t echoed = 0;
  const TlsContext client = test_client_context({.resume_sessions = false});
  run(
      [&]() -> Task<> {
        TaskHandle<> server =
            loop_->spawn(serve_echo(*loop_, *listener_, server_, count, 30s, served));
        std::vector<AsyncTlsStream> held;
        held.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
          auto tls = co_await async_tls_connect(*loop_, client, "localhost", service_, 30s);
          if (!tls) {
            ADD_FAILURE() << "connection " << i << ": " << tls.error().str();
            co_return {};
          }
          held.push_back(std::move(*tls));
        }
        for (std::size_t i = 0; i < count; ++i) {
          const std::string text = "trip " + std::to_string(i);
          if (!co_await held[i].send_all(bytes_of(text), 10s)) {
            break;
          }
          if ((co_await received(held[i], text.size())).value_or("") == text) {
            ++echoed;
          }
        }
        for (auto& tls : held) {
          static_cast<void>(co_await tls.close());
        }
        static_cast<void>(co_await server);
        co_return {};
      }(),
      120s);
  EXPECT_EQ(echoed, count);
}

Task<> receive_into(AsyncTlsStream& tls, std::span<std::byte> buffer, bool& returned) {
  static_cast<void>(co_await tls.recv(buffer));
  returned = true;
  co_return {};
}

// Destroying a task that waits in `recv` cancels its wait: the next
// receive gets the next bytes, all of them, in order.
TEST_P(AsyncTls, ACancelledReceiveLosesNoByte) {
  std::promise<void> cancelled;
  auto cancelled_future = cancelled.get_future();
  ClientThread client([&] {
    auto tls = tls_connect(test_client_context(), "localhost", service_, 10s);
    ASSERT_TRUE(tls) << tls.error().str();
    ASSERT_TRUE(tls->send_all(bytes_of("early"), 10s));
    cancelled_future.wait();
    ASSERT_TRUE(tls->send_all(bytes_of("the next bytes"), 10s));
    EXPECT_EQ(received(*tls, 2), "ok");
    EXPECT_TRUE(tls->close());
  });
  run([&]() -> Task<> {
    auto tls = co_await accept_tls();
    EXPECT_TRUE(tls) << tls.error().str();
    if (!tls) {
      co_return {};
    }
    EXPECT_EQ(co_await received(*tls, 5), "early");
    std::array<std::byte, 64> stray{};
    bool returned = false;
    {
      TaskHandle<> waiting = loop_->spawn(receive_into(*tls, stray, returned));
      static_cast<void>(co_await loop_->sleep_for(100ms));
      waiting.cancel();
    }
    EXPECT_FALSE(returned);
    cancelled.set_value();
    EXPECT_EQ(co_await received(*tls, 14), "the next bytes");
    EXPECT_TRUE(co_await tls->send_all(bytes_of("ok"), 10s));
    EXPECT_TRUE(co_await tls->close());
    co_return {};
  }());
}

Task<> receive_until_ended(AsyncTlsStream& tls, std::int32_t& code) {
  std::array<std::byte, 16> buffer{};
  auto got = co_await tls.recv(buffer, 10s);
  code = got ? -1 : got.error().code();
  co_return {};
}

// Destroying the stream while a task waits in `recv` ends that wait with
// ECANCELED; nothing of the stream is read after it has gone.
TEST_P(AsyncTls, DestroyingTheStreamEndsTheWaitOnIt) {
  std::promise<void> done;
  auto done_future = done.get_future();
  ClientThread client([&] {
    auto tls = tls_connect(test_client_context(), "localhost", service_, 10s);
    ASSERT_TRUE(tls) << tls.error().str();
    done_future.wait();
  });
  std::int32_t code = 0;
  run([&]() -> Task<> {
    auto tls = co_await accept_tls();
    EXPECT_TRUE(tls) << tls.error().str();
    if (tls) {
      loop_->spawn(receive_until_ended(*tls, code));
      static_cast<void>(co_await loop_->sleep_for(50ms));
      {
        const AsyncTlsStream gone = std::move(*tls);
      }
      static_cast<void>(co_await loop_->sleep_for(50ms));
    }
    done.set_value();
    co_return {};
  }());
  EXPECT_EQ(code, ECANCELED);
}

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)

INSTANTIATE_TEST_SUITE_P(, AsyncTls, testing::every_engine(), testing::EngineInstanceName());
INSTANTIATE_TEST_SUITE_P(, AsyncTlsRefused, testing::every_engine(), testing::EngineInstanceName());

}  // namespace
}  // namespace brantle
