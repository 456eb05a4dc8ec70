// SPDX-License-Identifier: MIT
// AsyncTlsStream: a TLS connection over an AsyncStream, served by its
// EventLoop, whose transfers are awaited; and the tasks that make one, as a
// client or a server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "brantle/async_stream.hpp"
#include "brantle/detail/operation.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/task.hpp"
#include "brantle/timeout.hpp"
#include "brantle/tls_context.hpp"
#include "brantle/tls_error.hpp"

namespace brantle {

namespace detail {

/// A connection's stream, session and pending ciphertext, at a fixed
/// address, as the session's transport points to it.
struct AsyncTlsState;

/// Where a TLS step of an awaited transfer stands.
enum class TlsStep : std::uint8_t {
  done,    ///< it moved what it could
  again,   ///< the transport said "not now": wait for its readiness
  closed,  ///< the peer's close_notify
  failed,  ///< see `tls_step_error`
};

/// One SSL_read into `into`; `got` the count when `done`.
[[nodiscard]] TlsStep tls_read_step(AsyncTlsState& state, std::span<std::byte> into,
                                    std::size_t& got) noexcept;
/// Whether the session holds bytes it has not given out yet, which no
/// readiness of the socket tells.
[[nodiscard]] bool tls_buffered(const AsyncTlsState& state) noexcept;
/// One SSL_write of a share of `from` (64 KiB at most), its ciphertext on
/// the socket: written there on epoll, sent with a non-blocking call on
/// the ring after what was pending; `put` the count taken when `done`.
[[nodiscard]] TlsStep tls_write_step(AsyncTlsState& state, std::span<const std::byte> from,
                                     std::size_t& put) noexcept;
/// On the ring: one SSL_write of a share of `from`, its ciphertext left
/// pending for a send request.
[[nodiscard]] TlsStep tls_encrypt_step(AsyncTlsState& state, std::span<const std::byte> from,
                                       std::size_t& put) noexcept;
/// On the ring: the ciphertext made and not yet sent.
[[nodiscard]] std::span<const std::byte> tls_pending(const AsyncTlsState& state) noexcept;
/// On the ring: `count` bytes of the pending ciphertext were sent; true
/// once none is left.
bool tls_sent(AsyncTlsState& state, std::size_t count) noexcept;
/// The error of the last failed step, named "<operation> <peer>".
[[nodiscard, gnu::cold]] TlsError tls_step_error(const AsyncTlsState& state,
                                                 std::string_view operation);
/// A wait that ended with `errnum` (ETIMEDOUT, ECANCELED, EBUSY, or a
/// socket call's), as a TLS error of kind `system`. `state` is not read for
/// ECANCELED, which the stream's end may have brought.
[[nodiscard, gnu::cold]] TlsError tls_wait_error(const AsyncTlsState* state,
                                                 std::string_view operation, int errnum);
/// "<operation> <peer>: the peer has closed" or the end of a whole message.
[[nodiscard, gnu::cold]] TlsError tls_end_error(const AsyncTlsState& state,
                                                std::string_view operation, std::size_t done,
                                                std::size_t size);

}  // namespace detail

namespace detail {

/// The awaited form of `AsyncTlsStream::send_all`, and of `send` (`once`):
/// on epoll its step writes records straight to the socket; on the ring it
/// makes the ciphertext of a share of the bytes and submits it as one send
/// request, and the next share when that completes.
template <bool timed, bool once>
class TlsSendOperation : public Operation<TlsSendOperation<timed, once>, timed> {
  using Base = Operation<TlsSendOperation, timed>;

 public:
  TlsSendOperation(const TlsSendOperation&) = delete;
  TlsSendOperation& operator=(const TlsSendOperation&) = delete;
  TlsSendOperation(TlsSendOperation&&) = delete;
  TlsSendOperation& operator=(TlsSendOperation&&) = delete;
  ~TlsSendOperation() = default;

