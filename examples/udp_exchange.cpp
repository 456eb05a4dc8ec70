// SPDX-License-Identifier: MIT
// A UDP exchange on loopback: two datagram sockets on 127.0.0.1, ports the
// system picks; the first sends "ping" to the second, which answers "pong"
// to whoever sent it. Each side prints the sender and the payload.
#include <array>
#include <cstddef>
#include <iostream>
#include <span>
#include <string_view>
#include <utility>

#include <brantle/datagram_socket.hpp>

namespace {

// Every error names what failed, and where.
int fail(const brantle::IError& error) {
  std::cerr << error.str() << '\n';
  return 1;
}

// A datagram socket bound to 127.0.0.1 on a free port, and that address.
struct Endpoint {
  brantle::DatagramSocket socket;
  brantle::Address address;
};

brantle::Result<Endpoint> loopback_endpoint() {
  const auto any_port = brantle::Address::parse("127.0.0.1:0");
  if (!any_port) return std::unexpected(any_port.error());
  auto socket = brantle::DatagramSocket::bind(*any_port);
  if (!socket) return std::unexpected(std::move(socket.error()));
  auto address = socket->local_addr();
  if (!address) return std::unexpected(std::move(address.error()));
  return Endpoint{.socket = std::move(*socket), .address = *address};
}

// Sends `text` from `sender` to `destination`, receives it on `receiver`,
// prints it, and gives the sender's address as the datagram reported it.
brantle::Result<brantle::Address> pass(const brantle::DatagramSocket& sender,
                                       const brantle::Address& destination,
                                       const brantle::DatagramSocket& receiver,
                                       std::string_view text) {
  const auto sent = sender.send_to(std::as_bytes(std::span(text)), destination);
  if (!sent) return std::unexpected(sent.error());
  std::array<std::byte, 64> buffer{};
  auto datagram = receiver.recv_from(buffer);
  if (!datagram) return std::unexpected(std::move(datagram.error()));
  const std::string_view payload(reinterpret_cast<const char*>(buffer.data()),
                                 static_cast<std::size_t>(datagram->size));
  std::cout << "Received " << datagram->size << " bytes from " << datagram->from.ip() << ": "
            << payload << '\n';
  return datagram->from;
}

}  // namespace

int main() {
  const auto first = loopback_endpoint();
  if (!first) return fail(first.error());
  const auto second = loopback_endpoint();
  if (!second) return fail(second.error());

  const auto asker = pass(first->socket, second->address, second->socket, "ping");
  if (!asker) return fail(asker.error());
  // The reply goes back to the address the datagram came from.
  const auto answerer = pass(second->socket, *asker, first->socket, "pong");
  if (!answerer) return fail(answerer.error());

  const bool senders_known = *asker == first->address && *answerer == second->address;
  std::cout << "Senders are the bound addresses: " << (senders_known ? "yes" : "no") << '\n';
  return senders_known ? 0 : 1;
}
