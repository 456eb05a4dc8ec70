// SPDX-License-Identifier: MIT
// The program the TLS consumer projects build: a client context, which
// loads the system's trust store, and a handshake that a plain stream
// pair cannot make, so it runs anywhere and needs no network.
#include <chrono>
#include <iostream>
#include <system_error>
#include <utility>

#include <brantle/stream.hpp>
#include <brantle/tls_context.hpp>
#include <brantle/tls_stream.hpp>

int main() {
  const auto context = brantle::TlsContext::client();
  if (!context) {
    std::cerr << context.error().str() << '\n';
    return 1;
  }
  auto ends = brantle::Stream::pair();
  if (!ends) {
    std::cerr << ends.error().str() << '\n';
    return 1;
  }
  // The other end says nothing, so the handshake runs out of time.
  const auto stream = brantle::tls_connect(*context, std::move((*ends)[0]), "localhost",
                                           std::chrono::milliseconds(10));
  if (stream || stream.error() != std::errc::timed_out) {
    std::cerr << "tls consumer: the handshake with a silent peer did not time out\n";
    return 1;
  }
  std::cout << "tls consumer: a client context, and a handshake that timed out\n";
}
