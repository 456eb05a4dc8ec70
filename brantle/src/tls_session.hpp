// SPDX-License-Identifier: MIT
// TlsSession: the TLS state machine of one connection, without a socket of
// its own, and the context's shared state it is made from.
//
// How a driver uses it. The driver owns the connection and a `TlsTransport`
// that outlives the session: two functions that move ciphertext, called
// from inside OpenSSL through a BIO of ours, with no buffer between
// (OpenSSL's own record buffers, read-ahead on, are the only ones). A
// readiness driver (the blocking stream, epoll) makes them recv(2) and
// send(2) with MSG_DONTWAIT straight into and out of those buffers; a
// completion driver (io_uring) makes them copy from the bytes a completion
// brought and into the buffer its next send will take, one copy each way,
// as any memory BIO needs. A transport function gives the count moved, 0 at
// the end of the stream (reads only), or -1 with errno set: EAGAIN or
// EWOULDBLOCK means "not now" and is no failure.
//
// Every step (`handshake`, `read`, `write`, `shutdown`) returns a
// `TlsStatus`: `done`, or `want_read` / `want_write` when the transport said
// "not now", so the driver waits for that readiness (or completion) and
// calls the same step again with the same arguments; `closed` for the peer's
// close_notify; `failed`, after which `error()` tells why. A failure drains
// the thread's OpenSSL error queue, so the next call on the thread starts
// clean. The steps themselves never allocate once the record buffers are
// made (SSL_MODE_RELEASE_BUFFERS stays off for that reason, unless a driver
// of many idle connections, as the event loop's, asks for it with
// `release_buffers_when_idle`); `error()` is cold and allocates the text.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brantle/tls_context.hpp"
#include "brantle/tls_error.hpp"

namespace brantle::detail {

/// An SSL_CTX owned.
struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
/// The owning pointer of an SSL_CTX.
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

/// What a TlsContext shares with every connection made from it.
struct TlsContextState {
  TlsContextState() = default;
  TlsContextState(const TlsContextState&) = delete;
  TlsContextState& operator=(const TlsContextState&) = delete;
  TlsContextState(TlsContextState&&) = delete;
  TlsContextState& operator=(TlsContextState&&) = delete;
  ~TlsContextState();

  SslCtxPtr ctx;  ///< the context connections are made from
  /// The server's contexts per SNI name, in lower case.
  std::vector<std::pair<std::string, SslCtxPtr>> by_name;
  /// The server's ALPN protocols in wire form (length-prefixed), in preference.
  std::vector<unsigned char> alpn;
  bool server = false;  ///< whether it is a server's
  bool verify = true;   ///< whether a client checks the server's certificate
  bool resume = false;  ///< whether a client keeps and offers sessions

  /// The client's last session per host and port; each entry holds a reference.
  std::mutex sessions_mutex;
  std::unordered_map<std::string, SSL_SESSION*> sessions;  ///< guarded by sessions_mutex

  /// Keeps `session` (a reference taken) as the one to offer to `key`.
  void keep_session(const std::string& key, SSL_SESSION* session);
  /// The session kept for `key`, a reference taken, or null.
  [[nodiscard]] SSL_SESSION* session_for(const std::string& key);
};

/// How a session moves ciphertext: see the note at the top of this file.
struct TlsTransport {
  /// Handed back to both functions.
  void* context = nullptr;
  /// Reads up to the span's size: the count, 0 at the end, -1 with errno.
  ssize_t (*read)(void* context, std::span<std::byte> into) noexcept = nullptr;
  /// Writes up to the span's size: the count, or -1 with errno.
  ssize_t (*write)(void* context, std::span<const std::byte> from) noexcept = nullptr;
  /// The errno of the last failure other than "not now"; 0 for none. Set
  /// by the session's BIO, cleared by the driver when it likes.
  int failed_errno = 0;
  /// Whether a read has met the end of the stream.
  bool at_end = false;
};

/// Where a step stands.
enum class TlsStatus : std::uint8_t {
  done,        ///< the step finished
  want_read,   ///< call again once the transport can read
  want_write,  ///< call again once the transport can write
  closed,      ///< the peer sent close_notify: the end of the stream
  failed,      ///< see `error()`
};

/// The TLS state of one connection, driven by its owner.
class TlsSession {
 public:
  /// No session.
  TlsSession() noexcept = default;
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  /// Takes the other's state; `transport` stays where it was.
  TlsSession(TlsSession&& other) noexcept
      : ssl_(std::exchange(other.ssl_, nullptr)),
        transport_(other.transport_),
        context_(std::move(other.context_)),
        cache_key_(std::move(other.cache_key_)),
        failure_(other.failure_) {}
  /// As the move constructor, freeing what it held.
  TlsSession& operator=(TlsSession&& other) noexcept;
  ~TlsSession();

