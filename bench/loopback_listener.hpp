// SPDX-License-Identifier: MIT
// The floors' listening socket, in bare system calls as the rest of them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace bench {

// A non-blocking TCP socket listening on 127.0.0.1 at the port `port_text`
// names, with room for a thousand connections at once; -1 when it cannot.
// With `share_port`, SO_REUSEPORT: several such sockets take the port
// together and the kernel spreads the incoming connections over them.
inline int listen_on_loopback(const char* port_text, bool share_port = false) {
  const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (share_port && ::setsockopt(listening, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    ::close(listening);
    return -1;
  }
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_port = htons(static_cast<std::uint16_t>(std::strtol(port_text, nullptr, 10)));
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listening, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) != 0 ||
      ::listen(listening, 4096) != 0) {
    ::close(listening);
    return -1;
  }
  return listening;
}

}  // namespace bench
