// SPDX-License-Identifier: MIT
#include "brantle/tls_context.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <memory>
#include <string>
#include <utility>

#include "tls_session.hpp"

namespace brantle {

using detail::SslCtxPtr;
using detail::TlsContextState;

// Turns the caller's identities, trust and options into OpenSSL contexts, held in a shared
// `TlsContextState` that later sessions are made from. A client has a single context. A server has
// its default one and another per named identity, and a handshake moves to one of those when the
// client's SNI matches. The ALPN, SNI and new-session callbacks get that state as a raw pointer,
// so the state must stay at one address and outlive the handshakes that use it. Failures come back
// as configuration errors, and what was built so far is freed by its owners.
TlsIdentity TlsIdentity::from_files(std::string chain_file, std::string key_file,
                                    TlsPasswordCallback password) {
  return {true, std::move(chain_file), std::move(key_file), std::move(password)};
}

TlsIdentity TlsIdentity::from_pem(std::string chain_pem, std::string key_pem,
                                  TlsPasswordCallback password) {
  return {false, std::move(chain_pem), std::move(key_pem), std::move(password)};
}

// The old key is wiped before the new one is assigned, because an assignment that reallocates
// would release the old buffer with the key still in it. The self check matters for the same
// reason: without it, `clear` would destroy the key about to be copied.
TlsIdentity& TlsIdentity::operator=(const TlsIdentity& other) {
  if (this != &other) {
    clear();
    chain_ = other.chain_;
    key_ = other.key_;
    password_ = other.password_;
    from_file_ = other.from_file_;
  }
  return *this;
}

// Wipes its own key first, as the copy does. Whatever buffer the other identity is left with is
// wiped by that one's destructor.
TlsIdentity& TlsIdentity::operator=(TlsIdentity&& other) noexcept {
  if (this != &other) {
    clear();
    chain_ = std::move(other.chain_);
    key_ = std::move(other.key_);
    password_ = std::move(other.password_);
    from_file_ = other.from_file_;
  }
  return *this;
}

TlsIdentity::~TlsIdentity() { clear(); }

// Wipes the key but not the chain, which is public. Growing to the capacity needs no allocation,
// so this can be noexcept: a 40-byte key in a 100-byte buffer has all 100 bytes overwritten, then
// the length goes back to 0.
void TlsIdentity::clear() noexcept {
  // The whole capacity: a shorter text may have been kept in a longer buffer.
  key_.resize(key_.capacity());
  // Unlike a plain memset, this is not dropped by an optimiser that sees the buffer is not read
  // again.
  OPENSSL_cleanse(key_.data(), key_.size());
  key_.clear();
}

namespace detail {

// Gives back the one reference each map entry holds. No lock is taken, as the last owner of the
// state is the one destroying it.
TlsContextState::~TlsContextState() {
  for (auto& [key, session] : sessions) {
    SSL_SESSION_free(session);
  }
}

// Takes over the caller's reference in either case: a new key stores it, a known key frees the
// session it had and stores the new one. The latest session wins. Being handed the same session
// twice also works out, since each call brings a reference of its own and one is given back.
void TlsContextState::keep_session(const std::string& key, SSL_SESSION* session) {
  const std::scoped_lock lock(sessions_mutex);
  auto [where, added] = sessions.try_emplace(key, session);
  if (!added) {
    SSL_SESSION_free(where->second);
    where->second = session;
  }
}

SSL_SESSION* TlsContextState::session_for(const std::string& key) {
  const std::scoped_lock lock(sessions_mutex);
  const auto found = sessions.find(key);
  if (found == sessions.end()) {
    return nullptr;
  }
  // The count goes up while the lock is held. Otherwise `keep_session` on another thread could
  // free this session between the lookup and its use. The caller owes one `SSL_SESSION_free`.
  SSL_SESSION_up_ref(found->second);
  return found->second;
}

}  // namespace detail

namespace {

// "<operation>: <what>: <OpenSSL's reason>", the queue drained.
TlsError configuration_error(std::string_view operation, std::string_view what) {
  // The reason is taken from the oldest error in the queue, usually the root cause, and copied
  // before the queue is cleared. With an empty queue the message ends after `what`. Clearing keeps
  // stale errors from being read as the result of a later call on this thread.
  std::string message(operation);
  message += ": ";
  message += what;
  if (const unsigned long packed = ERR_peek_error(); packed != 0) {
    const char* reason = ERR_reason_error_string(packed);
    message += ": ";
    message += reason != nullptr ? reason : "unknown error";
  }
  ERR_clear_error();
  return {TlsErrc::configuration, std::move(message)};
}

// OpenSSL's password callback, with our `TlsPasswordCallback` behind the user pointer. Because it
// is installed even when the caller gave no password function, OpenSSL does not fall back to
// asking on the terminal; the answer is then a length of 0.
int give_password(char* buffer, int size, int /*writing*/, void* callback) {
  const auto& password = *static_cast<const TlsPasswordCallback*>(callback);
  if (!password || size <= 0) {
    return 0;
  }
  const std::size_t length = password(std::span<char>(buffer, static_cast<std::size_t>(size)));
  // The reported length is capped at the buffer: 2000 from the callback with a size of 1024 gives
  // 1024, so OpenSSL does not read past the end.
  return static_cast<int>(std::min(length, static_cast<std::size_t>(size)));
}

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads the string in place without copying it, so the text must outlive the BIO and stay
// unchanged meanwhile.
BioPtr memory_of(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Expects the leaf certificate first and its intermediates after it, as in a chain file. The leaf
// has to be set before the others, since OpenSSL attaches chain certificates to the context's
// current certificate.
std::expected<void, TlsError> use_chain_pem(SSL_CTX* ctx, const std::string& pem,
                                            std::string_view operation) {
  const BioPtr bio = memory_of(pem);
  X509* leaf = bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  // The context takes a reference of its own to the leaf, so ours is freed on both paths; freeing
  // null does nothing.
  if (leaf == nullptr || SSL_CTX_use_certificate(ctx, leaf) != 1) {
    X509_free(leaf);
    return std::unexpected(configuration_error(operation, "certificate chain (PEM text)"));
  }
  X509_free(leaf);
  SSL_CTX_clear_chain_certs(ctx);
  while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // An "add0" call takes over our reference when it succeeds, so the certificate is freed here
    // on failure alone. Freeing it after success would leave the context with a dangling pointer.
    if (SSL_CTX_add0_chain_cert(ctx, next) != 1) {
      X509_free(next);
      return std::unexpected(configuration_error(operation, "certificate chain (PEM text)"));
    }
  }
  // The end of the text shows as "no start line", which is no failure.
  ERR_clear_error();
  return {};
}

std::expected<void, TlsError> use_key_pem(SSL_CTX* ctx, const TlsIdentity& identity,
                                          std::string_view operation) {
  const BioPtr bio = memory_of(identity.key());
  // OpenSSL hands its callback a pointer it may write through: a copy of ours.
  TlsPasswordCallback password = identity.password();
  EVP_PKEY* key =
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, give_password, &password) : nullptr;
  // As with the leaf, the context holds its own reference, so the key is freed whether or not it
  // was accepted.
  const bool used = key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  if (!used) {
    return std::unexpected(configuration_error(operation, "private key (PEM text)"));
  }
  return {};
}

// Loads the certificate before the key, from files or from PEM text, then checks that they match.
// A failure leaves the context partly set up, so callers drop it.
std::expected<void, TlsError> use_identity(SSL_CTX* ctx, const TlsIdentity& identity,
                                           std::string_view operation) {
  if (identity.from_file()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, identity.chain().c_str()) != 1) {
      return std::unexpected(
          configuration_error(operation, "certificate chain " + identity.chain()));
    }
    // A local copy whose address OpenSSL keeps as user data. It must live until the key is loaded,
    // and the context must forget it before this block ends.
    TlsPasswordCallback password = identity.password();
    SSL_CTX_set_default_passwd_cb(ctx, give_password);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, &password);
    const bool used =
        SSL_CTX_use_PrivateKey_file(ctx, identity.key().c_str(), SSL_FILETYPE_PEM) == 1;
    // The callback is the caller's and lives no longer than this call.
    SSL_CTX_set_default_passwd_cb(ctx, nullptr);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    // Looked at after the callbacks are reset, so a failed load does not leave the context
    // pointing at the local password either.
    if (!used) {
      return std::unexpected(configuration_error(operation, "private key " + identity.key()));
    }
  } else {
    if (auto chain = use_chain_pem(ctx, identity.chain(), operation); !chain) {
      return chain;
    }
    if (auto key = use_key_pem(ctx, identity, operation); !key) {
      return key;
    }
  }
  // Loading shows that each part can be read; this asks whether they belong together, so that a
  // mismatch shows up while the context is made rather than in a handshake.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return std::unexpected(configuration_error(operation, "key does not match the certificate"));
  }
  return {};
}

