// SPDX-License-Identifier: MIT
// The blocking driver of a TlsSession: its transport is the socket with
// MSG_DONTWAIT, and every "not now" is a poll(2) bounded by the call's
// deadline.
#include "brantle/tls_stream.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "deadline.hpp"
#include "tls_session.hpp"

namespace brantle {

using detail::Deadline;
using detail::TlsSession;
using detail::TlsStatus;
using detail::TlsTransport;

namespace detail {

/// A stream and its session, where the session's transport can find them.
struct TlsStreamState {
  // The descriptor is read from the member `stream`, not from `owned`, which has already been
  // moved from by then; this relies on `stream` being declared before `descriptor`.
  explicit TlsStreamState(Stream owned, std::string named)
      : stream(std::move(owned)), peer(std::move(named)), descriptor(stream.handle().descriptor()) {
    // The transport holds this object's own address, so the state must stay where it was built. It
    // lives behind a unique_ptr: moving a TlsStream moves the pointer and leaves the state in
    // place.
    transport.context = this;
    transport.read = [](void* context, std::span<std::byte> into) noexcept {
      // MSG_DONTWAIT makes this one call non-blocking even on a blocking socket: with nothing to
      // read it returns -1 with EAGAIN, and the waiting is left to `drive`, which knows the
      // deadline.
      return ::recv(static_cast<TlsStreamState*>(context)->descriptor, into.data(), into.size(),
                    MSG_DONTWAIT);
    };
    transport.write = [](void* context, std::span<const std::byte> from) noexcept {
      // MSG_NOSIGNAL turns a write to a connection the peer has shut into an EPIPE error; without
      // it SIGPIPE would by default end the process.
      return ::send(static_cast<TlsStreamState*>(context)->descriptor, from.data(), from.size(),
                    MSG_DONTWAIT | MSG_NOSIGNAL);
    };
  }
  // A copied or moved state would carry a `transport.context` that still points at the old object.
  TlsStreamState(const TlsStreamState&) = delete;
  TlsStreamState& operator=(const TlsStreamState&) = delete;
  TlsStreamState(TlsStreamState&&) = delete;
  TlsStreamState& operator=(TlsStreamState&&) = delete;
  ~TlsStreamState() = default;

  /// The stream that owns `state`, once its handshake is done.
  [[nodiscard]] static TlsStream made(std::unique_ptr<TlsStreamState> state) noexcept {
    return TlsStream(std::move(state));
  }

