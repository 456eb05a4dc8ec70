// SPDX-License-Identifier: MIT
// TlsContext: what a TLS client or server brings to every connection it
// makes: its certificate and key, the certificates it trusts, the versions
// and application protocols it offers, and the sessions it resumes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brantle/tls_error.hpp"

namespace brantle {

namespace detail {
struct TlsContextState;
}  // namespace detail

/// \addtogroup tls
/// @{

/// The lowest TLS version a context accepts; 1.3 is always preferred.
enum class TlsVersion : std::uint8_t {
  tls1_2,  ///< TLS 1.2 and 1.3, the default
  tls1_3,  ///< TLS 1.3 alone
};

/// Whether a client checks the server's certificate. There is no default
/// but `peer`: leaving the check out has to be asked for by name.
enum class TlsVerify : std::uint8_t {
  peer,           ///< the chain against the trust store, and the name or IP connected to
  none_insecure,  ///< no check at all: anyone in the path can read and change the traffic
};

/// Writes the password of an encrypted key into `buffer` and gives its
/// length (0 for none); called while the key is read, never kept.
using TlsPasswordCallback = std::function<std::size_t(std::span<char> buffer)>;

/// A certificate chain and its private key, from PEM files or PEM text.
///
/// Key text given in memory is held only as long as this value and cleared
/// (OPENSSL_cleanse) when it goes.
class TlsIdentity {
 public:
  /// The chain (leaf first) and key in the PEM files at these paths.
  [[nodiscard]] static TlsIdentity from_files(std::string chain_file, std::string key_file,
                                              TlsPasswordCallback password = {});
  /// The chain (leaf first) and key as PEM text.
  [[nodiscard]] static TlsIdentity from_pem(std::string chain_pem, std::string key_pem,
                                            TlsPasswordCallback password = {});

  /// Copies the key text too, so both copies are cleared when they go.
  TlsIdentity(const TlsIdentity&) = default;
  /// Takes the other's text, which is left empty.
  TlsIdentity(TlsIdentity&& other) noexcept = default;
  /// As the copy.
  TlsIdentity& operator=(const TlsIdentity& other);
  /// As the move; clears the text it held first.
  TlsIdentity& operator=(TlsIdentity&& other) noexcept;
  /// Clears the key text it held.
  ~TlsIdentity();

  /// Whether the chain and key come from files.
  [[nodiscard]] bool from_file() const noexcept { return from_file_; }
  /// The chain: a path, or PEM text.
  [[nodiscard]] const std::string& chain() const noexcept { return chain_; }
  /// The key: a path, or PEM text.
  [[nodiscard]] const std::string& key() const noexcept { return key_; }
  /// The password callback, empty for a key without one.
  [[nodiscard]] const TlsPasswordCallback& password() const noexcept { return password_; }

 private:
  TlsIdentity(bool from_file, std::string chain, std::string key, TlsPasswordCallback password)
      : chain_(std::move(chain)),
        key_(std::move(key)),
        password_(std::move(password)),
        from_file_(from_file) {}
  void clear() noexcept;

  std::string chain_;
  std::string key_;
  TlsPasswordCallback password_;
  bool from_file_ = false;
};

/// The certificates a client trusts: the system's store unless told
/// otherwise, or a CA file (PEM, several certificates) or a hashed
/// directory (c_rehash).
struct TlsTrust {
  /// What the paths are.
  enum class Kind : std::uint8_t {
    system,     ///< the system's default store
    file,       ///< `path` is a PEM file of CA certificates
    directory,  ///< `path` is a directory of hashed CA certificates
  };
  Kind kind = Kind::system;  ///< where the trusted certificates are
  std::string path;          ///< the file or directory, empty for `system`

  /// The system's store.
  [[nodiscard]] static TlsTrust system_default() { return {}; }
  /// The CA certificates in the PEM file at `path`.
  [[nodiscard]] static TlsTrust ca_file(std::string path) {
    return {.kind = Kind::file, .path = std::move(path)};
  }
  /// The CA certificates in the hashed directory at `path`.
  [[nodiscard]] static TlsTrust ca_directory(std::string path) {
    return {.kind = Kind::directory, .path = std::move(path)};
  }
};

/// What a client context offers and checks.
struct TlsClientOptions {
  TlsTrust trust;                       ///< whom it trusts
  TlsVerify verify = TlsVerify::peer;   ///< whether it checks the server at all
  std::vector<std::string> alpn;        ///< the application protocols offered, in order
  std::optional<TlsIdentity> identity;  ///< a certificate of its own, for a server that asks
  TlsVersion min_version = TlsVersion::tls1_2;  ///< the lowest version accepted
  bool resume_sessions = true;  ///< keep one session per host and port, and offer it again
};

/// A certificate for one server name, chosen by the client's SNI.
struct TlsNamedIdentity {
  std::string name;      ///< the host name as the client sends it, in lower case
  TlsIdentity identity;  ///< the certificate and key for it
};

/// What a server context presents and selects.
struct TlsServerOptions {
  TlsIdentity identity;  ///< the certificate for any name not in `by_name`, or none sent
  std::vector<TlsNamedIdentity> by_name;        ///< certificates per server name (SNI)
  std::vector<std::string> alpn;                ///< protocols it selects from, in preference
  TlsVersion min_version = TlsVersion::tls1_2;  ///< the lowest version accepted
};

/// The shared configuration of TLS connections: certificates, trust,
/// versions, ALPN and, for a client, its cached sessions.
///
/// A plain handle: copies share one context, which lives until the last
/// copy and every connection made with it have gone. It may be used from
/// several threads at once. The system's OpenSSL configuration (groups,
/// cipher lists) is honoured as it stands.
class TlsContext {
 public:
  /// A client context, or `TlsErrc::configuration` naming what could not
  /// be loaded ("TlsContext.client: CA file /x.pem: No such file or
  /// directory").
  [[nodiscard]] static TlsResult<TlsContext> client(const TlsClientOptions& options = {});
  /// A server context, or `TlsErrc::configuration` naming what could not
  /// be loaded ("TlsContext.server: key does not match the certificate").
  [[nodiscard]] static TlsResult<TlsContext> server(const TlsServerOptions& options);

  /// Whether it is a server's.
  [[nodiscard]] bool is_server() const noexcept;

  /// The state the connections share, which each holds as long as it
  /// lives; for the library's own drivers.
  [[nodiscard]] const std::shared_ptr<detail::TlsContextState>& state() const noexcept {
    return state_;
  }

 private:
  explicit TlsContext(std::shared_ptr<detail::TlsContextState> state) noexcept
      : state_(std::move(state)) {}
  std::shared_ptr<detail::TlsContextState> state_;
};

/// @}

}  // namespace brantle
