// SPDX-License-Identifier: MIT
// Protocol constants: the families, socket types, option levels and names,
// and message, shutdown and lookup flags that brantle's calls take, each
// equal to the Linux value of the name beside it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brantle {

/// \addtogroup constants
/// @{

/// IPv6 address family (AF_INET6).
inline constexpr std::int32_t af_inet6 = 10;
/// IPv4 address family (AF_INET).
inline constexpr std::int32_t af_inet = 2;
/// Local socket address family (AF_UNIX).
inline constexpr std::int32_t af_unix = 1;
/// Any address family (AF_UNSPEC).
inline constexpr std::int32_t af_unspec = 0;

/// An address family: `Family::ipv4`, `Family::ipv6` and `Family::local`
/// for the owning layer's factories, or any other number the system puts
/// in an address, which `Address::family()` gives as it is.
///
/// It converts to the `std::int32_t` the system and the handle layer take,
/// so it compares with `af_inet` and passes where a family number did; a
/// number becomes one only explicitly, `Family(af_inet6)`, so that nothing
/// compares two ways.
class Family {
 public:
  /// AF_INET.
  static const Family ipv4;
  /// AF_INET6.
  static const Family ipv6;
  /// AF_UNIX.
  static const Family local;

  /// No family (AF_UNSPEC, 0).
  constexpr Family() noexcept = default;
  /// The family numbered `number`, such as `af_inet6`.
  constexpr explicit Family(std::int32_t number) noexcept : number_(number) {}

  /// The family's number, as the system takes it.
  // NOLINTNEXTLINE(google-explicit-constructor): a family is a family number
  constexpr operator std::int32_t() const noexcept { return number_; }

 private:
  std::int32_t number_ = af_unspec;
};

inline constexpr Family Family::ipv4{af_inet};
inline constexpr Family Family::ipv6{af_inet6};
inline constexpr Family Family::local{af_unix};

/// Stream socket type (SOCK_STREAM).
inline constexpr std::int32_t sock_stream = 1;
/// Datagram socket type (SOCK_DGRAM).
inline constexpr std::int32_t sock_dgram = 2;
/// Socket type flag, at create or accept: close the descriptor on exec (SOCK_CLOEXEC).
inline constexpr std::int32_t sock_cloexec = 02000000;
/// Socket type flag, at create or accept: non-blocking descriptor (SOCK_NONBLOCK).
inline constexpr std::int32_t sock_nonblock = 04000;

/// Default protocol of IPv4 sockets, and option level of IPv4 options (IPPROTO_IP).
inline constexpr std::int32_t ipproto_ip = 0;
/// TCP, and the option level of TCP options (IPPROTO_TCP).
inline constexpr std::int32_t ipproto_tcp = 6;
/// UDP (IPPROTO_UDP).
inline constexpr std::int32_t ipproto_udp = 17;
/// Option level of IPv6 options (IPPROTO_IPV6).
inline constexpr std::int32_t ipproto_ipv6 = 41;
/// IPv6 option: refuse IPv4-mapped peers (IPV6_V6ONLY).
inline constexpr std::int32_t ipv6_v6only = 26;
/// TCP option: send small segments at once, without Nagle's delay (TCP_NODELAY).
inline constexpr std::int32_t tcp_nodelay = 1;
/// TCP option: idle seconds before the first keepalive probe (TCP_KEEPIDLE).
inline constexpr std::int32_t tcp_keepidle = 4;
/// TCP option: seconds between keepalive probes (TCP_KEEPINTVL).
inline constexpr std::int32_t tcp_keepintvl = 5;
/// TCP option: unanswered probes before the connection is dropped (TCP_KEEPCNT).
inline constexpr std::int32_t tcp_keepcnt = 6;
/// IPv4 option: time to live of unicast packets (IP_TTL).
inline constexpr std::int32_t ip_ttl = 2;
/// IPv6 option: hop limit of unicast packets (IPV6_UNICAST_HOPS).
inline constexpr std::int32_t ipv6_unicast_hops = 16;

/// Option level of socket-wide options (SOL_SOCKET).
inline constexpr std::int32_t sol_socket = 1;
/// Socket option: allow reuse of a local address (SO_REUSEADDR).
inline constexpr std::int32_t so_reuseaddr = 2;
/// Socket option, read only: the socket type (SO_TYPE).
inline constexpr std::int32_t so_type = 3;
/// Socket option, read only: the pending error, cleared by reading it (SO_ERROR).
inline constexpr std::int32_t so_error = 4;
/// Socket option: datagrams may go to a broadcast address (SO_BROADCAST).
inline constexpr std::int32_t so_broadcast = 6;
/// Socket option: send buffer size in bytes (SO_SNDBUF).
inline constexpr std::int32_t so_sndbuf = 7;
/// Socket option: receive buffer size in bytes (SO_RCVBUF).
inline constexpr std::int32_t so_rcvbuf = 8;
/// Socket option: probe an idle connection (SO_KEEPALIVE).
inline constexpr std::int32_t so_keepalive = 9;
/// Socket option: how long a close waits for unsent data, a linger record (SO_LINGER).
inline constexpr std::int32_t so_linger = 13;
/// Socket option: several sockets may bind the same address and port (SO_REUSEPORT).
inline constexpr std::int32_t so_reuseport = 15;
/// Socket option: receive time-out, a timeval (SO_RCVTIMEO).
inline constexpr std::int32_t so_rcvtimeo = 20;
/// Socket option: send time-out, a timeval (SO_SNDTIMEO).
inline constexpr std::int32_t so_sndtimeo = 21;
/// Socket option, read only: 1 when the socket listens (SO_ACCEPTCONN).
inline constexpr std::int32_t so_acceptconn = 30;