 protected:
  TlsSendOperation(IoState& io, AsyncTlsState* state, std::span<const std::byte> bytes,
                   Timeout timeout) noexcept
      : Base(io, Direction::write, timeout), state_(state), bytes_(bytes) {}

  /// The wait's errno, 0 when it ended by the step's own outcome.
  [[nodiscard]] int finished() noexcept { return this->settled_error(); }
  /// How the last step ended.
  [[nodiscard]] TlsStep outcome() const noexcept { return step_; }
  /// The bytes taken so far.
  [[nodiscard]] std::size_t done() const noexcept { return done_; }
  /// The connection's state, for its errors; gone once a wait ended with
  /// ECANCELED.
  [[nodiscard]] const AsyncTlsState* state() const noexcept { return state_; }

 private:
  friend Base;

  static constexpr Direction fixed_direction = Direction::write;

  // Encrypts, and on epoll writes, until all is taken (one record's share
  // for `once`) or the socket is full.
  bool step() noexcept {
    while (done_ < bytes_.size()) {
      std::size_t put = 0;
      step_ = tls_write_step(*state_, bytes_.subspan(done_), put);
      if (step_ != TlsStep::done) {
        return step_ != TlsStep::again;
      }
      done_ += put;
      if constexpr (once) {
        break;
      }
    }
    step_ = TlsStep::done;
    return true;
  }

  // On the ring: what is pending goes first; else the next share is made.
  [[nodiscard]] RingRequest ring_request() noexcept {
    if (tls_pending(*state_).empty() && done_ < bytes_.size() && step_ != TlsStep::failed &&
        step_ != TlsStep::closed) {
      std::size_t put = 0;
      step_ = tls_encrypt_step(*state_, bytes_.subspan(done_), put);
      done_ += put;
    }
    return RingRequest::send_of(this->descriptor(), tls_pending(*state_));
  }
  bool complete(std::int32_t result) noexcept {
    if (result < 0) [[unlikely]] {
      return this->failed_on_ring(result);
    }
    if (!tls_sent(*state_, static_cast<std::size_t>(result))) {
      return false;
    }
    if (step_ == TlsStep::failed || step_ == TlsStep::closed) [[unlikely]] {
      return true;  // reported as such
    }
    // What was pending before this send's own bytes went first.
    return done_ == bytes_.size() || (once && done_ > 0);
  }

  AsyncTlsState* state_;
  std::span<const std::byte> bytes_;
  std::size_t done_ = 0;
  TlsStep step_ = TlsStep::done;
};

}  // namespace detail

/// \addtogroup tls
/// @{

/// A TLS connection over an `AsyncStream`, on its `EventLoop`.
///
/// Used as `AsyncStream` is: `recv`, `send`, `send_all` and `recv_exact`
/// are awaited where they are made, each with an optional `Timeout` (zero
/// tries once, running out is ETIMEDOUT as `TlsErrc::system`; the form
/// without one waits as long as it takes); one task may wait to receive and
/// one to send at a time. Destroying the task that waits cancels the wait
/// and loses nothing: the bytes stay, in the socket, the loop or the
/// session, for the next receive. The peer's close_notify is the end of the
/// stream, 0 from `recv`; a peer that closes the connection without one is
/// `TlsErrc::truncated`. Errors name the call and the peer:
/// "AsyncTlsStream.recv 127.0.0.1:4433: ...". TCP_NODELAY is on.
///
/// On epoll the session's reads and writes are non-blocking calls on the
/// socket, as the loop's readiness says; on io_uring they take the bytes
/// the ring's receive brought and queue their ciphertext as one send
/// request, so that a round trip makes no system call of its own. The
/// session's record buffers are released while a connection is idle.
///
/// Made by `async_tls_connect` or `async_tls_accept`. Move-only; its state
/// has a fixed address, so a move is a pointer's. Going without `close()`
/// closes the socket without close_notify. Once moved from, only
/// destruction and assignment are allowed.
///
/// \code
/// brantle::Task<> echo(const brantle::TlsContext& context, brantle::AsyncStream accepted) {
///   auto tls = co_await brantle::async_tls_accept(context, std::move(accepted),
///                                                 std::chrono::seconds(10));
///   if (!tls) {
///     co_return {};
///   }
///   std::array<std::byte, 1024> buffer;
///   for (;;) {
///     auto got = co_await tls->recv(buffer);
///     if (!got || *got == 0 || !co_await tls->send_all(std::span(buffer).first(*got))) {
///       co_return {};
///     }
///   }
/// }
/// \endcode
class AsyncTlsStream {
 public:
  /// Takes the other's connection.
  AsyncTlsStream(AsyncTlsStream&& other) noexcept;
  /// Drops its own connection (without close_notify) and takes the other's.
  AsyncTlsStream& operator=(AsyncTlsStream&& other) noexcept;
  AsyncTlsStream(const AsyncTlsStream&) = delete;
  AsyncTlsStream& operator=(const AsyncTlsStream&) = delete;
  /// Ends the waits on it and closes the socket, without close_notify.
  ~AsyncTlsStream();

