// SPDX-License-Identifier: MIT
// The floor: the listener's socket set-up and its accept, recv, close loop
// with bare system calls and no output at all. Whatever the listener spends
// beyond this is the cost of its library, its lookup and its two lines.
//
// With the argument "writes" it also writes two fixed lines to standard
// error per connection, one call each: the five system calls that the
// listener's output needs, and nothing else, so the listener's distance
// from it is what its library and formatting cost.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr char peer_line[] =
    "Accepted connection. Remote address: ::ffff:127.0.0.1, remote port: 40000\n";
constexpr char data_line[] =
    "Received from client: 64 bytes, data: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n";

}  // namespace

int main(int argc, char** argv) {
  const bool writes = argc > 1 && std::strcmp(argv[1], "writes") == 0;
  const int listening = ::socket(AF_INET6, SOCK_STREAM, 0);
  const int on = 1;
  const int off = 0;
  ::setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(listening, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 wildcard{};
  wildcard.sin6_family = AF_INET6;
  wildcard.sin6_port = htons(1081);
  wildcard.sin6_addr = in6addr_any;
  if (::bind(listening, reinterpret_cast<const sockaddr*>(&wildcard), sizeof wildcard) != 0 ||
      ::listen(listening, 10) != 0) {
    return 1;
  }
  for (;;) {
    // The peer address is taken as the listener takes it, though unused.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int connection = ::accept(listening, reinterpret_cast<sockaddr*>(&peer), &length);
    if (connection < 0) {
      return 1;
    }
    if (writes && ::write(STDERR_FILENO, peer_line, sizeof peer_line - 1) < 0) {
      return 1;
    }
    char buffer[512] = {};
    if (::recv(connection, buffer, sizeof buffer, 0) < 0) {
      return 1;
    }
    if (writes && ::write(STDERR_FILENO, data_line, sizeof data_line - 1) < 0) {
      return 1;
    }
    ::close(connection);
  }
}
