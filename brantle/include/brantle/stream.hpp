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
#include "brantle/owned_fd.hpp"
#include "brantle/socket.hpp"
#include "brantle/socket_base.hpp"
#include "brantle/timeout.hpp"

namespace brantle {

/// \addtogroup owning
/// @{

/// Why a whole-message transfer stopped, and how far it got.
///
/// Its code and message are the cause's, which names the call: the
/// system's error, ETIMEDOUT, or code 0 for a peer that ended the stream
/// early ("Stream.recv_exact: end of stream after 3 of 8 bytes").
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
/// `recv_exact` go on until the whole message has moved. Each takes an
/// optional `Timeout`: with one, every call passes MSG_DONTWAIT and waits in
/// poll(2) for what is left of it, the socket's mode left alone; without
/// one, a call waits as the socket's mode and its own time-outs say. Running
/// out of time, either way, is ETIMEDOUT. EINTR ends a call, with the count
/// so far for the whole-message ones. Every send passes MSG_NOSIGNAL: a peer
/// that has gone gives EPIPE, never SIGPIPE. Errors name the member:
/// "Stream.recv: Connection reset by peer; code: 104".
class Stream : public SocketBase {
 public:
  /// Owns nothing.
  Stream() noexcept = default;
  /// Adopts a connected stream socket.
  explicit Stream(OwnedFd owned) noexcept : SocketBase(std::move(owned)) {}

  /// A stream socket of `to`'s family connected to it; with a `timeout`,
  /// one that gives up after it instead of the system's minutes of retries.
  /// A failure names the address: "Stream.connect 127.0.0.1:9: Connection
  /// refused; code: 111".
  [[nodiscard]] static Result<Stream> connect(const Address& to, Timeout timeout = std::nullopt) {
    return timeout ? connect_within(to, *timeout) : connect_now(to);
  }

  /// A stream connected to `host` at `service` (a name or a decimal port),
  /// racing its addresses as RFC 8305 does, all within `options.timeout`.
  ///
  /// Resolves with `addr_info` (any family, no AI_ADDRCONFIG: a family
  /// without a route fails at once), then connects as the list form does.
  /// A host that does not resolve is named in the error. The resolver has
  /// no time-out of its own: one that overruns the deadline leaves
  /// `Reason::timed_out` and no address tried.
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

  /// Two connected local streams (socketpair).
  [[nodiscard]] static Result<std::array<Stream, 2>> pair();

  /// Sends once; gives the number of bytes taken, which may be fewer.
  [[nodiscard]] Result<std::int32_t> send(std::span<const std::byte> bytes,
                                          Timeout timeout = std::nullopt) const {
    if (timeout) [[unlikely]] {
      return send_within(bytes, *timeout);
    }
    const ssize_t sent = detail::send_call(descriptor(), bytes, msg_nosignal);
    if (sent < 0) [[unlikely]] {
      return detail::failed_count("Stream.send", descriptor(), msg_nosignal);
    }
    return static_cast<std::int32_t>(sent);
  }

  /// Receives once; gives the number of bytes stored, 0 at the end of the stream.
  [[nodiscard]] Result<std::int32_t> recv(std::span<std::byte> buffer,
                                          Timeout timeout = std::nullopt) const {
    if (timeout) [[unlikely]] {
      return recv_within(buffer, 0, *timeout);
    }
    const ssize_t got = detail::recv_call(descriptor(), buffer, 0);
    if (got < 0) [[unlikely]] {
      return detail::failed_count("Stream.recv", descriptor(), 0);
    }
    return static_cast<std::int32_t>(got);
  }

  /// Receives once without taking the bytes (MSG_PEEK).
  [[nodiscard]] Result<std::int32_t> peek(std::span<std::byte> buffer,
                                          Timeout timeout = std::nullopt) const {
    if (timeout) [[unlikely]] {
      return recv_within(buffer, msg_peek, *timeout);
    }
    const ssize_t got = detail::recv_call(descriptor(), buffer, msg_peek);
    if (got < 0) [[unlikely]] {
      return detail::failed_count("Stream.peek", descriptor(), msg_peek);
    }
    return static_cast<std::int32_t>(got);
  }

  /// Sends every byte of `bytes`, within `timeout` over all of them.
  [[nodiscard]] TransferResult send_all(std::span<const std::byte> bytes,
                                        Timeout timeout = std::nullopt) const;