  // Each made with a time-out (`timed`) or without one.
  template <bool timed>
  class Recv;
  template <bool timed>
  class Send;
  template <bool timed>
  class SendAll;
  template <bool timed>
  class RecvExact;

  /// Receives once: `co_await` gives the count of bytes stored, 0 at the
  /// peer's close_notify, or the error.
  template <BytesToFill Buffer>
  [[nodiscard]] Recv<true> recv(Buffer&& buffer, Timeout timeout) noexcept;
  /// Receives once, with no time-out.
  template <BytesToFill Buffer>
  [[nodiscard]] Recv<false> recv(Buffer&& buffer) noexcept;
  /// Sends once: `co_await` gives the count of bytes taken (whole records,
  /// at least one byte unless `bytes` is empty), or the error.
  template <BytesToSend Bytes>
  [[nodiscard]] Send<true> send(Bytes&& bytes, Timeout timeout) noexcept;
  /// Sends once, with no time-out.
  template <BytesToSend Bytes>
  [[nodiscard]] Send<false> send(Bytes&& bytes) noexcept;
  /// Sends all of `bytes` within `timeout` over all of them: `co_await`
  /// gives nothing, or a `TlsTransferError` that says how many were taken.
  template <BytesToSend Bytes>
  [[nodiscard]] SendAll<true> send_all(Bytes&& bytes, Timeout timeout) noexcept;
  /// Sends all of `bytes`, with no time-out.
  template <BytesToSend Bytes>
  [[nodiscard]] SendAll<false> send_all(Bytes&& bytes) noexcept;
  /// Fills all of `buffer` within `timeout`: a close_notify first is a
  /// `TlsTransferError` with `end_of_stream()`, and every error says how
  /// many bytes came.
  template <BytesToFill Buffer>
  [[nodiscard]] RecvExact<true> recv_exact(Buffer&& buffer, Timeout timeout) noexcept;
  /// Fills all of `buffer`, with no time-out.
  template <BytesToFill Buffer>
  [[nodiscard]] RecvExact<false> recv_exact(Buffer&& buffer) noexcept;

  /// Sends what is pending and close_notify, within `timeout` (a second
  /// unless told), and closes the socket, whatever comes back. It does not
  /// wait for the peer's own close_notify; once that has been read, a peer
  /// already gone is no error. The stream is left moved from.
  [[nodiscard]] Task<void, TlsError> close(Timeout timeout = std::chrono::seconds(1));

  /// The connection underneath, for its addresses and options; reading or
  /// writing it directly breaks the TLS stream.
  [[nodiscard]] const Stream& stream() const noexcept;
  /// The peer as the errors name it: "host:service" as connected to, or
  /// the accepted peer's address.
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
  friend struct detail::AsyncTlsState;
  explicit AsyncTlsStream(std::unique_ptr<detail::AsyncTlsState> state) noexcept;

