// SPDX-License-Identifier: MIT
#include "brantle/tls_stream.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "each_ip.hpp"
#include "peer.hpp"
#include "text_bytes.hpp"
#include "tls_certificates.hpp"
#include "tls_server.hpp"

namespace brantle {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::test_client_context;
using testing::test_server_context;
using testing::text_of;
using testing::tls_certificates;
using testing::TlsServerThread;

// The first `size` bytes the peer sends, or the error that stopped them.
std::string received(TlsStream& stream, std::size_t size) {
  std::string text(size, '\0');
  auto got = stream.recv_exact(std::as_writable_bytes(std::span(text)), 5s);
  return got ? text : "(" + got.error().msg() + ")";
}

std::string ip_of(testing::Loopback family) {
  return family == testing::Loopback::ipv4 ? "127.0.0.1" : "::1";
}

class TlsRoundTrip : public testing::EachIp {};

// The client speaks first, then the server: both directions carry data, the
// handshake reports what it settled on, and close_notify ends the stream.
TEST_P(TlsRoundTrip, CarriesBothWaysAndEndsWithCloseNotify) {
  const std::string ip = ip_of(GetParam());
  TlsServerThread server(
      test_server_context(),
      [](TlsResult<TlsStream> accepted) {
        ASSERT_TRUE(accepted) << accepted.error().str();
        EXPECT_EQ(received(*accepted, 4), "ping");
        EXPECT_TRUE(accepted->send_all(bytes_of("pong"), 5s));
        EXPECT_EQ(accepted->peer_subject(), "");  // the client sent no certificate
        std::array<std::byte, 8> rest{};
        auto end = accepted->recv(rest, 5s);
        ASSERT_TRUE(end) << end.error().str();
        EXPECT_EQ(*end, 0) << "close_notify is the end of the stream";
      },
      1, ip);
  auto client = tls_connect(test_client_context(), ip, server.service(), 5s);
  ASSERT_TRUE(client) << client.error().str();
  EXPECT_TRUE(client->send_all(bytes_of("ping"), 5s));
  EXPECT_EQ(received(*client, 4), "pong");
  EXPECT_EQ(client->version(), "TLSv1.3");
  EXPECT_FALSE(client->cipher().empty());
  EXPECT_EQ(client->peer_subject(), "CN=localhost");
  EXPECT_EQ(client->alpn(), "");
  EXPECT_EQ(client->stream().nodelay().value_or(false), true);
  EXPECT_EQ(client->peer(), ip + ":" + server.service());
  EXPECT_TRUE(client->close());
  EXPECT_FALSE(client->is_open());
}

// An IP literal is checked against the certificate's IP names, and no SNI
// goes with it: a certificate kept for that text as a server name is not
// chosen.
TEST_P(TlsRoundTrip, ChecksAnIpLiteralAsAnIpAndSendsNoServerName) {
  const std::string ip = ip_of(GetParam());
  const auto& made = tls_certificates();
  TlsServerOptions options{.identity =
                               TlsIdentity::from_files(made.server.certificate, made.server.key)};
  options.by_name.push_back({ip, TlsIdentity::from_files(made.other.certificate, made.other.key)});
  TlsServerThread server(
      test_server_context(options),
      [](TlsResult<TlsStream> accepted) {
        ASSERT_TRUE(accepted) << accepted.error().str();
        EXPECT_TRUE(testing::closes(*accepted));
      },
      1, ip);
  auto client = tls_connect(test_client_context(), ip, server.service(), 5s);
  ASSERT_TRUE(client) << client.error().str();
  EXPECT_EQ(client->peer_subject(), "CN=localhost");
  EXPECT_TRUE(testing::ends_cleanly(*client));
}

INSTANTIATE_TEST_SUITE_P(Loopback, TlsRoundTrip, testing::each_ip(), testing::family_name);

struct Refusal {
  const char* name;
  const testing::CertificateFiles& (*presented)();
  const char* server_name;  // what the client connects as
  const char* reason;
  long verify_result;

  friend void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }
};

class TlsRefusal : public ::testing::TestWithParam<Refusal> {};

