// Stream: an owned, connected stream socket (TCP, or local), with whole
// messages, time-outs and typed options; it never raises SIGPIPE.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "brantle/address.hpp"
#include "brantle/constants.hpp"
#include "brantle/error.hpp"
#include "brantle/owned_socket.hpp"
#include "brantle/socket.hpp"
#include "brantle/socket_base.hpp"

namespace brantle {

/// Why a whole-message transfer stopped, and how far it got.
///
/// Its code and message are those of the cause: the system's error, the
/// time-out (ETIMEDOUT), or, for a peer that ended the stream early, code 0
/// and "Stream.recv_exact: end of stream after N of M bytes".
class TransferError final : public IError {
 public:
  /// A transfer that moved `transferred` bytes before `cause` stopped it.
  TransferError(MessageError cause, std::size_t transferred, bool end_of_stream = false)
      : cause_(std::move(cause)), transferred_(transferred), end_of_stream_(end_of_stream) {}

  /// The cause's code.
  [[nodiscard]] std::int32_t code() const noexcept override { return cause_.code(); }
  /// The cause's message.
  [[nodiscard]] std::string msg() const override { return cause_.msg(); }

  /// The bytes sent or received before the transfer stopped.
  [[nodiscard]] std::size_t transferred() const noexcept { return transferred_; }
  /// Whether the peer ended the stream before the message was whole.
  [[nodiscard]] bool end_of_stream() const noexcept { return end_of_stream_; }
  /// What stopped the transfer.
  [[nodiscard]] const MessageError& cause() const noexcept { return cause_; }

 private:
  MessageError cause_;
  std::size_t transferred_;
  bool end_of_stream_;
};

/// The result of a whole-message transfer.
using TransferResult = std::expected<void, TransferError>;

/// TCP keepalive timing: probes start after `idle` without traffic, follow
/// every `interval`, and the connection is dropped after `count` unanswered.
struct KeepaliveTiming {
  std::chrono::seconds idle{7200};    ///< TCP_KEEPIDLE
  std::chrono::seconds interval{75};  ///< TCP_KEEPINTVL
  std::int32_t count = 9;             ///< TCP_KEEPCNT

  /// Equal when all three are.
  friend bool operator==(const KeepaliveTiming&, const KeepaliveTiming&) = default;
};

/// An owned, connected stream socket.
///
/// Every send passes MSG_NOSIGNAL, so a peer that has gone gives "Broken
/// pipe; code: 32" and never SIGPIPE. `send` and `recv` make one call and
/// may move fewer bytes than offered; `send_all` and `recv_exact` go on
/// until the whole message has moved, within an optional time-out over the
/// whole message (then the socket's blocking mode is left as it is: each
/// call is made with MSG_DONTWAIT and the waits are polls). Neither retries
/// after a signal: EINTR ends them, with the count so far.
class Stream : public SocketBase {
 public:
  /// Owns nothing.
  Stream() noexcept = default;
  /// Adopts a connected stream socket.
  explicit Stream(OwnedSocket owned) noexcept : SocketBase(std::move(owned)) {}

  /// A stream socket of `to`'s family connected to it; blocks as connect(2)
  /// does. The socket is closed again when the connect fails.
  [[nodiscard]] static Result<Stream> connect(const Address& to);

  /// As `connect(to)`, giving up after `timeout` (`connect_timeout`):
  /// "Connection timed out; code: 110" then. The stream is blocking.
  [[nodiscard]] static Result<Stream> connect(const Address& to, std::chrono::milliseconds timeout);

  /// Two connected local streams (socketpair).
  [[nodiscard]] static Result<std::array<Stream, 2>> pair();

  /// Sends once; gives the number of bytes taken, which may be fewer.
  [[nodiscard]] Result<std::int32_t> send(std::span<const std::byte> bytes) const {
    return handle().send(bytes, msg_nosignal);
  }

  /// Receives once; gives the number of bytes stored, 0 at the end of the
  /// stream.
  [[nodiscard]] Result<std::int32_t> recv(std::span<std::byte> buffer) const {
    return handle().recv(buffer, 0);
  }

  /// Receives once without taking the bytes (MSG_PEEK).
  [[nodiscard]] Result<std::int32_t> peek(std::span<std::byte> buffer) const {
    return handle().recv(buffer, msg_peek);
  }

  /// Sends every byte of `bytes`.
  [[nodiscard]] TransferResult send_all(std::span<const std::byte> bytes) const;
  /// Sends every byte of `bytes` within `timeout`.
  [[nodiscard]] TransferResult send_all(std::span<const std::byte> bytes,
                                        std::chrono::milliseconds timeout) const;

  /// Fills all of `buffer`; a peer that ends the stream first is an error
  /// (`end_of_stream()`), not a short count.
  [[nodiscard]] TransferResult recv_exact(std::span<std::byte> buffer) const;
  /// Fills all of `buffer` within `timeout`.
  [[nodiscard]] TransferResult recv_exact(std::span<std::byte> buffer,
                                          std::chrono::milliseconds timeout) const;

  /// Ends one side of the connection or both; the descriptor stays open.
  [[nodiscard]] Result<void> shutdown(Shutdown how) const {
    return handle().shutdown(static_cast<std::int32_t>(how));
  }

  /// The address of the peer (getpeername).
  [[nodiscard]] Result<Address> peer_addr() const { return handle().peer_addr(); }

  /// Small segments go out at once, without Nagle's delay (TCP_NODELAY).
  ///@{
  [[nodiscard]] Result<void> set_nodelay(bool on) const;
  [[nodiscard]] Result<bool> nodelay() const;
  ///@}

  /// Probes of an idle connection (SO_KEEPALIVE), and their timing.
  ///@{
  [[nodiscard]] Result<void> set_keepalive(bool on) const;
  [[nodiscard]] Result<bool> keepalive() const;
  /// Sets the timing; it applies once keepalive is on.
  [[nodiscard]] Result<void> set_keepalive_timing(const KeepaliveTiming& timing) const;
  [[nodiscard]] Result<KeepaliveTiming> keepalive_timing() const;
  ///@}

  /// How long a close waits for unsent data (SO_LINGER): none for the
  /// default, where close returns at once and the kernel goes on sending;
  /// zero to drop the data and reset the connection on close.
  ///@{
  [[nodiscard]] Result<void> set_linger(std::optional<std::chrono::seconds> linger) const;
  [[nodiscard]] Result<std::optional<std::chrono::seconds>> linger() const;
  ///@}
};

}  // namespace brantle
