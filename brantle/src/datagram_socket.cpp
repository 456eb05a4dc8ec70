// SPDX-License-Identifier: MIT
#include "brantle/datagram_socket.hpp"

#include "options.hpp"
#include "owning.hpp"

namespace brantle {

namespace {

Result<DatagramSocket> open_datagram(std::int32_t family) {
  return detail::open_owned<DatagramSocket>(family, sock_dgram);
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
  return detail::owned_pair<DatagramSocket>(sock_dgram);
}

Result<void> DatagramSocket::set_broadcast(bool on) const {
  return detail::set_flag_option(handle(), sol_socket, so_broadcast, on);
}

Result<bool> DatagramSocket::broadcast() const {
  return detail::flag_option(handle(), sol_socket, so_broadcast);
}

}  // namespace brantle
