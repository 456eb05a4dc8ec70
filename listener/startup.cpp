// SPDX-License-Identifier: MIT
#include "startup.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brantle/resolve.hpp"
#include "brantle/socket_addr.hpp"
#include "console.hpp"
#include "fatal.hpp"

namespace listener {
namespace {

constexpr std::int32_t listen_backlog = 10;

brantle::AddrInfoRequest listening_request() {
  return brantle::AddrInfoRequest{
      .host = std::nullopt,
      .service = "1081",
      .family = brantle::af_inet6,
      .sock_type = brantle::sock_stream,
      .protocol = 0,
      .flags = brantle::ai_passive,
  };
}

// Address reuse lets a restart bind at once; IPv6-only off lets IPv4 peers
// in through the same socket. Both go on every entry's socket.
void set_listening_options(brantle::Socket socket) {
  value_or_fatal(socket.set_option(brantle::sol_socket, brantle::so_reuseaddr, std::int32_t{1}));
  value_or_fatal(socket.set_option(brantle::ipproto_ipv6, brantle::ipv6_v6only, std::int32_t{0}));
}

}  // namespace

brantle::Socket start_up() {
  const std::vector<brantle::AddrInfo> entries =
      value_or_fatal(brantle::addr_info(listening_request()));

  brantle::Socket listening(-1);
  const brantle::AddrInfo* bound = nullptr;
  for (const brantle::AddrInfo& entry : entries) {
    listening =
        value_or_fatal(brantle::Socket::create(entry.family, entry.sock_type, entry.protocol));
    set_listening_options(listening);
    if (listening.bind(entry.addr)) {
      bound = &entry;
      break;
    }
    // A failed bind only means this entry is taken: try the next one.
    value_or_fatal(listening.close());
    listening = brantle::Socket(-1);
  }
  if (bound == nullptr) {
    error_line({"Cannot create socket..."});
    exit_with(1);
  }

  if (const auto listened = listening.listen(listen_backlog); !listened) {
    error_line({"LISTEN: ", listened.error().str()});
    exit_with(1);
  }
  // The resolved address, not one read back from the socket.
  output_line({"Listening on ", bound->addr.str(), "..."});
  return listening;
}

}  // namespace listener
