// SPDX-License-Identifier: MIT
// A client of the listener: connects to HOST at PORT within a few seconds,
// whichever of the host's addresses answers first, sends one message, shuts
// down its sending side and reads to the end of the stream. The listener
// sends nothing back, so the read ends when it closes the connection.
//   usage: client [HOST [PORT [MESSAGE]]]    (default: localhost 1081 hello)
#include <array>
#include <chrono>
#include <cstddef>
#include <iostream>
#include <span>
#include <string>
#include <string_view>

#include <brantle/stream.hpp>

namespace {

// Every error names what failed, and where.
int fail(const brantle::IError& error) {
  std::cerr << error.str() << '\n';
  return 1;
}

// Everything the peer sends until it ends the stream.
brantle::Result<std::string> read_to_end(const brantle::Stream& stream) {
  std::array<std::byte, 4096> buffer{};
  std::string received;
  for (;;) {
    const auto got = stream.recv(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return received;
    received.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(*got));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view host = argc > 1 ? argv[1] : "localhost";
  const std::string_view port = argc > 2 ? argv[2] : "1081";
  const std::string_view message = argc > 3 ? argv[3] : "hello";

  const auto stream = brantle::Stream::connect(host, port, {.timeout = std::chrono::seconds(3)});
  if (!stream) return fail(stream.error());
  const auto peer = stream->peer_addr();
  if (!peer) return fail(peer.error());
  std::cout << "Connected to " << *peer << '\n';

  // A server that never closes must not hold the client for ever.
  if (const auto set = stream->set_read_timeout(std::chrono::seconds(10)); !set)
    return fail(set.error());

  if (const auto sent = stream->send_all(std::as_bytes(std::span(message))); !sent)
    return fail(sent.error());
  std::cout << "Sent " << message.size() << " bytes\n";
  // The listener reads once and closes; end of stream tells it nothing more comes.
  if (const auto shut = stream->shutdown(brantle::Shutdown::write); !shut)
    return fail(shut.error());

  const auto received = read_to_end(*stream);
  if (!received) return fail(received.error());
  std::cout << "Received " << received->size() << " bytes";
  if (!received->empty()) std::cout << ": " << *received;
  std::cout << '\n';
  return 0;
}
