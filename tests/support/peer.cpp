#include "peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace brantle::testing {
namespace {

[[noreturn]] void give_up(const char* what) {
  std::perror(what);
  std::abort();
}

}  // namespace

std::string_view name_of(Loopback family) { return family == Loopback::ipv4 ? "IPv4" : "IPv6"; }

Peer::Peer(Loopback family, std::uint16_t port) {
  sockaddr_storage target{};
  socklen_t length = 0;
  if (family == Loopback::ipv4) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(target);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(target);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
    length = sizeof v6;
  }
  fd_ = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    give_up("peer socket");
  }
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&target), length) != 0) {
    give_up("peer connect");
  }
}

Peer::Peer(Peer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Peer::~Peer() { close(); }

std::uint16_t Peer::local_port() const {
  sockaddr_storage self{};
  socklen_t length = sizeof self;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &length) != 0) {
    give_up("peer getsockname");
  }
  return self.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(self).sin_port)
                                   : ntohs(reinterpret_cast<const sockaddr_in6&>(self).sin6_port);
}

void Peer::send(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      give_up("peer send");
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void Peer::shutdown_send() const { ::shutdown(fd_, SHUT_WR); }

bool Peer::wait_for_close(int timeout_ms) const {
  for (;;) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, timeout_ms) <= 0) {
      return false;
    }
    std::array<char, 4096> sink{};
    const ssize_t got = ::recv(fd_, sink.data(), sink.size(), 0);
    if (got <= 0) {
      return true;
    }
  }
}

void Peer::reset() {
  const linger abort_on_close{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  close();
}

void Peer::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace brantle::testing