  // The stream's place in the loop, inside `state_`, kept here so that an
  // awaited transfer finds it without a call.
  detail::IoState* io_;
  std::unique_ptr<detail::AsyncTlsState> state_;
};

/// Connects to `host` at `service` on `loop` (the loop's lookup and
/// connection race) and makes the client handshake, all within `timeout`.
///
/// The server's certificate is checked against `host` as the context says:
/// a name is also sent as SNI, an IP literal is checked as an IP and sends
/// none. A connect that fails is `TlsErrc::system` with the connect's own
/// text; a handshake that fails is named "AsyncTlsStream.handshake
/// host:service". `host` and `service` are read when the task starts, so
/// they must live until then. Allocates the task's frame and the
/// connection's state.
[[nodiscard]] Task<AsyncTlsStream, TlsError> async_tls_connect(EventLoop& loop,
                                                               const TlsContext& context,
                                                               std::string_view host,
                                                               std::string_view service,
                                                               Timeout timeout = std::nullopt);

/// Makes the server handshake over an accepted `stream` within `timeout`;
/// a peer that sends no TLS, or stalls, ends it with
/// `TlsErrc::protocol_error` or ETIMEDOUT, and the stream is closed.
[[nodiscard]] Task<AsyncTlsStream, TlsError> async_tls_accept(const TlsContext& context,
                                                              AsyncStream stream,
                                                              Timeout timeout = std::nullopt);

/// The awaited form of `AsyncTlsStream::recv`.
template <bool timed>
class AsyncTlsStream::Recv : public detail::Operation<Recv<timed>, timed> {
  using Base = detail::Operation<Recv, timed>;

 public:
  /// The operation's result, once the awaiting task resumes.
  [[nodiscard]] TlsResult<std::int32_t> await_resume() const {
    if (this->error() != 0 || step_ == detail::TlsStep::failed) [[unlikely]] {
      return failed();
    }
    return step_ == detail::TlsStep::closed ? 0 : static_cast<std::int32_t>(got_);
  }

  /// True when it is done at once: bytes the session holds come first,
  /// whatever the socket's readiness says.
  [[nodiscard]] bool await_ready() noexcept {
    if (detail::tls_buffered(*state_) && step()) [[unlikely]] {
      return true;
    }
    return Base::await_ready();
  }

 private:
  friend Base;
  friend AsyncTlsStream;

  static constexpr detail::Direction fixed_direction = detail::Direction::read;
  Recv(AsyncTlsStream& stream, std::span<std::byte> buffer, Timeout timeout) noexcept
      : Base(*stream.io_, detail::Direction::read, timeout),
        state_(stream.state_.get()),
        buffer_(buffer) {}

  [[nodiscard, gnu::cold, gnu::noinline]] TlsResult<std::int32_t> failed() const {
    if (this->error() != 0) {
      return std::unexpected(detail::tls_wait_error(state_, "AsyncTlsStream.recv", this->error()));
    }
    return std::unexpected(detail::tls_step_error(*state_, "AsyncTlsStream.recv"));
  }
  // The session reads what the socket, or the ring, has; "not now" waits.
  bool step() noexcept {
    step_ = detail::tls_read_step(*state_, buffer_, got_);
    return step_ != detail::TlsStep::again;
  }
  [[nodiscard]] static constexpr bool receives_on_ring() noexcept { return true; }
  // On the ring: with nothing received, a read would only be refused, as
  // what the session holds was taken first.
  bool take() noexcept {
    const detail::IoState& io = *this->watched_state();
    return (io.has_received() || io.kept()) && step();
  }

