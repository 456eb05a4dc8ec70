// SPDX-License-Identifier: MIT
#include "brantle/stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "connecting.hpp"
#include "deadline.hpp"
#include "failure.hpp"
#include "options.hpp"
#include "owning.hpp"
#include "sys.hpp"

namespace brantle {

using detail::Deadline;

namespace {

// A non-blocking connect, a wait for it and its outcome, as errnos; the
// stream is made blocking before it is handed over.
int connect_errno(const Address& to, OwnedFd& socket, Deadline deadline) noexcept {
  switch (detail::start_connect(to, socket)) {
    case detail::Started::failed:
      return errno;
    case detail::Started::in_flight:
      // Running out of time leaves the attempt unfinished on `socket`; the caller's OwnedFd closes
      // it.
      if (const int waited = detail::wait_until(socket.descriptor(), POLLOUT, deadline);
          waited <= 0) {
        return waited == 0 ? ETIMEDOUT : errno;
      }
      // Writable only means that the attempt is over. Whether it succeeded is in the socket's
      // pending error, and skipping this check would hand over a refused connection as a good one.
      if (const int outcome = detail::sys::pending_error(socket.descriptor()); outcome != 0) {
        return outcome;
      }
      break;
    case detail::Started::connected:
      break;
  }
  // Both ways of connecting end here, and the result is again an errno or 0, so a failure to
  // switch the mode fails the connect as well.
  return detail::make_blocking(socket.descriptor());
}

// A stream that ends after 3 of 8 wanted bytes reads "end of stream after 3 of 8 bytes".
MessageError end_of_stream_error(std::size_t received, std::size_t wanted) {
  return MessageError("Stream.recv_exact: end of stream after " + std::to_string(received) +
                      " of " + std::to_string(wanted) + " bytes");
}

// `done` goes along with the error, so the caller knows how much of the message had already moved.
TransferResult transfer_failed(const char* operation, int errnum, std::size_t done) {
  return std::unexpected(TransferError(detail::operation_error(operation, errnum), done));
}

// How long a wait of a transfer without a time-out of its own may last:
// as long as the socket's own receive or send time-out, as a blocking call
// would, or without limit when it has none.
Deadline own_time(int descriptor, std::int32_t option) noexcept {
  timeval kept{};
  socklen_t length = sizeof kept;
  // Zero in both fields is the system's way of saying no time-out. An option that cannot be read
  // is treated the same way.
  if (detail::sys::get_option(descriptor, SOL_SOCKET, option, &kept, &length) != 0 ||
      (kept.tv_sec == 0 && kept.tv_usec == 0)) {
    return {};
  }
  const auto time = std::chrono::seconds(kept.tv_sec) + std::chrono::microseconds(kept.tv_usec);
  // Rounded up, so that 1500 microseconds wait 2 ms and not 1; rounding down would turn anything
  // below a millisecond into no wait at all.
  return Deadline::after(std::chrono::ceil<std::chrono::milliseconds>(time));
}

// One direction of a whole-message transfer: `move_once(offset, flags)`
// makes one send or receive of what is left; `event` is what a wait watches
// for and `own_timeout` the socket option that bounds a call that blocks.
// With a time-out, every call is MSG_DONTWAIT and every wait is bounded by
// what is left of it. Without one, a blocking socket's calls block, and one
// that fails with EAGAIN has run out its own time-out; a non-blocking
// socket's waits are bounded by that time-out as the calls would be.
template <typename MoveOnce>
TransferResult transfer(int descriptor, std::size_t size, std::int16_t event,
                        std::int32_t own_timeout, const Timeout& timeout, const char* operation,
                        MoveOnce move_once) {
  // Refused before the first call, hence a count of 0. A time-out of zero passes: the transfer
  // then moves what it can without waiting.
  if (timeout && timeout->count() < 0) {
    return std::unexpected(TransferError(detail::negative_timeout(operation), 0));
  }
  // Fixed once before the loop, so a peer that trickles single bytes cannot extend the total time.
  const Deadline deadline = Deadline::of(timeout);
  const int flags = timeout ? MSG_DONTWAIT : 0;
  std::size_t done = 0;
  // An empty message succeeds without a single call, so a closed connection goes unnoticed here.
  while (done < size) {
    const ssize_t moved = move_once(done, flags);
    if (moved > 0) {
      // A short count is normal. If 4 of 10 bytes move, the next call starts at offset 4 for the
      // remaining 6.
      done += static_cast<std::size_t>(moved);
      continue;
    }
    // The loop runs only while bytes are wanted, so zero cannot stem from an empty request: on a
    // receive it means the peer has finished sending. The extra `true` sets this failure apart
    // from the others.
    if (moved == 0) {
      return std::unexpected(TransferError(end_of_stream_error(done, size), done, true));
    }
    // POSIX allows the two codes to differ, so both are tested.
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return transfer_failed(operation, errno, done);
    }
    // The mode is looked up only after a call has come back empty-handed, so a transfer that keeps
    // moving pays no extra system call.
    if (!timeout && detail::sys::is_blocking(descriptor)) {
      return transfer_failed(operation, ETIMEDOUT, done);
    }
    // With a time-out, all waits share one deadline. Without one, the socket's own time-out is
    // read afresh and each wait gets all of it, just as each blocking call would.
    const int waited = detail::wait_until(descriptor, event,
                                          timeout ? deadline : own_time(descriptor, own_timeout));
    if (waited <= 0) {
      return transfer_failed(operation, waited == 0 ? ETIMEDOUT : errno, done);
    }
    // An error or hang-up shows in the next call's own failure.
  }
  return {};
}

}  // namespace

