// SPDX-License-Identifier: MIT
// AsyncStream: a Stream served by an EventLoop, whose receives and sends
// are awaited.
#pragma once

#include <concepts>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "brantle/constants.hpp"
#include "brantle/error.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/socket.hpp"
#include "brantle/stream.hpp"
#include "brantle/timeout.hpp"

namespace brantle {

namespace detail {
class ConnectRace;
struct AsyncTlsState;
}  // namespace detail

class BufferedReader;
class BufferedWriter;

/// \addtogroup coroutines
/// @{

/// What a stream receives into: anything that makes a span of bytes. The
/// transfers take it by reference and make the span themselves, since an
/// argument of a `co_await` expression taken by value is one more copy
/// kept in the awaiting frame.
template <typename Buffer>
concept BytesToFill = std::convertible_to<Buffer&&, std::span<std::byte>>;

/// What a stream sends from: anything that makes a span of bytes to read,
/// taken by reference as `BytesToFill` is.
template <typename Bytes>
concept BytesToSend = std::convertible_to<Bytes&&, std::span<const std::byte>>;

/// A connected stream socket served by an `EventLoop`, non-blocking.
///
/// Each operation is awaited (`co_await stream.recv(buffer)`), tries its
/// call at once and suspends only when the call would block, so a socket
/// with bytes waiting costs the call alone. Each takes an optional
/// `Timeout`: zero tries once, and running out is ETIMEDOUT; the form
/// without one waits as long as it takes (an overload, not a default
/// argument, since an argument of a `co_await` expression is kept in the
/// awaiting frame for the whole wait). One task may
/// wait to receive and one to send at a time; a second in the same
/// direction is refused with EBUSY. Closing or destroying the stream ends
/// the waits on it with ECANCELED. Errors name the operation: "AsyncStream.recv:
/// Connection reset by peer; code: 104". Sends pass MSG_NOSIGNAL. Nothing
/// allocates but an error.
///
/// Made by `EventLoop::adopt`, `AsyncListener::accept` or
/// `EventLoop::connect`. Move-constructible, only while no task waits on it
/// (a task is handed its stream that way); neither assigned nor copied.
///
/// \code
/// brantle::Task<> echo(brantle::AsyncStream stream) {
///   std::array<std::byte, 4096> buffer;
///   for (;;) {
///     auto got = co_await stream.recv(buffer, std::chrono::seconds(30));
///     if (!got || *got == 0) {
///       co_return {};  // failed, timed out, or the peer's end of the stream
///     }
///     if (auto sent = co_await stream.send_all(std::span(buffer).first(*got)); !sent) {
///       co_return std::unexpected(sent.error().cause());
///     }
///   }
/// }
/// \endcode
///
/// Each operation returns an awaitable meant to be awaited where it is
/// made, once; its `co_await` gives what the operation's brief says. A
/// stream belongs to its loop's thread: another thread hands it work
/// through `EventLoop::post` (see docs/event-loop.md, "Threads").
class AsyncStream {
 public:
  /// Takes `other`'s stream over, with its place in the loop.
  AsyncStream(AsyncStream&& other) noexcept = default;
  AsyncStream& operator=(AsyncStream&&) = delete;
  AsyncStream(const AsyncStream&) = delete;
  AsyncStream& operator=(const AsyncStream&) = delete;
  /// Ends the waits on the stream with ECANCELED, then closes it: the loop
  /// lets the descriptor go first, so that no request of the loop's ever
  /// names its number once another socket may have it.
  ~AsyncStream() { io_.forget(); }

  /// The stream, for its options, addresses and `shutdown`.
  [[nodiscard]] const Stream& stream() const noexcept { return stream_; }

  /// Ends the waits on the stream with ECANCELED, then closes it.
  [[nodiscard]] Result<void> close() {
    io_.forget();
    return stream_.close();
  }

