// SPDX-License-Identifier: MIT
// A client of the listener: resolves localhost port 1081, connects to the
// first entry that takes the connection, sends one message, shuts down its
// sending side and reads to the end of the stream. The listener sends
// nothing back, so the read ends when it closes the connection.
//   usage: client [MESSAGE]      (default: hello)
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <brantle/owned_socket.hpp>
#include <brantle/resolve.hpp>

namespace {

int fail(std::string_view operation, const brantle::IError& error) {
  std::cerr << operation << ": " << error.str() << '\n';
  return 1;
}

// The first entry that accepts a connection; the owner of each socket that
// failed has closed it already.
brantle::Result<brantle::OwnedSocket> connect_first(const std::vector<brantle::AddrInfo>& entries) {
  brantle::MessageError last("client: localhost resolved to no address");
  for (const brantle::AddrInfo& entry : entries) {
    auto socket = brantle::OwnedSocket::create(entry.family, entry.sock_type, entry.protocol);
    if (!socket) return std::unexpected(std::move(socket.error()));
    const auto connected = (*socket)->connect(entry.addr);
    if (connected) return socket;
    std::cerr << "connect " << entry.addr.str() << ": " << connected.error().str() << '\n';
    last = connected.error();
  }
  return std::unexpected(std::move(last));
}

// Sends all of `bytes`, however many calls that takes; gives the count sent.
brantle::Result<std::int64_t> send_all(brantle::Socket socket, std::span<const std::byte> bytes) {
  std::int64_t total = 0;
  while (!bytes.empty()) {
    // A peer that has gone away gives EPIPE here rather than a SIGPIPE.
    const auto sent = socket.send(bytes, brantle::msg_nosignal);
    if (!sent) return std::unexpected(sent.error());
    total += *sent;
    bytes = bytes.subspan(static_cast<std::size_t>(*sent));
  }
  return total;
}

// Reads until the peer closes; gives the count read.
brantle::Result<std::int64_t> read_to_end(brantle::Socket socket) {
  std::array<std::byte, 4096> buffer{};
  std::int64_t total = 0;
  for (;;) {
    const auto got = socket.recv(buffer, 0);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return total;
    total += *got;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view message = argc > 1 ? argv[1] : "hello";
  const auto entries = brantle::addr_info({
      .host = "localhost",
      .service = "1081",
      .family = brantle::af_unspec,
      .sock_type = brantle::sock_stream,
      .protocol = 0,
      .flags = 0,
  });
  if (!entries) return fail("addr_info", entries.error());

  const auto connection = connect_first(*entries);
  if (!connection) return fail("connect", connection.error());
  const brantle::Socket socket = connection->get();
  const auto peer = socket.peer_addr();
  if (!peer) return fail("peer_addr", peer.error());
  std::cout << "Connected to " << peer->str() << '\n';

  // A server that never closes must not hold the client for ever.
  if (const auto set = socket.set_read_timeout(std::chrono::seconds(10)); !set)
    return fail("set_read_timeout", set.error());

  const auto sent = send_all(socket, std::as_bytes(std::span(message)));
  if (!sent) return fail("send", sent.error());
  std::cout << "Sent " << *sent << " bytes\n";
  // The listener reads once and closes; end of stream tells it nothing more comes.
  if (const auto shut = socket.shutdown(brantle::shut_wr); !shut)
    return fail("shutdown", shut.error());

  const auto received = read_to_end(socket);
  if (!received) return fail("recv", received.error());
  std::cout << "Received " << *received << " bytes\n";
  return 0;
}
