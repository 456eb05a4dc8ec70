// SPDX-License-Identifier: MIT
// Against real peers: openssl s_server and s_client, and Python's ssl
// module, each as the server to our client and as the client to our server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "brantle/tls_stream.hpp"
#include "text_bytes.hpp"
#include "tls_certificates.hpp"
#include "tls_server.hpp"

namespace brantle {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::tls_certificates;

// A program run with its standard input and output on pipes of ours, killed
// if it is still there when this goes.
class Program {
 public:
  explicit Program(const std::vector<std::string>& arguments) {
    std::array<int, 2> in{};
    std::array<int, 2> out{};
    if (pipe2(in.data(), O_CLOEXEC) != 0 || pipe2(out.data(), O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (spawned != 0) {
      throw std::runtime_error("posix_spawnp " + arguments[0] + ": " + std::strerror(spawned));
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  Program(Program&&) = delete;
  Program& operator=(Program&&) = delete;
  ~Program() {
    close_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(output_);
  }

  void write(std::string_view text) const {
    // A short write fails the test where the answer does not come.
    [[maybe_unused]] const ssize_t written = ::write(input_, text.data(), text.size());
  }
  void close_input() {
    if (input_ >= 0) {
      ::close(input_);
      input_ = -1;
    }
  }

  // Reads until `pattern` matches what it printed, or `limit` passes;
  // the first group of the match, or empty.
  std::string wait_for(const std::regex& pattern, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::smatch match;
    while (!std::regex_search(said_, match, pattern)) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{.fd = output_, .events = POLLIN, .revents = 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        return {};
      }
      std::array<char, 4096> buffer{};
      const ssize_t got = ::read(output_, buffer.data(), buffer.size());
      if (got <= 0) {
        return {};
      }
      said_.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return match.size() > 1 ? match[1].str() : match[0].str();
  }

  // The exit status once it ends by itself, within `limit`; -1 if it did not.
  int exit_status(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  [[nodiscard]] const std::string& said() const noexcept { return said_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string said_;
};

const std::regex accept_line(R"(ACCEPT [^\n]*:(\d+)\n)");

// openssl s_server -rev sends each line back reversed.
TEST(TlsAgainstOpenssl, OurClientToSServer) {
  const auto& made = tls_certificates();
  Program server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-rev", "-cert",
                  made.server.certificate, "-key", made.server.key, "-alpn", "x,brantle"});
  const std::string port = server.wait_for(accept_line);
  ASSERT_FALSE(port.empty()) << server.said();
  auto client =
      tls_connect(testing::test_client_context({.alpn = {"brantle"}}), "localhost", port, 5s);
  ASSERT_TRUE(client) << client.error().str();
  EXPECT_EQ(client->alpn(), "brantle");
  ASSERT_TRUE(client->send_all(bytes_of("hello\n"), 5s));
  std::array<char, 6> back{};
  auto got = client->recv_exact(std::as_writable_bytes(std::span(back)), 5s);
  ASSERT_TRUE(got) << got.error().str();
  EXPECT_EQ(std::string_view(back.data(), back.size()), "olleh\n");
  EXPECT_TRUE(client->close());
}

// A server held to TLS 1.2 serves a client of 1.2 and up, and has nothing
// in common with one of 1.3 alone.
TEST(TlsAgainstOpenssl, Tls12ServerAndATls13OnlyClient) {
  const auto& made = tls_certificates();
  for (const TlsVersion lowest : {TlsVersion::tls1_2, TlsVersion::tls1_3}) {
    Program server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-rev",
                    "-tls1_2", "-cert", made.server.certificate, "-key", made.server.key});
    const std::string port = server.wait_for(accept_line);
    ASSERT_FALSE(port.empty()) << server.said();
    auto client =
        tls_connect(testing::test_client_context({.min_version = lowest}), "localhost", port, 5s);
    if (lowest == TlsVersion::tls1_2) {
      ASSERT_TRUE(client) << client.error().str();
      EXPECT_EQ(client->version(), "TLSv1.2");
      EXPECT_TRUE(client->send_all(bytes_of("ab\n"), 5s));
      std::array<char, 3> back{};
      EXPECT_TRUE(client->recv_exact(std::as_writable_bytes(std::span(back)), 5s));
      EXPECT_EQ(std::string_view(back.data(), 3), "ba\n");
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error(), TlsErrc::handshake_failure) << client.error().str();
    }
  }
}

// s_client verifies our server against the CA and the name, sends a line
// and reads our answer; closing its input makes it send close_notify.
TEST(TlsAgainstOpenssl, SClientToOurServer) {
  const auto& made = tls_certificates();
  testing::TlsServerThread server(
      testing::test_server_context(), [](TlsResult<TlsStream> accepted) {
        ASSERT_TRUE(accepted) << accepted.error().str();
        std::array<char, 6> line{};
        auto got = accepted->recv_exact(std::as_writable_bytes(std::span(line)), 5s);
        ASSERT_TRUE(got) << got.error().str();
        EXPECT_EQ(std::string_view(line.data(), line.size()), "hello\n");
        EXPECT_TRUE(accepted->send_all(bytes_of("HELLO\n"), 5s));
        std::array<std::byte, 16> rest{};
        auto end = accepted->recv(rest, 5s);
        ASSERT_TRUE(end) << end.error().str();
        EXPECT_EQ(*end, 0);
      });
  Program client({"openssl", "s_client", "-connect", "127.0.0.1:" + server.service(), "-servername",
                  "localhost", "-verify_hostname", "localhost", "-CAfile", made.ca,
                  "-verify_return_error", "-quiet", "-no_ign_eof"});
  client.write("hello\n");
  EXPECT_FALSE(client.wait_for(std::regex("HELLO\n")).empty()) << client.said();
  client.close_input();
  EXPECT_EQ(client.exit_status(), 0) << client.said();
  server.join();
}

// Python's ssl module as the server: it verifies nothing of ours, sends a
// greeting and echoes a line, then closes with close_notify.
constexpr const char* python_server = R"(
import socket, ssl, sys
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
listener = socket.create_server(("127.0.0.1", 0))
print("PORT", listener.getsockname()[1], flush=True)
connection, _ = listener.accept()
with context.wrap_socket(connection, server_side=True) as tls:
    tls.sendall(b"hi\n")
    line = tls.recv(64)
    tls.sendall(line.upper())
    tls.unwrap()
print("DONE", flush=True)
)";

constexpr const char* python_client = R"(
import socket, ssl, sys
context = ssl.create_default_context(cafile=sys.argv[1])
with socket.create_connection(("127.0.0.1", int(sys.argv[2]))) as connection:
    with context.wrap_socket(connection, server_hostname="localhost") as tls:
        print("VERSION", tls.version(), flush=True)
        tls.sendall(b"python\n")
        print("GOT", tls.recv(64).decode().strip(), flush=True)
        tls.unwrap()
)";

