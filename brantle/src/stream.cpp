// SPDX-License-Identifier: MIT
#include "brantle/stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "deadline.hpp"
#include "options.hpp"
#include "owning.hpp"

namespace brantle {

using detail::Deadline;

namespace {

Result<Stream> open_stream(std::int32_t family) {
  return detail::open_owned<Stream>(family, sock_stream);
}

MessageError end_of_stream_error(std::size_t received, std::size_t wanted) {
  return MessageError("Stream.recv_exact: end of stream after " + std::to_string(received) +
                      " of " + std::to_string(wanted) + " bytes");
}

// One direction of a whole-message transfer: `move_once(offset, flags)` makes
// one send or receive of what is left; `event` is what a wait watches for.
// Without a deadline a call blocks as the socket's mode says, and on a
// non-blocking socket a poll without limit stands in for the blocking; with
// one, every call is MSG_DONTWAIT and every wait is bounded by what is left.
template <typename MoveOnce>
TransferResult transfer(Socket socket, std::size_t size, std::int16_t event, Deadline deadline,
                        bool timed, MoveOnce move_once) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t moved = move_once(done, timed ? MSG_DONTWAIT : 0);
    if (moved > 0) {
      done += static_cast<std::size_t>(moved);
      continue;
    }
    if (moved == 0) {
      return std::unexpected(TransferError(end_of_stream_error(done, size), done, true));
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(TransferError(last_system_error(), done));
    }
    const int milliseconds = deadline.remaining_milliseconds();
    if (milliseconds == 0) {
      return std::unexpected(TransferError(system_error(ETIMEDOUT), done));
    }
    pollfd watched{.fd = socket.descriptor(), .events = event, .revents = 0};
    const int ready = ::poll(&watched, 1, milliseconds);
    if (ready == -1) {
      return std::unexpected(TransferError(last_system_error(), done));
    }
    if (ready == 0) {
      return std::unexpected(TransferError(system_error(ETIMEDOUT), done));
    }
    // An error or hang-up shows in the next call's own failure.
  }
  return {};
}

std::size_t capped(std::size_t size) noexcept { return std::min<std::size_t>(size, INT_MAX); }

TransferResult send_bytes(Socket socket, std::span<const std::byte> bytes, Deadline deadline,
                          bool timed) {
  return transfer(socket, bytes.size(), POLLOUT, deadline, timed,
                  [&](std::size_t offset, int flags) {
                    return ::send(socket.descriptor(), bytes.data() + offset,
                                  capped(bytes.size() - offset), flags | MSG_NOSIGNAL);
                  });
}

TransferResult recv_bytes(Socket socket, std::span<std::byte> buffer, Deadline deadline,
                          bool timed) {
  return transfer(socket, buffer.size(), POLLIN, deadline, timed,
                  [&](std::size_t offset, int flags) {
                    return ::recv(socket.descriptor(), buffer.data() + offset,
                                  capped(buffer.size() - offset), flags);
                  });
}

TransferResult refuse_negative(const char* operation) {
  return std::unexpected(TransferError(detail::negative_timeout(operation), 0));
}

}  // namespace

Result<Stream> Stream::connect(const Address& to) {
  auto stream = open_stream(to.family());
  if (!stream) {
    return stream;
  }
  if (auto connected = stream->handle().connect(to.view()); !connected) {
    return std::unexpected(std::move(connected.error()));
  }
  return stream;
}

Result<Stream> Stream::connect(const Address& to, std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) {
    return std::unexpected(detail::negative_timeout("Stream.connect"));
  }
  auto stream = open_stream(to.family());
  if (!stream) {
    return stream;
  }
  if (auto connected = connect_timeout(stream->handle(), to.view(), timeout); !connected) {
    return std::unexpected(std::move(connected.error()));
  }
  return stream;
}

Result<std::array<Stream, 2>> Stream::pair() { return detail::owned_pair<Stream>(sock_stream); }

TransferResult Stream::send_all(std::span<const std::byte> bytes) const {
  return send_bytes(handle(), bytes, Deadline(), false);
}