// The protocols in ALPN's wire form: each name after its length.
std::expected<std::vector<unsigned char>, TlsError> alpn_wire(
    const std::vector<std::string>& protocols, std::string_view operation) {
  std::vector<unsigned char> wire;
  for (const std::string& protocol : protocols) {
    // The length goes into a single byte, so 255 is the longest name it can tell, and ALPN does
    // not allow an empty one.
    if (protocol.empty() || protocol.size() > UCHAR_MAX) {
      return std::unexpected(
          TlsError(TlsErrc::configuration,
                   std::string(operation) + ": an ALPN protocol name is empty or longer than 255"));
    }
    // "h2" and "http/1.1" become 2, 'h', '2', 8, then the eight letters: 12 bytes in all. An empty
    // list gives an empty result.
    wire.push_back(static_cast<unsigned char>(protocol.size()));
    wire.insert(wire.end(), protocol.begin(), protocol.end());
  }
  return wire;
}

// A context with what clients and servers share: versions, the modes the
// drivers rely on, read-ahead.
std::expected<SslCtxPtr, TlsError> made_ctx(const SSL_METHOD* method, TlsVersion min_version,
                                            std::string_view operation) {
  SslCtxPtr ctx(SSL_CTX_new(method));
  if (!ctx) {
    return std::unexpected(configuration_error(operation, "SSL_CTX_new"));
  }
  // The choice is a floor, not a fixed version: anything but `tls1_3` allows TLS 1.2 and later.
  const int lowest = min_version == TlsVersion::tls1_3 ? TLS1_3_VERSION : TLS1_2_VERSION;
  if (SSL_CTX_set_min_proto_version(ctx.get(), lowest) != 1) {
    return std::unexpected(configuration_error(operation, "minimum version"));
  }
  // Partial writes let a send report what whole records took; a moving
  // buffer lets a retried write come from another copy of the same bytes.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One transport read may bring in more than the record being parsed, which saves calls. The
  // surplus sits inside OpenSSL, where polling the socket cannot see it, hence `has_pending` on
  // the session.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  return ctx;
}

