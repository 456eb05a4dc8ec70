// SPDX-License-Identifier: MIT
// Certificates for the TLS tests, made by the tests themselves with
// OpenSSL's API into a temporary folder, once per test process: no key is
// kept in the repository.
#pragma once

#include <string>

namespace brantle::testing {

/// A certificate and its key, as PEM files.
struct CertificateFiles {
  std::string certificate;  ///< the certificate alone
  std::string key;          ///< its private key, unencrypted
};

/// Everything the TLS tests present and trust.
struct TlsCertificates {
  std::string folder;  ///< where the files are; removed when the process ends
  std::string ca;      ///< the CA certificate the tests trust
  /// For localhost, 127.0.0.1 and ::1, signed by the CA.
  CertificateFiles server;
  /// As `server`, but its time ran out yesterday.
  CertificateFiles expired;
  /// For localhost, signed by itself.
  CertificateFiles self_signed;
  /// For other.test alone, signed by the CA.
  CertificateFiles other;
  /// `server`'s key encrypted with `key_password`.
  std::string encrypted_key;
  /// The password of `encrypted_key`.
  std::string key_password;
};

/// The certificates, made on the first call; a failure to make them ends
/// the test process with a message.
[[nodiscard]] const TlsCertificates& tls_certificates();

/// The whole text of the file at `path`, or an empty text.
[[nodiscard]] std::string file_text(const std::string& path);

}  // namespace brantle::testing