MessageError Stream::connect_failed(std::int32_t descriptor, const Address& to) {
  // Saved first, because closing the descriptor at the end of this function may overwrite errno.
  const int errnum = errno;
  // Takes over the descriptor only to close it on return, so the caller must not close it again.
  const OwnedFd made(descriptor);
  return detail::operation_error("Stream.connect", to, errnum);
}

// Until the connect has succeeded the descriptor belongs to the local `socket`, so each failing
// return closes it. Success moves it into the Stream.
Result<Stream> Stream::connect_within(const Address& to, std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) {
    return std::unexpected(detail::negative_timeout("Stream.connect"));
  }
  OwnedFd socket;
  if (const int failed = connect_errno(to, socket, Deadline::after(timeout)); failed != 0) {
    return std::unexpected(detail::operation_error("Stream.connect", to, failed));
  }
  return Stream(std::move(socket));
}

Result<std::array<Stream, 2>> Stream::pair() {
  return detail::owned_pair<Stream>(sock_stream, "Stream.pair");
}

Result<std::int32_t> Stream::send_within(std::span<const std::byte> bytes,
                                         std::chrono::milliseconds timeout) const {
  const int descriptor = this->descriptor();
  return detail::count_within(descriptor, POLLOUT, timeout, "Stream.send", [&](int flags) noexcept {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE; otherwise SIGPIPE would by
    // default end the process.
    return detail::send_call(descriptor, bytes, flags | MSG_NOSIGNAL);
  });
}

Result<std::int32_t> Stream::recv_within(std::span<std::byte> buffer, std::int32_t flags,
                                         std::chrono::milliseconds timeout) const {
  const int descriptor = this->descriptor();
  // Peeking comes through here as a receive with MSG_PEEK, so the flag decides which name an error
  // carries.
  const char* const operation = (flags & MSG_PEEK) != 0 ? "Stream.peek" : "Stream.recv";
  return detail::count_within(descriptor, POLLIN, timeout, operation, [&](int extra) noexcept {
    // The caller's flags are repeated on every attempt; losing MSG_PEEK on a later one would take
    // the bytes out of the queue.
    return detail::recv_call(descriptor, buffer, flags | extra);
  });
}

// Bytes already sent cannot be recalled, so after a failure the peer may hold the front part of
// the message. The count in the error says how much was sent, and resending everything would
// duplicate it.
TransferResult Stream::send_all(std::span<const std::byte> bytes, Timeout timeout) const {
  const int descriptor = this->descriptor();
  return transfer(descriptor, bytes.size(), POLLOUT, SO_SNDTIMEO, timeout, "Stream.send_all",
                  [&](std::size_t offset, int flags) noexcept {
                    return detail::send_call(descriptor, bytes.subspan(offset),
                                             flags | MSG_NOSIGNAL);
                  });
}

// Fills the buffer from the front. On failure the bytes counted in the error are already in place
// and gone from the socket, so a retry has to continue behind them.
TransferResult Stream::recv_exact(std::span<std::byte> buffer, Timeout timeout) const {
  const int descriptor = this->descriptor();
  return transfer(descriptor, buffer.size(), POLLIN, SO_RCVTIMEO, timeout, "Stream.recv_exact",
                  [&](std::size_t offset, int flags) noexcept {
                    return detail::recv_call(descriptor, buffer.subspan(offset), flags);
                  });
}

Result<void> Stream::shutdown(Shutdown how) const {
  // The cast depends on the enumerators of Shutdown having the system's own values.
  return detail::as("Stream.shutdown", handle().shutdown(static_cast<std::int32_t>(how)));
}

Result<Address> Stream::peer_addr() const {
  return detail::as("Stream.peer_addr", handle().peer_addr());
}