// Picks the protocol on the server's side during the handshake. With no protocols configured it
// acts as if ALPN were not supported, and the handshake goes on without it.
int select_alpn(SSL* /*ssl*/, const unsigned char** out, unsigned char* out_length,
                const unsigned char* offered, unsigned int offered_length, void* argument) {
  const auto& state = *static_cast<const TlsContextState*>(argument);
  if (state.alpn.empty()) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  unsigned char* chosen = nullptr;
  // The first list has priority, so the server's order decides: with "h2", "http/1.1" here and
  // "http/1.1", "h2" offered, the result is "h2". `chosen` points into an existing list and not to
  // a copy, so `state.alpn` must not change while connections are being made.
  if (SSL_select_next_proto(&chosen, out_length, state.alpn.data(),
                            static_cast<unsigned int>(state.alpn.size()), offered,
                            offered_length) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol, as RFC 7301 asks
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Runs on the default context when a client's hello arrives. With no name sent, or none that
// matches, the connection stays on the default identity and is not refused.
int select_by_name(SSL* ssl, int* /*alert*/, void* argument) {
  const auto& state = *static_cast<const TlsContextState*>(argument);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name == nullptr) {
    return SSL_TLSEXT_ERR_OK;
  }
  const std::string_view asked(name);
  for (const auto& [known, ctx] : state.by_name) {
    // `known` was lowered when the context was built, so the asked name alone is lowered here:
    // "Mail" finds "mail". The cast matters because `std::tolower` is undefined for negative
    // values. For duplicate names the first entry wins.
    if (std::ranges::equal(known, asked, [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      SSL_set_SSL_CTX(ssl, ctx.get());
      break;
    }
  }
  return SSL_TLSEXT_ERR_OK;
}

// The client's new-session callback: the session is kept under the key the
// connection was made with.
int keep_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* state = static_cast<TlsContextState*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), 0));
  const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, 0));
  // Returning 0 tells OpenSSL that the reference was not taken, so it releases the session itself.
  // Returning 1 without storing it would leak.
  if (state == nullptr || key == nullptr) {
    return 0;
  }
  state->keep_session(*key, session);
  return 1;  // the reference is ours now
}

// Leaves the context with a single source of trust; the file and directory kinds do not add the
// system's store.
std::expected<void, TlsError> set_trust(SSL_CTX* ctx, const TlsTrust& trust,
                                        std::string_view operation) {
  switch (trust.kind) {
    case TlsTrust::Kind::system:
      if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        return std::unexpected(configuration_error(operation, "the system's trust store"));
      }
      break;
    case TlsTrust::Kind::file:
      if (SSL_CTX_load_verify_locations(ctx, trust.path.c_str(), nullptr) != 1) {
        return std::unexpected(configuration_error(operation, "CA file " + trust.path));
      }
      break;
    case TlsTrust::Kind::directory:
      if (SSL_CTX_load_verify_locations(ctx, nullptr, trust.path.c_str()) != 1) {
        return std::unexpected(configuration_error(operation, "CA directory " + trust.path));
      }
      break;
  }
  return {};
}

