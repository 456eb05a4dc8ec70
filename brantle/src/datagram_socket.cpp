// SPDX-License-Identifier: MIT
#include "brantle/datagram_socket.hpp"

#include "options.hpp"

namespace brantle {

namespace {

Result<DatagramSocket> open_datagram(std::int32_t family) {
  auto made = OwnedSocket::create(family, sock_dgram | sock_cloexec, 0);
  if (!made) {
    return std::unexpected(std::move(made.error()));
  }
  return DatagramSocket(std::move(*made));
}

}  // namespace

Result<DatagramSocket> DatagramSocket::open(Family family) {
  return open_datagram(static_cast<std::int32_t>(family));
}

Result<DatagramSocket> DatagramSocket::bind(const Address& addr) {
  auto socket = open_datagram(addr.family());
  if (!socket) {
    return socket;
  }
  if (auto bound = socket->handle().bind(addr.view()); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  return socket;
}

Result<std::array<DatagramSocket, 2>> DatagramSocket::pair() {
  auto ends = OwnedSocket::create_pair(af_unix, sock_dgram | sock_cloexec, 0);
  if (!ends) {
    return std::unexpected(std::move(ends.error()));
  }
  return std::array{DatagramSocket(std::move((*ends)[0])), DatagramSocket(std::move((*ends)[1]))};
}

Result<void> DatagramSocket::set_broadcast(bool on) const {
  return detail::set_flag_option(handle(), sol_socket, so_broadcast, on);
}

Result<bool> DatagramSocket::broadcast() const {
  return detail::flag_option(handle(), sol_socket, so_broadcast);
}

}  // namespace brantle