TransferResult Stream::send_all(std::span<const std::byte> bytes,
                                std::chrono::milliseconds timeout) const {
  if (timeout.count() < 0) {
    return refuse_negative("Stream.send_all");
  }
  return send_bytes(handle(), bytes, Deadline::after(timeout), true);
}

TransferResult Stream::recv_exact(std::span<std::byte> buffer) const {
  return recv_bytes(handle(), buffer, Deadline(), false);
}

TransferResult Stream::recv_exact(std::span<std::byte> buffer,
                                  std::chrono::milliseconds timeout) const {
  if (timeout.count() < 0) {
    return refuse_negative("Stream.recv_exact");
  }
  return recv_bytes(handle(), buffer, Deadline::after(timeout), true);
}

Result<void> Stream::set_nodelay(bool on) const {
  return detail::set_flag_option(handle(), ipproto_tcp, tcp_nodelay, on);
}

Result<bool> Stream::nodelay() const {
  return detail::flag_option(handle(), ipproto_tcp, tcp_nodelay);
}

Result<void> Stream::set_keepalive(bool on) const {
  return detail::set_flag_option(handle(), sol_socket, so_keepalive, on);
}

Result<bool> Stream::keepalive() const {
  return detail::flag_option(handle(), sol_socket, so_keepalive);
}

namespace {

// The kernel keeps each of the three as an int of seconds or probes.
Result<std::int32_t> checked_seconds(std::chrono::seconds value, const char* what) {
  if (value.count() < 1 || value.count() > INT_MAX) {
    return std::unexpected(MessageError(
        std::string("Stream.set_keepalive_timing: ") + what + " out of range", EINVAL));
  }
  return static_cast<std::int32_t>(value.count());
}

}  // namespace

Result<void> Stream::set_keepalive_timing(const KeepaliveTiming& timing) const {
  const auto idle = checked_seconds(timing.idle, "idle");
  if (!idle) {
    return std::unexpected(idle.error());
  }
  const auto interval = checked_seconds(timing.interval, "interval");
  if (!interval) {
    return std::unexpected(interval.error());
  }
  if (auto set = detail::set_int_option(handle(), ipproto_tcp, tcp_keepidle, *idle); !set) {
    return set;
  }
  if (auto set = detail::set_int_option(handle(), ipproto_tcp, tcp_keepintvl, *interval); !set) {
    return set;
  }
  return detail::set_int_option(handle(), ipproto_tcp, tcp_keepcnt, timing.count);
}

Result<KeepaliveTiming> Stream::keepalive_timing() const {
  KeepaliveTiming timing;
  const auto idle = detail::int_option(handle(), ipproto_tcp, tcp_keepidle);
  if (!idle) {
    return std::unexpected(idle.error());
  }
  const auto interval = detail::int_option(handle(), ipproto_tcp, tcp_keepintvl);
  if (!interval) {
    return std::unexpected(interval.error());
  }
  const auto count = detail::int_option(handle(), ipproto_tcp, tcp_keepcnt);
  if (!count) {
    return std::unexpected(count.error());
  }
  timing.idle = std::chrono::seconds(*idle);
  timing.interval = std::chrono::seconds(*interval);
  timing.count = *count;
  return timing;
}

Result<void> Stream::set_linger(std::optional<std::chrono::seconds> linger) const {
  if (linger && (linger->count() < 0 || linger->count() > INT_MAX)) {
    return std::unexpected(MessageError("Stream.set_linger: time out of range", EINVAL));
  }
  const ::linger value{.l_onoff = linger ? 1 : 0,
                       .l_linger = linger ? static_cast<int>(linger->count()) : 0};
  return handle().set_option(sol_socket, so_linger, value);
}

Result<std::optional<std::chrono::seconds>> Stream::linger() const {
  const auto value = handle().get_option<::linger>(sol_socket, so_linger);
  if (!value) {
    return std::unexpected(value.error());
  }
  if (value->l_onoff == 0) {
    return std::optional<std::chrono::seconds>();
  }
  return std::optional(std::chrono::seconds(value->l_linger));
}

}  // namespace brantle
