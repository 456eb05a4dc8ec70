// SPDX-License-Identifier: MIT
// Against real peers: openssl s_server and s_client, and Python's ssl
// module, each as the server to our client and as the client to our server.
#include "tls_peers.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <regex>
#include <string>

#include "brantle/tls_stream.hpp"
#include "text_bytes.hpp"
#include "tls_certificates.hpp"
#include "tls_server.hpp"

namespace brantle {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::Program;
using testing::python_tls_client;
using testing::python_tls_server;
using testing::s_server_accept_line;
using testing::tls_certificates;

// openssl s_server -rev sends each line back reversed.
TEST(TlsAgainstOpenssl, OurClientToSServer) {
  const auto& made = tls_certificates();
  // Port 0 lets the kernel pick a free port, so parallel runs do not collide, and -naccept 1 ends
  // s_server after one connection. The server's ALPN list holds a protocol the client does not
  // offer ahead of the shared one, so the match has to be found past the first entry.
  Program server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-rev", "-cert",
                  made.server.certificate, "-key", made.server.key, "-alpn", "x,brantle"});
  // The port is known only from what s_server prints, so the connect has to wait for this line; an
  // empty result means it never came.
  const std::string port = server.wait_for(s_server_accept_line());
  ASSERT_FALSE(port.empty()) << server.said();
  auto client =
      tls_connect(testing::test_client_context({.alpn = {"brantle"}}), "localhost", port, 5s);
  ASSERT_TRUE(client) << client.error().str();
  EXPECT_EQ(client->alpn(), "brantle");
  // The newline is needed: -rev works line by line, reversing the text before the line end, so
  // "hello\n" comes back as the six bytes "olleh\n".
  ASSERT_TRUE(client->send_all(bytes_of("hello\n"), 5s));
  std::array<char, 6> back{};
  // recv_exact gathers all six bytes even if the reply is split over several records, where a
  // single recv could return only part of it.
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
    // Each round starts its own server, as -naccept 1 lets one serve a single connection.
    Program server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-rev",
                    "-tls1_2", "-cert", made.server.certificate, "-key", made.server.key});
    const std::string port = server.wait_for(s_server_accept_line());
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
      // The failure has to come from tls_connect itself: with 1.3 as the lowest version here and
      // 1.2 as the only one there, no version can be agreed, so no stream is ever made.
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
        // Nothing more is sent after "hello\n", so this recv waits for the client's end. A count
        // of 0 means close_notify arrived; a connection merely dropped would be an error instead.
        auto end = accepted->recv(rest, 5s);
        ASSERT_TRUE(end) << end.error().str();
        EXPECT_EQ(*end, 0);
      });
  // Without -verify_return_error s_client would carry on after a failed verification and the test
  // would prove nothing about the certificate. -quiet also makes s_client ignore the end of its
  // input, so -no_ign_eof must follow it to undo that, or close_input() would not end the client.
  Program client({"openssl", "s_client", "-connect", "127.0.0.1:" + server.service(), "-servername",
                  "localhost", "-verify_hostname", "localhost", "-CAfile", made.ca,
                  "-verify_return_error", "-quiet", "-no_ign_eof"});
  client.write("hello\n");
  // The answer is awaited before the input is closed, since the end of input makes s_client shut
  // down and the reply could be lost.
  EXPECT_FALSE(client.wait_for(std::regex("HELLO\n")).empty()) << client.said();
  client.close_input();
  EXPECT_EQ(client.exit_status(), 0) << client.said();
  server.join();
}

// Python's ssl module as the server, then as the client.
TEST(TlsAgainstPython, OurClientToPythonServer) {
  const auto& made = tls_certificates();
  Program server({"python3", "-c", python_tls_server, made.server.certificate, made.server.key});
  // The newline in the pattern keeps a half-read number from matching: with "PORT 40" read so far
  // of "PORT 40123\n", the wait goes on.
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
  // Python's unwrap also waits for the peer's close_notify, so our close() comes before the wait
  // for DONE.
  EXPECT_TRUE(client->close());
  EXPECT_FALSE(server.wait_for(std::regex("DONE")).empty()) << server.said();
}

// The same exchange with the roles swapped: the client sends "python\n", seven bytes with the
// newline, gets "brantle\n" back and then ends its side.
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
        // The client's close_notify has been read by now, and this sends ours, so the shutdown is
        // complete in both directions.
        EXPECT_TRUE(accepted->close());
      });
  Program client({"python3", "-c", python_tls_client, made.ca, server.service()});
  EXPECT_FALSE(client.wait_for(std::regex("GOT brantle\n")).empty()) << client.said();
  EXPECT_NE(client.said().find("VERSION TLSv1.3"), std::string::npos) << client.said();
  EXPECT_EQ(client.exit_status(), 0) << client.said();
  server.join();
}

}  // namespace
}  // namespace brantle