  // Each made with a time-out (`timed`) or without one, which keeps none.
  template <bool timed>
  class Recv;
  template <bool timed>
  class Send;
  template <bool timed>
  class SendAll;
  template <bool timed>
  class RecvExact;
  /// The awaited form of `readable` and `writable`: see `ReadyAwait`.
  using Ready = ReadyAwait;

  /// Receives once: `co_await` gives the count of bytes stored, or 0 at
  /// the end of the stream, or the error (ETIMEDOUT, ECANCELED, EBUSY, or
  /// the call's own).
  template <BytesToFill Buffer>
  [[nodiscard]] Recv<true> recv(Buffer&& buffer, Timeout timeout) noexcept;
  /// Receives once, as the socket's readiness says; no time-out kept in
  /// the awaiting frame (these four come as two overloads for that).
  template <BytesToFill Buffer>
  [[nodiscard]] Recv<false> recv(Buffer&& buffer) noexcept;
  /// Sends once: `co_await` gives the count of bytes taken, which may be
  /// fewer than offered, or the error.
  template <BytesToSend Bytes>
  [[nodiscard]] Send<true> send(Bytes&& bytes, Timeout timeout) noexcept;
  /// Sends once, with no time-out.
  template <BytesToSend Bytes>
  [[nodiscard]] Send<false> send(Bytes&& bytes) noexcept;
  /// Sends all of `bytes`, within `timeout` over all of them: `co_await`
  /// gives a `TransferResult`, whose error says how many were sent.
  template <BytesToSend Bytes>
  [[nodiscard]] SendAll<true> send_all(Bytes&& bytes, Timeout timeout) noexcept;
  /// Sends all of `bytes`, with no time-out.
  template <BytesToSend Bytes>
  [[nodiscard]] SendAll<false> send_all(Bytes&& bytes) noexcept;
  /// Fills all of `buffer`, within `timeout`: `co_await` gives a
  /// `TransferResult`; a stream that ends first is an error with
  /// `end_of_stream()`, and every error says how many bytes came.
  template <BytesToFill Buffer>
  [[nodiscard]] RecvExact<true> recv_exact(Buffer&& buffer, Timeout timeout) noexcept;
  /// Fills all of `buffer`, with no time-out.
  template <BytesToFill Buffer>
  [[nodiscard]] RecvExact<false> recv_exact(Buffer&& buffer) noexcept;
  /// Waits until a receive would not block (bytes, the end, or an error).
  [[nodiscard]] Ready readable(Timeout timeout = std::nullopt) noexcept;
  /// Waits until a send would not block (room, or an error).
  [[nodiscard]] Ready writable(Timeout timeout = std::nullopt) noexcept;

 private:
  // Who makes one: the loop, the listener's accept and the race over many
  // addresses, which also waits on each attempt's socket at once.
  friend class EventLoop;
  friend class AsyncListener;
  friend class detail::ConnectRace;
  // The buffered reader and writer run operations of their own on the
  // stream's place in the loop.
  friend class BufferedReader;
  friend class BufferedWriter;
  // A TLS stream's session reads what the loop holds for the socket
  // without waiting, and waits on its readiness between its steps.
  friend struct detail::AsyncTlsState;

  AsyncStream(detail::LoopCore& loop, Stream stream) noexcept
      : io_(loop, stream.handle().descriptor()), stream_(std::move(stream)) {}

  // The stream's descriptor sits in the padding after the state, which
  // keeps a connection's frame a word smaller.
  [[no_unique_address]] detail::IoState io_;
  Stream stream_;
};

/// The awaited form of `AsyncStream::recv`.
template <bool timed>
class AsyncStream::Recv : public detail::Operation<Recv<timed>, timed> {
  using Base = detail::Operation<Recv, timed>;

 public:
  /// The operation's result, once the awaiting task resumes.
  [[nodiscard]] Result<std::int32_t> await_resume() const {
    if (this->error() != 0) [[unlikely]] {
      return failed(this->error());
    }
    return static_cast<std::int32_t>(got_);
  }

 private:
  friend Base;
  friend AsyncStream;
  // A buffered reader's receives take its buffered bytes first.
  friend class BufferedReader;

