#include "brantle/listener.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "deadline.hpp"

namespace brantle {

namespace {

bool is_ip(std::int32_t family) noexcept { return family == af_inet || family == af_inet6; }

Result<void> set_up(const Listener& listener, const Address& addr, const ListenOptions& options) {
  const std::int32_t family = addr.family();
  if (options.reuse_address && is_ip(family)) {
    if (auto set = listener.set_reuse_address(true); !set) {
      return set;
    }
  }
  if (options.reuse_port) {
    if (auto set = listener.set_reuse_port(true); !set) {
      return set;
    }
  }
  if (options.ipv6_only && family == af_inet6) {
    if (auto set = listener.set_ipv6_only(*options.ipv6_only); !set) {
      return set;
    }
  }
  return {};
}

}  // namespace

// On a failed step `listener` goes out of scope and closes the socket, after
// the step's error was taken.
Result<Listener> Listener::bind(const Address& addr, ListenOptions options) {
  const std::int32_t type = sock_stream | sock_cloexec | (options.nonblocking ? sock_nonblock : 0);
  auto made = OwnedSocket::create(addr.family(), type, 0);
  if (!made) {
    return std::unexpected(std::move(made.error()));
  }
  Result<Listener> listener(std::in_place, std::move(*made));
  if (auto ready = set_up(*listener, addr, options); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  if (auto bound = listener->handle().bind(addr.view()); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  if (auto listening = listener->handle().listen(options.backlog); !listening) {
    return std::unexpected(std::move(listening.error()));
  }
  return listener;
}

// The peer's address is written straight into the result, so taking a
// connection costs the one call and no allocation.
Result<Connection> Listener::accept() const {
  Result<Connection> accepted(std::in_place);
  Address& peer = accepted->peer;
  socklen_t length = Address::capacity;
  const int descriptor = ::accept4(
      handle().descriptor(), static_cast<sockaddr*>(peer.system_storage()), &length, SOCK_CLOEXEC);
  if (descriptor == -1) {
    return std::unexpected(last_system_error());
  }
  peer.set_size(length);
  accepted->stream = Stream(OwnedSocket(Socket(descriptor)));
  return accepted;
}

Result<Connection> Listener::accept(std::chrono::milliseconds timeout) const {
  if (timeout.count() < 0) {
    return std::unexpected(detail::negative_timeout("Listener.accept"));
  }
  if (auto ready = wait_ready(poll_in, timeout); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  return accept();
}

}  // namespace brantle