  detail::AsyncTlsState* state_;
  std::span<std::byte> buffer_;
  std::size_t got_ = 0;
  detail::TlsStep step_ = detail::TlsStep::again;
};

/// The awaited form of `AsyncTlsStream::recv_exact`.
template <bool timed>
class AsyncTlsStream::RecvExact : public detail::Operation<RecvExact<timed>, timed> {
  using Base = detail::Operation<RecvExact, timed>;

 public:
  /// The operation's result, once the awaiting task resumes.
  [[nodiscard]] std::expected<void, TlsTransferError> await_resume() {
    if (const int errnum = this->settled_error(); errnum != 0 || step_ != detail::TlsStep::done)
        [[unlikely]] {
      return failed(errnum);
    }
    return {};
  }

  /// True when it is done at once, as `Recv`'s.
  [[nodiscard]] bool await_ready() noexcept {
    if (detail::tls_buffered(*state_) && step()) [[unlikely]] {
      return true;
    }
    return Base::await_ready();
  }

 private:
  friend Base;
  friend AsyncTlsStream;

  static constexpr detail::Direction fixed_direction = detail::Direction::read;
  RecvExact(AsyncTlsStream& stream, std::span<std::byte> buffer, Timeout timeout) noexcept
      : Base(*stream.io_, detail::Direction::read, timeout),
        state_(stream.state_.get()),
        buffer_(buffer) {}

  [[nodiscard, gnu::cold, gnu::noinline]] std::expected<void, TlsTransferError> failed(
      int errnum) const {
    constexpr std::string_view operation = "AsyncTlsStream.recv_exact";
    if (errnum != 0) {
      return std::unexpected(
          TlsTransferError(detail::tls_wait_error(state_, operation, errnum), done_));
    }
    if (step_ == detail::TlsStep::closed) {
      return std::unexpected(TlsTransferError(
          detail::tls_end_error(*state_, operation, done_, buffer_.size()), done_));
    }
    return std::unexpected(TlsTransferError(detail::tls_step_error(*state_, operation), done_));
  }
  bool step() noexcept {
    while (done_ < buffer_.size()) {
      std::size_t got = 0;
      step_ = detail::tls_read_step(*state_, buffer_.subspan(done_), got);
      if (step_ != detail::TlsStep::done) {
        return step_ != detail::TlsStep::again;
      }
      done_ += got;
    }
    step_ = detail::TlsStep::done;
    return true;
  }
  [[nodiscard]] static constexpr bool receives_on_ring() noexcept { return true; }
  // As `Recv`'s.
  bool take() noexcept {
    const detail::IoState& io = *this->watched_state();
    return (io.has_received() || io.kept()) && step();
  }

  detail::AsyncTlsState* state_;
  std::span<std::byte> buffer_;
  std::size_t done_ = 0;
  detail::TlsStep step_ = detail::TlsStep::done;
};

/// The awaited form of `AsyncTlsStream::send`.
template <bool timed>
class AsyncTlsStream::Send : public detail::TlsSendOperation<timed, true> {
  using Base = detail::TlsSendOperation<timed, true>;

 public:
  /// The operation's result, once the awaiting task resumes.
  [[nodiscard]] TlsResult<std::int32_t> await_resume() {
    if (const int errnum = this->finished();
        errnum != 0 || this->outcome() != detail::TlsStep::done) [[unlikely]] {
      return failed(errnum);
    }
    return static_cast<std::int32_t>(this->done());
  }

 private:
  friend AsyncTlsStream;
  Send(AsyncTlsStream& stream, std::span<const std::byte> bytes, Timeout timeout) noexcept
      : Base(*stream.io_, stream.state_.get(), bytes, timeout) {}

