// SPDX-License-Identifier: MIT
// Datagram sockets for a host by name on the event loop: connected to the
// host's first usable address, or opened for sending to it.
#pragma once

#include <string_view>

#include "brantle/address.hpp"
#include "brantle/async_datagram_socket.hpp"
#include "brantle/connect.hpp"
#include "brantle/datagram_socket.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/task.hpp"

namespace brantle {

/// \addtogroup coroutines
/// @{

/// An unconnected datagram socket served by a loop, and the peer to send
/// to, as `open_datagram_for` gives them: `co_await socket.send_to(bytes,
/// peer)`.
struct AsyncDatagramPeer {
  /// A socket of the peer's family, not bound until its first send.
  AsyncDatagramSocket socket;
  /// The address the host and service resolved to.
  Address peer;
};

/// A datagram socket served by `loop`, connected as
/// `DatagramSocket::connect(host, service, options)` connects one, so that
/// `send` and `recv` need no address. Fails as that does, named
/// "AsyncDatagramSocket.connect example.org:53", or with the loop's refusal
/// to serve the socket. The lookup starts when the task starts and runs on
/// a worker thread, as `resolve`'s does, so the loop's other tasks go on
/// while it waits (a name asked of a name server may take seconds; there is
/// no time-out but the resolver's own). The arguments are copied; `loop`
/// must outlive the task and not move meanwhile.
[[nodiscard]] Task<AsyncDatagramSocket, ConnectError> connect_datagram(
    const EventLoop& loop, std::string_view host, std::string_view service,
    DatagramOptions options = {});

/// An unbound datagram socket served by `loop`, and the address to send
/// to, as `DatagramSocket::open_for(host, service, options)` gives them.
/// Fails as that does, named "AsyncDatagramSocket.open_for example.org:53",
/// and looks the name up off the loop's thread, as `connect_datagram` does.
[[nodiscard]] Task<AsyncDatagramPeer, ConnectError> open_datagram_for(const EventLoop& loop,
                                                                      std::string_view host,
                                                                      std::string_view service,
                                                                      DatagramOptions options = {});

/// @}

}  // namespace brantle