TEST(TlsAgainstPython, OurClientToPythonServer) {
  const auto& made = tls_certificates();
  Program server({"python3", "-c", python_server, made.server.certificate, made.server.key});
  const std::string port = server.wait_for(std::regex(R"(PORT (\d+)\n)"));
  ASSERT_FALSE(port.empty()) << server.said();
  auto client = tls_connect(testing::test_client_context(), "localhost", port, 5s);
  ASSERT_TRUE(client) << client.error().str();
  std::array<char, 3> greeting{};
  ASSERT_TRUE(client->recv_exact(std::as_writable_bytes(std::span(greeting)), 5s));
  EXPECT_EQ(std::string_view(greeting.data(), 3), "hi\n");
  ASSERT_TRUE(client->send_all(bytes_of("echo\n"), 5s));
  std::array<char, 5> back{};
  ASSERT_TRUE(client->recv_exact(std::as_writable_bytes(std::span(back)), 5s));
  EXPECT_EQ(std::string_view(back.data(), 5), "ECHO\n");
  std::array<std::byte, 8> rest{};
  auto end = client->recv(rest, 5s);
  ASSERT_TRUE(end) << end.error().str();
  EXPECT_EQ(*end, 0) << "Python's unwrap sends close_notify";
  EXPECT_TRUE(client->close());
  EXPECT_FALSE(server.wait_for(std::regex("DONE")).empty()) << server.said();
}

TEST(TlsAgainstPython, PythonClientToOurServer) {
  const auto& made = tls_certificates();
  testing::TlsServerThread server(
      testing::test_server_context(), [](TlsResult<TlsStream> accepted) {
        ASSERT_TRUE(accepted) << accepted.error().str();
        std::array<char, 7> line{};
        auto got = accepted->recv_exact(std::as_writable_bytes(std::span(line)), 5s);
        ASSERT_TRUE(got) << got.error().str();
        EXPECT_EQ(std::string_view(line.data(), line.size()), "python\n");
        EXPECT_TRUE(accepted->send_all(bytes_of("brantle\n"), 5s));
        std::array<std::byte, 8> rest{};
        auto end = accepted->recv(rest, 5s);
        ASSERT_TRUE(end) << end.error().str();
        EXPECT_EQ(*end, 0);
        EXPECT_TRUE(accepted->close());
      });
  Program client({"python3", "-c", python_client, made.ca, server.service()});
  EXPECT_FALSE(client.wait_for(std::regex("GOT brantle\n")).empty()) << client.said();
  EXPECT_NE(client.said().find("VERSION TLSv1.3"), std::string::npos) << client.said();
  EXPECT_EQ(client.exit_status(), 0) << client.said();
  server.join();
}

}  // namespace
}  // namespace brantle