  // The direction it waits in, known when it is compiled.
  static constexpr detail::Direction fixed_direction = detail::Direction::read;
  // Made by `AsyncStream::recv`, on its socket's state in the loop.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): got_ is the call's to set
  Recv(detail::IoState& io, std::span<std::byte> buffer, Timeout timeout) noexcept
      : Base(io, detail::Direction::read, timeout), buffer_(buffer) {}

  // Out of line, so that the awaiting frame's code holds only the success.
  [[nodiscard, gnu::cold, gnu::noinline]] static Result<std::int32_t> failed(int errnum) {
    return std::unexpected(detail::wait_error("AsyncStream.recv", errnum));
  }
  bool step() noexcept {
    got_ = detail::recv_call(this->descriptor(), buffer_, 0);
    if (got_ > 0) [[likely]] {
      if (static_cast<std::size_t>(got_) < buffer_.size()) {
        this->drained(detail::Direction::read);
      }
      return true;
    }
    return ended_would_block_or_failed();
  }
  [[nodiscard]] static constexpr bool receives_on_ring() noexcept { return true; }
  bool take_kept() noexcept {
    got_ = static_cast<ssize_t>(this->loop().ring_take_kept(*this->watched_state(), buffer_));
    return true;
  }
  bool take() noexcept {
    const std::int64_t taken = this->loop().ring_take(*this->watched_state(), buffer_);
    if (taken == detail::LoopCore::received_nothing) {
      return false;
    }
    return complete(static_cast<std::int32_t>(taken));
  }
  [[nodiscard]] detail::RingRequest ring_request() const noexcept {
    return detail::RingRequest::receive(this->descriptor(), buffer_);
  }
  bool complete(std::int32_t result) noexcept {
    got_ = result;
    return result >= 0 || this->failed_on_ring(result);
  }
  // Out of line, so that the retry after an event keeps to fewer registers.
  [[gnu::cold, gnu::noinline]] bool ended_would_block_or_failed() noexcept {
    if (got_ == 0) {
      return true;
    }
    if (errno == EAGAIN) {
      return false;
    }
    this->fail(errno);
    return true;
  }

  std::span<std::byte> buffer_;
  // Read only after a call stored it: an operation that fails before one
  // reports its error instead.
  ssize_t got_;
};

/// The awaited form of `AsyncStream::send`.
template <bool timed>
class AsyncStream::Send : public detail::Operation<Send<timed>, timed> {
  using Base = detail::Operation<Send, timed>;

 public:
  /// The operation's result, once the awaiting task resumes.
  [[nodiscard]] Result<std::int32_t> await_resume() const {
    if (this->error() != 0) [[unlikely]] {
      return std::unexpected(detail::wait_error("AsyncStream.send", this->error()));
    }
    return static_cast<std::int32_t>(sent_);
  }

 private:
  friend Base;
  friend AsyncStream;

  // The direction it waits in, known when it is compiled.
  static constexpr detail::Direction fixed_direction = detail::Direction::write;
  // Made by `AsyncStream::send`, on its socket's state in the loop.
  Send(detail::IoState& io, std::span<const std::byte> bytes, Timeout timeout) noexcept
      : Base(io, detail::Direction::write, timeout), bytes_(bytes) {}

  bool step() noexcept {
    sent_ = detail::send_call(this->descriptor(), bytes_, msg_nosignal);
    if (sent_ >= 0) [[likely]] {
      if (static_cast<std::size_t>(sent_) < bytes_.size()) {
        this->drained(detail::Direction::write);
      }
      return true;
    }
    if (errno == EAGAIN) {
      return false;
    }
    this->fail(errno);
    return true;
  }

  [[nodiscard]] detail::RingRequest ring_request() const noexcept {
    return detail::RingRequest::send_of(this->descriptor(), bytes_);
  }
  bool complete(std::int32_t result) noexcept {
    sent_ = result;
    return result >= 0 || this->failed_on_ring(result);
  }