// The client refuses the certificate with the verifier's reason; the
// server sees the client's alert, which ends that connection only: the
// next client is served.
TEST_P(TlsRefusal, RefusesWithTheReasonAndTheServerGoesOn) {
  const Refusal& refusal = GetParam();
  const testing::CertificateFiles& files = refusal.presented();
  TlsServerOptions options{.identity = TlsIdentity::from_files(files.certificate, files.key)};
  int served = 0;
  TlsServerThread server(
      test_server_context(options),
      [&](TlsResult<TlsStream> accepted) {
        if (served++ == 0) {
          ASSERT_FALSE(accepted);
          EXPECT_EQ(accepted.error(), TlsErrc::handshake_failure) << accepted.error().str();
          EXPECT_NE(accepted.error().msg().find("TlsStream.handshake 127.0.0.1:"),
                    std::string::npos)
              << accepted.error().str();
        } else {
          ASSERT_TRUE(accepted) << accepted.error().str();
          EXPECT_TRUE(testing::closes(*accepted));
        }
      },
      2);
  auto stream = Stream::connect(Address::from_ip("127.0.0.1", server.port()).value(), 5s);
  ASSERT_TRUE(stream);
  auto refused = tls_connect(test_client_context(), std::move(*stream), refusal.server_name, 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TlsErrc::verification_failed);
  EXPECT_EQ(refused.error().verify_result(), refusal.verify_result);
  EXPECT_NE(refused.error().msg().find(std::string("certificate verify failed: ") + refusal.reason),
            std::string::npos)
      << refused.error().msg();
  EXPECT_TRUE(refused.error().msg().starts_with("TlsStream.handshake 127.0.0.1:"))
      << refused.error().msg();
  EXPECT_EQ(ERR_peek_error(), 0UL) << "the thread's error queue was left for the next call";
  // The next client does not verify, so any certificate serves it.
  auto next = tls_connect(test_client_context({.verify = TlsVerify::none_insecure}), "127.0.0.1",
                          server.service(), 5s);
  ASSERT_TRUE(next) << next.error().str();
  EXPECT_TRUE(testing::ends_cleanly(*next));
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsRefusal,
    ::testing::Values(
        Refusal{"Expired",
                [] -> const testing::CertificateFiles& { return tls_certificates().expired; },
                "localhost", "certificate has expired", X509_V_ERR_CERT_HAS_EXPIRED},
        Refusal{"SelfSigned",
                [] -> const testing::CertificateFiles& { return tls_certificates().self_signed; },
                "localhost", "self-signed certificate", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        Refusal{"OtherName",
                [] -> const testing::CertificateFiles& { return tls_certificates().other; },
                "localhost", "hostname mismatch", X509_V_ERR_HOSTNAME_MISMATCH},
        Refusal{"NoIpName",
                [] -> const testing::CertificateFiles& { return tls_certificates().other; },
                "127.0.0.1", "IP address mismatch", X509_V_ERR_IP_ADDRESS_MISMATCH}),
    [](const auto& instance) { return std::string(instance.param.name); });

// A client that goes wrong in one way, and what the server must see of it;
// each one ends its own connection only, and the server serves the next.
struct BadPeer {
  const char* name;
  // What the server does once its handshake is done; with none, the
  // handshake itself must fail.
  enum class Then : std::uint8_t { none, greet_then_recv, send_all } then;
  TlsErrc kind;           // of the server's error
  int errnum;             // its code: the errno, or 0
  const char* operation;  // the call its message begins with
  const char* reason;     // the end of its message
  // Plays the client against the server's port; `served` is ready once the
  // server has seen the failure, so that a client that must stay can.
  std::function<void(std::uint16_t port, std::shared_future<void> served)> play;

  friend void PrintTo(const BadPeer& peer, std::ostream* out) { *out << peer.name; }
};

class TlsBadPeer : public ::testing::TestWithParam<BadPeer> {};

// The bytes a TLS client begins with: a handshake record of 512 bytes, and
// the first few of the ClientHello in it.
constexpr std::string_view partial_client_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);

// A client's first flight, a ClientHello of TLS 1.2 at most,
// made over memory with OpenSSL's own client.
std::string tls12_client_hello() {
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                                  SSL_CTX_free);
  EXPECT_EQ(SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION), 1);
  const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
  BIO* const sent = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), sent);  // the SSL owns both
  EXPECT_EQ(SSL_connect(ssl.get()), -1);  // out goes the ClientHello, then it wants the answer
  std::string hello(BIO_ctrl_pending(sent), '\0');
  EXPECT_EQ(BIO_read(sent, hello.data(), static_cast<int>(hello.size())),
            static_cast<int>(hello.size()));
  return hello;
}

