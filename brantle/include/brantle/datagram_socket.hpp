// SPDX-License-Identifier: MIT
// DatagramSocket: an owned datagram socket (UDP, or local), bound or not,
// connected to one peer or sending to any.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "brantle/address.hpp"
#include "brantle/connect.hpp"
#include "brantle/constants.hpp"
#include "brantle/error.hpp"
#include "brantle/message.hpp"
#include "brantle/owned_fd.hpp"
#include "brantle/socket.hpp"
#include "brantle/socket_base.hpp"
#include "brantle/timeout.hpp"

namespace brantle {

/// \addtogroup owning
/// @{

/// How a datagram socket for a host by name chooses among the addresses the
/// host resolves to: `DatagramSocket::connect` and `open_for`, and their
/// forms on the loop.
struct DatagramOptions {
  /// Only addresses of this family; any family when absent.
  std::optional<Family> family;
};

struct DatagramPeer;

/// An owned datagram socket (UDP, or local).
///
/// Sends and receives make one system call each. Each send is one
/// datagram, sent whole or refused with EMSGSIZE, and passes MSG_NOSIGNAL;
/// a receive into a buffer too small keeps the datagram's start and drops
/// the rest. Each call that can wait takes an optional `Timeout`, as
/// `Stream`'s do, and errors name the member and, for a call given an
/// address, the address: "DatagramSocket.send_to 127.0.0.1:9: ...".
class DatagramSocket : public SocketBase {
 public:
  /// Owns nothing.
  DatagramSocket() noexcept = default;
  /// Adopts a datagram socket.
  explicit DatagramSocket(OwnedFd owned) noexcept : SocketBase(std::move(owned)) {}

  /// An unbound socket of `family`, for sending; the system binds it to a
  /// port of its choosing on the first send.
  [[nodiscard]] static Result<DatagramSocket> open(Family family);

  /// A socket of `addr`'s family bound to `addr`; port 0 lets the system pick.
  [[nodiscard]] static Result<DatagramSocket> bind(const Address& addr);

  /// Two connected local datagram sockets (socketpair).
  [[nodiscard]] static Result<std::array<DatagramSocket, 2>> pair();

  /// Sends to and receives from `peer` only, so `send` and `recv` need no
  /// address; nothing goes on the wire.
  [[nodiscard]] Result<void> connect(const Address& peer) const;

  /// A socket connected to the first of the datagram addresses `host` and
  /// `service` resolve to, in the resolver's order, that a socket of its
  /// family opens and connects to; `send` and `recv` then need no address.
  /// Connecting sends nothing, so an address fails only when the system
  /// refuses it at once (no route to it, its family not supported), and
  /// then the next is tried. The resolver blocks for as long as it takes (a
  /// name in the hosts file takes no time, one asked of a name server may
  /// take seconds). Fails as `Stream::connect` does, named
  /// "DatagramSocket.connect example.org:53": the resolver's error, or,
  /// when every address failed, the first one's code and a message naming
  /// each.
  [[nodiscard]] static std::expected<DatagramSocket, ConnectError> connect(
      std::string_view host, std::string_view service, DatagramOptions options = {});

  /// An unbound socket for `send_to`, and the address to send to: the first
  /// of the datagram addresses `host` and `service` resolve to that a socket
  /// of its family opens for, as `connect` chooses. Fails as `connect`
  /// does, named "DatagramSocket.open_for example.org:53".
  [[nodiscard]] static std::expected<DatagramPeer, ConnectError> open_for(
      std::string_view host, std::string_view service, DatagramOptions options = {});

  /// Sends one datagram to `to`; gives its size.
  [[nodiscard]] Result<std::int32_t> send_to(std::span<const std::byte> bytes, const Address& to,
                                             Timeout timeout = std::nullopt) const {
    if (timeout) [[unlikely]] {
      return send_to_within(bytes, to, *timeout);
    }
    const ssize_t sent = detail::send_to_call(descriptor(), bytes, msg_nosignal, to.view());
    if (sent < 0) [[unlikely]] {
      return send_to_failed(to);
    }
    return static_cast<std::int32_t>(sent);
  }

  /// Receives one datagram; gives its size and its sender.
  [[nodiscard]] Result<Datagram> recv_from(std::span<std::byte> buffer,
                                           Timeout timeout = std::nullopt) const {
    if (timeout) [[unlikely]] {
      return recv_from_within(buffer, *timeout);
    }
    const std::int32_t descriptor = this->descriptor();
    return detail::receive_datagram(descriptor, buffer, 0, [descriptor](Result<Datagram>& got) {
      detail::fail_datagram(got, "DatagramSocket.recv_from", descriptor, 0);
    });
  }

  /// Sends one datagram to the connected peer; gives its size.
  [[nodiscard]] Result<std::int32_t> send(std::span<const std::byte> bytes,
                                          Timeout timeout = std::nullopt) const {
    if (timeout) [[unlikely]] {
      return send_within(bytes, *timeout);
    }
    const ssize_t sent = detail::send_call(descriptor(), bytes, msg_nosignal);
    if (sent < 0) [[unlikely]] {
      return detail::failed_count("DatagramSocket.send", descriptor(), msg_nosignal);
    }
    return static_cast<std::int32_t>(sent);
  }

  /// Receives one datagram from the connected peer; gives its size.
  [[nodiscard]] Result<std::int32_t> recv(std::span<std::byte> buffer,
                                          Timeout timeout = std::nullopt) const {
    if (timeout) [[unlikely]] {
      return recv_within(buffer, *timeout);
    }
    const ssize_t got = detail::recv_call(descriptor(), buffer, 0);
    if (got < 0) [[unlikely]] {
      return detail::failed_count("DatagramSocket.recv", descriptor(), 0);
    }
    return static_cast<std::int32_t>(got);
  }

