// SPDX-License-Identifier: MIT
// Tries to connect to localhost port 1081, giving each of its addresses two
// seconds instead of the system's minutes of retries, and says how it went:
//   "Connected to localhost port 1081"                    exit status 0
//   "Nobody is listening on localhost port 1081"          exit status 1
//   "No answer from localhost port 1081 within 2 seconds" exit status 1
// Any other failure goes to standard error with exit status 2.
//   usage: connect_timeout
#include <chrono>
#include <iostream>
#include <optional>
#include <system_error>

#include <brantle/owned_socket.hpp>
#include <brantle/readiness.hpp>
#include <brantle/resolve.hpp>

namespace {

constexpr std::chrono::seconds patience{2};

}  // namespace

int main() {
  const auto entries = brantle::addr_info({
      .host = "localhost",
      .service = "1081",
      .family = brantle::af_unspec,
      .sock_type = brantle::sock_stream,
      .protocol = 0,
      .flags = 0,
  });
  if (!entries) {
    std::cerr << "addr_info: " << entries.error().str() << '\n';
    return 2;
  }

  bool refused = false;
  bool unanswered = false;
  std::optional<brantle::MessageError> other;
  for (const brantle::AddrInfo& entry : *entries) {
    // Closed when it goes out of scope, connected or not.
    auto socket = brantle::OwnedSocket::create(entry.family, entry.sock_type, entry.protocol);
    if (!socket) {
      other = socket.error();
      continue;
    }
    const auto connected = brantle::connect_timeout(socket->get(), entry.addr, patience);
    if (connected) {
      std::cout << "Connected to localhost port 1081\n";
      return 0;
    }
    if (connected.error() == std::errc::connection_refused) {
      refused = true;
    } else if (connected.error() == std::errc::timed_out) {
      unanswered = true;
    } else {
      other = connected.error();
    }
  }

  // Silence says more than a refusal: something there drops the attempts.
  if (unanswered) {
    std::cout << "No answer from localhost port 1081 within " << patience.count() << " seconds\n";
    return 1;
  }
  if (refused) {
    std::cout << "Nobody is listening on localhost port 1081\n";
    return 1;
  }
  std::cerr << "connect_timeout: " << (other ? other->str() : "localhost has no address") << '\n';
  return 2;
}