// A handshake made by our client, whose socket then ends with a reset
// after the first bytes of an application-data record. The server's
// greeting comes first, so that it has nothing more to send (its session
// tickets included) and meets the reset in its receive.
void reset_after_a_partial_record(std::uint16_t port) {
  auto client = tls_connect(test_client_context(), "localhost", std::to_string(port), 5s);
  ASSERT_TRUE(client) << client.error().str();
  ASSERT_EQ(received(*client, 1), "x");
  const int descriptor = client->stream().handle().descriptor();
  // A header for 16 KiB of application data, and 100 bytes of it.
  const std::string partial_record(std::string("\x17\x03\x03\x40\x00", 5) + std::string(100, 'x'));
  ASSERT_EQ(::send(descriptor, partial_record.data(), partial_record.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(partial_record.size()));
  const linger abort_on_close{.l_onoff = 1, .l_linger = 0};
  ASSERT_EQ(::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close),
            0);
  client = TlsStream();  // closes the socket, now with a reset
}

TEST_P(TlsBadPeer, EndsThatConnectionAloneWithAClearError) {
  const BadPeer& bad = GetParam();
  constexpr std::size_t unread_size = 16U << 20U;  // far beyond the socket buffers
  std::promise<void> first_served;
  std::shared_future<void> served = first_served.get_future().share();
  int connections = 0;
  TlsServerThread server(
      test_server_context(),
      [&](TlsResult<TlsStream> accepted) {
        if (connections++ > 0) {
          ASSERT_TRUE(accepted) << accepted.error().str();
          EXPECT_TRUE(testing::closes(*accepted));
          return;
        }
        std::optional<TlsError> failure;
        if (bad.then == BadPeer::Then::none) {
          EXPECT_FALSE(accepted) << "the handshake succeeded";
          if (!accepted) {
            failure = accepted.error();
          }
        } else if (!accepted) {
          ADD_FAILURE() << accepted.error().str();
        } else if (bad.then == BadPeer::Then::greet_then_recv) {
          EXPECT_TRUE(accepted->send_all(bytes_of("x"), 5s));
          std::array<std::byte, 64> buffer{};
          auto got = accepted->recv(buffer, 10s);
          EXPECT_FALSE(got) << "got " << got.value_or(-1) << " bytes";
          if (!got) {
            failure = got.error();
          }
        } else {
          const std::vector<std::byte> unread(unread_size);
          auto sent = accepted->send_all(unread, 300ms);
          EXPECT_FALSE(sent) << "all " << unread_size
                             << " bytes went out to a client that reads none";
          if (!sent) {
            EXPECT_LT(sent.error().transferred(), unread_size);
            failure = sent.error().cause();
          }
        }
        first_served.set_value();
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->kind(), bad.kind) << failure->str();
        EXPECT_EQ(failure->code(), bad.errnum) << failure->str();
        // The peer named as the accept gave it, even after its reset.
        EXPECT_TRUE(failure->msg().starts_with(std::string(bad.operation) + " 127.0.0.1:"))
            << failure->msg();
        EXPECT_TRUE(failure->msg().ends_with(bad.reason)) << failure->msg();
        EXPECT_EQ(ERR_peek_error(), 0UL) << "the thread's error queue was left for the next call";
      },
      2, "127.0.0.1", 10s);
  bad.play(server.port(), served);
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready) << "the server never saw the failure";
  auto next = tls_connect(test_client_context(), "localhost", server.service(), 5s);
  ASSERT_TRUE(next) << next.error().str();
  EXPECT_TRUE(testing::ends_cleanly(*next));
}

