// SPDX-License-Identifier: MIT
// A server and a client in one process: a listener on a loopback port the
// system picks, a client that connects to it and sends five bytes whole,
// and the server that accepts it and receives them whole.
#include <array>
#include <iostream>
#include <span>
#include <string_view>

#include <brantle/brantle.hpp>

// Sends "hello" over a loopback connection with both ends in one thread. The listener is bound
// first, since the client needs the port the system picked; the connection then waits in the
// listener's queue until accept takes it. Each result is checked before it is used, and the first
// failure goes to fail, whose 1 becomes the exit status.
int fail(const brantle::IError& error) {
  std::cerr << error.str() << '\n';
  return 1;
}

int main() {
  using namespace brantle;
  const auto any_port = Address::parse("127.0.0.1:0");
  if (!any_port) return fail(any_port.error());
  const auto server = Listener::bind(*any_port);  // closed on every return
  if (!server) return fail(server.error());
  const auto bound = server->local_addr();  // the port the system picked
  if (!bound) return fail(bound.error());

  const auto client = Stream::connect(*bound);
  if (!client) return fail(client.error());
  const std::string_view hello = "hello";
  const auto sent = client->send_all(std::as_bytes(std::span(hello)));
  if (!sent) return fail(sent.error());

  const auto connection = server->accept();  // the stream and the peer's address
  if (!connection) return fail(connection.error());
  std::array<std::byte, 5> buffer{};
  // A stream keeps no message boundaries, so the buffer's five bytes, the length of "hello", set
  // how much is read.
  const auto got = connection->stream.recv_exact(buffer);
  if (!got) return fail(got.error());
  std::cout << "Received " << buffer.size() << " bytes from " << connection->peer << '\n';
}