  // Members are destroyed in reverse order, so the session goes first, while the transport and the
  // socket it was given still exist. Keep `session` last and `stream` first.
  Stream stream;
  std::string peer;
  // A plain copy of the number, which closes nothing itself; it is good only as long as `stream`
  // keeps its socket open.
  int descriptor;
  TlsTransport transport;
  // Starts out default-constructed and is assigned once the state has its final address, because
  // the session's factories need `transport` first.
  TlsSession session;
};

}  // namespace detail

namespace {

// Builds "operation peer: system text" and keeps `errnum` as the error's number. The number comes
// in by value, so nothing the string building does to errno can change what is reported.
TlsError named_system_error(std::string_view operation, std::string_view peer, int errnum) {
  std::string message(operation);
  message += ' ';
  message += peer;
  message += ": ";
  message += system_error(errnum).msg();
  return {TlsErrc::system, std::move(message), errnum};
}

TlsError negative(std::string_view operation) {
  return {TlsErrc::system, std::string(operation) + ": negative time-out", EINVAL};
}

// A call without a time-out of its own waits as a `Stream`'s blocking call
// does: for the socket's own time-out of that direction (SO_RCVTIMEO,
// SO_SNDTIMEO), without limit when it has none. Read only once a wait is
// due, so that a call that finds its bytes makes no system call for it.
[[nodiscard]] Deadline socket_deadline(const detail::TlsStreamState& state, std::int16_t event) {
  // The direction is that of the wait, not of the call: a send that has to wait for incoming bytes
  // uses the read time-out. If the option can't be read, the call goes on with a default Deadline
  // instead of failing.
  const Result<Timeout> own =
      event == POLLIN ? state.stream.read_timeout() : state.stream.write_timeout();
  return own ? Deadline::of(*own) : Deadline();
}

// Runs `step` until it is done, closed or failed, waiting between its tries
// for what it wants until `deadline`.
template <typename Step>
[[nodiscard]] std::expected<TlsStatus, TlsError> drive(detail::TlsStreamState& state,
                                                       Deadline deadline,
                                                       std::string_view operation, Step step) {
  // True means there is nothing left to look up: a bounded deadline from the caller is never
  // replaced by the socket's own. Otherwise the first wait sets the deadline, and later waits in
  // this call keep it, even in the other direction.
  bool socket_time_read = deadline.bounded();
  for (;;) {
    // The step comes before any wait, so a call that can finish at once does so without polling,
    // even with a time-out of zero. After a wait the same step runs again, so it must be able to
    // resume with the same arguments.
    const TlsStatus status = step();
    std::int16_t event = POLLIN;
    switch (status) {
      case TlsStatus::done:
      case TlsStatus::closed:
        return status;
      case TlsStatus::failed:
        return std::unexpected(state.session.error(operation, state.peer));
      case TlsStatus::want_read:
        break;
      // TLS may need to write during a read and to read during a write, so the event follows the
      // session's answer and not the operation's name.
      case TlsStatus::want_write:
        event = POLLOUT;
        break;
    }
    if (!socket_time_read) [[unlikely]] {
      socket_time_read = true;
      deadline = socket_deadline(state, event);
    }
    // A positive result only means it is worth trying again; the step may well ask for another
    // wait. Zero means the deadline has passed and is reported as ETIMEDOUT, while a negative
    // result leaves its reason in errno.
    const int waited = detail::wait_until(state.descriptor, event, deadline);
    if (waited <= 0) [[unlikely]] {
      return std::unexpected(
          named_system_error(operation, state.peer, waited == 0 ? ETIMEDOUT : errno));
    }
  }
}

// Takes over the state, so every error return destroys the session and the stream with it; the
// caller gets a TlsStream only after a finished handshake.
TlsResult<TlsStream> handshaken(std::unique_ptr<detail::TlsStreamState> state, Deadline deadline) {
  // Without it the first reply after a TLS 1.3 handshake waits behind the
  // session tickets for the peer's delayed acknowledgement. A local stream
  // has no such option, and needs none.
  if (auto nodelay = state->stream.set_nodelay(true);
      !nodelay && nodelay.error() != std::errc::operation_not_supported &&
      nodelay.error() != std::errc::no_protocol_option) {
    return std::unexpected(TlsError(nodelay.error()));
  }
  auto done =
      drive(*state, deadline, "TlsStream.handshake", [&] { return state->session.handshake(); });
  if (!done) {
    return std::unexpected(std::move(done.error()));
  }
  // `drive` hands back `closed` as a value, not as an error. Without this test a connection ended
  // in mid-handshake would be returned as a usable stream.
  if (*done == TlsStatus::closed) {
    return std::unexpected(TlsError(
        TlsErrc::protocol_error,
        "TlsStream.handshake " + state->peer + ": close_notify before the handshake was done"));
  }
  return detail::TlsStreamState::made(std::move(state));
}

std::string peer_text(const Stream& stream) {
  auto peer = stream.peer_addr();
  return peer ? peer->to_string() : std::string("(unknown peer)");
}

TlsResult<TlsStream> tls_connect_named(const TlsContext& context, Stream stream,
                                       std::string_view server_name, std::string peer,
                                       std::string cache_key, Deadline deadline) {
  // The state is allocated before the session is made, so that the transport passed to the session
  // already points at its lasting address.
  auto state = std::make_unique<detail::TlsStreamState>(std::move(stream), std::move(peer));
  auto session = TlsSession::client(context, server_name, std::move(cache_key), state->transport);
  if (!session) {
    return std::unexpected(std::move(session.error()));
  }
  state->session = std::move(*session);
  return handshaken(std::move(state), deadline);
}

}  // namespace

// These are defaulted here and not in the header because unique_ptr needs the complete
// TlsStreamState to destroy it, and that type is defined only in this source file.
TlsStream::TlsStream() noexcept = default;
TlsStream::TlsStream(TlsStream&& other) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&& other) noexcept = default;
TlsStream::~TlsStream() = default;
TlsStream::TlsStream(std::unique_ptr<detail::TlsStreamState> state) noexcept
    : state_(std::move(state)) {}

