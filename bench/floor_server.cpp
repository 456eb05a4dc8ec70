// SPDX-License-Identifier: MIT
// The floor: the listener's socket set-up and its accept, recv, close loop
// with bare system calls and no output at all. Whatever the listener spends
// beyond this is the cost of its library, its lookup and its two lines.
//
// With the argument "writes" it also writes two fixed lines to standard
// error per connection, one call each: the five system calls that the
// listener's output needs, and nothing else, so the listener's distance
// from it is what its library and formatting cost.
//
// With "libc" it does the listener's whole work on bare libc: the numeric
// lookup of the peer with getnameinfo, and the two lines built from it and
// from the received bytes in a buffer on the stack, one write each. The
// listener's distance from it is what its library and its console cost.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string_view>

namespace {

constexpr char peer_line[] =
    "Accepted connection. Remote address: ::ffff:127.0.0.1, remote port: 40000\n";
constexpr char data_line[] =
    "Received from client: 64 bytes, data: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n";

// Appends `text` at `at`; the caller's buffer has room for every line.
char* put(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// The listener's peer line for `peer`; false when the lookup fails.
bool write_peer_line(const sockaddr_storage& peer, socklen_t length) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&peer), length, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return false;
  }
  char line[256];
  char* end = put(line, "Accepted connection. Remote address: ");
  end = put(end, host);
  end = put(end, ", remote port: ");
  end = put(end, port);
  *end++ = '\n';
  return ::write(STDERR_FILENO, line, static_cast<std::size_t>(end - line)) >= 0;
}

// The listener's data line for `count` bytes received into `buffer`.
bool write_data_line(const char (&buffer)[512], ssize_t count) {
  char line[640];
  char* end = put(line, "Received from client: ");
  end = std::to_chars(end, end + 24, count).ptr;
  end = put(end, " bytes, data: ");
  end = put(end, std::string_view(buffer, ::strnlen(buffer, sizeof buffer)));
  *end++ = '\n';
  return ::write(STDERR_FILENO, line, static_cast<std::size_t>(end - line)) >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool libc = argc > 1 && std::strcmp(argv[1], "libc") == 0;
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
    if (libc && !write_peer_line(peer, length)) {
      return 1;
    }
    char buffer[512] = {};
    const ssize_t received = ::recv(connection, buffer, sizeof buffer, 0);
    if (received < 0) {
      return 1;
    }
    if (writes && ::write(STDERR_FILENO, data_line, sizeof data_line - 1) < 0) {
      return 1;
    }
    if (libc && !write_data_line(buffer, received)) {
      return 1;
    }
    ::close(connection);
  }
}
