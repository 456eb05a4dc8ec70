// SPDX-License-Identifier: MIT
// The event loop's driver of a TlsSession. Its transport reads what the
// loop has for the socket and writes as each engine sends:
//
// - epoll: a read is recv(2) with MSG_DONTWAIT, unless the loop knows the
//   socket drained; a write is send(2) with MSG_DONTWAIT, straight from
//   OpenSSL's record buffer. Either marks its direction not ready when it
//   moves less than it could, as every stream call of the loop does.
// - io_uring: a read takes the bytes the socket's multishot receive
//   brought into the ring's buffers (a recv(2) only while that receive is
//   not armed and nothing waits in the ring, so that no byte overtakes
//   another); a write appends the ciphertext to the connection's pending
//   bytes, which an awaited send then submits as one request.
//
// The transfers are awaitables of the loop (see async_tls_stream.hpp),
// the handshake and close_notify tasks that wait for readiness between
// their steps.
#include "brantle/async_tls_stream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "deadline.hpp"
#include "tls_session.hpp"

namespace brantle {

using detail::Direction;
using detail::IoState;
using detail::TlsSession;
using detail::TlsStatus;
using detail::TlsStep;

namespace detail {

namespace {

// The most plaintext one write step takes: four records, so that a large
// send on the ring holds at most this much ciphertext at once.
constexpr std::size_t write_share = std::size_t{64} * 1024;

}  // namespace

/// The stream, its session and what the ring has yet to send, where the
/// session's transport can find them.
struct AsyncTlsState {
  // Its inline bytes are written before they are read.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init)
  AsyncTlsState(AsyncStream owned, std::string named) noexcept
      : stream(std::move(owned)), peer(std::move(named)) {
    transport.context = this;
    transport.read = &read_ciphertext;
    transport.write = &write_ciphertext;
  }
  AsyncTlsState(const AsyncTlsState&) = delete;
  AsyncTlsState& operator=(const AsyncTlsState&) = delete;
  AsyncTlsState(AsyncTlsState&&) = delete;
  AsyncTlsState& operator=(AsyncTlsState&&) = delete;
  ~AsyncTlsState() = default;

  [[nodiscard]] IoState& io() noexcept { return stream.io_; }
  [[nodiscard]] int descriptor() const noexcept { return stream.io_.descriptor(); }

  /// The stream that owns `state`.
  [[nodiscard]] static AsyncTlsStream made(std::unique_ptr<AsyncTlsState> state) noexcept {
    return AsyncTlsStream(std::move(state));
  }

  static ssize_t read_ciphertext(void* context, std::span<std::byte> into) noexcept;
  static ssize_t write_ciphertext(void* context, std::span<const std::byte> from) noexcept;
  [[nodiscard]] ssize_t read_on_ring(std::span<std::byte> into) noexcept;
  [[nodiscard]] bool append(std::span<const std::byte> from) noexcept;
  // Sends what is pending with one non-blocking call: true when none is left.
  [[nodiscard]] bool flush_now() noexcept;