/// Message flag: look at data without taking it (MSG_PEEK).
inline constexpr std::int32_t msg_peek = 0x2;
/// Message flag: give the datagram's real length even when it was cut short (MSG_TRUNC).
inline constexpr std::int32_t msg_trunc = 0x20;
/// Message flag: this call only, do not block (MSG_DONTWAIT).
inline constexpr std::int32_t msg_dontwait = 0x40;
/// Message flag: wait until the whole buffer is filled (MSG_WAITALL).
inline constexpr std::int32_t msg_waitall = 0x100;
/// Message flag: a send to a closed peer fails with EPIPE, raising no SIGPIPE (MSG_NOSIGNAL).
inline constexpr std::int32_t msg_nosignal = 0x4000;

/// Shut down the receiving side (SHUT_RD).
inline constexpr std::int32_t shut_rd = 0;
/// Shut down the sending side: the peer reads end of stream (SHUT_WR).
inline constexpr std::int32_t shut_wr = 1;
/// Shut down both sides (SHUT_RDWR).
inline constexpr std::int32_t shut_rdwr = 2;

/// Resolver flag: the wildcard address, for a listening socket (AI_PASSIVE).
inline constexpr std::int32_t ai_passive = 1;
/// Resolver flag: report the host's canonical name (AI_CANONNAME).
inline constexpr std::int32_t ai_canonname = 2;
/// Resolver flag: the host is a numeric address; ask no name service (AI_NUMERICHOST).
inline constexpr std::int32_t ai_numerichost = 4;
/// Resolver flag: only families that a local interface has an address of (AI_ADDRCONFIG).
inline constexpr std::int32_t ai_addrconfig = 0x20;
/// Resolver flag: the service is a port number; ask no service database (AI_NUMERICSERV).
inline constexpr std::int32_t ai_numericserv = 0x400;

/// Name lookup flag: numeric host (NI_NUMERICHOST).
inline constexpr std::int32_t ni_numerichost = 1;
/// Name lookup flag: numeric service (NI_NUMERICSERV).
inline constexpr std::int32_t ni_numericserv = 2;
/// Name lookup flag: fail when the host has no name (NI_NAMEREQD).
inline constexpr std::int32_t ni_namereqd = 8;

/// Readiness event: data, an end of stream or a connection to accept is
/// waiting (POLLIN).
inline constexpr std::int16_t poll_in = 0x001;
/// Readiness event: a send would not block; a pending connect has finished,
/// well or not (POLLOUT).
inline constexpr std::int16_t poll_out = 0x004;
/// Readiness event, reported only: an error is pending, which reading
/// `so_error` gives and clears (POLLERR).
inline constexpr std::int16_t poll_err = 0x008;
/// Readiness event, reported only: both directions are closed, such as after
/// a reset or a refused connect (POLLHUP).
inline constexpr std::int16_t poll_hup = 0x010;
/// Readiness event: the peer has shut down its sending side, so reading gives
/// the end of stream (POLLRDHUP).
inline constexpr std::int16_t poll_rdhup = 0x2000;

/// Width in bytes of the path field of a local socket address (sun_path).
inline constexpr std::size_t max_unix_path_len = 108;

// Messages, descriptor passing, peer credentials and multicast.
/// Message flag: out-of-band data (MSG_OOB).
inline constexpr std::int32_t msg_oob = 0x1;
/// Message flag, reported: the control data was cut short (MSG_CTRUNC).
inline constexpr std::int32_t msg_ctrunc = 0x8;
/// Message flag: end of a record (MSG_EOR).
inline constexpr std::int32_t msg_eor = 0x80;
/// Message flag: more data follows; hold a partial segment back (MSG_MORE).
inline constexpr std::int32_t msg_more = 0x8000;
/// Message flag: descriptors that arrive are close-on-exec (MSG_CMSG_CLOEXEC).
inline constexpr std::int32_t msg_cmsg_cloexec = 0x40000000;
/// Control message type: descriptors passed over a local socket (SCM_RIGHTS).
inline constexpr std::int32_t scm_rights = 1;
/// Socket option, read only: a local peer's pid, uid and gid (SO_PEERCRED).
inline constexpr std::int32_t so_peercred = 17;
/// IPv4 option: time to live of multicast packets (IP_MULTICAST_TTL).
inline constexpr std::int32_t ip_multicast_ttl = 33;
/// IPv4 option: multicast sends loop back to local members (IP_MULTICAST_LOOP).
inline constexpr std::int32_t ip_multicast_loop = 34;
/// IPv4 option: join a multicast group, an ip_mreqn (IP_ADD_MEMBERSHIP).
inline constexpr std::int32_t ip_add_membership = 35;
/// IPv4 option: leave a multicast group (IP_DROP_MEMBERSHIP).
inline constexpr std::int32_t ip_drop_membership = 36;
/// IPv6 option: hop limit of multicast packets (IPV6_MULTICAST_HOPS).
inline constexpr std::int32_t ipv6_multicast_hops = 18;
/// IPv6 option: multicast sends loop back to local members (IPV6_MULTICAST_LOOP).
inline constexpr std::int32_t ipv6_multicast_loop = 19;
/// IPv6 option: join a multicast group, an ipv6_mreq (IPV6_ADD_MEMBERSHIP).
inline constexpr std::int32_t ipv6_add_membership = 20;
/// IPv6 option: leave a multicast group (IPV6_DROP_MEMBERSHIP).
inline constexpr std::int32_t ipv6_drop_membership = 21;

/// @}

}  // namespace brantle
