// SPDX-License-Identifier: MIT
// DatagramSocket: an owned datagram socket (UDP, or local), bound or not,
// connected to one peer or sending to any.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "brantle/address.hpp"
#include "brantle/constants.hpp"
#include "brantle/error.hpp"
#include "brantle/message.hpp"
#include "brantle/owned_socket.hpp"
#include "brantle/socket.hpp"
#include "brantle/socket_base.hpp"

namespace brantle {

/// \addtogroup owning
/// @{

/// An owned datagram socket (UDP, or local).
///
/// Sends and receives make one system call each, as `SocketBase`'s members
/// do. Each send is one datagram, sent whole or refused with EMSGSIZE, and
/// passes MSG_NOSIGNAL; a receive into a buffer too small keeps the
/// datagram's start and drops the rest.
class DatagramSocket : public SocketBase {
 public:
  /// Owns nothing.
  DatagramSocket() noexcept = default;
  /// Adopts a datagram socket.
  explicit DatagramSocket(OwnedSocket owned) noexcept : SocketBase(std::move(owned)) {}

  /// An unbound socket of `family`, for sending; the system binds it to a
  /// port of its choosing on the first send.
  [[nodiscard]] static Result<DatagramSocket> open(Family family);

  /// A socket of `addr`'s family bound to `addr`; port 0 lets the system pick.
  [[nodiscard]] static Result<DatagramSocket> bind(const Address& addr);

  /// Two connected local datagram sockets (socketpair).
  [[nodiscard]] static Result<std::array<DatagramSocket, 2>> pair();

  /// Sends to and receives from `peer` only, so `send` and `recv` need no
  /// address; nothing goes on the wire.
  [[nodiscard]] Result<void> connect(const Address& peer) const {
    return handle().connect(peer.view());
  }

  /// Sends one datagram to `to`; gives its size.
  [[nodiscard]] Result<std::int32_t> send_to(std::span<const std::byte> bytes,
                                             const Address& to) const {
    return handle().send_to(bytes, msg_nosignal, to.view());
  }

  /// Receives one datagram; gives its size and its sender.
  [[nodiscard]] Result<Datagram> recv_from(std::span<std::byte> buffer) const {
    return handle().recv_from(buffer, 0);
  }

  /// Sends one datagram to the connected peer.
  [[nodiscard]] Result<std::int32_t> send(std::span<const std::byte> bytes) const {
    return handle().send(bytes, msg_nosignal);
  }

  /// Receives one datagram from the connected peer; gives its size.
  [[nodiscard]] Result<std::int32_t> recv(std::span<std::byte> buffer) const {
    return handle().recv(buffer, 0);
  }

  /// The connected peer's address (getpeername).
  [[nodiscard]] Result<Address> peer_addr() const { return handle().peer_addr(); }

  /// Sends to a broadcast address allowed (SO_BROADCAST).
  ///@{
  [[nodiscard]] Result<void> set_broadcast(bool on) const;
  [[nodiscard]] Result<bool> broadcast() const;
  ///@}
  // -- Messages, local sockets and multicast (message.hpp, src/message.cpp,
  // src/multicast.cpp) --
  /// One datagram from several buffers, at most `max_buffers`, to the
  /// connected peer or to `to`; MSG_NOSIGNAL added.
  ///@{
  [[nodiscard]] Result<std::int32_t> send_vectored(ConstBuffers buffers,
                                                   MessageFlags flags = {}) const;
  [[nodiscard]] Result<std::int32_t> send_to_vectored(ConstBuffers buffers, const Address& to,
                                                      MessageFlags flags = {}) const;
  ///@}
  /// One datagram into several buffers, with its size, the flags reported
  /// (`truncated` when it was longer) and its sender.
  [[nodiscard]] Result<ReceivedMessage> recv_vectored(MutableBuffers buffers,
                                                      MessageFlags flags = {}) const;
  /// One datagram with descriptors over a local socket, as `Stream`'s
  /// members do; an empty datagram may carry them.
  ///@{
  [[nodiscard]] Result<std::int32_t> send_descriptors(std::span<const std::byte> bytes,
                                                      std::span<const BorrowedFd> descriptors,
                                                      MessageFlags flags = {}) const;
  [[nodiscard]] Result<ReceivedDescriptors> recv_descriptors(std::span<std::byte> buffer,
                                                             std::size_t most = max_descriptors,
                                                             MessageFlags flags = {}) const;
  ///@}
  /// The peer's process, user and group, for a local pair, as `Stream`'s.
  [[nodiscard]] Result<PeerCredentials> peer_credentials() const;

  /// Joins or leaves the multicast `group` (IPv4 or IPv6; its port is not
  /// used) on the interface of index `interface_index`, 0 for the one the
  /// routes choose. Another family fails with EAFNOSUPPORT.
  ///@{
  [[nodiscard]] Result<void> join_multicast(const Address& group,
                                            std::uint32_t interface_index = 0) const;
  [[nodiscard]] Result<void> leave_multicast(const Address& group,
                                             std::uint32_t interface_index = 0) const;
  ///@}
  /// The time to live (IPv4, IP_MULTICAST_TTL) and hop limit (IPv6,
  /// IPV6_MULTICAST_HOPS) of multicast sends, 0 to 255; both 1 by default.
  /// Any other value, -1 (the kernel's "system default") among them, fails
  /// with EINVAL before any call.
  ///@{
  [[nodiscard]] Result<void> set_multicast_ttl(std::int32_t hops) const;
  [[nodiscard]] Result<std::int32_t> multicast_ttl() const;
  [[nodiscard]] Result<void> set_multicast_hop_limit(std::int32_t hops) const;
  [[nodiscard]] Result<std::int32_t> multicast_hop_limit() const;
  ///@}
  /// Whether multicast sends loop back to members on this host
  /// (IP_MULTICAST_LOOP, IPV6_MULTICAST_LOOP); on by default.
  ///@{
  [[nodiscard]] Result<void> set_multicast_loop_v4(bool on) const;
  [[nodiscard]] Result<bool> multicast_loop_v4() const;
  [[nodiscard]] Result<void> set_multicast_loop_v6(bool on) const;
  [[nodiscard]] Result<bool> multicast_loop_v6() const;
  ///@}
  // -- end of messages, local sockets and multicast --
};

/// @}

}  // namespace brantle
