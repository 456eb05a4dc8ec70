// SPDX-License-Identifier: MIT
#include "brantle/tls_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "brantle/tls_stream.hpp"
#include "tls_certificates.hpp"
#include "tls_server.hpp"

namespace brantle {
namespace {

using namespace std::chrono_literals;
using testing::file_text;
using testing::tls_certificates;

// A handshake with a server made from `options` succeeds, proving the
// identity was loaded and belongs together.
void serves(const TlsServerOptions& options) {
  auto context = TlsContext::server(options);
  ASSERT_TRUE(context) << context.error().str();
  EXPECT_TRUE(context->is_server());
  testing::TlsServerThread server(*context, [](TlsResult<TlsStream> accepted) {
    ASSERT_TRUE(accepted) << accepted.error().str();
    EXPECT_TRUE(testing::closes(*accepted));
  });
  auto client = tls_connect(testing::test_client_context(), "localhost", server.service(), 5s);
  ASSERT_TRUE(client) << client.error().str();
  EXPECT_EQ(client->peer_subject(), "CN=localhost");
  EXPECT_TRUE(testing::ends_cleanly(*client));
}

TEST(TlsIdentity, FromMemoryServes) {
  const auto& made = tls_certificates();
  serves({.identity = TlsIdentity::from_pem(file_text(made.server.certificate),
                                            file_text(made.server.key))});
}

// An encrypted key opens with the password the callback gives, from a file
// or from memory; a wrong one fails, and its text names no password.
TEST(TlsIdentity, AnEncryptedKeyTakesThePasswordFromTheCallback) {
  const auto& made = tls_certificates();
  const auto right = [&](std::span<char> buffer) {
    const std::size_t length = std::min(buffer.size(), made.key_password.size());
    std::memcpy(buffer.data(), made.key_password.data(), length);
    return length;
  };
  serves({.identity = TlsIdentity::from_files(made.server.certificate, made.encrypted_key, right)});
  serves({.identity = TlsIdentity::from_pem(file_text(made.server.certificate),
                                            file_text(made.encrypted_key), right)});
  const std::string wrong_password = "not the password";
  const auto wrong = [&](std::span<char> buffer) {
    std::memcpy(buffer.data(), wrong_password.data(), wrong_password.size());
    return wrong_password.size();
  };
  for (const TlsIdentity& identity :
       {TlsIdentity::from_files(made.server.certificate, made.encrypted_key, wrong),
        TlsIdentity::from_pem(file_text(made.server.certificate), file_text(made.encrypted_key),
                              wrong),
        TlsIdentity::from_files(made.server.certificate, made.encrypted_key)}) {
    auto refused = TlsContext::server({.identity = identity});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), TlsErrc::configuration);
    EXPECT_TRUE(refused.error().msg().starts_with("TlsContext.server: private key"))
        << refused.error().msg();
    EXPECT_EQ(refused.error().msg().find(wrong_password), std::string::npos);
    EXPECT_EQ(refused.error().msg().find(made.key_password), std::string::npos);
  }
}

struct BadConfiguration {
  const char* name;
  TlsIdentity (*identity)();
  const char* says;  // after "TlsContext.server: "
};

class TlsBadIdentity : public ::testing::TestWithParam<BadConfiguration> {};

// Each fault of an identity is named, the key's text never shown.
TEST_P(TlsBadIdentity, IsRefusedWithItsCause) {
  auto refused = TlsContext::server({.identity = GetParam().identity()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TlsErrc::configuration);
  EXPECT_EQ(refused.error().code(), 0);
  EXPECT_TRUE(refused.error().msg().starts_with("TlsContext.server: ")) << refused.error().msg();
  EXPECT_NE(refused.error().msg().find(GetParam().says), std::string::npos)
      << refused.error().msg();
  EXPECT_EQ(refused.error().msg().find("PRIVATE KEY"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TlsBadIdentity,
    ::testing::Values(
        BadConfiguration{"MissingChain",
                         [] { return TlsIdentity::from_files("/nonexistent/chain.pem", "/k"); },
                         "certificate chain /nonexistent/chain.pem: "},
        BadConfiguration{"MissingKey",
                         [] {
                           return TlsIdentity::from_files(tls_certificates().server.certificate,
                                                          "/nonexistent/key.pem");
                         },
                         "private key /nonexistent/key.pem: "},
        BadConfiguration{"KeyOfAnother",
                         [] {
                           return TlsIdentity::from_files(tls_certificates().server.certificate,
                                                          tls_certificates().other.key);
                         },
                         "key values mismatch"},
        BadConfiguration{"ChainNotPem",
                         [] {
                           return TlsIdentity::from_pem("not PEM",
                                                        file_text(tls_certificates().server.key));
                         },
                         "certificate chain (PEM text)"},
        BadConfiguration{"KeyNotPem",
                         [] {
                           return TlsIdentity::from_pem(
                               file_text(tls_certificates().server.certificate),
                               "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
                         },
                         "private key (PEM text)"}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST(TlsClientContext, NamesWhatItCouldNotLoad) {
  for (const TlsTrust& trust :
       {TlsTrust::ca_file("/nonexistent/ca.pem"), TlsTrust::ca_directory("/nonexistent/certs")}) {
    auto refused = TlsContext::client({.trust = trust});
    // A directory is read only when a certificate is looked up, so only the file fails now.
    if (trust.kind == TlsTrust::Kind::file) {
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), TlsErrc::configuration);
      EXPECT_TRUE(
          refused.error().msg().starts_with("TlsContext.client: CA file /nonexistent/ca.pem"))
          << refused.error().msg();
    }
  }
  auto empty_protocol = TlsContext::client({.alpn = {""}});
  ASSERT_FALSE(empty_protocol);
  EXPECT_EQ(empty_protocol.error(), TlsErrc::configuration);
}

// The system's trust store is the default, and it does not hold the tests'
// CA: verification is on without being asked for.
TEST(TlsClientContext, VerifiesAgainstTheSystemStoreByDefault) {
  auto context = TlsContext::client();
  ASSERT_TRUE(context) << context.error().str();
  EXPECT_FALSE(context->is_server());
  testing::TlsServerThread server(testing::test_server_context(),
                                  [](TlsResult<TlsStream> accepted) { EXPECT_FALSE(accepted); });
  auto refused = tls_connect(*context, "localhost", server.service(), 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TlsErrc::verification_failed) << refused.error().str();
}

// A client of TLS 1.3 alone gets it (a server of 1.2 alone is refused in
// tls_peers_test, where s_server can be held to 1.2).
TEST(TlsVersions, AClientOfTls13AloneGetsIt) {
  auto client = testing::test_client_context({.min_version = TlsVersion::tls1_3});
  testing::TlsServerThread server(testing::test_server_context(),
                                  [](TlsResult<TlsStream> accepted) {
                                    ASSERT_TRUE(accepted) << accepted.error().str();
                                    EXPECT_EQ(accepted->version(), "TLSv1.3");
                                    EXPECT_TRUE(testing::closes(*accepted));
                                  });
  auto connected = tls_connect(client, "localhost", server.service(), 5s);
  ASSERT_TRUE(connected) << connected.error().str();
  EXPECT_EQ(connected->version(), "TLSv1.3");
  EXPECT_TRUE(testing::ends_cleanly(*connected));
}

}  // namespace
}  // namespace brantle
