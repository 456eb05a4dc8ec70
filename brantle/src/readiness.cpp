#include "brantle/readiness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <type_traits>
#include <utility>

#include "deadline.hpp"

namespace brantle {

static_assert(std::is_same_v<decltype(Readiness::events), decltype(pollfd::revents)>);

namespace {

// The errno of a failed poll, or ETIMEDOUT, EBADF; 0 when `events` came.
int poll_errno(int descriptor, std::int16_t events, int milliseconds, Readiness& ready) noexcept {
  // poll skips a negative descriptor and would sleep out the whole time-out.
  if (descriptor < 0) {
    return EBADF;
  }
  pollfd watched{.fd = descriptor, .events = events, .revents = 0};
  const int count = ::poll(&watched, 1, milliseconds);
  if (count == -1) {
    return errno;
  }
  if (count == 0) {
    return ETIMEDOUT;
  }
  if ((watched.revents & POLLNVAL) != 0) {
    return EBADF;
  }
  ready.events = watched.revents;
  return 0;
}

// The connect proper, on a socket already in non-blocking mode, as an errno
// (0 for connected): nothing is allocated, so the caller can restore the
// blocking mode before any error value is built.
int connect_errno(int descriptor, SocketAddr addr, int milliseconds) noexcept {
  if (::connect(descriptor, reinterpret_cast<const sockaddr*>(addr.ptr()), addr.size()) == 0) {
    return 0;  // at once, as local sockets do
  }
  if (errno != EINPROGRESS) {
    return errno;  // refused at once
  }
  Readiness ignored;
  if (const int failed = poll_errno(descriptor, poll_out, milliseconds, ignored); failed != 0) {
    return failed;
  }
  int outcome = 0;
  socklen_t length = sizeof outcome;
  if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &outcome, &length) == -1) {
    return errno;
  }
  return outcome;
}

// fcntl's interface is variadic.
// NOLINTBEGIN(cppcoreguidelines-pro-type-vararg)
int status_flags(int descriptor) noexcept { return ::fcntl(descriptor, F_GETFL); }
bool set_status_flags(int descriptor, int flags) noexcept {
  return ::fcntl(descriptor, F_SETFL, flags) != -1;
}
// NOLINTEND(cppcoreguidelines-pro-type-vararg)

}  // namespace

Result<Readiness> wait_ready(Socket socket, std::int16_t events,
                             std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) {
    return std::unexpected(detail::negative_timeout("wait_ready"));
  }
  Readiness ready;
  if (const int failed =
          poll_errno(socket.descriptor(), events, detail::poll_milliseconds(timeout), ready);
      failed != 0) {
    return std::unexpected(system_error(failed));
  }
  return ready;
}

Result<void> connect_timeout(Socket socket, SocketAddr addr, std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) {
    return std::unexpected(detail::negative_timeout("connect_timeout"));
  }
  const int descriptor = socket.descriptor();
  const int flags = status_flags(descriptor);
  if (flags == -1) {
    return std::unexpected(last_system_error());
  }
  const bool switch_mode = (flags & O_NONBLOCK) == 0;
  if (switch_mode && !set_status_flags(descriptor, flags | O_NONBLOCK)) {
    return std::unexpected(last_system_error());
  }
  const int failed = connect_errno(descriptor, addr, detail::poll_milliseconds(timeout));
  const int restore_failed = switch_mode && !set_status_flags(descriptor, flags) ? errno : 0;
  // The connect's own failure tells more than a failure to switch back.
  if (failed != 0) {
    return std::unexpected(system_error(failed));
  }
  if (restore_failed != 0) {
    return std::unexpected(system_error(restore_failed));
  }
  return {};
}

Result<Accepted> accept_timeout(Socket listening, std::chrono::milliseconds timeout,
                                std::int32_t flags) {
  if (timeout.count() < 0) {
    return std::unexpected(detail::negative_timeout("accept_timeout"));
  }
  Readiness ignored;
  if (const int failed =
          poll_errno(listening.descriptor(), poll_in, detail::poll_milliseconds(timeout), ignored);
      failed != 0) {
    return std::unexpected(system_error(failed));
  }
  return listening.accept(flags);
}

}  // namespace brantle