// Switching this on turns off Nagle's algorithm, so small writes go out at once and are not held
// back to be merged.
Result<void> Stream::set_nodelay(bool on) const {
  return detail::set_flag_option(handle(), ipproto_tcp, tcp_nodelay, on, "Stream.set_nodelay");
}

Result<bool> Stream::nodelay() const {
  return detail::flag_option(handle(), ipproto_tcp, tcp_nodelay, "Stream.nodelay");
}

// Only switches the probes on or off; when they are sent is up to `set_keepalive_timing`.
Result<void> Stream::set_keepalive(bool on) const {
  return detail::set_flag_option(handle(), sol_socket, so_keepalive, on, "Stream.set_keepalive");
}

Result<bool> Stream::keepalive() const {
  return detail::flag_option(handle(), sol_socket, so_keepalive, "Stream.keepalive");
}

namespace {

// The kernel keeps each of the three as an int of seconds or probes.
Result<std::int32_t> checked_seconds(std::chrono::seconds value, const char* what) {
  // The upper bound makes the cast below lossless: 2147483647 passes and 2147483648 is refused, as
  // is 0.
  if (value.count() < 1 || value.count() > INT_MAX) {
    return std::unexpected(MessageError(
        std::string("Stream.set_keepalive_timing: ") + what + " out of range", EINVAL));
  }
  return static_cast<std::int32_t>(value.count());
}

}  // namespace

// Both times are checked before the first option is set, so one out of range changes nothing. A
// refusal by the system stops at that option and leaves those before it in force. With idle 60,
// interval 10 and count 5, a silent peer is given up after about 60 + 5 * 10 = 110 seconds.
Result<void> Stream::set_keepalive_timing(const KeepaliveTiming& timing) const {
  const auto idle = checked_seconds(timing.idle, "idle");
  if (!idle) {
    return std::unexpected(idle.error());
  }
  const auto interval = checked_seconds(timing.interval, "interval");
  if (!interval) {
    return std::unexpected(interval.error());
  }
  constexpr const char* operation = "Stream.set_keepalive_timing";
  if (auto set = detail::set_int_option(handle(), ipproto_tcp, tcp_keepidle, *idle, operation);
      !set) {
    return set;
  }
  if (auto set = detail::set_int_option(handle(), ipproto_tcp, tcp_keepintvl, *interval, operation);
      !set) {
    return set;
  }
  return detail::set_int_option(handle(), ipproto_tcp, tcp_keepcnt, timing.count, operation);
}

// Reads the three values one after another and fills `timing` only when all are there, so the
// caller never sees a partial set.
Result<KeepaliveTiming> Stream::keepalive_timing() const {
  constexpr const char* operation = "Stream.keepalive_timing";
  KeepaliveTiming timing;
  const auto idle = detail::int_option(handle(), ipproto_tcp, tcp_keepidle, operation);
  if (!idle) {
    return std::unexpected(idle.error());
  }
  const auto interval = detail::int_option(handle(), ipproto_tcp, tcp_keepintvl, operation);
  if (!interval) {
    return std::unexpected(interval.error());
  }
  const auto count = detail::int_option(handle(), ipproto_tcp, tcp_keepcnt, operation);
  if (!count) {
    return std::unexpected(count.error());
  }
  timing.idle = std::chrono::seconds(*idle);
  timing.interval = std::chrono::seconds(*interval);
  timing.count = *count;
  return timing;
}

// No value switches lingering off, so close returns at once and the system sends the rest in the
// background. Five seconds let close wait up to that long for unsent data. Zero seconds is
// different from no value: on TCP, close then drops unsent data and resets the connection.
Result<void> Stream::set_linger(std::optional<std::chrono::seconds> linger) const {
  if (linger && (linger->count() < 0 || linger->count() > INT_MAX)) {
    return std::unexpected(MessageError("Stream.set_linger: time out of range", EINVAL));
  }
  // The leading colons are needed because plain `linger` names the parameter here, which hides the
  // system's struct.
  const ::linger value{.l_onoff = linger ? 1 : 0,
                       .l_linger = linger ? static_cast<int>(linger->count()) : 0};
  return detail::set_option(handle(), sol_socket, so_linger, value, "Stream.set_linger");
}

Result<std::optional<std::chrono::seconds>> Stream::linger() const {
  const auto value = detail::option<::linger>(handle(), sol_socket, so_linger, "Stream.linger");
  if (!value) {
    return std::unexpected(value.error());
  }
  // The switch decides, not the time, as `l_linger` has no meaning while lingering is off. A zero
  // time with the switch on is returned as zero seconds, not as an empty optional.
  if (value->l_onoff == 0) {
    return std::optional<std::chrono::seconds>();
  }
  return std::optional(std::chrono::seconds(value->l_linger));
}

}  // namespace brantle