  /// A client's session for `server_name` (a host name, sent as SNI and
  /// checked against the certificate, or an IP literal, checked as an IP
  /// and not sent), resuming the session kept under `cache_key` when the
  /// context keeps them. `transport` must outlive the session.
  [[nodiscard]] static TlsResult<TlsSession> client(const TlsContext& context,
                                                    std::string_view server_name,
                                                    std::string cache_key, TlsTransport& transport);
  /// A server's session.
  [[nodiscard]] static TlsResult<TlsSession> server(const TlsContext& context,
                                                    TlsTransport& transport);

  /// Runs the handshake as far as the transport lets it.
  [[nodiscard]] TlsStatus handshake() noexcept { return settle(SSL_do_handshake(ssl_), true); }
  /// Reads plaintext into `into`; `got` is its count when `done`.
  [[nodiscard]] TlsStatus read(std::span<std::byte> into, std::size_t& got) noexcept {
    return settle(SSL_read_ex(ssl_, into.data(), into.size(), &got), false);
  }
  /// Writes plaintext from `from`, whole records of it; `put` is the count
  /// taken when `done`, which may be short of all.
  [[nodiscard]] TlsStatus write(std::span<const std::byte> from, std::size_t& put) noexcept {
    return settle(SSL_write_ex(ssl_, from.data(), from.size(), &put), false);
  }
  /// Sends close_notify; `done` once it is out. It does not wait for the
  /// peer's: a driver that wants it reads on until `closed`.
  [[nodiscard]] TlsStatus shutdown() noexcept;

  /// Lets OpenSSL free the record buffers while they are empty
  /// (SSL_MODE_RELEASE_BUFFERS), for drivers that hold many idle
  /// connections: a read or write after idling allocates them again.
  void release_buffers_when_idle() noexcept { SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS); }
  /// Whether OpenSSL holds bytes read and not yet given out (plaintext, or
  /// records read ahead), which no readiness of the socket tells.
  [[nodiscard]] bool has_pending() const noexcept { return SSL_has_pending(ssl_) == 1; }

  /// Whether the peer's close_notify has been read.
  [[nodiscard]] bool peer_closed() const noexcept {
    return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
  }

  /// The error of the last failed step: "<operation> <peer>: <reason>".
  [[nodiscard, gnu::cold]] TlsError error(std::string_view operation, std::string_view peer) const;

  /// "TLSv1.3", "TLSv1.2".
  [[nodiscard]] std::string_view version() const noexcept;
  /// The cipher suite's name, empty before the handshake.
  [[nodiscard]] std::string_view cipher() const noexcept;
  /// The protocol ALPN selected, empty for none.
  [[nodiscard]] std::string_view alpn() const noexcept;
  /// The peer certificate's subject as one line (RFC 2253), empty for none.
  [[nodiscard]] std::string peer_subject() const;
  /// Whether the handshake resumed an earlier session.
  [[nodiscard]] bool resumed() const noexcept;

 private:
  struct Failure {
    unsigned long packed = 0;  // the first error queued, OpenSSL's packed form
    std::int64_t verify = 0;   // X509_V_OK or the verifier's error
    int ssl_error = 0;         // SSL_get_error's answer
    int errnum = 0;            // the transport's errno
    bool in_handshake = false;
  };

  TlsSession(SSL* ssl, TlsTransport& transport) noexcept : ssl_(ssl), transport_(&transport) {}
  [[nodiscard]] static TlsResult<TlsSession> made(const TlsContext& context,
                                                  TlsTransport& transport,
                                                  std::string_view operation);

  [[nodiscard]] TlsStatus settle(int outcome, bool in_handshake) noexcept {
    if (outcome == 1) [[likely]] {
      return TlsStatus::done;
    }
    return unsettled(outcome, in_handshake);
  }
  [[nodiscard]] TlsStatus unsettled(int outcome, bool in_handshake) noexcept;

  SSL* ssl_ = nullptr;
  TlsTransport* transport_ = nullptr;
  // The callbacks of the SSL_CTX point into it, so it lives as long as the SSL.
  std::shared_ptr<TlsContextState> context_;
  // Where the SSL's ex_data points, for the new-session callback.
  std::unique_ptr<std::string> cache_key_;
  Failure failure_;
};

}  // namespace brantle::detail
