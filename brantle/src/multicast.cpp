// SPDX-License-Identifier: MIT
// DatagramSocket's multicast members: group membership, and the hop limit
// and loopback of multicast sends.
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "brantle/datagram_socket.hpp"
#include "options.hpp"

namespace brantle {

namespace {

// Joins and leaves multicast groups on a datagram socket, and sets or reads the hop limit and
// loopback of its multicast sends. Joining and leaving share one path: the group's family and size
// pick an IPv4 or IPv6 request, which is then handed to the socket as an option, and a failure
// comes back with the operation and the group in its text. The other members each pass one option
// to the shared option helpers, with IPv4 and IPv6 settings kept under separate options.
[[gnu::cold]] MessageError not_ip_error(const char* operation, const Address& group) {
  return MessageError(
      std::string(operation) + " " + group.to_string() + ": not an IP group address", EAFNOSUPPORT);
}

// A template because the IPv4 and IPv6 requests are different structs; `level` and `name` must
// belong to the type of `Request`.
template <typename Request>
Result<void> set_membership(Socket socket, int level, int name, const Request& request,
                            const Address& group, const char* operation) {
  if (auto set = socket.set_option(level, name, request); !set) {
    // The cause's code is kept, so a caller can still test the errno after the text has gained the
    // operation and group.
    return std::unexpected(detail::named(operation, group, set.error()));
  }
  return {};
}

// IP_ADD_MEMBERSHIP / IP_DROP_MEMBERSHIP with an ip_mreqn, which names the
// interface by index, or the IPv6 pair with an ipv6_mreq.
Result<void> membership(Socket socket, const Address& group, std::uint32_t interface_index,
                        bool join, const char* operation) {
  const SocketAddr bytes = group.view();
  // The size test guards the memcpy below, which reads a whole sockaddr_in whatever the group's
  // real length; a shorter AF_INET address falls through to the error at the end.
  if (group.family() == AF_INET && group.size() >= sizeof(sockaddr_in)) {
    sockaddr_in system{};
    std::memcpy(&system, bytes.ptr(), sizeof system);
    // Only the address is used, not the port. With `imr_address` left zero the index alone names
    // the interface, and index 0 leaves the choice to the system.
    const ip_mreqn request{.imr_multiaddr = system.sin_addr,
                           .imr_address = {},
                           .imr_ifindex = static_cast<int>(interface_index)};
    return set_membership(socket, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP,
                          request, group, operation);
  }
  if (group.family() == AF_INET6 && group.size() >= sizeof(sockaddr_in6)) {
    sockaddr_in6 system{};
    std::memcpy(&system, bytes.ptr(), sizeof system);
    // The interface comes from `interface_index` alone; a scope id held in `group` is not read.
    const ipv6_mreq request{.ipv6mr_multiaddr = system.sin6_addr,
                            .ipv6mr_interface = interface_index};
    return set_membership(socket, IPPROTO_IPV6, join ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP,
                          request, group, operation);
  }
  // Reached without any system call, so the error carries a fixed EAFNOSUPPORT rather than errno.
  return std::unexpected(not_ip_error(operation, group));
}

}  // namespace

Result<void> DatagramSocket::join_multicast(const Address& group,
                                            std::uint32_t interface_index) const {
  return membership(handle(), group, interface_index, true, "DatagramSocket.join_multicast");
}

// Linux refuses to drop a group this socket has not joined, and that comes back as an error.
Result<void> DatagramSocket::leave_multicast(const Address& group,
                                             std::uint32_t interface_index) const {
  return membership(handle(), group, interface_index, false, "DatagramSocket.leave_multicast");
}

// 0 keeps multicast datagrams on the sending host; 255 is the most the one-byte TTL field holds.
Result<void> DatagramSocket::set_multicast_ttl(std::int32_t hops) const {
  return detail::set_hops_option(handle(), ipproto_ip, ip_multicast_ttl, hops, 0, 255,
                                 "DatagramSocket.set_multicast_ttl");
}

Result<std::int32_t> DatagramSocket::multicast_ttl() const {
  return detail::int_option(handle(), ipproto_ip, ip_multicast_ttl, "DatagramSocket.multicast_ttl");
}

Result<void> DatagramSocket::set_multicast_hop_limit(std::int32_t hops) const {
  return detail::set_hops_option(handle(), ipproto_ipv6, ipv6_multicast_hops, hops, 0, 255,
                                 "DatagramSocket.set_multicast_hop_limit");
}

Result<std::int32_t> DatagramSocket::multicast_hop_limit() const {
  return detail::int_option(handle(), ipproto_ipv6, ipv6_multicast_hops,
                            "DatagramSocket.multicast_hop_limit");
}

// On Linux this acts on the sending socket: it decides whether group members on the same host get
// copies of what this socket sends.
Result<void> DatagramSocket::set_multicast_loop_v4(bool on) const {
  return detail::set_flag_option(handle(), ipproto_ip, ip_multicast_loop, on,
                                 "DatagramSocket.set_multicast_loop_v4");
}

Result<bool> DatagramSocket::multicast_loop_v4() const {
  return detail::flag_option(handle(), ipproto_ip, ip_multicast_loop,
                             "DatagramSocket.multicast_loop_v4");
}

Result<void> DatagramSocket::set_multicast_loop_v6(bool on) const {
  return detail::set_flag_option(handle(), ipproto_ipv6, ipv6_multicast_loop, on,
                                 "DatagramSocket.set_multicast_loop_v6");
}

Result<bool> DatagramSocket::multicast_loop_v6() const {
  return detail::flag_option(handle(), ipproto_ipv6, ipv6_multicast_loop,
                             "DatagramSocket.multicast_loop_v6");
}

}  // namespace brantle
