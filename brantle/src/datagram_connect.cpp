// SPDX-License-Identifier: MIT
// Datagram sockets for a host by name: the resolver's datagram addresses
// tried in turn until a socket opens (and, to connect, connects) to one; on
// the loop, with the lookup on a worker thread.
#include "brantle/datagram_connect.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brantle/async_datagram_socket.hpp"
#include "brantle/connect.hpp"
#include "brantle/datagram_socket.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/owned_fd.hpp"
#include "connect_race.hpp"
#include "lookup.hpp"
#include "sys.hpp"

namespace brantle {

namespace {

using Reason = ConnectError::Reason;

// An address that gave no socket, and the errno why.
struct Refused {
  const Address* address;
  int error;
};

// What the caller wants of the socket.
enum class Use : std::uint8_t { send_to, connected };

// The first of `addresses` that gives a socket for `use`, and that
// address; errors named by `heading`.
std::expected<DatagramPeer, ConnectError> first_usable(const std::string& heading,
                                                       const std::vector<Address>& addresses,
                                                       Use use) {
  if (addresses.empty()) {
    return std::unexpected(detail::no_address(heading));
  }
  std::vector<Refused> refused;
  for (const Address& address : addresses) {
    OwnedFd socket(detail::sys::open_socket(address.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket ||
        (use == Use::connected && detail::sys::connect(socket.descriptor(), address.view()) != 0)) {
      refused.push_back({&address, errno});
      continue;
    }
    return DatagramPeer{.socket = DatagramSocket(std::move(socket)), .peer = address};
  }
  return std::unexpected(
      detail::all_failed(heading, detail::failed_attempts(refused, false),
                         use == Use::connected ? "no address connected" : "no socket opened"));
}

// As above, of the datagram addresses `host` and `service` resolve to, the
// resolver blocking this thread; errors named by `operation`.
std::expected<DatagramPeer, ConnectError> first_usable(std::string_view operation,
                                                       std::string_view host,
                                                       std::string_view service,
                                                       DatagramOptions options, Use use) {
  const std::string heading = detail::race_heading(operation, host, service);
  const std::int32_t family = options.family.value_or(Family());
  auto addresses = detail::resolved(heading, host, service, sock_dgram, family);
  if (!addresses) {
    return std::unexpected(std::move(addresses.error()));
  }
  return first_usable(heading, *addresses, use);
}

// As above, with the lookup on a worker thread while `loop` goes on; the
// loop outlives its tasks.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
Task<DatagramPeer, ConnectError> usable_on(const EventLoop& loop, std::string_view operation,
                                           std::string host, std::string service,
                                           DatagramOptions options, Use use) {
  const std::string heading = detail::race_heading(operation, host, service);
  const std::int32_t family = options.family.value_or(Family());
  auto answer = co_await detail::looked_up(detail::lookup_waker(loop),
                                           detail::name_request(host, service, sock_dgram, family),
                                           std::nullopt);
  if (!answer) {
    co_return std::unexpected(detail::failed_call(heading, answer.error(), {}));
  }
  auto addresses = detail::addresses_of(heading, *answer);
  if (!addresses) {
    co_return std::unexpected(std::move(addresses.error()));
  }
  co_return first_usable(heading, *addresses, use);
}

// The loop's refusal to serve a socket, as the call's error.
ConnectError not_served(MessageError refusal) { return {Reason::other, std::move(refusal)}; }

// The task bodies: the lookup starts when they start, not when they are
// made.
Task<AsyncDatagramSocket, ConnectError> connected_on(const EventLoop* loop, std::string host,
                                                     std::string service, DatagramOptions options) {
  auto made = co_await usable_on(*loop, "AsyncDatagramSocket.connect", std::move(host),
                                 std::move(service), options, Use::connected);
  if (!made) {
    co_return std::unexpected(std::move(made.error()));
  }
  auto served = loop->adopt(std::move(made->socket));
  if (!served) {
    co_return std::unexpected(not_served(std::move(served.error())));
  }
  co_return std::move(*served);
}

Task<AsyncDatagramPeer, ConnectError> opened_on(const EventLoop* loop, std::string host,
                                                std::string service, DatagramOptions options) {
  auto made = co_await usable_on(*loop, "AsyncDatagramSocket.open_for", std::move(host),
                                 std::move(service), options, Use::send_to);
  if (!made) {
    co_return std::unexpected(std::move(made.error()));
  }
  auto served = loop->adopt(std::move(made->socket));
  if (!served) {
    co_return std::unexpected(not_served(std::move(served.error())));
  }
  co_return AsyncDatagramPeer{.socket = std::move(*served), .peer = made->peer};
}

}  // namespace

std::expected<DatagramSocket, ConnectError> DatagramSocket::connect(std::string_view host,
                                                                    std::string_view service,
                                                                    DatagramOptions options) {
  auto made = first_usable("DatagramSocket.connect", host, service, options, Use::connected);
  if (!made) {
    return std::unexpected(std::move(made.error()));
  }
  return std::move(made->socket);
}

std::expected<DatagramPeer, ConnectError> DatagramSocket::open_for(std::string_view host,
                                                                   std::string_view service,
                                                                   DatagramOptions options) {
  return first_usable("DatagramSocket.open_for", host, service, options, Use::send_to);
}

Task<AsyncDatagramSocket, ConnectError> connect_datagram(const EventLoop& loop,
                                                         std::string_view host,
                                                         std::string_view service,
                                                         DatagramOptions options) {
  return connected_on(&loop, std::string(host), std::string(service), options);
}

Task<AsyncDatagramPeer, ConnectError> open_datagram_for(const EventLoop& loop,
                                                        std::string_view host,
                                                        std::string_view service,
                                                        DatagramOptions options) {
  return opened_on(&loop, std::string(host), std::string(service), options);
}

}  // namespace brantle