  /// Fills all of `buffer`, within `timeout` over all of it; a stream that
  /// ends first is an error (`end_of_stream()`), not a short count.
  [[nodiscard]] TransferResult recv_exact(std::span<std::byte> buffer,
                                          Timeout timeout = std::nullopt) const;

  /// Ends one side of the connection or both; the descriptor stays open.
  [[nodiscard]] Result<void> shutdown(Shutdown how) const;

  /// The address of the peer (getpeername).
  [[nodiscard]] Result<Address> peer_addr() const;

  /// Sends small segments at once, without Nagle's delay (TCP_NODELAY).
  [[nodiscard]] Result<void> set_nodelay(bool on) const;
  /// Whether TCP_NODELAY is on.
  [[nodiscard]] Result<bool> nodelay() const;

  /// Probes an idle connection (SO_KEEPALIVE), as `keepalive_timing` says.
  [[nodiscard]] Result<void> set_keepalive(bool on) const;
  /// Whether SO_KEEPALIVE is on.
  [[nodiscard]] Result<bool> keepalive() const;
  /// Sets when probes start, how often they follow and how many go
  /// unanswered before the connection is dropped; it applies once
  /// keepalive is on.
  [[nodiscard]] Result<void> set_keepalive_timing(const KeepaliveTiming& timing) const;
  /// The keepalive timing as the kernel keeps it.
  [[nodiscard]] Result<KeepaliveTiming> keepalive_timing() const;

  /// Sets how long a close waits for unsent data (SO_LINGER): none, the
  /// default, returns at once; zero drops the data and resets the
  /// connection.
  [[nodiscard]] Result<void> set_linger(std::optional<std::chrono::seconds> linger) const;
  /// The linger time, none when a close returns at once.
  [[nodiscard]] Result<std::optional<std::chrono::seconds>> linger() const;

  /// Sends one message from several buffers, at most `max_buffers`, in
  /// order (sendmsg); counts as `send` does.
  [[nodiscard]] Result<std::int32_t> send_vectored(ConstBuffers buffers, MessageFlags flags = {},
                                                   Timeout timeout = std::nullopt) const;
  /// Receives once into several buffers, at most `max_buffers`, in order
  /// (recvmsg); counts as `recv` does.
  [[nodiscard]] Result<std::int32_t> recv_vectored(MutableBuffers buffers, MessageFlags flags = {},
                                                   Timeout timeout = std::nullopt) const;
  /// Sends `bytes` with descriptors over a local stream (SCM_RIGHTS).
  ///
  /// At most `max_descriptors`; they go with the first byte, so `bytes` must
  /// not be empty (EINVAL). The caller keeps its own.
  [[nodiscard]] Result<std::int32_t> send_descriptors(std::span<const std::byte> bytes,
                                                      std::span<const BorrowedFd> descriptors,
                                                      MessageFlags flags = {},
                                                      Timeout timeout = std::nullopt) const;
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
                                                             MessageFlags flags = {},
                                                             Timeout timeout = std::nullopt) const;
  /// The local peer's process, user and group as they were at connect
  /// (SO_PEERCRED; pid 0 for one not visible here); ENOPROTOOPT for TCP.
  [[nodiscard]] Result<PeerCredentials> peer_credentials() const;

 private:
  // The result is built where the caller holds it, on either path, so a
  // stream that connects is never moved on its way out; and no call is
  // handed its address, so the caller's tests of it fold away.
  [[nodiscard]] static Result<Stream> connect_now(const Address& to) {
    const std::int32_t descriptor = detail::socket_call(to.family(), sock_stream | sock_cloexec, 0);
    if (descriptor < 0 || detail::connect_call(descriptor, to.view()) != 0) [[unlikely]] {
      return std::unexpected(connect_failed(descriptor, to));
    }
    return Result<Stream>(std::in_place, OwnedFd(descriptor));
  }
  [[nodiscard]] static Result<Stream> connect_within(const Address& to,
                                                     std::chrono::milliseconds timeout);
  // Reads errno first, then closes `descriptor` (-1 for none).
  [[nodiscard, gnu::cold]] static MessageError connect_failed(std::int32_t descriptor,
                                                              const Address& to);

  [[nodiscard]] Result<std::int32_t> send_within(std::span<const std::byte> bytes,
                                                 std::chrono::milliseconds timeout) const;
  [[nodiscard]] Result<std::int32_t> recv_within(std::span<std::byte> buffer, std::int32_t flags,
                                                 std::chrono::milliseconds timeout) const;
};

/// @}

}  // namespace brantle
