#include <iostream>

#include <brantle/resolve.hpp>
#include <brantle/socket.hpp>

int main() {
  const auto entries = brantle::addr_info({.host = "localhost", .service = "1081",
                                           .family = brantle::af_unspec,
                                           .sock_type = brantle::sock_stream,
                                           .protocol = 0, .flags = 0});
  if (!entries) {
    std::cerr << "addr_info: " << entries.error().str() << '\n';
    return 1;
  }
  for (const brantle::AddrInfo& entry : *entries) {
    std::cout << entry.addr.str() << '\n';  // such as 127.0.0.1:1081
  }
}
