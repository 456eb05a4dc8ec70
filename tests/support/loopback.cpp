// SPDX-License-Identifier: MIT
#include "loopback.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brantle::testing {
namespace {

// Builds loopback and wildcard addresses in a buffer that fits either family, and asks the system
// for bound ports and family support. Callers pass and get ports in host order; the structures
// hold them in network order. `length` is the size of the family's own structure, which `bind`
// takes along with the buffer.
RawAddr ipv6_addr(const in6_addr& address, std::uint16_t port) {
  RawAddr addr;
  auto& v6 = reinterpret_cast<sockaddr_in6&>(addr.storage);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  v6.sin6_addr = address;
  addr.length = sizeof v6;
  return addr;
}

}  // namespace

std::string_view name_of(Loopback family) { return family == Loopback::ipv4 ? "IPv4" : "IPv6"; }

RawAddr loopback_addr(Loopback family, std::uint16_t port) {
  RawAddr addr;
  if (family == Loopback::ipv4) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(addr.storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.length = sizeof v4;
    return addr;
  }
  return ipv6_addr(in6addr_loopback, port);
}

RawAddr ipv6_wildcard(std::uint16_t port) { return ipv6_addr(in6addr_any, port); }

std::uint16_t bound_port(int fd) {
  sockaddr_storage self{};
  socklen_t length = sizeof self;
  // A failed lookup gives 0, the same as a socket that has no port yet.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length) != 0) {
    return 0;
  }
  return self.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(self).sin_port)
                                   : ntohs(reinterpret_cast<const sockaddr_in6&>(self).sin6_port);
}

std::string unavailable(Loopback family) {
  // Port 0 lets the system pick a free one, so a port in use cannot make the family look
  // unavailable.
  RawAddr addr = loopback_addr(family);
  const int fd = ::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::string(name_of(family)) + " sockets: " + std::strerror(errno);
  }
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) == 0;
  // Saved because `close` may overwrite `errno` before the message is built.
  const int bind_errno = errno;
  ::close(fd);
  return bound ? std::string()
               : std::string(name_of(family)) + " loopback: " + std::strerror(bind_errno);
}

}  // namespace brantle::testing
