// SPDX-License-Identifier: MIT
#include "owning.hpp"

#include <sys/socket.h>

#include <chrono>
#include <stdexcept>
#include <utility>

#include "brantle/listener.hpp"

namespace brantle::testing {

// Builds the addresses and sockets that tests start from. loopback_address and raw_socket throw
// std::logic_error on failure, while the functions returning Result hand the library's error to
// the caller. tcp_pair joins a listener, a connect and an accept into one connected pair.
Address loopback_address(Loopback family, std::uint16_t port) {
  const auto made = Address::from_ip(family == Loopback::ipv4 ? "127.0.0.1" : "::1", port);
  if (!made) {
    throw std::logic_error(made.error().str());
  }
  return *made;
}

OwnedFd raw_socket(int family, int type) {
  const int descriptor = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (descriptor < 0) {
    throw std::logic_error("socket failed");
  }
  return OwnedFd(descriptor);
}

Result<OwnedFd> owned_socket(std::int32_t family, std::int32_t sock_type, std::int32_t protocol) {
  const auto made = Socket::create(family, sock_type, protocol);
  if (!made) {
    return std::unexpected(made.error());
  }
  // The OwnedFd takes over the bare descriptor number, so nothing else may close it from here on.
  return OwnedFd(made->descriptor());
}

Result<std::array<OwnedFd, 2>> owned_pair(std::int32_t family, std::int32_t sock_type,
                                          std::int32_t protocol) {
  const auto made = Socket::create_pair(family, sock_type, protocol);
  if (!made) {
    return std::unexpected(made.error());
  }
  return std::array{OwnedFd((*made)[0].descriptor()), OwnedFd((*made)[1].descriptor())};
}

Result<std::array<Stream, 2>> tcp_pair() {
  auto listener = Listener::bind(loopback_address(Loopback::ipv4));
  if (!listener) {
    return std::unexpected(listener.error());
  }
  // The bind used port 0, which lets the system pick a free port, so the real one must be read
  // back before connecting.
  auto bound = listener->local_addr();
  if (!bound) {
    return std::unexpected(bound.error());
  }
  // Connecting before accepting works on one thread because the kernel completes the handshake
  // into the listener's queue.
  auto client = Stream::connect(*bound, std::chrono::seconds(5));
  if (!client) {
    return std::unexpected(client.error());
  }
  auto accepted = listener->accept(std::chrono::seconds(5));
  if (!accepted) {
    return std::unexpected(accepted.error());
  }
  // Element 0 is the accepted side, element 1 the connecting one.
  return std::array{std::move(accepted->stream), std::move(*client)};
}

}  // namespace brantle::testing
