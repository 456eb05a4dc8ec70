// SPDX-License-Identifier: MIT
#include "tls_session.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <string>

namespace brantle::detail {

namespace {

// Runs the TLS of one connection on top of a BIO whose reads and writes go straight to the
// driver's `TlsTransport`. A session is made by `client` or `server`, then driven step by step; a
// step that does not succeed goes through `unsettled`, which turns OpenSSL's answer into a status
// and records the failure for `error` to describe later. Transport errors travel beside OpenSSL,
// in `failed_errno`, because its own queue does not carry them. The SSL holds raw pointers to the
// transport, the context's state and the cache key, so all three have to outlive it.
TlsTransport& transport_of(BIO* bio) noexcept {
  return *static_cast<TlsTransport*>(BIO_get_data(bio));
}

bool not_now(int errnum) noexcept { return errnum == EAGAIN || errnum == EWOULDBLOCK; }

// Returns 1 with a count, or 0 for three different cases told apart by side marks: the end of the
// stream sets `at_end`, "not now" sets the retry flag, and any other errno is stored. EINTR counts
// as such a failure, so a transport that can meet it has to retry by itself.
int transport_read(BIO* bio, char* into, std::size_t size, std::size_t* got) noexcept {
  TlsTransport& transport = transport_of(bio);
  // Flags left from an earlier "not now" would make a real failure look like one more wait.
  BIO_clear_retry_flags(bio);
  const ssize_t read =
      transport.read(transport.context, std::span(reinterpret_cast<std::byte*>(into), size));
  if (read > 0) [[likely]] {
    *got = static_cast<std::size_t>(read);
    return 1;
  }
  if (read == 0) {
    transport.at_end = true;
  } else if (not_now(errno)) {
    // This flag is what makes `SSL_get_error` answer `SSL_ERROR_WANT_READ`, and so the step return
    // `want_read`.
    BIO_set_retry_read(bio);
  } else {
    // Saved at once, since errno may be overwritten by the time `unsettled` looks.
    transport.failed_errno = errno;
  }
  return 0;
}

int transport_write(BIO* bio, const char* from, std::size_t size, std::size_t* put) noexcept {
  TlsTransport& transport = transport_of(bio);
  BIO_clear_retry_flags(bio);
  const ssize_t written =
      transport.write(transport.context, std::span(reinterpret_cast<const std::byte*>(from), size));
  if (written >= 0) [[likely]] {
    *put = static_cast<std::size_t>(written);
    return 1;
  }
  if (not_now(errno)) {
    BIO_set_retry_write(bio);
  } else {
    transport.failed_errno = errno;
  }
  return 0;
}

long transport_control(BIO* bio, int command, long /*number*/, void* /*pointer*/) noexcept {
  switch (command) {
    case BIO_CTRL_FLUSH:
      // OpenSSL flushes after its handshake messages and takes a result of 0 or less as a failed
      // write, so this must report success.
      return 1;  // nothing is held back
    case BIO_CTRL_EOF:
      // Lets OpenSSL tell the end of the stream from a read that merely gave nothing.
      return transport_of(bio).at_end ? 1 : 0;
    default:
      return 0;
  }
}

int transport_create(BIO* bio) noexcept {
  // OpenSSL refuses to read or write through a BIO that is not marked initialised.
  BIO_set_init(bio, 1);
  return 1;
}

// One method for every session of the process, made on first use and kept.
BIO_METHOD* transport_method() noexcept {
  // The static's initialisation runs once even when several threads arrive together. A null from a
  // failed creation is kept too, and `made` reports it as an error.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brantle transport");
    if (made != nullptr) {
      BIO_meth_set_read_ex(made, transport_read);
      BIO_meth_set_write_ex(made, transport_write);
      BIO_meth_set_ctrl(made, transport_control);
      BIO_meth_set_create(made, transport_create);
    }
    return made;
  }();
  return method;
}

bool is_ip_literal(const std::string& name) noexcept {
  // Sixteen bytes, enough for either family; the parsed value itself is not used. An IPv6 address
  // in brackets does not parse and so counts as a name.
  in6_addr parsed{};
  return inet_pton(AF_INET, name.c_str(), &parsed) == 1 ||
         inet_pton(AF_INET6, name.c_str(), &parsed) == 1;
}

TlsError setup_error(std::string_view operation, std::string_view what) {
  std::string message(operation);
  message += ": ";
  message += what;
  ERR_clear_error();
  return {TlsErrc::configuration, std::move(message)};
}

// Meaningful only for reasons from OpenSSL's SSL library, as other libraries reuse the same
// numbers; `error` checks that first.
bool is_negotiation_failure(int reason) noexcept {
  switch (reason) {
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_NO_APPLICATION_PROTOCOL:
    case SSL_R_NO_SHARED_GROUPS:
    case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_VERSION_TOO_HIGH:
    case SSL_R_NO_CERTIFICATES_RETURNED:
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
      return true;
    default:
      // OpenSSL reports a received alert as 1000 plus its number, so handshake_failure, alert 40,
      // arrives as 1040.
      return reason >= SSL_AD_REASON_OFFSET;  // an alert the peer sent
  }
}

}  // namespace

