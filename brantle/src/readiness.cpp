// SPDX-License-Identifier: MIT
#include "brantle/readiness.hpp"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <type_traits>

#include "deadline.hpp"
#include "sys.hpp"

namespace brantle {

static_assert(std::is_same_v<decltype(Readiness::events), decltype(pollfd::revents)>);

namespace {

// The errno of a wait that did not see `events`: poll's own, ETIMEDOUT or
// EBADF; 0 when they came.
int wait_errno(int descriptor, std::int16_t events, std::chrono::milliseconds timeout,
               std::int16_t* reported) noexcept {
  const int waited =
      detail::wait_until(descriptor, events, detail::Deadline::after(timeout), reported);
  if (waited < 0) {
    return errno;
  }
  return waited == 0 ? ETIMEDOUT : 0;
}

// The connect proper, on a socket already in non-blocking mode, as an errno
// (0 for connected): nothing is allocated, so the caller can restore the
// blocking mode before any error value is built.
int connect_errno(int descriptor, SocketAddr addr, std::chrono::milliseconds timeout) noexcept {
  if (detail::sys::connect(descriptor, addr) == 0) {
    return 0;  // at once, as local sockets do
  }
  if (errno != EINPROGRESS) {
    return errno;  // refused at once
  }
  if (const int failed = wait_errno(descriptor, poll_out, timeout, nullptr); failed != 0) {
    return failed;
  }
  return detail::sys::pending_error(descriptor);
}

}  // namespace

Result<Readiness> wait_ready(Socket socket, std::int16_t events,
                             std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) {
    return std::unexpected(detail::negative_timeout("wait_ready"));
  }
  Readiness ready;
  if (const int failed = wait_errno(socket.descriptor(), events, timeout, &ready.events);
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
  const int flags = detail::sys::status_flags(descriptor);
  if (flags == -1) {
    return std::unexpected(last_system_error());
  }
  const bool switch_mode = (flags & O_NONBLOCK) == 0;
  if (switch_mode && detail::sys::set_status_flags(descriptor, flags | O_NONBLOCK) == -1) {
    return std::unexpected(last_system_error());
  }
  const int failed = connect_errno(descriptor, addr, timeout);
  const int restore_failed =
      switch_mode && detail::sys::set_status_flags(descriptor, flags) == -1 ? errno : 0;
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
  if (const int failed = wait_errno(listening.descriptor(), poll_in, timeout, nullptr);
      failed != 0) {
    return std::unexpected(system_error(failed));
  }
  return listening.accept(flags);
}

}  // namespace brantle