TlsResult<TlsStream> tls_connect(const TlsContext& context, Stream stream,
                                 std::string_view server_name, Timeout timeout) {
  if (timeout && timeout->count() < 0) {
    return std::unexpected(negative("TlsStream.connect"));
  }
  const Deadline deadline = Deadline::of(timeout);
  // The peer must be asked for before `stream` is moved away, and the key built before `peer` is.
  // The key joins the server name and the peer's text, so one name reached at two addresses gives
  // two keys.
  std::string peer = peer_text(stream);
  std::string cache_key = std::string(server_name) + ' ' + peer;
  return tls_connect_named(context, std::move(stream), server_name, std::move(peer),
                           std::move(cache_key), deadline);
}

TlsResult<TlsStream> tls_connect(const TlsContext& context, std::string_view host,
                                 std::string_view service, Timeout timeout) {
  if (timeout && timeout->count() < 0) {
    return std::unexpected(negative("TlsStream.connect"));
  }
  // The clock starts before the connect, so both phases share one time-out: with 5 s given and 2 s
  // spent connecting, the handshake has 3 s left.
  const Deadline deadline = Deadline::of(timeout);
  auto connected = Stream::connect(host, service, ConnectOptions{.timeout = timeout});
  if (!connected) {
    return std::unexpected(TlsError(connected.error()));
  }
  // The peer is named as the caller wrote it, host and service, not by the address that was
  // reached; the cache key is the same text.
  std::string peer(host);
  peer += ':';
  peer += service;
  std::string cache_key = peer;
  return tls_connect_named(context, std::move(*connected), host, std::move(peer),
                           std::move(cache_key), deadline);
}

namespace {

TlsResult<TlsStream> accept_from(const TlsContext& context, Stream stream,
                                 std::optional<Address> peer, Timeout timeout) {
  if (timeout && timeout->count() < 0) {
    return std::unexpected(negative("TlsStream.accept"));
  }
  const Deadline deadline = Deadline::of(timeout);
  auto state = std::make_unique<detail::TlsStreamState>(std::move(stream), "");
  // Asks `state->stream`, since the parameter `stream` was moved from on the line before. The
  // socket is asked only when the caller brought no address.
  state->peer = peer ? peer->to_string() : peer_text(state->stream);
  auto session = TlsSession::server(context, state->transport);
  if (!session) {
    return std::unexpected(std::move(session.error()));
  }
  state->session = std::move(*session);
  return handshaken(std::move(state), deadline);
}

}  // namespace

TlsResult<TlsStream> tls_accept(const TlsContext& context, Stream stream, Timeout timeout) {
  return accept_from(context, std::move(stream), std::nullopt, timeout);
}

TlsResult<TlsStream> tls_accept(const TlsContext& context, Connection accepted, Timeout timeout) {
  // Only the `stream` member is moved out, so `accepted.peer` is still intact when it is passed
  // on.
  return accept_from(context, std::move(accepted.stream), accepted.peer, timeout);
}

TlsResult<std::int32_t> TlsStream::recv(std::span<std::byte> buffer, Timeout timeout) {
  if (timeout && timeout->count() < 0) [[unlikely]] {
    return std::unexpected(negative("TlsStream.recv"));
  }
  // Filled in by the step through the reference capture, and used only when the status is `done`.
  std::size_t got = 0;
  auto status = drive(*state_, Deadline::of(timeout), "TlsStream.recv",
                      [&] { return state_->session.read(buffer, got); });
  if (!status) [[unlikely]] {
    return std::unexpected(std::move(status.error()));
  }
  // The peer's orderly end is a result of 0 here, not an error; `recv_exact` treats the same
  // status as a failure.
  return *status == TlsStatus::closed ? 0 : static_cast<std::int32_t>(got);
}

TlsResult<std::int32_t> TlsStream::send(std::span<const std::byte> bytes, Timeout timeout) {
  if (timeout && timeout->count() < 0) [[unlikely]] {
    return std::unexpected(negative("TlsStream.send"));
  }
  // Nothing to send succeeds without touching the session, so an empty send does not reveal that
  // the peer has closed.
  if (bytes.empty()) {
    return 0;
  }
  std::size_t put = 0;
  auto status = drive(*state_, Deadline::of(timeout), "TlsStream.send",
                      [&] { return state_->session.write(bytes, put); });
  if (!status) [[unlikely]] {
    return std::unexpected(std::move(status.error()));
  }
  if (*status == TlsStatus::closed) {
    return std::unexpected(TlsError(TlsErrc::end_of_stream,
                                    "TlsStream.send " + state_->peer + ": the peer has closed"));
  }
  // May be less than `bytes.size()`; `send_all` is the call that loops until everything is taken.
  return static_cast<std::int32_t>(put);
}