  AsyncStream stream;
  std::string peer;
  TlsTransport transport;
  TlsSession session;
  // On the ring: ciphertext made, [sent, size) not yet sent, in `inline`
  // or, while there is more than it holds, in `spilled`, of `capacity`
  // bytes. One small record's ciphertext fits inline: a buffer allocated
  // per write costs the ring's round trip a tenth more, as the small block
  // it leaves between OpenSSL's released record buffers keeps them from
  // coalescing.
  static constexpr std::uint32_t inline_size = 128;
  [[nodiscard]] std::byte* pending() noexcept {
    return spilled ? spilled.get() : inline_bytes.data();
  }
  [[nodiscard]] const std::byte* pending() const noexcept {
    return spilled ? spilled.get() : inline_bytes.data();
  }
  std::unique_ptr<std::byte[]> spilled;
  std::uint32_t size = 0;
  std::uint32_t sent = 0;
  std::uint32_t capacity = inline_size;
  // Left unset: only what `size` counts is read.
  std::array<std::byte, inline_size>
      inline_bytes;  // NOLINT(cppcoreguidelines-pro-type-member-init)
};

ssize_t AsyncTlsState::read_ciphertext(void* context, std::span<std::byte> into) noexcept {
  auto& state = *static_cast<AsyncTlsState*>(context);
  IoState& io = state.io();
  if (io.on_ring()) {
    return state.read_on_ring(into);
  }
  if (!io.maybe_ready(Direction::read)) {
    errno = EAGAIN;
    return -1;
  }
  const ssize_t got = ::recv(io.descriptor(), into.data(), into.size(), MSG_DONTWAIT);
  if ((got > 0 && static_cast<std::size_t>(got) < into.size()) || (got < 0 && errno == EAGAIN)) {
    io.not_ready(Direction::read);
  }
  return got;
}

ssize_t AsyncTlsState::read_on_ring(std::span<std::byte> into) noexcept {
  IoState& io = this->io();
  LoopCore& loop = io.loop();
  if (io.kept()) [[unlikely]] {
    if (const std::size_t count = loop.ring_take_kept(io, into); count > 0) {
      return static_cast<ssize_t>(count);
    }
  }
  // Only a stream whose multishot receive was armed has anything there.
  if (io.receiving()) [[likely]] {
    const std::int64_t taken = loop.ring_take(io, into);
    if (taken == LoopCore::received_nothing) {
      errno = EAGAIN;
      return -1;
    }
    if (taken < 0) {
      errno = static_cast<int>(-taken);
      return -1;
    }
    return static_cast<ssize_t>(taken);
  }
  // Nothing waits in the ring and no receive is armed: the socket's next
  // bytes are the stream's next.
  return ::recv(io.descriptor(), into.data(), into.size(), MSG_DONTWAIT);
}

ssize_t AsyncTlsState::write_ciphertext(void* context, std::span<const std::byte> from) noexcept {
  auto& state = *static_cast<AsyncTlsState*>(context);
  IoState& io = state.io();
  if (io.on_ring()) {
    if (!state.append(from)) {
      errno = ENOMEM;
      return -1;
    }
    return static_cast<ssize_t>(from.size());
  }
  if (!io.maybe_ready(Direction::write)) {
    errno = EAGAIN;
    return -1;
  }
  const ssize_t put =
      ::send(io.descriptor(), from.data(), from.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if ((put >= 0 && static_cast<std::size_t>(put) < from.size()) || (put < 0 && errno == EAGAIN)) {
    io.not_ready(Direction::write);
  }
  return put;
}

bool AsyncTlsState::append(std::span<const std::byte> from) noexcept {
  const std::size_t wanted = std::size_t{size} + from.size();
  if (wanted > capacity) {
    const std::size_t grown = std::max({wanted, std::size_t{2} * capacity, std::size_t{256}});
    if (grown > UINT32_MAX) {
      return false;
    }
    std::unique_ptr<std::byte[]> larger(new (std::nothrow) std::byte[grown]);
    if (larger == nullptr) {
      return false;
    }
    if (size > 0) {
      std::memcpy(larger.get(), pending(), size);
    }
    spilled = std::move(larger);
    capacity = static_cast<std::uint32_t>(grown);
  }
  std::memcpy(pending() + size, from.data(), from.size());
  size = static_cast<std::uint32_t>(wanted);
  return true;
}

bool AsyncTlsState::flush_now() noexcept {
  while (sent < size) {
    const ssize_t put =
        ::send(descriptor(), pending() + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put < 0) {
      return false;
    }
    static_cast<void>(tls_sent(*this, static_cast<std::size_t>(put)));
  }
  return true;
}

namespace {

TlsStep step_of(TlsStatus status) noexcept {
  switch (status) {
    case TlsStatus::done:
      return TlsStep::done;
    case TlsStatus::want_read:
    case TlsStatus::want_write:
      return TlsStep::again;
    case TlsStatus::closed:
      return TlsStep::closed;
    case TlsStatus::failed:
      break;
  }
  return TlsStep::failed;
}

std::span<const std::byte> share_of(std::span<const std::byte> from) noexcept {
  return from.first(std::min(from.size(), write_share));
}

}  // namespace

TlsStep tls_read_step(AsyncTlsState& state, std::span<std::byte> into, std::size_t& got) noexcept {
  return step_of(state.session.read(into, got));
}

bool tls_buffered(const AsyncTlsState& state) noexcept { return state.session.has_pending(); }

TlsStep tls_encrypt_step(AsyncTlsState& state, std::span<const std::byte> from,
                         std::size_t& put) noexcept {
  return step_of(state.session.write(share_of(from), put));
}

TlsStep tls_write_step(AsyncTlsState& state, std::span<const std::byte> from,
                       std::size_t& put) noexcept {
  if (!state.io().on_ring()) {
    return step_of(state.session.write(share_of(from), put));
  }
  // Tried once, as a zero time-out asks: what was pending goes first.
  if (!state.flush_now()) {
    return TlsStep::again;
  }
  const TlsStep step = tls_encrypt_step(state, from, put);
  static_cast<void>(state.flush_now());
  return step;
}

std::span<const std::byte> tls_pending(const AsyncTlsState& state) noexcept {
  if (state.size == 0) {
    return {};
  }
  return {state.pending() + state.sent, state.size - state.sent};
}

bool tls_sent(AsyncTlsState& state, std::size_t count) noexcept {
  state.sent += static_cast<std::uint32_t>(count);
  if (state.sent < state.size) {
    return false;
  }
  // A spilled buffer is freed once sent, so that an idle connection holds
  // only its inline one.
  state.sent = 0;
  state.size = 0;
  if (state.spilled) [[unlikely]] {
    state.spilled.reset();
    state.capacity = AsyncTlsState::inline_size;
  }
  return true;
}

namespace {

std::string named(std::string_view operation, std::string_view peer) {
  std::string message(operation);
  if (!peer.empty()) {
    message += ' ';
    message += peer;
  }
  return message;
}

}  // namespace

TlsError tls_step_error(const AsyncTlsState& state, std::string_view operation) {
  return state.session.error(operation, state.peer);
}

TlsError tls_wait_error(const AsyncTlsState* state, std::string_view operation, int errnum) {
  const std::string_view peer =
      errnum == ECANCELED || state == nullptr ? std::string_view() : std::string_view(state->peer);
  if (errnum == refused_timeout) {
    return {TlsErrc::system, named(operation, peer) + ": negative time-out", EINVAL};
  }
  return {TlsErrc::system, named(operation, peer) + ": " + system_error(errnum).msg(), errnum};
}

TlsError tls_end_error(const AsyncTlsState& state, std::string_view operation, std::size_t done,
                       std::size_t size) {
  if (size == 0) {
    return {TlsErrc::end_of_stream, named(operation, state.peer) + ": the peer has closed"};
  }
  return {TlsErrc::end_of_stream, named(operation, state.peer) + ": end of stream after " +
                                      std::to_string(done) + " of " + std::to_string(size) +
                                      " bytes"};
}

}  // namespace detail

namespace {

using detail::AsyncTlsState;
using detail::Deadline;

// What is left until `at` as a loop's time-out: none without one, and
// never below zero, which tries once.
Timeout left_until(const std::optional<Deadline::Clock::time_point>& at) {
  if (!at) {
    return std::nullopt;
  }
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(*at - Deadline::Clock::now()),
                  std::chrono::milliseconds(0));
}

// The point a time-out ends at, or none.
std::optional<Deadline::Clock::time_point> end_of(const Timeout& timeout) {
  if (!timeout) {
    return std::nullopt;
  }
  return Deadline::later(Deadline::Clock::now(), *timeout);
}

TlsError negative(std::string_view operation) {
  return {TlsErrc::system, std::string(operation) + ": negative time-out", EINVAL};
}

// The connection and the loop a task is given outlive it: each is awaited
// in place by the one that holds them.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

// Sends the ciphertext pending on the ring, within what is left.
Task<void, TlsError> flush(AsyncTlsState& state, std::string_view operation,
                           std::optional<Deadline::Clock::time_point> at) {
  while (!detail::tls_pending(state).empty()) {
    const auto bytes = detail::tls_pending(state);
    auto sent = co_await state.stream.send_all(bytes, left_until(at));
    static_cast<void>(detail::tls_sent(state, sent ? bytes.size() : sent.error().transferred()));
    if (!sent) {
      co_return std::unexpected(detail::tls_wait_error(&state, operation, sent.error().code()));
    }
  }
  co_return {};
}

// Runs `step` until it is done, closed or failed, sending what it made and
// waiting for what it wants between its tries, until `at`.
template <typename Step>
Task<TlsStatus, TlsError> drive(AsyncTlsState& state, std::string_view operation,
                                std::optional<Deadline::Clock::time_point> at, Step step) {
  for (;;) {
    const TlsStatus status = step();
    if (!detail::tls_pending(state).empty()) {
      if (auto flushed = co_await flush(state, operation, at); !flushed) {
        co_return std::unexpected(std::move(flushed.error()));
      }
    }
    switch (status) {
      case TlsStatus::done:
      case TlsStatus::closed:
        co_return status;
      case TlsStatus::failed:
        co_return std::unexpected(state.session.error(operation, state.peer));
      case TlsStatus::want_read:
      case TlsStatus::want_write:
        break;
    }
    // Each wait in a statement of its own: g++ 12 destroys the result of a
    // co_await inside a conditional expression twice.
    const Timeout left = left_until(at);
    Result<void> ready;
    if (status == TlsStatus::want_read) {
      ready = co_await state.stream.readable(left);
    } else {
      ready = co_await state.stream.writable(left);
    }
    if (!ready) {
      co_return std::unexpected(detail::tls_wait_error(&state, operation, ready.error().code()));
    }
  }
}

Task<AsyncTlsStream, TlsError> handshaken(std::unique_ptr<AsyncTlsState> state,
                                          std::optional<Deadline::Clock::time_point> at) {
  // Without it the first reply after a TLS 1.3 handshake waits behind the
  // session tickets for the peer's delayed acknowledgement.
  if (auto nodelay = state->stream.stream().set_nodelay(true);
      !nodelay && nodelay.error() != std::errc::operation_not_supported &&
      nodelay.error() != std::errc::no_protocol_option) {
    co_return std::unexpected(TlsError(nodelay.error()));
  }
  state->session.release_buffers_when_idle();
  AsyncTlsState& connection = *state;
  auto done = co_await drive(connection, "AsyncTlsStream.handshake", at,
                             [&connection] { return connection.session.handshake(); });
  if (!done) {
    co_return std::unexpected(std::move(done.error()));
  }
  if (*done == TlsStatus::closed) {
    co_return std::unexpected(
        TlsError(TlsErrc::protocol_error, "AsyncTlsStream.handshake " + state->peer +
                                              ": close_notify before the handshake was done"));
  }
  co_return AsyncTlsState::made(std::move(state));
}

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

std::string peer_text(const Stream& stream) {
  auto peer = stream.peer_addr();
  return peer ? peer->to_string() : std::string("(unknown peer)");
}

}  // namespace

AsyncTlsStream::AsyncTlsStream(std::unique_ptr<detail::AsyncTlsState> state) noexcept
    : io_(&state->io()), state_(std::move(state)) {}
AsyncTlsStream::AsyncTlsStream(AsyncTlsStream&& other) noexcept = default;
AsyncTlsStream& AsyncTlsStream::operator=(AsyncTlsStream&& other) noexcept = default;
AsyncTlsStream::~AsyncTlsStream() = default;

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): as documented, they
// outlive the task
Task<AsyncTlsStream, TlsError> async_tls_connect(EventLoop& loop, const TlsContext& context,
                                                 std::string_view host, std::string_view service,
                                                 Timeout timeout) {
  if (timeout && timeout->count() < 0) {
    co_return std::unexpected(negative("AsyncTlsStream.connect"));
  }
  const auto at = end_of(timeout);
  std::string name(host);
  std::string peer = name + ':' + std::string(service);
  const std::string service_name(service);
  auto connected = co_await loop.connect(name, service_name, ConnectOptions{.timeout = timeout});
  if (!connected) {
    co_return std::unexpected(TlsError(connected.error()));
  }
  auto state = std::make_unique<AsyncTlsState>(std::move(*connected), peer);
  auto session = TlsSession::client(context, name, std::move(peer), state->transport);
  if (!session) {
    co_return std::unexpected(std::move(session.error()));
  }
  state->session = std::move(*session);
  co_return co_await handshaken(std::move(state), at);
}