TlsSession& TlsSession::operator=(TlsSession&& other) noexcept {
  if (this != &other) {
    // The old SSL goes before `context_` and `cache_key_` are replaced, because it still points
    // into both.
    SSL_free(ssl_);
    ssl_ = std::exchange(other.ssl_, nullptr);
    transport_ = other.transport_;
    context_ = std::move(other.context_);
    cache_key_ = std::move(other.cache_key_);
    failure_ = other.failure_;
  }
  return *this;
}

// The body runs before the members are destroyed, so the state and the cache key are still there
// while the SSL is freed.
TlsSession::~TlsSession() { SSL_free(ssl_); }

TlsResult<TlsSession> TlsSession::made(const TlsContext& context, TlsTransport& transport,
                                       std::string_view operation) {
  BIO_METHOD* const method = transport_method();
  SSL* const ssl = SSL_new(context.state()->ctx.get());
  BIO* const bio = method != nullptr ? BIO_new(method) : nullptr;
  if (ssl == nullptr || bio == nullptr) {
    // One of the two may have been made, and both calls accept null.
    SSL_free(ssl);
    BIO_free(bio);
    return std::unexpected(setup_error(operation, "out of memory"));
  }
  BIO_set_data(bio, &transport);
  // Given the same BIO for both directions, the SSL takes over our single reference, so the BIO
  // must not be freed separately from here on.
  SSL_set_bio(ssl, bio, bio);
  TlsSession session(ssl, transport);
  session.context_ = context.state();
  return session;
}

// Order matters here: the name to send, the name to verify and the session to resume must all be
// in place before the first `handshake`.
TlsResult<TlsSession> TlsSession::client(const TlsContext& context, std::string_view server_name,
                                         std::string cache_key, TlsTransport& transport) {
  constexpr std::string_view operation = "TlsStream.connect";
  auto session = made(context, transport, operation);
  if (!session) {
    return session;
  }
  SSL* const ssl = session->ssl_;
  SSL_set_connect_state(ssl);
  TlsContextState& state = *context.state();
  // A copy, because the OpenSSL calls below need a terminating NUL, which a string_view does not
  // promise.
  std::string name(server_name);
  const bool ip = is_ip_literal(name);
  // An IP literal is no server name: RFC 6066 sends none for it.
  if (!ip && !name.empty() &&
      SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name.data()) != 1) {
    return std::unexpected(setup_error(operation, "server name " + name));
  }
  if (state.verify) {
    // With no name, the check would accept a valid certificate issued for any host, so this is an
    // error and not a silent pass.
    if (name.empty()) {
      return std::unexpected(setup_error(operation, "no name to verify the server against"));
    }
    // An IP is matched against the certificate's IP entries and a host name against its DNS names,
    // hence two different calls.
    const bool checked = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1
                            : SSL_set1_host(ssl, name.c_str()) == 1;
    if (!checked) {
      return std::unexpected(setup_error(operation, "name to verify " + name));
    }
  }
  if (state.resume) {
    // On the heap so that its address survives moves of the session; the SSL keeps that address in
    // slot 0, where `keep_new_session` reads it.
    session->cache_key_ = std::make_unique<std::string>(std::move(cache_key));
    SSL_set_ex_data(ssl, 0, session->cache_key_.get());
    if (SSL_SESSION* const kept = state.session_for(*session->cache_key_)) {
      // The SSL takes its own reference, so the one from `session_for` is given back right after.
      SSL_set_session(ssl, kept);
      SSL_SESSION_free(kept);
    }
  }
  return session;
}

TlsResult<TlsSession> TlsSession::server(const TlsContext& context, TlsTransport& transport) {
  auto session = made(context, transport, "TlsStream.accept");
  if (session) {
    SSL_set_accept_state(session->ssl_);
  }
  return session;
}