std::expected<void, TlsTransferError> TlsStream::send_all(std::span<const std::byte> bytes,
                                                          Timeout timeout) {
  if (timeout && timeout->count() < 0) {
    return std::unexpected(TlsTransferError(negative("TlsStream.send_all"), 0));
  }
  // One deadline covers all the pieces. Without a time-out, each `drive` call starts from this
  // same unbounded value, so the socket's own time-out begins anew for each piece that has to
  // wait.
  const Deadline deadline = Deadline::of(timeout);
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t put = 0;
    // `done` changes only between `drive` calls, so every retry after a wait offers the session
    // exactly the same bytes. If 6 of 10 bytes are taken, the next call starts at offset 6, and a
    // failure there reports 6.
    auto status = drive(*state_, deadline, "TlsStream.send_all",
                        [&] { return state_->session.write(bytes.subspan(done), put); });
    if (!status) {
      return std::unexpected(TlsTransferError(std::move(status.error()), done));
    }
    if (*status == TlsStatus::closed) {
      return std::unexpected(
          TlsTransferError(TlsError(TlsErrc::end_of_stream,
                                    "TlsStream.send_all " + state_->peer + ": the peer has closed"),
                           done));
    }
    done += put;
  }
  return {};
}

std::expected<void, TlsTransferError> TlsStream::recv_exact(std::span<std::byte> buffer,
                                                            Timeout timeout) {
  if (timeout && timeout->count() < 0) {
    return std::unexpected(TlsTransferError(negative("TlsStream.recv_exact"), 0));
  }
  const Deadline deadline = Deadline::of(timeout);
  std::size_t done = 0;
  while (done < buffer.size()) {
    std::size_t got = 0;
    auto status = drive(*state_, deadline, "TlsStream.recv_exact",
                        [&] { return state_->session.read(buffer.subspan(done), got); });
    if (!status) {
      return std::unexpected(TlsTransferError(std::move(status.error()), done));
    }
    // An end before the buffer is full is an error even at zero bytes. With 60 of 100 read, those
    // 60 stay at the front of the buffer and the error carries 60. An empty buffer never gets here
    // and succeeds at once.
    if (*status == TlsStatus::closed) {
      return std::unexpected(TlsTransferError(
          TlsError(TlsErrc::end_of_stream, "TlsStream.recv_exact " + state_->peer +
                                               ": end of stream after " + std::to_string(done) +
                                               " of " + std::to_string(buffer.size()) + " bytes"),
          done));
    }
    done += got;
  }
  return {};
}

TlsResult<void> TlsStream::close(Timeout timeout) {
  if (!state_) {
    return {};
  }
  // Emptying `state_` first makes the close final: on every return below, a negative time-out
  // included, the local releases the session and the stream. A second close finds no state and
  // succeeds.
  const std::unique_ptr<detail::TlsStreamState> state = std::move(state_);
  if (timeout && timeout->count() < 0) {
    return std::unexpected(negative("TlsStream.close"));
  }
  auto status = drive(*state, Deadline::of(timeout), "TlsStream.close",
                      [&] { return state->session.shutdown(); });
  // A peer that has ended the stream may be gone before ours arrives: the
  // end is agreed either way.
  if (!status && !(status.error() == TlsErrc::system && state->session.peer_closed())) {
    // Time-outs and failed waits from `drive` carry TlsErrc::system too, so they are also forgiven
    // once the peer has closed. Other error codes are reported regardless.
    return std::unexpected(std::move(status.error()));
  }
  return {};
}

const Stream& TlsStream::stream() const noexcept {
  // Gives a stream without state something to refer to, so the function can return a reference in
  // both cases.
  static const Stream none;
  return state_ ? state_->stream : none;
}
std::string_view TlsStream::peer() const noexcept {
  // The view points into the state on the heap, so it survives a move of the TlsStream but not its
  // close or destruction.
  return state_ ? std::string_view(state_->peer) : std::string_view();
}
std::string_view TlsStream::version() const noexcept {
  return state_ ? state_->session.version() : "";
}
std::string_view TlsStream::cipher() const noexcept {
  return state_ ? state_->session.cipher() : "";
}
std::string_view TlsStream::alpn() const noexcept { return state_ ? state_->session.alpn() : ""; }
std::string TlsStream::peer_subject() const {
  return state_ ? state_->session.peer_subject() : std::string();
}
bool TlsStream::resumed() const noexcept { return state_ && state_->session.resumed(); }

}  // namespace brantle