  std::span<const std::byte> bytes_;
  ssize_t sent_ = 0;
};

/// The awaited form of `AsyncStream::send_all`.
template <bool timed>
class AsyncStream::SendAll : public detail::Operation<SendAll<timed>, timed> {
  using Base = detail::Operation<SendAll, timed>;

 public:
  /// The operation's result, once the awaiting task resumes.
  [[nodiscard]] TransferResult await_resume() {
    if (const int errnum = this->settled_error(); errnum != 0) [[unlikely]] {
      return failed(errnum, done_, bytes_.size());
    }
    return {};
  }

 private:
  friend Base;
  friend AsyncStream;

  // The direction it waits in, known when it is compiled.
  static constexpr detail::Direction fixed_direction = detail::Direction::write;
  // Made by `AsyncStream::send_all`, on its socket's state in the loop.
  SendAll(detail::IoState& io, std::span<const std::byte> bytes, Timeout timeout) noexcept
      : Base(io, detail::Direction::write, timeout), bytes_(bytes) {}

  // Out of line, as `Recv`'s.
  [[nodiscard, gnu::cold, gnu::noinline]] static TransferResult failed(int errnum, std::size_t done,
                                                                       std::size_t size) {
    return std::unexpected(detail::transfer_error("AsyncStream.send_all", errnum, done, size));
  }
  // One send a step: one that takes less than offered found the send
  // buffer full, so the next waits for room. What was sent before is read
  // ahead of the call, which the compiler cannot see through, so that a
  // first step knows it is none; it is stored only while some is left, as
  // nothing reads it after the last.
  bool step() noexcept {
    const std::size_t done = done_;
    if (done == bytes_.size()) [[unlikely]] {
      return true;  // nothing to send
    }
    const ssize_t sent = detail::send_call(this->descriptor(), bytes_.subspan(done), msg_nosignal);
    if (sent < 0) [[unlikely]] {
      if (errno == EAGAIN) {
        return false;
      }
      this->fail(errno);
      return true;
    }
    if (static_cast<std::size_t>(sent) == bytes_.size() - done) [[likely]] {
      return true;
    }
    done_ = done + static_cast<std::size_t>(sent);
    return false;
  }
  [[nodiscard]] detail::RingRequest ring_request() const noexcept {
    return detail::RingRequest::send_of(this->descriptor(), bytes_.subspan(done_));
  }
  bool complete(std::int32_t result) noexcept {
    if (result < 0) [[unlikely]] {
      return this->failed_on_ring(result);
    }
    done_ += static_cast<std::size_t>(result);
    return done_ == bytes_.size();
  }

  std::span<const std::byte> bytes_;
  std::size_t done_ = 0;
};

/// The awaited form of `AsyncStream::recv_exact`.
template <bool timed>
class AsyncStream::RecvExact : public detail::Operation<RecvExact<timed>, timed> {
  using Base = detail::Operation<RecvExact, timed>;

 public:
  /// The operation's result, once the awaiting task resumes.
  [[nodiscard]] TransferResult await_resume() const {
    if (this->error() != 0 || ended_) [[unlikely]] {
      return std::unexpected(detail::transfer_error(
          "AsyncStream.recv_exact", ended_ ? 0 : this->error(), done_, buffer_.size()));
    }
    return {};
  }

 private:
  friend Base;
  friend AsyncStream;
  // A buffered reader's receives take its buffered bytes first.
  friend class BufferedReader;

  // The direction it waits in, known when it is compiled.
  static constexpr detail::Direction fixed_direction = detail::Direction::read;
  // Made by `AsyncStream::recv_exact`, on its socket's state in the loop.
  RecvExact(detail::IoState& io, std::span<std::byte> buffer, Timeout timeout) noexcept
      : Base(io, detail::Direction::read, timeout), buffer_(buffer) {}