  [[nodiscard, gnu::cold, gnu::noinline]] TlsResult<std::int32_t> failed(int errnum) const {
    constexpr std::string_view operation = "AsyncTlsStream.send";
    if (errnum != 0) {
      return std::unexpected(detail::tls_wait_error(this->state(), operation, errnum));
    }
    if (this->outcome() == detail::TlsStep::closed) {
      return std::unexpected(detail::tls_end_error(*this->state(), operation, 0, 0));
    }
    return std::unexpected(detail::tls_step_error(*this->state(), operation));
  }
};

/// The awaited form of `AsyncTlsStream::send_all`.
template <bool timed>
class AsyncTlsStream::SendAll : public detail::TlsSendOperation<timed, false> {
  using Base = detail::TlsSendOperation<timed, false>;

 public:
  /// The operation's result, once the awaiting task resumes.
  [[nodiscard]] std::expected<void, TlsTransferError> await_resume() {
    if (const int errnum = this->finished();
        errnum != 0 || this->outcome() != detail::TlsStep::done) [[unlikely]] {
      return failed(errnum);
    }
    return {};
  }

 private:
  friend AsyncTlsStream;
  SendAll(AsyncTlsStream& stream, std::span<const std::byte> bytes, Timeout timeout) noexcept
      : Base(*stream.io_, stream.state_.get(), bytes, timeout) {}

  [[nodiscard, gnu::cold, gnu::noinline]] std::expected<void, TlsTransferError> failed(
      int errnum) const {
    constexpr std::string_view operation = "AsyncTlsStream.send_all";
    if (errnum != 0) {
      return std::unexpected(
          TlsTransferError(detail::tls_wait_error(this->state(), operation, errnum), this->done()));
    }
    if (this->outcome() == detail::TlsStep::closed) {
      return std::unexpected(
          TlsTransferError(detail::tls_end_error(*this->state(), operation, 0, 0), this->done()));
    }
    return std::unexpected(
        TlsTransferError(detail::tls_step_error(*this->state(), operation), this->done()));
  }
};

template <BytesToFill Buffer>
inline AsyncTlsStream::Recv<true> AsyncTlsStream::recv(Buffer&& buffer, Timeout timeout) noexcept {
  return {*this, std::span<std::byte>(std::forward<Buffer>(buffer)), timeout};
}
template <BytesToFill Buffer>
inline AsyncTlsStream::Recv<false> AsyncTlsStream::recv(Buffer&& buffer) noexcept {
  return {*this, std::span<std::byte>(std::forward<Buffer>(buffer)), std::nullopt};
}
template <BytesToSend Bytes>
inline AsyncTlsStream::Send<true> AsyncTlsStream::send(Bytes&& bytes, Timeout timeout) noexcept {
  return {*this, std::span<const std::byte>(std::forward<Bytes>(bytes)), timeout};
}
template <BytesToSend Bytes>
inline AsyncTlsStream::Send<false> AsyncTlsStream::send(Bytes&& bytes) noexcept {
  return {*this, std::span<const std::byte>(std::forward<Bytes>(bytes)), std::nullopt};
}
template <BytesToSend Bytes>
inline AsyncTlsStream::SendAll<true> AsyncTlsStream::send_all(Bytes&& bytes,
                                                              Timeout timeout) noexcept {
  return {*this, std::span<const std::byte>(std::forward<Bytes>(bytes)), timeout};
}
template <BytesToSend Bytes>
inline AsyncTlsStream::SendAll<false> AsyncTlsStream::send_all(Bytes&& bytes) noexcept {
  return {*this, std::span<const std::byte>(std::forward<Bytes>(bytes)), std::nullopt};
}
template <BytesToFill Buffer>
inline AsyncTlsStream::RecvExact<true> AsyncTlsStream::recv_exact(Buffer&& buffer,
                                                                  Timeout timeout) noexcept {
  return {*this, std::span<std::byte>(std::forward<Buffer>(buffer)), timeout};
}
template <BytesToFill Buffer>
inline AsyncTlsStream::RecvExact<false> AsyncTlsStream::recv_exact(Buffer&& buffer) noexcept {
  return {*this, std::span<std::byte>(std::forward<Buffer>(buffer)), std::nullopt};
}

/// @}

}  // namespace brantle