INSTANTIATE_TEST_SUITE_P(
    Clients, TlsBadPeer,
    ::testing::Values(
        // The first bytes of a ClientHello, then a reset.
        BadPeer{"ResetMidRecordInTheHandshake", BadPeer::Then::none, TlsErrc::system, ECONNRESET,
                "TlsStream.handshake", ": Connection reset by peer",
                [](std::uint16_t port, const std::shared_future<void>& /*served*/) {
                  testing::Peer peer(testing::Loopback::ipv4, port);
                  peer.send(partial_client_hello);
                  peer.reset();
                }},
        // A TLS 1.2 ClientHello, then a fatal alert in place of the key exchange.
        BadPeer{"AlertInTheHandshake", BadPeer::Then::none, TlsErrc::handshake_failure, 0,
                "TlsStream.handshake", ": sslv3 alert handshake failure",
                [](std::uint16_t port, const std::shared_future<void>& served) {
                  testing::Peer peer(testing::Loopback::ipv4, port);
                  peer.send(tls12_client_hello());
                  peer.send(std::string("\x15\x03\x03\x00\x02\x02\x28", 7));
                  (void)served.wait_for(10s);
                }},
        BadPeer{"ResetMidRecordAfterTheHandshake", BadPeer::Then::greet_then_recv, TlsErrc::system,
                ECONNRESET, "TlsStream.recv", ": Connection reset by peer",
                [](std::uint16_t port, const std::shared_future<void>& /*served*/) {
                  reset_after_a_partial_record(port);
                }},
        // A client that never reads: the server's send_all runs out of time.
        BadPeer{"NeverReads", BadPeer::Then::send_all, TlsErrc::system, ETIMEDOUT,
                "TlsStream.send_all", ": Connection timed out",
                [](std::uint16_t port, const std::shared_future<void>& served) {
                  auto client =
                      tls_connect(test_client_context(), "localhost", std::to_string(port), 5s);
                  ASSERT_TRUE(client) << client.error().str();
                  (void)served.wait_for(20s);
                }}),
    [](const auto& instance) { return std::string(instance.param.name); });

// ALPN: the server picks from the client's offer in its own order of
// preference; with nothing in common, the handshake fails on both sides.
TEST(TlsAlpn, ServerChoosesInItsOwnOrderAndNothingInCommonFails) {
  TlsServerOptions options{.identity = TlsIdentity::from_files({}, {}), .alpn = {"http/1.1", "h2"}};
  int served = 0;
  TlsServerThread server(
      test_server_context(options),
      [&](TlsResult<TlsStream> accepted) {
        if (served++ == 0) {
          ASSERT_TRUE(accepted) << accepted.error().str();
          EXPECT_EQ(accepted->alpn(), "http/1.1");
          EXPECT_TRUE(testing::closes(*accepted));
        } else {
          ASSERT_FALSE(accepted);
          EXPECT_EQ(accepted.error(), TlsErrc::handshake_failure) << accepted.error().str();
        }
      },
      2);
  auto chosen = tls_connect(test_client_context({.alpn = {"h2", "http/1.1"}}), "localhost",
                            server.service(), 5s);
  ASSERT_TRUE(chosen) << chosen.error().str();
  EXPECT_EQ(chosen->alpn(), "http/1.1");
  EXPECT_TRUE(testing::ends_cleanly(*chosen));
  auto none =
      tls_connect(test_client_context({.alpn = {"imap"}}), "localhost", server.service(), 5s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), TlsErrc::handshake_failure) << none.error().str();
  EXPECT_NE(none.error().msg().find("no application protocol"), std::string::npos)
      << none.error().msg();
}

// SNI: each name gets its own certificate, any other name the default.
TEST(TlsServerName, PicksTheCertificateForTheNameAsked) {
  const auto& made = tls_certificates();
  TlsServerOptions options{.identity = TlsIdentity::from_files({}, {})};
  options.by_name.push_back(
      {"Other.Test", TlsIdentity::from_files(made.other.certificate, made.other.key)});
  TlsServerThread server(
      test_server_context(options),
      [](TlsResult<TlsStream> accepted) {
        ASSERT_TRUE(accepted) << accepted.error().str();
        EXPECT_TRUE(testing::closes(*accepted));
      },
      3);
  const auto address = Address::from_ip("127.0.0.1", server.port()).value();
  for (const auto& [name, subject] :
       {std::pair{"other.test", "CN=other.test"}, std::pair{"OTHER.test", "CN=other.test"},
        std::pair{"localhost", "CN=localhost"}}) {
    auto client =
        tls_connect(test_client_context(), Stream::connect(address, 5s).value(), name, 5s);
    ASSERT_TRUE(client) << name << ": " << client.error().str();
    EXPECT_EQ(client->peer_subject(), subject) << name;
    EXPECT_TRUE(testing::ends_cleanly(*client));
  }
}

