// SPDX-License-Identifier: MIT
#include <array>
#include <iostream>
#include <span>
#include <string_view>

#include <brantle/owned_socket.hpp>

int fail(const brantle::IError& error) {
  std::cerr << error.str() << '\n';
  return 1;
}

int main() {
  using namespace brantle;
  const auto any_port = Address::parse("127.0.0.1:0");
  if (!any_port) return fail(any_port.error());
  const auto server = OwnedSocket::listen_on(*any_port, 1);  // closed on every return
  if (!server) return fail(server.error());
  const auto bound = server->get().local_addr();  // the port the system picked
  if (!bound) return fail(bound.error());

  const auto client = OwnedSocket::connect_to(*bound);
  if (!client) return fail(client.error());
  const std::string_view hello = "hello";
  const auto sent = client->get().send(std::as_bytes(std::span(hello)), msg_nosignal);
  if (!sent) return fail(sent.error());

  const auto connection = server->accept_connection();  // owns the socket and the address
  if (!connection) return fail(connection.error());
  std::array<std::byte, 16> buffer{};
  const auto got = connection->socket->recv(buffer, 0);
  if (!got) return fail(got.error());
  std::cout << "Received " << *got << " bytes from " << connection->peer.str() << '\n';
}