// Everything a server's context per name shares with its default one.
std::expected<SslCtxPtr, TlsError> server_ctx(const TlsServerOptions& options,
                                              const TlsIdentity& identity, TlsContextState& state) {
  constexpr std::string_view operation = "TlsContext.server";
  auto ctx = made_ctx(TLS_server_method(), options.min_version, operation);
  if (!ctx) {
    return ctx;
  }
  if (auto used = use_identity(ctx->get(), identity, operation); !used) {
    return std::unexpected(std::move(used.error()));
  }
  // Sessions are resumed only with the contexts of this library.
  static constexpr std::array<unsigned char, 7> session_context{'b', 'r', 'a', 'n', 't', 'l', 'e'};
  SSL_CTX_set_session_id_context(ctx->get(), session_context.data(), session_context.size());
  // The context keeps a bare pointer to the state. That holds because the state owns these
  // contexts, and each session shares ownership of the state.
  SSL_CTX_set_alpn_select_cb(ctx->get(), select_alpn, &state);
  return ctx;
}

}  // namespace

TlsResult<TlsContext> TlsContext::client(const TlsClientOptions& options) {
  constexpr std::string_view operation = "TlsContext.client";
  // On the heap and shared from the start, because its address is given to OpenSSL below and must
  // stay the same when the `TlsContext` is moved.
  auto state = std::make_shared<TlsContextState>();
  auto ctx = made_ctx(TLS_client_method(), options.min_version, operation);
  if (!ctx) {
    return std::unexpected(std::move(ctx.error()));
  }
  state->ctx = std::move(*ctx);
  SSL_CTX* const made = state->ctx.get();
  state->verify = options.verify == TlsVerify::peer;
  // The trust store is loaded only when it will be used, so a client that does not verify is not
  // stopped by a missing CA file. The name to verify belongs to a connection and is set in
  // `TlsSession::client`.
  if (state->verify) {
    if (auto trusted = set_trust(made, options.trust, operation); !trusted) {
      return std::unexpected(std::move(trusted.error()));
    }
    SSL_CTX_set_verify(made, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
  }
  if (!options.alpn.empty()) {
    auto wire = alpn_wire(options.alpn, operation);
    if (!wire) {
      return std::unexpected(std::move(wire.error()));
    }
    // Zero is success here.
    if (SSL_CTX_set_alpn_protos(made, wire->data(), static_cast<unsigned int>(wire->size())) != 0) {
      return std::unexpected(configuration_error(operation, "ALPN protocols"));
    }
  }
  if (options.identity) {
    if (auto used = use_identity(made, *options.identity, operation); !used) {
      return std::unexpected(std::move(used.error()));
    }
  }
  state->resume = options.resume_sessions;
  if (state->resume) {
    // OpenSSL's own cache is bypassed: it still reports new sessions through the callback, but
    // they are stored in our map alone, where they can be found by the connection's key.
    SSL_CTX_set_session_cache_mode(made, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    // A raw pointer, read back by `keep_new_session` from the same slot 0. An owning one would
    // form a cycle, as the state already owns this context.
    SSL_CTX_set_ex_data(made, 0, state.get());
    SSL_CTX_sess_set_new_cb(made, keep_new_session);
  }
  return TlsContext(std::move(state));
}

TlsResult<TlsContext> TlsContext::server(const TlsServerOptions& options) {
  auto state = std::make_shared<TlsContextState>();
  state->server = true;
  auto wire = alpn_wire(options.alpn, "TlsContext.server");
  if (!wire) {
    return std::unexpected(std::move(wire.error()));
  }
  state->alpn = std::move(*wire);
  auto ctx = server_ctx(options, options.identity, *state);
  if (!ctx) {
    return std::unexpected(std::move(ctx.error()));
  }
  state->ctx = std::move(*ctx);
  for (const TlsNamedIdentity& named : options.by_name) {
    // Each named context gets the same versions, ALPN and session id context as the default, and
    // differs in its certificate and key.
    auto other = server_ctx(options, named.identity, *state);
    if (!other) {
      return std::unexpected(std::move(other.error()));
    }
    std::string name = named.name;
    // `select_by_name` compares against lower case and does not lower the stored side, so a name
    // stored with capitals could not match.
    std::ranges::transform(name, name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    state->by_name.emplace_back(std::move(name), std::move(*other));
  }
  if (!state->by_name.empty()) {
    // Set on the default context alone, since connections start from it and are switched to a
    // named one from inside the callback.
    SSL_CTX_callback_ctrl(state->ctx.get(), SSL_CTRL_SET_TLSEXT_SERVERNAME_CB,
                          reinterpret_cast<void (*)()>(select_by_name));
    SSL_CTX_set_tlsext_servername_arg(state->ctx.get(), state.get());
  }
  return TlsContext(std::move(state));
}

bool TlsContext::is_server() const noexcept { return state_->server; }

}  // namespace brantle
