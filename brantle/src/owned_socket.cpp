// SPDX-License-Identifier: MIT
#include "brantle/owned_socket.hpp"

#include <unistd.h>

#include <utility>

namespace brantle {

namespace {

// For the paths that cannot report: a direct close(2) that makes no error
// value, so that they stay free of allocation; -1 is nothing to close.
void close_quietly(Socket socket) noexcept {
  if (socket.descriptor() >= 0) {
    static_cast<void>(::close(socket.descriptor()));
  }
}

}  // namespace

OwnedSocket::OwnedSocket(OwnedSocket&& other) noexcept : socket_(other.release()) {}

OwnedSocket& OwnedSocket::operator=(OwnedSocket&& other) noexcept {
  if (this != &other) {
    reset(other.release());
  }
  return *this;
}

OwnedSocket::~OwnedSocket() { close_quietly(socket_); }

Result<OwnedSocket> OwnedSocket::create(std::int32_t family, std::int32_t sock_type,
                                        std::int32_t protocol) {
  const auto made = Socket::create(family, sock_type, protocol);
  if (!made) {
    return std::unexpected(made.error());
  }
  return OwnedSocket(*made);
}

Result<std::array<OwnedSocket, 2>> OwnedSocket::create_pair(std::int32_t family,
                                                            std::int32_t sock_type,
                                                            std::int32_t protocol) {
  const auto made = Socket::create_pair(family, sock_type, protocol);
  if (!made) {
    return std::unexpected(made.error());
  }
  return std::array{OwnedSocket((*made)[0]), OwnedSocket((*made)[1])};
}

Socket OwnedSocket::release() noexcept { return std::exchange(socket_, Socket()); }

void OwnedSocket::reset(Socket socket) noexcept {
  // Taking over the descriptor already held must not close it.
  if (socket != socket_) {
    close_quietly(std::exchange(socket_, socket));
  }
}

Result<void> OwnedSocket::close() { return release().close(); }

}  // namespace brantle
