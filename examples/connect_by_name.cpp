// SPDX-License-Identifier: MIT
// Connecting to a host by name within one deadline: every address the name
// resolves to is tried, the families interleaved, within three seconds in
// all. A listener on a loopback port the system picks stands in for the
// server, so "localhost" has something to reach.
#include <chrono>
#include <iostream>
#include <string>

#include <brantle/brantle.hpp>

namespace {

int fail(const brantle::IError& error) {
  std::cerr << error.str() << '\n';
  return 1;
}

}  // namespace

int main() {
  using namespace brantle;
  using namespace std::chrono_literals;
  const auto any_port = Address::parse("127.0.0.1:0");
  if (!any_port) return fail(any_port.error());
  const auto server = Listener::bind(*any_port);
  if (!server) return fail(server.error());
  const auto bound = server->local_addr();
  if (!bound) return fail(bound.error());
  const std::string port = std::to_string(bound->port());

  // [connect]
  // localhost's addresses raced, IPv6 and IPv4 interleaved: 3 s for them all.
  const auto stream = Stream::connect("localhost", port, {.timeout = 3s});
  if (!stream) return fail(stream.error());  // each address tried, and its error
  const auto peer = stream->peer_addr();
  if (!peer) return fail(peer.error());
  std::cout << "Connected to " << *peer << '\n';
  // [connect]
}
