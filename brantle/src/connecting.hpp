// SPDX-License-Identifier: MIT
// The steps of a connect that does not block, shared by the timed connect
// and the race over many addresses: each an errno, so that a connect that
// succeeds builds no error value.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "brantle/address.hpp"
#include "brantle/owned_fd.hpp"
#include "sys.hpp"

namespace brantle::detail {

/// The outcome of starting a non-blocking connect.
enum class Started : std::uint8_t { connected, in_flight, failed };

/// Opens a non-blocking, close-on-exec stream socket of `to`'s family into
/// `socket` and starts connecting it: connected at once (as a local socket
/// is), in flight, or failed with `errno` set, `socket` then closed.
[[nodiscard]] inline Started start_connect(const Address& to, OwnedFd& socket) noexcept {
  socket.reset(sys::open_socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) {
    return Started::failed;
  }
  if (sys::connect(socket.descriptor(), to.view()) == 0) {
    return Started::connected;
  }
  if (errno == EINPROGRESS) {
    return Started::in_flight;
  }
  const int failed = errno;
  socket.reset();
  errno = failed;
  return Started::failed;
}

/// Leaves non-blocking mode, as a connected stream is handed over: 0, or
/// the errno of the failed fcntl.
[[nodiscard]] inline int make_blocking(int descriptor) noexcept {
  const int flags = sys::status_flags(descriptor);
  if (flags == -1 || sys::set_status_flags(descriptor, flags & ~O_NONBLOCK) == -1) {
    return errno;
  }
  return 0;
}

}  // namespace brantle::detail
