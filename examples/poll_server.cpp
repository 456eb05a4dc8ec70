// SPDX-License-Identifier: MIT
// A server of many connections on one thread: one PollSet watches the
// listener and every connection, each known by its token, and the server
// echoes what each peer sends. Three clients in the same program connect
// and send first; the server stops once half a second passes without an
// event. Its echo blocks until sent; examples/echo_server.cpp never waits
// on a slow reader.
#include <array>
#include <chrono>
#include <cstddef>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <brantle/brantle.hpp>

namespace {

int fail(const brantle::IError& error) {
  std::cerr << error.str() << '\n';
  return 1;
}

// Accepts a connection and watches it under the token after the last peer's.
void accept_peer(const brantle::Listener& server, const brantle::PollSet& poll,
                 std::vector<brantle::Stream>& peers) {
  auto connection = server.accept();
  if (!connection) return;
  if (poll.add(connection->stream, brantle::PollEvents::readable, peers.size() + 1)) {
    peers.push_back(std::move(connection->stream));
  }
}

// Sends back what came. A peer that closed, or failed, is closed here,
// which also takes it out of the set.
void echo(brantle::Stream& peer) {
  std::array<std::byte, 512> buffer{};
  const auto got = peer.recv(buffer);
  const bool open =
      got && *got > 0 && peer.send_all(std::span(buffer).first(static_cast<std::size_t>(*got)));
  if (!open) std::ignore = peer.close();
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
  std::vector<Stream> clients;
  for (int i = 1; i <= 3; ++i) {
    auto client = Stream::connect(*bound);
    if (!client) return fail(client.error());
    const std::string hello = "hello " + std::to_string(i);
    if (const auto sent = client->send_all(std::as_bytes(std::span(hello))); !sent)
      return fail(sent.error());
    clients.push_back(std::move(*client));
  }

  // [poll]
  const auto poll = PollSet::create();
  if (!poll) return fail(poll.error());
  if (const auto added = poll->add(*server, PollEvents::readable, 0); !added)
    return fail(added.error());
  std::vector<Stream> peers;  // peers[i] has token i + 1; the listener has 0
  std::array<PollEvent, 64> events{};
  while (const auto ready = poll->wait(events, 500ms)) {
    if (*ready == 0) break;  // half a second without an event: done
    for (const PollEvent& event : std::span(events).first(*ready)) {
      if (event.token() == 0)
        accept_peer(*server, *poll, peers);
      else
        echo(peers[event.token() - 1]);
    }
  }
  // [poll]

  for (const Stream& client : clients) {
    std::array<std::byte, 7> echoed{};
    if (const auto got = client.recv_exact(echoed); !got) return fail(got.error());
    std::cout << "Echoed: "
              << std::string_view(reinterpret_cast<const char*>(echoed.data()), echoed.size())
              << '\n';
  }
  std::cout << "Served " << peers.size() << " connections on one thread\n";
}