Task<AsyncTlsStream, TlsError> async_tls_accept(const TlsContext& context, AsyncStream stream,
                                                Timeout timeout) {
  if (timeout && timeout->count() < 0) {
    co_return std::unexpected(negative("AsyncTlsStream.accept"));
  }
  const auto at = end_of(timeout);
  std::string peer = peer_text(stream.stream());
  auto state = std::make_unique<AsyncTlsState>(std::move(stream), std::move(peer));
  auto session = TlsSession::server(context, state->transport);
  if (!session) {
    co_return std::unexpected(std::move(session.error()));
  }
  state->session = std::move(*session);
  co_return co_await handshaken(std::move(state), at);
}

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

Task<void, TlsError> AsyncTlsStream::close(Timeout timeout) {
  std::unique_ptr<AsyncTlsState> state = std::move(state_);
  io_ = nullptr;
  if (!state) {
    co_return {};
  }
  if (timeout && timeout->count() < 0) {
    co_return std::unexpected(negative("AsyncTlsStream.close"));
  }
  AsyncTlsState& connection = *state;
  auto status = co_await drive(connection, "AsyncTlsStream.close", end_of(timeout),
                               [&connection] { return connection.session.shutdown(); });
  // A peer that has ended the stream may be gone before ours arrives: the
  // end is agreed either way.
  if (!status && !(status.error() == TlsErrc::system && connection.session.peer_closed())) {
    co_return std::unexpected(std::move(status.error()));
  }
  co_return {};
}

const Stream& AsyncTlsStream::stream() const noexcept {
  static const Stream none;
  return state_ ? state_->stream.stream() : none;
}
std::string_view AsyncTlsStream::peer() const noexcept {
  return state_ ? std::string_view(state_->peer) : std::string_view();
}
std::string_view AsyncTlsStream::version() const noexcept {
  return state_ ? state_->session.version() : "";
}
std::string_view AsyncTlsStream::cipher() const noexcept {
  return state_ ? state_->session.cipher() : "";
}
std::string_view AsyncTlsStream::alpn() const noexcept {
  return state_ ? state_->session.alpn() : "";
}
std::string AsyncTlsStream::peer_subject() const {
  return state_ ? state_->session.peer_subject() : std::string();
}
bool AsyncTlsStream::resumed() const noexcept { return state_ && state_->session.resumed(); }

}  // namespace brantle
