// SPDX-License-Identifier: MIT
#include "peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "stream_io.hpp"

namespace brantle::testing {
namespace {

// An exception rather than an abort: the test fails, and unwinding ends
// the listener it started.
[[noreturn]] void give_up(const char* what, int errnum) {
  throw std::system_error(errnum, std::generic_category(), what);
}

}  // namespace

Peer::Peer(Loopback family, std::uint16_t port, std::uint16_t local_port) {
  const RawAddr target = loopback_addr(family, port);
  fd_ = ::socket(target.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    give_up("peer socket", errno);
  }
  // With local_port 0 the bind is skipped and connect picks a free port.
  if (local_port != 0) {
    const RawAddr local = loopback_addr(family, local_port);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local.storage), local.length) != 0) {
      // Saved first, as closing the descriptor may overwrite errno.
      const int cause = errno;
      close();
      give_up("peer bind", cause);
    }
  }
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&target.storage), target.length) != 0) {
    const int cause = errno;
    close();  // no destructor runs for a constructor that throws
    give_up("peer connect", cause);
  }
}

// The source is left at -1, so its destructor closes nothing.
Peer::Peer(Peer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Peer::~Peer() { close(); }

std::uint16_t Peer::local_port() const { return bound_port(fd_); }

void Peer::send(std::string_view bytes) const { send_all(fd_, bytes); }

void Peer::shutdown_send() const { ::shutdown(fd_, SHUT_WR); }

bool Peer::wait_for_close(int timeout_ms) const {
  // A reset counts as closed just as an orderly end does. The timeout restarts with each chunk
  // received, so a server that keeps sending can hold this longer than timeout_ms.
  return read_stream(fd_, timeout_ms).end != StreamEnd::timed_out;
}

void Peer::reset() {
  // Lingering for zero seconds makes the close drop unsent data and send a reset, so the option
  // has to be set before close().
  const linger abort_on_close{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  close();
}

void Peer::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a repeated close harmless: the destructor after reset() or close() must not close a
    // number the system has since given to another descriptor.
    fd_ = -1;
  }
}

}  // namespace brantle::testing