TlsStatus TlsSession::shutdown() noexcept {
  const int outcome = SSL_shutdown(ssl_);
  // 0: ours is sent, the peer's not yet read, which is as far as we go.
  return outcome >= 0 ? TlsStatus::done : unsettled(outcome, false);
}

TlsStatus TlsSession::unsettled(int outcome, bool in_handshake) noexcept {
  // Has to follow the failed call directly, on the same thread, since its answer also depends on
  // that thread's error queue.
  const int ssl_error = SSL_get_error(ssl_, outcome);
  switch (ssl_error) {
    case SSL_ERROR_WANT_READ:
      return TlsStatus::want_read;
    case SSL_ERROR_WANT_WRITE:
      return TlsStatus::want_write;
    case SSL_ERROR_ZERO_RETURN:
      return TlsStatus::closed;
    default:
      break;
  }
  // The error is read before the queue is cleared below. Taking `failed_errno` resets it to 0, so
  // a later failure is not blamed on this one's errno. The waiting and closed statuses return
  // earlier and leave `failure_` as it was.
  failure_ = Failure{.packed = ERR_peek_error(),
                     .verify = SSL_get_verify_result(ssl_),
                     .ssl_error = ssl_error,
                     .errnum = std::exchange(transport_->failed_errno, 0),
                     .in_handshake = in_handshake};
  ERR_clear_error();
  return TlsStatus::failed;
}

// Goes from the most specific cause to the most general. A transport errno comes first: a reset
// connection is reported as a system error whatever OpenSSL queued because of it.
TlsError TlsSession::error(std::string_view operation, std::string_view peer) const {
  std::string message(operation);
  if (!peer.empty()) {
    message += ' ';
    message += peer;
  }
  message += ": ";
  if (failure_.errnum != 0) {
    message += system_error(failure_.errnum).msg();
    return {TlsErrc::system, std::move(message), failure_.errnum};
  }
  const int reason = ERR_GET_REASON(failure_.packed);
  const bool from_ssl = ERR_GET_LIB(failure_.packed) == ERR_LIB_SSL;
  // The stream may end without close_notify in two ways: with nothing queued, or with OpenSSL's
  // own unexpected-EOF reason. Both become `truncated`, so a caller can tell a cut stream from an
  // orderly `closed`.
  if (failure_.packed == 0 || (from_ssl && reason == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
    message += "the peer closed the connection without close_notify";
    return {TlsErrc::truncated, std::move(message)};
  }
  const char* text = ERR_reason_error_string(failure_.packed);
  message += text != nullptr ? text : "unknown error";
  // The general reason says just that verification failed, so the verifier's text, such as an
  // expired certificate, is added and its code kept in the error.
  if (from_ssl && reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    message += ": ";
    message += X509_verify_cert_error_string(failure_.verify);
    return {TlsErrc::verification_failed, std::move(message), 0, failure_.verify};
  }
  const bool negotiation = from_ssl && is_negotiation_failure(reason);
  return {negotiation ? TlsErrc::handshake_failure : TlsErrc::protocol_error, std::move(message)};
}

std::string_view TlsSession::version() const noexcept { return SSL_get_version(ssl_); }

std::string_view TlsSession::cipher() const noexcept {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
  return cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "";
}

std::string_view TlsSession::alpn() const noexcept {
  const unsigned char* selected = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl_, &selected, &length);
  // The name is not NUL-terminated, so the length must be used. The view points into the SSL's
  // memory and must not outlive the session.
  return selected != nullptr ? std::string_view(reinterpret_cast<const char*>(selected), length)
                             : std::string_view();
}

std::string TlsSession::peer_subject() const {
  // A "get1" call hands over a reference, which is freed at the end of the function.
  X509* const peer = SSL_get1_peer_certificate(ssl_);
  if (peer == nullptr) {
    return {};
  }
  std::string subject;
  if (BIO* const text = BIO_new(BIO_s_mem())) {
    if (X509_NAME_print_ex(text, X509_get_subject_name(peer), 0, XN_FLAG_RFC2253) >= 0) {
      char* data = nullptr;
      const long length = BIO_get_mem_data(text, &data);
      // The text belongs to the memory BIO, so it is copied before the BIO is freed. If the BIO
      // cannot be made or the printing fails, the result is empty, the same as for no certificate.
      subject.assign(data, static_cast<std::size_t>(length));
    }
    BIO_free(text);
  }
  X509_free(peer);
  return subject;
}

bool TlsSession::resumed() const noexcept { return SSL_session_reused(ssl_) == 1; }

}  // namespace brantle::detail
