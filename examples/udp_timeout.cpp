// SPDX-License-Identifier: MIT
// UDP with a time-out: a receive waits at most two seconds for a datagram,
// so a lost datagram costs two seconds, not a hang. The sender is a second
// socket on loopback; a second receive, with nothing sent, shows the
// time-out.
#include <array>
#include <chrono>
#include <cstddef>
#include <iostream>
#include <span>
#include <string_view>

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
  const auto socket = DatagramSocket::bind(*any_port);
  if (!socket) return fail(socket.error());
  const auto bound = socket->local_addr();
  if (!bound) return fail(bound.error());
  const auto sender = DatagramSocket::bind(*any_port);
  if (!sender) return fail(sender.error());
  const std::string_view ping = "ping";
  if (const auto sent = sender->send_to(std::as_bytes(std::span(ping)), *bound); !sent)
    return fail(sent.error());

  // [udp]
  // A datagram within 2 s, or std::errc::timed_out: a lost datagram is no hang.
  std::array<std::byte, 1500> buffer{};
  const auto datagram = socket->recv_from(buffer, 2s);
  if (!datagram) return fail(datagram.error());
  std::cout << "Received " << datagram->size << " bytes from " << datagram->from << '\n';
  // [udp]

  const auto nothing = socket->recv_from(buffer, 100ms);
  if (nothing || nothing.error() != std::errc::timed_out) {
    std::cerr << "a wait with nothing sent did not time out\n";
    return 1;
  }
  std::cout << "Then nothing for 100 ms: " << nothing.error().str() << '\n';
}
