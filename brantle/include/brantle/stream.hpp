// SPDX-License-Identifier: MIT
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
#include <string_view>
#include <utility>

#include "brantle/address.hpp"
#include "brantle/connect.hpp"
#include "brantle/constants.hpp"
#include "brantle/error.hpp"
#include "brantle/message.hpp"
#include "brantle/owned_socket.hpp"
#include "brantle/socket.hpp"
#include "brantle/socket_base.hpp"

namespace brantle {

/// \addtogroup owning
/// @{

/// Why a whole-message transfer stopped, and how far it got.
///
/// Its code and message are the cause's: the system's error, ETIMEDOUT, or
/// code 0 for a peer that ended the stream early.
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

/// An owned, connected stream socket (TCP, or local).
///
/// `send`, `recv` and their vectored and descriptor forms make one system
/// call each and may move fewer bytes than offered; `send_all` and
/// `recv_exact` go on until the whole message has moved, within an optional
/// time-out over all of it (made with MSG_DONTWAIT and polls, the socket's
/// mode left alone). EINTR ends them too, with the count so far. Every send
/// passes MSG_NOSIGNAL: a peer that has gone gives EPIPE, never SIGPIPE.
class Stream : public SocketBase {
 public:
  /// Owns nothing.
  Stream() noexcept = default;
  /// Adopts a connected stream socket.
  explicit Stream(OwnedSocket owned) noexcept : SocketBase(std::move(owned)) {}

  /// A stream socket of `to`'s family connected to it, blocking as
  /// connect(2) does.
  [[nodiscard]] static Result<Stream> connect(const Address& to);

  /// As `connect(to)`, giving up with ETIMEDOUT after `timeout`.
  [[nodiscard]] static Result<Stream> connect(const Address& to, std::chrono::milliseconds timeout);

  /// Two connected local streams (socketpair).
  [[nodiscard]] static Result<std::array<Stream, 2>> pair();

  /// Sends once; gives the number of bytes taken, which may be fewer.
  [[nodiscard]] Result<std::int32_t> send(std::span<const std::byte> bytes) const {
    return handle().send(bytes, msg_nosignal);
  }

  /// Receives once; gives the number of bytes stored, 0 at the end of the stream.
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

  /// Fills all of `buffer`; a stream that ends first is an error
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

  /// How long a close waits for unsent data (SO_LINGER): none, the default,
  /// returns at once; zero drops the data and resets the connection.
  ///@{
  [[nodiscard]] Result<void> set_linger(std::optional<std::chrono::seconds> linger) const;
  [[nodiscard]] Result<std::optional<std::chrono::seconds>> linger() const;
  ///@}

  /// A stream connected to `host` at `service` (a name or a decimal port),
  /// racing its addresses as RFC 8305 does, all within `options.timeout`.
  ///
  /// Resolves with `addr_info` (any family, no AI_ADDRCONFIG: a family
  /// without a route fails at once), then connects as the list form does.
  /// The resolver has no time-out of its own: one that overruns the
  /// deadline leaves `Reason::timed_out` and no address tried.
  [[nodiscard]] static std::expected<Stream, ConnectError> connect(std::string_view host,
                                                                   std::string_view service,
                                                                   ConnectOptions options = {});

  /// A stream connected to the first of `addresses` that answers, within
  /// `options.timeout`; a zero time-out tries none.
  ///
  /// The families are interleaved, the first address's first. The next
  /// attempt starts `options.stagger` after the last, or at once when one
  /// fails, while those in flight go on; one poll(2) waits on all. The
  /// winner comes back blocking, and every other socket is closed before the
  /// call returns. `ConnectError::Reason` says why none won; `other` is
  /// EINVAL for a negative time-out or stagger, or a signal.
  [[nodiscard]] static std::expected<Stream, ConnectError> connect(
      std::span<const Address> addresses, ConnectOptions options = {});
  // -- Messages and local sockets (message.hpp, src/message.cpp) --
  /// One sendmsg or recvmsg over several buffers, at most `max_buffers`,
  /// in order; counts as `send` and `recv` do. Sends add MSG_NOSIGNAL.
  ///@{
  [[nodiscard]] Result<std::int32_t> send_vectored(ConstBuffers buffers,
                                                   MessageFlags flags = {}) const;
  [[nodiscard]] Result<std::int32_t> recv_vectored(MutableBuffers buffers,
                                                   MessageFlags flags = {}) const;
  ///@}
  /// Sends `bytes` with descriptors over a local stream (SCM_RIGHTS).
  ///
  /// At most `max_descriptors`; they go with the first byte, so `bytes` must
  /// not be empty (EINVAL). The caller keeps its own.
  [[nodiscard]] Result<std::int32_t> send_descriptors(std::span<const std::byte> bytes,
                                                      std::span<const BorrowedFd> descriptors,
                                                      MessageFlags flags = {}) const;
  /// Receives once, with room for `most` descriptors (at most
  /// `max_descriptors`), which arrive owned and close-on-exec.
  ///
  /// The room holds, beside them, what the socket asked the kernel to
  /// attach: credentials (SO_PASSCRED), a pidfd (SO_PASSPIDFD), which is
  /// closed, and a security label of up to 256 bytes (SO_PASSSEC). Control
  /// data cut short (more descriptors than `most`, or than the process may
  /// open) is no error, as the bytes are taken: they are reported with
  /// `MessageFlags::control_cut`, and the descriptors that fit with them.
  [[nodiscard]] Result<ReceivedDescriptors> recv_descriptors(std::span<std::byte> buffer,
                                                             std::size_t most = max_descriptors,
                                                             MessageFlags flags = {}) const;
  /// The local peer's process, user and group as they were at connect
  /// (SO_PEERCRED; pid 0 for one not visible here); ENOPROTOOPT for TCP.
  [[nodiscard]] Result<PeerCredentials> peer_credentials() const;
  // -- end of messages and local sockets --
};

/// @}

}  // namespace brantle
