// The floor: the listener's socket set-up and its accept, recv, close loop
// with bare system calls and no output at all. Whatever the listener spends
// beyond this is the cost of its library, its lookup and its two lines.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int main() {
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
    char buffer[512] = {};
    if (::recv(connection, buffer, sizeof buffer, 0) < 0) {
      return 1;
    }
    ::close(connection);
  }
}
