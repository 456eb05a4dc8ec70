// SPDX-License-Identifier: MIT
#include "brantle/readiness.hpp"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace brantle {

static_assert(poll_in == POLLIN);
static_assert(poll_out == POLLOUT);
static_assert(poll_err == POLLERR);
static_assert(poll_hup == POLLHUP);
static_assert(poll_rdhup == POLLRDHUP);
static_assert(std::is_same_v<decltype(Readiness::events), decltype(pollfd::revents)>);

namespace {

MessageError negative_timeout(std::string_view operation) {
  return MessageError(std::string(operation) + ": negative time-out", EINVAL);
}

// poll's own form of a time-out, already known not to be negative: whole
// milliseconds, with -1 for no limit.
int poll_milliseconds(std::chrono::milliseconds timeout) noexcept {
  return timeout.count() > INT_MAX ? -1 : static_cast<int>(timeout.count());
}

Result<Readiness> poll_once(Socket socket, std::int16_t events, int milliseconds) {
  // poll skips a negative descriptor and would sleep out the whole time-out.
  if (socket.descriptor() < 0) {
    return std::unexpected(system_error(EBADF));
  }
  pollfd watched{.fd = socket.descriptor(), .events = events, .revents = 0};
  const int ready = ::poll(&watched, 1, milliseconds);
  if (ready == -1) {
    return std::unexpected(last_system_error());
  }
  if (ready == 0) {
    return std::unexpected(system_error(ETIMEDOUT));
  }
  if ((watched.revents & POLLNVAL) != 0) {
    return std::unexpected(system_error(EBADF));
  }
  return Readiness{.events = watched.revents};
}

// The connect proper, on a socket already in non-blocking mode.
Result<void> connect_without_blocking(Socket socket, SocketAddr addr, int milliseconds) {
  auto started = socket.connect(addr);
  if (started || started.error().code() != EINPROGRESS) {
    return started;  // finished at once, as local sockets do, or refused at once
  }
  if (auto finished = poll_once(socket, poll_out, milliseconds); !finished) {
    return std::unexpected(std::move(finished.error()));
  }
  const auto outcome = socket.get_option<std::int32_t>(sol_socket, so_error);
  if (!outcome) {
    return std::unexpected(outcome.error());
  }
  if (*outcome != 0) {
    return std::unexpected(system_error(*outcome));
  }
  return {};
}

}  // namespace

Result<Readiness> wait_ready(Socket socket, std::int16_t events,
                             std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) {
    return std::unexpected(negative_timeout("wait_ready"));
  }
  return poll_once(socket, events, poll_milliseconds(timeout));
}

Result<void> connect_timeout(Socket socket, SocketAddr addr, std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) {
    return std::unexpected(negative_timeout("connect_timeout"));
  }
  const int milliseconds = poll_milliseconds(timeout);
  const auto was_nonblocking = socket.is_nonblocking();
  if (!was_nonblocking) {
    return std::unexpected(was_nonblocking.error());
  }
  if (*was_nonblocking) {
    return connect_without_blocking(socket, addr, milliseconds);
  }
  if (auto switched = socket.set_nonblocking(true); !switched) {
    return switched;
  }
  auto connected = connect_without_blocking(socket, addr, milliseconds);
  // The connect's own failure tells more than a failure to switch back.
  if (auto restored = socket.set_nonblocking(false); !restored && connected) {
    return restored;
  }
  return connected;
}

Result<Accepted> accept_timeout(Socket listening, std::chrono::milliseconds timeout,
                                std::int32_t flags) {
  if (timeout.count() < 0) {
    return std::unexpected(negative_timeout("accept_timeout"));
  }
  if (auto ready = poll_once(listening, poll_in, poll_milliseconds(timeout)); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  return listening.accept(flags);
}

}  // namespace brantle