// The second connection to the same host and port resumes the session the
// first was given; a context that keeps none does not.
TEST(TlsResumption, TheSecondConnectionResumes) {
  TlsServerThread server(
      test_server_context(),
      [](TlsResult<TlsStream> accepted) {
        ASSERT_TRUE(accepted) << accepted.error().str();
        EXPECT_TRUE(accepted->send_all(bytes_of("x"), 5s));
        EXPECT_EQ(received(*accepted, 1), "y");
        EXPECT_TRUE(testing::closes(*accepted));
      },
      4);
  for (const bool keep : {true, false}) {
    const TlsContext context = test_client_context({.resume_sessions = keep});
    for (const bool second : {false, true}) {
      auto client = tls_connect(context, "localhost", server.service(), 5s);
      ASSERT_TRUE(client) << client.error().str();
      // The TLS 1.3 tickets come after the handshake, ahead of the data.
      EXPECT_EQ(received(*client, 1), "x");
      EXPECT_TRUE(client->send_all(bytes_of("y"), 5s));
      EXPECT_EQ(client->resumed(), keep && second) << "keep " << keep << ", second " << second;
      EXPECT_TRUE(testing::ends_cleanly(*client));
    }
  }
}

// What is not a ClientHello ends the server's handshake at once as a
// protocol error, and the server then serves the next client.
TEST(TlsNotTls, EndsTheHandshakeWithAProtocolErrorAndTheNextClientIsServed) {
  std::string noise(512, '\0');
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): fixed, so that a failure repeats
  std::mt19937 random(1081);
  for (char& c : noise) {
    c = static_cast<char>(random());
  }
  noise[0] = '\x42';  // not a TLS record type
  for (const std::string& sent :
       {noise, std::string("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")}) {
    int served = 0;
    TlsServerThread server(
        test_server_context(),
        [&](TlsResult<TlsStream> accepted) {
          if (served++ == 0) {
            ASSERT_FALSE(accepted);
            EXPECT_EQ(accepted.error(), TlsErrc::protocol_error) << accepted.error().str();
            EXPECT_EQ(accepted.error().code(), 0);
            EXPECT_EQ(ERR_peek_error(), 0UL);
          } else {
            ASSERT_TRUE(accepted) << accepted.error().str();
            EXPECT_TRUE(testing::closes(*accepted));
          }
        },
        2, "127.0.0.1", 30s);  // a handshake time-out far beyond what the test waits
    testing::Peer peer(testing::Loopback::ipv4, server.port());
    peer.send(sent);
    EXPECT_TRUE(peer.wait_for_close(10'000)) << "the server did not end the connection";
    auto next = tls_connect(test_client_context(), "localhost", server.service(), 5s);
    ASSERT_TRUE(next) << next.error().str();
    EXPECT_TRUE(testing::ends_cleanly(*next));
  }
}

// A client that stalls mid-handshake is ended by the handshake's time-out;
// a server that never answers ends the client's the same way.
TEST(TlsStall, TheHandshakeTimeOutEndsAStalledPeer) {
  TlsServerThread server(
      test_server_context(),
      [](TlsResult<TlsStream> accepted) {
        ASSERT_FALSE(accepted);
        EXPECT_EQ(accepted.error(), std::errc::timed_out) << accepted.error().str();
        EXPECT_EQ(accepted.error(), TlsErrc::system);
      },
      1, "127.0.0.1", 200ms);
  testing::Peer peer(testing::Loopback::ipv4, server.port());
  peer.send(std::string("\x16\x03\x01\x02\x00", 5));  // a record header, then nothing
  server.join();

  auto silent = Listener::bind(Address::from_ip("127.0.0.1", 0).value()).value();
  const auto port = std::to_string(silent.local_addr().value().port());
  auto client = tls_connect(test_client_context(), "localhost", port, 200ms);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), std::errc::timed_out) << client.error().str();
  EXPECT_TRUE(client.error().msg().starts_with("TlsStream.handshake localhost:" + port + ": "))
      << client.error().msg();
}

// 8 MiB go over and come back exactly.
TEST(TlsBulk, EightMebibytesComeBackExactly) {
  constexpr std::size_t size = 8U << 20U;
  std::vector<std::byte> sent(size);
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): fixed, so that a failure repeats
  std::mt19937 random(4433);
  for (std::byte& b : sent) {
    b = static_cast<std::byte>(random());
  }
  TlsServerThread server(test_server_context(), [&](TlsResult<TlsStream> accepted) {
    ASSERT_TRUE(accepted) << accepted.error().str();
    std::vector<std::byte> got(size);
    auto whole = accepted->recv_exact(got, 30s);
    ASSERT_TRUE(whole) << whole.error().str();
    EXPECT_TRUE(accepted->send_all(got, 30s));
    EXPECT_TRUE(testing::closes(*accepted));
  });
  auto client = tls_connect(test_client_context(), "localhost", server.service(), 5s);
  ASSERT_TRUE(client) << client.error().str();
  ASSERT_TRUE(client->send_all(sent, 30s));
  std::vector<std::byte> back(size);
  auto whole = client->recv_exact(back, 30s);
  ASSERT_TRUE(whole) << whole.error().str();
  EXPECT_TRUE(back == sent);
  EXPECT_TRUE(testing::ends_cleanly(*client));
}