  bool step() noexcept {
    while (done_ < buffer_.size()) {
      const ssize_t got = detail::recv_call(this->descriptor(), buffer_.subspan(done_), 0);
      if (got <= 0) [[unlikely]] {
        if (got == 0) {
          ended_ = true;
          return true;
        }
        if (errno == EAGAIN) {
          return false;
        }
        this->fail(errno);
        return true;
      }
      done_ += static_cast<std::size_t>(got);
      if (done_ < buffer_.size()) {
        return false;  // drained: wait for more
      }
    }
    return true;
  }
  [[nodiscard]] static constexpr bool receives_on_ring() noexcept { return true; }
  bool take_kept() noexcept {
    done_ += this->loop().ring_take_kept(*this->watched_state(), buffer_.subspan(done_));
    return done_ == buffer_.size();
  }
  bool take() noexcept {
    while (done_ < buffer_.size()) {
      const std::int64_t taken =
          this->loop().ring_take(*this->watched_state(), buffer_.subspan(done_));
      if (taken == detail::LoopCore::received_nothing) {
        return false;
      }
      if (complete(static_cast<std::int32_t>(taken))) {
        return true;
      }
    }
    return true;
  }
  [[nodiscard]] detail::RingRequest ring_request() noexcept {
    return detail::RingRequest::receive(this->descriptor(), buffer_.subspan(done_));
  }
  bool complete(std::int32_t result) noexcept {
    if (result <= 0) [[unlikely]] {
      if (result == 0) {
        ended_ = true;
        return true;
      }
      return this->failed_on_ring(result);
    }
    done_ += static_cast<std::size_t>(result);
    return done_ == buffer_.size();
  }

  std::span<std::byte> buffer_;
  std::size_t done_ = 0;
  bool ended_ = false;
};

template <BytesToFill Buffer>
inline AsyncStream::Recv<true> AsyncStream::recv(Buffer&& buffer, Timeout timeout) noexcept {
  return {io_, std::span<std::byte>(std::forward<Buffer>(buffer)), timeout};
}
template <BytesToFill Buffer>
inline AsyncStream::Recv<false> AsyncStream::recv(Buffer&& buffer) noexcept {
  return {io_, std::span<std::byte>(std::forward<Buffer>(buffer)), std::nullopt};
}
template <BytesToSend Bytes>
inline AsyncStream::Send<true> AsyncStream::send(Bytes&& bytes, Timeout timeout) noexcept {
  return {io_, std::span<const std::byte>(std::forward<Bytes>(bytes)), timeout};
}
template <BytesToSend Bytes>
inline AsyncStream::Send<false> AsyncStream::send(Bytes&& bytes) noexcept {
  return {io_, std::span<const std::byte>(std::forward<Bytes>(bytes)), std::nullopt};
}
template <BytesToSend Bytes>
inline AsyncStream::SendAll<true> AsyncStream::send_all(Bytes&& bytes, Timeout timeout) noexcept {
  return {io_, std::span<const std::byte>(std::forward<Bytes>(bytes)), timeout};
}
template <BytesToSend Bytes>
inline AsyncStream::SendAll<false> AsyncStream::send_all(Bytes&& bytes) noexcept {
  return {io_, std::span<const std::byte>(std::forward<Bytes>(bytes)), std::nullopt};
}
template <BytesToFill Buffer>
inline AsyncStream::RecvExact<true> AsyncStream::recv_exact(Buffer&& buffer,
                                                            Timeout timeout) noexcept {
  return {io_, std::span<std::byte>(std::forward<Buffer>(buffer)), timeout};
}
template <BytesToFill Buffer>
inline AsyncStream::RecvExact<false> AsyncStream::recv_exact(Buffer&& buffer) noexcept {
  return {io_, std::span<std::byte>(std::forward<Buffer>(buffer)), std::nullopt};
}
inline AsyncStream::Ready AsyncStream::readable(Timeout timeout) noexcept {
  return {io_, detail::Direction::read, "AsyncStream.readable", timeout};
}
inline AsyncStream::Ready AsyncStream::writable(Timeout timeout) noexcept {
  return {io_, detail::Direction::write, "AsyncStream.writable", timeout};
}

/// @}

}  // namespace brantle
