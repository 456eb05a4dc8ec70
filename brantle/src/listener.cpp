// SPDX-License-Identifier: MIT
#include "brantle/listener.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "deadline.hpp"
#include "failure.hpp"
#include "sys.hpp"

namespace brantle {

namespace {

constexpr const char* bind_operation = "Listener.bind";
constexpr const char* accept_operation = "Listener.accept";

bool is_ip(std::int32_t family) noexcept { return family == af_inet || family == af_inet6; }

int set_flag(int descriptor, int level, int name, bool on) noexcept {
  const int value = on ? 1 : 0;
  return detail::sys::set_option(descriptor, level, name, &value, sizeof value);
}

// Every step as the system call it is, so that a step that fails leaves its
// errno for the one error the bind gives.
int set_up(int descriptor, const Address& addr, const ListenOptions& options) noexcept {
  const std::int32_t family = addr.family();
  if (options.reuse_address && is_ip(family) &&
      set_flag(descriptor, SOL_SOCKET, SO_REUSEADDR, true) != 0) {
    return -1;
  }
  if (options.reuse_port && set_flag(descriptor, SOL_SOCKET, SO_REUSEPORT, true) != 0) {
    return -1;
  }
  if (options.ipv6_only && family == af_inet6 &&
      set_flag(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, *options.ipv6_only) != 0) {
    return -1;
  }
  if (detail::sys::bind(descriptor, addr.view()) != 0) {
    return -1;
  }
  return detail::sys::listen(descriptor, options.backlog);
}

}  // namespace

// On a failed step `listener` goes out of scope and closes the socket, after
// the step's error was taken.
Result<Listener> Listener::bind(const Address& addr, ListenOptions options) {
  const int type = SOCK_STREAM | SOCK_CLOEXEC | (options.nonblocking ? SOCK_NONBLOCK : 0);
  const int descriptor = detail::sys::open_socket(addr.family(), type, 0);
  Result<Listener> listener(std::in_place, OwnedFd(descriptor));
  if (descriptor < 0 || set_up(descriptor, addr, options) != 0) {
    listener = std::unexpected(detail::operation_error(bind_operation, addr, errno));
  }
  return listener;
}

void Listener::accept_failed(Result<Connection>& accepted) const {
  accepted = std::unexpected(
      detail::operation_error(accept_operation, detail::waiting_errno(errno, descriptor(), 0)));
}

Result<Connection> Listener::accept_within(std::chrono::milliseconds timeout) const {
  if (timeout.count() < 0) {
    return std::unexpected(detail::negative_timeout(accept_operation));
  }
  const int waited = detail::wait_until(descriptor(), POLLIN, detail::Deadline::after(timeout));
  if (waited <= 0) {
    return std::unexpected(
        detail::operation_error(accept_operation, waited == 0 ? ETIMEDOUT : errno));
  }
  return accept_now();
}

}  // namespace brantle
