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

  /// A stream connected to `host` at `service` (a name or a decimal port),
  /// racing its addresses as RFC 8305 does, all within `options.timeout`.
  ///
  /// Resolves with `addr_info` (any family, stream sockets, no
  /// AI_ADDRCONFIG: a family without a route fails at once and costs the
  /// race nothing), then connects as `connect(addresses, options)` does.
  /// A resolver failure comes back as the resolver's error
  /// (`Reason::resolver`). The deadline counts from the call, but the
  /// resolver itself has no time-out and may overrun it; the call then
  /// fails with `Reason::timed_out` without trying an address.
  [[nodiscard]] static std::expected<Stream, ConnectError> connect(std::string_view host,
                                                                   std::string_view service,
                                                                   ConnectOptions options = {});

  /// A stream connected to the first of `addresses` that answers, within
  /// `options.timeout`; a zero time-out tries none.
  ///
  /// The addresses are tried with the families interleaved, the first
  /// address's family first, each family in the order given. Each attempt
  /// is a non-blocking connect on a socket of its own; the next starts when
  /// `options.stagger` has passed since the last one started, or at once
  /// when one fails, while those in flight go on; one poll(2) waits on all
  /// of them. The first to connect wins: it comes back blocking and
  /// close-on-exec, and every other socket is closed before the call
  /// returns, as on every failure, so nothing of the attempt is left open.
  /// Fails with `Reason::no_address` ("Stream.connect: no address to
  /// connect to") for an empty list, `all_failed` when every address
  /// failed, `timed_out` when the deadline came first, and `other` with
  /// EINVAL for a negative time-out or stagger, or with the system's error
  /// when a signal ends a wait (it is not retried) or a call of the race
  /// itself fails.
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
  /// Sends `bytes` with up to `max_descriptors` descriptors over a local
  /// stream (SCM_RIGHTS); they go with the first byte taken, so `bytes` must
  /// not be empty (EINVAL). The caller keeps its descriptors.
  [[nodiscard]] Result<std::int32_t> send_descriptors(std::span<const std::byte> bytes,
                                                      std::span<const BorrowedFd> descriptors,
                                                      MessageFlags flags = {}) const;
  /// Receives once, with room for `most` descriptors (at most
  /// `max_descriptors`); they arrive owned and close-on-exec. More than
  /// `most`, or more than the process may open, cut the control data short:
  /// then every descriptor that did arrive is closed and the call fails with
  /// "Stream.recv_descriptors: control message cut short; code: 90"
  /// (`std::errc::message_size`), its bytes taken.
  [[nodiscard]] Result<ReceivedDescriptors> recv_descriptors(std::span<std::byte> buffer,
                                                             std::size_t most = max_descriptors,
                                                             MessageFlags flags = {}) const;
  /// The local peer's process, user and group (SO_PEERCRED), as the kernel
  /// took them at connect (pid 0 for a process this one cannot see). A
  /// socket with none, such as TCP, fails with "Stream.peer_credentials: no
  /// peer credentials; code: 92".
  [[nodiscard]] Result<PeerCredentials> peer_credentials() const;
  // -- end of messages and local sockets --
};

}  // namespace brantle