// A peer that closes the connection without close_notify truncates the
// stream, on either side; one that sends close_notify ends it, and a
// whole-message receive says how far it got.
TEST(TlsEnd, ClosingWithoutCloseNotifyIsATruncationAndWithItTheEnd) {
  const auto truncated = [](TlsStream& stream) {
    std::array<std::byte, 16> buffer{};
    auto cut = stream.recv(buffer, 5s);
    ASSERT_FALSE(cut) << "got " << cut.value_or(-1) << " bytes";
    EXPECT_TRUE(cut.error() == TlsErrc::truncated) << cut.error().str();
    EXPECT_EQ(cut.error().code(), 0);
    EXPECT_NE(cut.error().msg().find("without close_notify"), std::string::npos)
        << cut.error().msg();
  };
  int served = 0;
  TlsServerThread server(
      test_server_context(),
      [&](TlsResult<TlsStream> accepted) {
        ASSERT_TRUE(accepted) << accepted.error().str();
        EXPECT_TRUE(accepted->send_all(bytes_of("x"), 5s));
        EXPECT_EQ(received(*accepted, 1), "y");
        if (served++ == 0) {
          truncated(*accepted);  // the client went without close()
        }
        // The second goes without close() itself.
      },
      2);
  for (const bool client_drops : {true, false}) {
    auto client = tls_connect(test_client_context(), "localhost", server.service(), 5s);
    ASSERT_TRUE(client) << client.error().str();
    EXPECT_EQ(received(*client, 1), "x");
    EXPECT_TRUE(client->send_all(bytes_of("y"), 5s));
    if (!client_drops) {
      truncated(*client);
    }
  }
  server.join();

  TlsServerThread closing(test_server_context(), [](TlsResult<TlsStream> accepted) {
    ASSERT_TRUE(accepted) << accepted.error().str();
    EXPECT_TRUE(accepted->send_all(bytes_of("abc"), 5s));
    EXPECT_TRUE(testing::closes(*accepted));
  });
  auto reader = tls_connect(test_client_context(), "localhost", closing.service(), 5s);
  ASSERT_TRUE(reader) << reader.error().str();
  std::array<std::byte, 8> eight{};
  auto short_read = reader->recv_exact(eight, 5s);
  ASSERT_FALSE(short_read);
  EXPECT_TRUE(short_read.error().end_of_stream()) << short_read.error().msg();
  EXPECT_EQ(short_read.error().transferred(), 3U);
  EXPECT_EQ(text_of(std::span(eight).first(3)), "abc");
}

// close() does not wait for a peer that never answers its close_notify.
TEST(TlsEnd, CloseIsBoundedWithASilentPeer) {
  std::promise<void> closed;
  TlsServerThread server(test_server_context(), [&](TlsResult<TlsStream> accepted) {
    ASSERT_TRUE(accepted) << accepted.error().str();
    // Alive and silent until the client's close has returned, or ten seconds.
    (void)closed.get_future().wait_for(10s);
  });
  auto client = tls_connect(test_client_context(), "localhost", server.service(), 5s);
  ASSERT_TRUE(client) << client.error().str();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->close(20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  closed.set_value();
}

// A call without a time-out of its own waits as long as the socket's own
// time-out of that direction, as a Stream's blocking call does.
TEST(TlsTimeouts, ACallWithoutATimeOutKeepsTheSocketsOwn) {
  std::promise<void> done;
  TlsServerThread server(test_server_context(), [&](TlsResult<TlsStream> accepted) {
    ASSERT_TRUE(accepted) << accepted.error().str();
    (void)done.get_future().wait_for(10s);  // silent until the client is done
  });
  auto client = tls_connect(test_client_context(), "localhost", server.service(), 5s);
  ASSERT_TRUE(client) << client.error().str();
  ASSERT_TRUE(client->stream().set_read_timeout(150ms));
  std::array<std::byte, 16> buffer{};
  const auto start = std::chrono::steady_clock::now();
  const auto got = client->recv(buffer);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got) << "got " << got.value_or(-1) << " bytes from a silent peer";
  EXPECT_EQ(got.error(), std::errc::timed_out) << got.error().str();
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5s);
  done.set_value();
}

}  // namespace
}  // namespace brantle
