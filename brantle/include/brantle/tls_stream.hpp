// SPDX-License-Identifier: MIT
// TlsStream: a TLS connection over an owned Stream, blocking, with the
// Stream's time-outs; and the calls that make one, as a client or a server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "brantle/listener.hpp"
#include "brantle/stream.hpp"
#include "brantle/timeout.hpp"
#include "brantle/tls_context.hpp"
#include "brantle/tls_error.hpp"

namespace brantle {

namespace detail {
struct TlsStreamState;
}  // namespace detail

/// \addtogroup tls
/// @{

/// A TLS connection that owns its Stream.
///
/// `recv` and `send` take what one record or a few can; `send_all` and
/// `recv_exact` go on until the whole message has moved. Each takes a
/// `Timeout` as `Stream`'s calls do: none waits as the socket's own
/// time-out of that direction says (`set_read_timeout`,
/// `set_write_timeout`), as long as it takes when it has none; zero tries
/// once; a duration bounds the whole call; running out is ETIMEDOUT
/// (`TlsErrc::system`). The peer's close_notify is the end of the stream,
/// 0 from `recv`; a peer that closes the connection without one is
/// `TlsErrc::truncated`, never an end. TCP_NODELAY is on: records go out as
/// they are made. Errors name the call and the peer: "TlsStream.recv
/// 127.0.0.1:4433: ...". Move-only; going without `close()` closes the
/// socket without close_notify, which leaves its session unresumable.
/// Once closed, or moved from, the transfers must not be called and the
/// accessors give empty values.
class TlsStream {
 public:
  /// No connection.
  TlsStream() noexcept;
  /// Takes the other's connection.
  TlsStream(TlsStream&& other) noexcept;
  /// Drops its own connection (without close_notify) and takes the other's.
  TlsStream& operator=(TlsStream&& other) noexcept;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  /// Closes the socket, without close_notify.
  ~TlsStream();

  /// Receives once: the bytes stored, 0 at the peer's close_notify.
  [[nodiscard]] TlsResult<std::int32_t> recv(std::span<std::byte> buffer,
                                             Timeout timeout = std::nullopt);
  /// Sends once: the bytes taken, at least one unless `bytes` is empty.
  [[nodiscard]] TlsResult<std::int32_t> send(std::span<const std::byte> bytes,
                                             Timeout timeout = std::nullopt);
  /// Sends every byte of `bytes`, within `timeout` over all of them.
  [[nodiscard]] std::expected<void, TlsTransferError> send_all(std::span<const std::byte> bytes,
                                                               Timeout timeout = std::nullopt);
  /// Fills all of `buffer`, within `timeout` over all of it; a close_notify
  /// first is `TlsErrc::end_of_stream`.
  [[nodiscard]] std::expected<void, TlsTransferError> recv_exact(std::span<std::byte> buffer,
                                                                 Timeout timeout = std::nullopt);

  /// Sends close_notify, within `timeout` (a second unless told), and
  /// closes the socket; it does not wait for the peer's own close_notify,
  /// so a silent peer holds it up no longer than a full send buffer would.
  /// The socket is closed whatever comes back. Once the peer's own
  /// close_notify has been read, a peer already gone is no error.
  [[nodiscard]] TlsResult<void> close(Timeout timeout = std::chrono::seconds(1));

  /// Whether it holds a connection.
  [[nodiscard]] bool is_open() const noexcept { return state_ != nullptr; }
  /// The connection underneath, for its addresses and options; reading or
  /// writing it directly breaks the TLS stream.
  [[nodiscard]] const Stream& stream() const noexcept;
  /// The peer as the errors name it: "host:port" as connected to, or the
  /// accepted peer's address.
  [[nodiscard]] std::string_view peer() const noexcept;
  /// The protocol version: "TLSv1.3", "TLSv1.2".
  [[nodiscard]] std::string_view version() const noexcept;
  /// The cipher suite's name ("TLS_AES_256_GCM_SHA384").
  [[nodiscard]] std::string_view cipher() const noexcept;
  /// The protocol ALPN selected, empty for none.
  [[nodiscard]] std::string_view alpn() const noexcept;
  /// The peer certificate's subject as one line, RFC 2253 ("CN=localhost"),
  /// empty when it sent none.
  [[nodiscard]] std::string peer_subject() const;
  /// Whether the handshake resumed a session from an earlier connection.
  [[nodiscard]] bool resumed() const noexcept;

 private:
  friend struct detail::TlsStreamState;
  explicit TlsStream(std::unique_ptr<detail::TlsStreamState> state) noexcept;

  std::unique_ptr<detail::TlsStreamState> state_;
};

/// Connects to `host` at `service` as `Stream::connect` does (the RFC 8305
/// race) and makes the client handshake, all within `timeout`.
///
/// The server's certificate is checked against `host` as the context says:
/// a name is also sent as SNI, an IP literal is checked as an IP and sends
/// none. A connect that fails is `TlsErrc::system` with the connect's own
/// text; a handshake that fails is named "TlsStream.handshake host:service".
[[nodiscard]] TlsResult<TlsStream> tls_connect(const TlsContext& context, std::string_view host,
                                               std::string_view service,
                                               Timeout timeout = std::nullopt);

/// Makes the client handshake over a connected `stream`, checking the
/// server against `server_name` (and sending it as SNI unless it is an IP
/// literal), within `timeout`.
[[nodiscard]] TlsResult<TlsStream> tls_connect(const TlsContext& context, Stream stream,
                                               std::string_view server_name,
                                               Timeout timeout = std::nullopt);

/// Makes the server handshake over an accepted `stream` within `timeout`;
/// a peer that sends no TLS, or stalls, ends it with
/// `TlsErrc::protocol_error` or ETIMEDOUT, and the stream is closed.
[[nodiscard]] TlsResult<TlsStream> tls_accept(const TlsContext& context, Stream stream,
                                              Timeout timeout = std::nullopt);

/// As above, for a connection as `Listener::accept` gives it: its errors
/// name the peer by the address the accept gave, which stays known after
/// the peer has reset.
[[nodiscard]] TlsResult<TlsStream> tls_accept(const TlsContext& context, Connection accepted,
                                              Timeout timeout = std::nullopt);

/// @}

}  // namespace brantle
