// SPDX-License-Identifier: MIT
// Accepts one TCP connection on 127.0.0.1 and prints its own bound address
// and the peer's numeric address and port, then closes both sockets.
//   usage: accept_one [PORT]     (default 0: a free port the system picks)
#include <charconv>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

#include <brantle/listener.hpp>

namespace {

// Every error names what failed, and where.
int fail(const brantle::IError& error) {
  std::cerr << error.str() << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view port_text = argc > 1 ? argv[1] : "0";
  std::uint16_t port = 0;
  const auto [end, parsed] = std::from_chars(port_text.begin(), port_text.end(), port);
  if (parsed != std::errc() || end != port_text.end())
    return fail(brantle::MessageError("accept_one: not a port: " + std::string(port_text)));
  // Loopback only: nothing outside this machine can connect.
  const auto loopback = brantle::Address::from_ip("127.0.0.1", port);
  if (!loopback) return fail(loopback.error());

  // The listener closes its socket on every return below.
  auto listener = brantle::Listener::bind(*loopback, {.backlog = 1});
  if (!listener) return fail(listener.error());
  // With port 0 the system picks one; the socket knows which.
  const auto local = listener->local_addr();
  if (!local) return fail(local.error());
  // Flushed at once, so that whoever reads the port can connect.
  std::cout << "Listening on " << *local << std::endl;

  auto connection = listener->accept();
  if (!connection) return fail(connection.error());
  std::cout << "Peer " << connection->peer.ip() << " port " << connection->peer.port() << '\n';
  // Closed explicitly, to hear of a failure the owners would drop.
  if (auto closed = connection->stream.close(); !closed) return fail(closed.error());
  if (auto closed = listener->close(); !closed) return fail(closed.error());
  return 0;
}
