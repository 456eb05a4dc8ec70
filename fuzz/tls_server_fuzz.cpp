// SPDX-License-Identifier: MIT
// A server's TLS handshake fed the input as everything a client sends,
// twice: through `tls_accept` over a socket pair, as the blocking stream
// serves a client, and through the session alone over memory, as a
// completion engine drives it; what the server answers is dropped. Each
// way reaches code the other does not: the stream's driver, its waits and
// its errors; the session's steps without a socket. Whatever the bytes,
// each step must end (the input runs out, so the end of the stream comes,
// well before any time-out), a failure must come back as an error of a
// peer's kind named by the operation, and the thread's OpenSSL error queue
// must be left empty for the next call. A handshake that finishes goes on reading records until the
// input ends; none can finish in practice, as the keys come from the server's fresh randomness, so
// the input reaches the ClientHello's parsing, the record layer before encryption and the alerts.
// The system's OpenSSL is not instrumented: the fuzzer's guidance comes from our own code alone,
// while ASan and UBSan still watch every byte our transport hands over.
//
// Input: the client's bytes, whole; the seeds are ClientHellos recorded
// from `openssl s_client` (TLS 1.3 and 1.2, with and without SNI and ALPN)
// and a lone alert. The server's certificate is made once, with OpenSSL's
// API, into a temporary folder.
#include <openssl/err.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "brantle/stream.hpp"
#include "brantle/tls_stream.hpp"
#include "require.hpp"
#include "tls_certificates.hpp"
#include "tls_session.hpp"

namespace {

using brantle::detail::TlsSession;
using brantle::detail::TlsStatus;
using fuzz::require;

// The client's side: the input, read as far as the session asks, then the
// end of the stream; the server's answers are taken and dropped.
struct FuzzedClient {
  std::span<const std::uint8_t> input;
  brantle::detail::TlsTransport transport;

  explicit FuzzedClient(std::span<const std::uint8_t> bytes) : input(bytes) {
    transport.context = this;
    transport.read = [](void* context, std::span<std::byte> into) noexcept -> ssize_t {
      std::span<const std::uint8_t>& left = static_cast<FuzzedClient*>(context)->input;
      const std::size_t moved = std::min(into.size(), left.size());
      std::memcpy(into.data(), left.data(), moved);
      left = left.subspan(moved);
      return static_cast<ssize_t>(moved);
    };
    transport.write = [](void* /*context*/, std::span<const std::byte> from) noexcept -> ssize_t {
      return static_cast<ssize_t>(from.size());
    };
  }
};

const brantle::TlsContext& server_context() {
  static const brantle::TlsContext context = [] {
    const auto& made = brantle::testing::tls_certificates();
    auto server = brantle::TlsContext::server(
        {.identity = brantle::TlsIdentity::from_files(made.server.certificate, made.server.key),
         .by_name = {},
         .alpn = {"h2", "http/1.1"}});
    require(server.has_value(), "the server context is made");
    return *std::move(server);
  }();
  return context;
}

// A failed step's error: a peer's fault or the end of the input, named.
void require_peer_error(const TlsSession& session, const char* operation) {
  const brantle::TlsError error = session.error(operation, "fuzz");
  require(ERR_peek_error() == 0, "the error queue left empty");
  require(error.kind() != brantle::TlsErrc::configuration &&
              error.kind() != brantle::TlsErrc::end_of_stream,
          "a failure of the peer's kind");
  require(error.msg().starts_with(std::string(operation) + " fuzz: "),
          "the error names the operation and the peer");
  require((error.kind() == brantle::TlsErrc::system) == (error.code() != 0),
          "an errno exactly for a system error");
}

// The same bytes through the blocking stream's own driver: written to one
// end of a socket pair and shut down, and `tls_accept` on the other, whose
// readiness waits, time-out and error naming they reach.
void through_a_socket_pair(std::span<const std::uint8_t> bytes) {
  auto pair = brantle::Stream::pair();
  require(pair.has_value(), "a socket pair");
  auto& [client, server] = *pair;
  // Far fewer bytes than the pair's buffer holds: the send does not wait.
  require(client.send_all(std::as_bytes(bytes), std::chrono::seconds(1)).has_value(),
          "the client's bytes are sent");
  require(client.shutdown(brantle::Shutdown::write).has_value(), "the client's end is sent");
  auto accepted = brantle::tls_accept(server_context(), std::move(server), std::chrono::seconds(5));
  require(ERR_peek_error() == 0, "the error queue left empty by the stream");
  if (!accepted) {
    const brantle::TlsError& error = accepted.error();
    require(error.msg().starts_with("TlsStream.handshake "), "the stream's error names the call");
    require(error.kind() != brantle::TlsErrc::configuration, "a failure of the peer's kind");
    require(error.code() != ETIMEDOUT,
            "the end of the input ends the handshake before the time-out");
    return;
  }
  std::array<std::byte, 4096> plaintext{};
  for (int step = 0; step < 64; ++step) {
    auto got = accepted->recv(plaintext, std::chrono::seconds(5));
    if (!got || *got == 0) {
      require(got.has_value() || got.error().code() != ETIMEDOUT,
              "the end of the input ends the stream before the time-out");
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  (void)server_context();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  through_a_socket_pair(std::span(data, size));

  FuzzedClient client(std::span(data, size));
  auto made = TlsSession::server(server_context(), client.transport);
  require(made.has_value(), "a server session is made");
  TlsSession& session = *made;

  // Each step that does not finish has read to the end of the input, so a
  // few are enough; more would be a step that loops.
  TlsStatus status = TlsStatus::want_read;
  for (int step = 0; step < 4 && status == TlsStatus::want_read; ++step) {
    status = session.handshake();
  }
  require(status == TlsStatus::done || status == TlsStatus::failed,
          "the handshake ends once the input does");
  if (status == TlsStatus::failed) {
    require_peer_error(session, "TlsStream.handshake");
    return 0;
  }
  std::array<std::byte, 4096> plaintext{};
  for (int step = 0; step < 64; ++step) {
    std::size_t got = 0;
    status = session.read(plaintext, got);
    if (status == TlsStatus::failed) {
      require_peer_error(session, "TlsStream.recv");
      return 0;
    }
    if (status == TlsStatus::closed) {
      return 0;
    }
    require(status == TlsStatus::done ? got > 0 : status == TlsStatus::want_read,
            "a read gives bytes, the end, or waits");
  }
  return 0;
}
