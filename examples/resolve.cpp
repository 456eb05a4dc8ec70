// SPDX-License-Identifier: MIT
// Resolves a host and a service and prints each entry's address text.
//   usage: resolve [HOST [SERVICE]]      (defaults: localhost 1081)
#include <iostream>
#include <string>

#include <brantle/resolve.hpp>
#include <brantle/socket.hpp>

namespace {

const char* family_name(std::int32_t family) {
  switch (family) {
    case brantle::af_inet:
      return "IPv4";
    case brantle::af_inet6:
      return "IPv6";
    case brantle::af_unix:
      return "local";
    default:
      return "other";
  }
}

}  // namespace

int main(int argc, char** argv) {
  brantle::AddrInfoRequest request{
      .host = argc > 1 ? argv[1] : "localhost",
      .service = argc > 2 ? argv[2] : "1081",
      .family = brantle::af_unspec,
      .sock_type = brantle::sock_stream,  // one entry per address, not one per socket type
      .protocol = 0,
      .flags = 0,
  };
  const auto entries = brantle::addr_info(request);
  if (!entries) {
    // Resolver errors carry a negative code, so their text is the message alone.
    std::cerr << "resolve " << *request.host << ' ' << *request.service << ": "
              << entries.error().str() << '\n';
    return 1;
  }
  for (const brantle::AddrInfo& entry : *entries) {
    std::cout << family_name(entry.family) << ' ' << entry.addr.str() << '\n';
  }
  return 0;
}
