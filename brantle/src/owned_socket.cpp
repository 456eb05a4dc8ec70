// SPDX-License-Identifier: MIT
#include "brantle/owned_socket.hpp"

#include <sys/socket.h>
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

// On a failed step `made` goes out of scope and closes the socket, after the
// step's error was taken.
Result<OwnedSocket> OwnedSocket::listen_on(const Address& addr, std::int32_t backlog,
                                           std::int32_t type_flags) {
  auto made = create(addr.family(), sock_stream | type_flags, 0);
  if (!made) {
    return made;
  }
  if (auto bound = (*made)->bind(addr.view()); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  if (auto listening = (*made)->listen(backlog); !listening) {
    return std::unexpected(std::move(listening.error()));
  }
  return made;
}

Result<OwnedSocket> OwnedSocket::connect_to(const Address& addr, std::int32_t type_flags) {
  auto made = create(addr.family(), sock_stream | type_flags, 0);
  if (!made) {
    return made;
  }
  if (auto connected = (*made)->connect(addr.view()); !connected) {
    return std::unexpected(std::move(connected.error()));
  }
  return made;
}

// The peer's address is written straight into the result, so taking a
// connection costs the one call and no allocation.
Result<Connection> OwnedSocket::accept_connection(std::int32_t flags) const {
  Result<Connection> accepted(std::in_place);
  Address& peer = accepted->peer;
  socklen_t length = Address::capacity;
  const int descriptor = ::accept4(socket_.descriptor(),
                                   static_cast<sockaddr*>(peer.system_storage()), &length, flags);
  if (descriptor == -1) {
    return std::unexpected(last_system_error());
  }
  peer.set_size(length);
  accepted->socket.reset(Socket(descriptor));
  return accepted;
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