  /// The connected peer's address (getpeername).
  [[nodiscard]] Result<Address> peer_addr() const;

  /// Allows sends to a broadcast address (SO_BROADCAST).
  [[nodiscard]] Result<void> set_broadcast(bool on) const;
  /// Whether SO_BROADCAST is on.
  [[nodiscard]] Result<bool> broadcast() const;

  /// Sends one datagram from several buffers, at most `max_buffers`, to the
  /// connected peer; MSG_NOSIGNAL added.
  [[nodiscard]] Result<std::int32_t> send_vectored(ConstBuffers buffers, MessageFlags flags = {},
                                                   Timeout timeout = std::nullopt) const;
  /// Sends one datagram from several buffers to `to`, as `send_vectored`.
  [[nodiscard]] Result<std::int32_t> send_to_vectored(ConstBuffers buffers, const Address& to,
                                                      MessageFlags flags = {},
                                                      Timeout timeout = std::nullopt) const;
  /// Receives one datagram into several buffers, with its size, the flags
  /// reported (`truncated` when it was longer) and its sender.
  [[nodiscard]] Result<ReceivedMessage> recv_vectored(MutableBuffers buffers,
                                                      MessageFlags flags = {},
                                                      Timeout timeout = std::nullopt) const;
  /// Sends one datagram with descriptors over a local socket, as `Stream`'s
  /// `send_descriptors` does; an empty datagram may carry them.
  [[nodiscard]] Result<std::int32_t> send_descriptors(std::span<const std::byte> bytes,
                                                      std::span<const BorrowedFd> descriptors,
                                                      MessageFlags flags = {},
                                                      Timeout timeout = std::nullopt) const;
  /// Receives one datagram with the descriptors that came with it, as
  /// `Stream`'s `recv_descriptors` does.
  [[nodiscard]] Result<ReceivedDescriptors> recv_descriptors(std::span<std::byte> buffer,
                                                             std::size_t most = max_descriptors,
                                                             MessageFlags flags = {},
                                                             Timeout timeout = std::nullopt) const;
  /// The peer's process, user and group, for a local pair, as `Stream`'s.
  [[nodiscard]] Result<PeerCredentials> peer_credentials() const;

  /// Joins the multicast `group` (IPv4 or IPv6; its port is not used) on
  /// the interface of index `interface_index`, 0 for the one the routes
  /// choose. Another family fails with EAFNOSUPPORT.
  [[nodiscard]] Result<void> join_multicast(const Address& group,
                                            std::uint32_t interface_index = 0) const;
  /// Leaves the multicast `group` on that interface, as `join_multicast`.
  [[nodiscard]] Result<void> leave_multicast(const Address& group,
                                             std::uint32_t interface_index = 0) const;

  /// Sets the time to live of IPv4 multicast sends (IP_MULTICAST_TTL), 0 to
  /// 255, 1 by default; any other value fails with EINVAL before any call.
  [[nodiscard]] Result<void> set_multicast_ttl(std::int32_t hops) const;
  /// The IPv4 multicast time to live.
  [[nodiscard]] Result<std::int32_t> multicast_ttl() const;
  /// Sets the hop limit of IPv6 multicast sends (IPV6_MULTICAST_HOPS), 0 to
  /// 255, 1 by default; any other value fails with EINVAL before any call.
  [[nodiscard]] Result<void> set_multicast_hop_limit(std::int32_t hops) const;
  /// The IPv6 multicast hop limit.
  [[nodiscard]] Result<std::int32_t> multicast_hop_limit() const;

  /// Makes IPv4 multicast sends loop back to members on this host, or not
  /// (IP_MULTICAST_LOOP); on by default.
  [[nodiscard]] Result<void> set_multicast_loop_v4(bool on) const;
  /// Whether IPv4 multicast sends loop back.
  [[nodiscard]] Result<bool> multicast_loop_v4() const;
  /// Makes IPv6 multicast sends loop back, or not (IPV6_MULTICAST_LOOP); on
  /// by default.
  [[nodiscard]] Result<void> set_multicast_loop_v6(bool on) const;
  /// Whether IPv6 multicast sends loop back.
  [[nodiscard]] Result<bool> multicast_loop_v6() const;

 private:
  [[nodiscard, gnu::cold]] Result<std::int32_t> send_to_failed(const Address& to) const;
  [[nodiscard]] Result<std::int32_t> send_to_within(std::span<const std::byte> bytes,
                                                    const Address& to,
                                                    std::chrono::milliseconds timeout) const;
  [[nodiscard]] Result<Datagram> recv_from_within(std::span<std::byte> buffer,
                                                  std::chrono::milliseconds timeout) const;
  [[nodiscard]] Result<std::int32_t> send_within(std::span<const std::byte> bytes,
                                                 std::chrono::milliseconds timeout) const;
  [[nodiscard]] Result<std::int32_t> recv_within(std::span<std::byte> buffer,
                                                 std::chrono::milliseconds timeout) const;
};

/// An unconnected datagram socket and the peer to send to, as
/// `DatagramSocket::open_for` gives them: `socket.send_to(bytes, peer)`.
struct DatagramPeer {
  /// A socket of the peer's family, not bound until its first send.
  DatagramSocket socket;
  /// The address the host and service resolved to.
  Address peer;
};

/// @}

}  // namespace brantle
