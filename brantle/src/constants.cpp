// SPDX-License-Identifier: MIT
#include "brantle/constants.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

// The header spells the values out so that it needs no system header; these
// checks keep each one equal to the system's own.
namespace brantle {

static_assert(af_inet6 == AF_INET6);
static_assert(af_inet == AF_INET);
static_assert(af_unix == AF_UNIX);
static_assert(af_unspec == AF_UNSPEC);

static_assert(sock_stream == SOCK_STREAM);
static_assert(sock_dgram == SOCK_DGRAM);
static_assert(sock_cloexec == SOCK_CLOEXEC);
static_assert(sock_nonblock == SOCK_NONBLOCK);

static_assert(ipproto_ip == IPPROTO_IP);
static_assert(ipproto_tcp == IPPROTO_TCP);
static_assert(ipproto_udp == IPPROTO_UDP);
static_assert(ipproto_ipv6 == IPPROTO_IPV6);
static_assert(ipv6_v6only == IPV6_V6ONLY);
static_assert(tcp_nodelay == TCP_NODELAY);
static_assert(tcp_keepidle == TCP_KEEPIDLE);
static_assert(tcp_keepintvl == TCP_KEEPINTVL);
static_assert(tcp_keepcnt == TCP_KEEPCNT);
static_assert(ip_ttl == IP_TTL);
static_assert(ipv6_unicast_hops == IPV6_UNICAST_HOPS);

static_assert(sol_socket == SOL_SOCKET);
static_assert(so_reuseaddr == SO_REUSEADDR);
static_assert(so_type == SO_TYPE);
static_assert(so_error == SO_ERROR);
static_assert(so_broadcast == SO_BROADCAST);
static_assert(so_sndbuf == SO_SNDBUF);
static_assert(so_rcvbuf == SO_RCVBUF);
static_assert(so_keepalive == SO_KEEPALIVE);
static_assert(so_reuseport == SO_REUSEPORT);
static_assert(so_linger == SO_LINGER);
// SO_RCVTIMEO and SO_SNDTIMEO name the option that takes this build's
// timeval; where time_t is 64 bits on a 32-bit ABI they are the _NEW numbers,
// and these checks fail rather than let the library pass the wrong layout.
static_assert(so_rcvtimeo == SO_RCVTIMEO);
static_assert(so_sndtimeo == SO_SNDTIMEO);
static_assert(so_acceptconn == SO_ACCEPTCONN);

static_assert(msg_peek == MSG_PEEK);
static_assert(msg_trunc == MSG_TRUNC);
static_assert(msg_dontwait == MSG_DONTWAIT);
static_assert(msg_waitall == MSG_WAITALL);
static_assert(msg_nosignal == MSG_NOSIGNAL);

static_assert(shut_rd == SHUT_RD);
static_assert(shut_wr == SHUT_WR);
static_assert(shut_rdwr == SHUT_RDWR);

static_assert(ai_passive == AI_PASSIVE);
static_assert(ai_canonname == AI_CANONNAME);
static_assert(ai_numerichost == AI_NUMERICHOST);
static_assert(ai_addrconfig == AI_ADDRCONFIG);
static_assert(ai_numericserv == AI_NUMERICSERV);

static_assert(ni_numerichost == NI_NUMERICHOST);
static_assert(ni_numericserv == NI_NUMERICSERV);
static_assert(ni_namereqd == NI_NAMEREQD);

static_assert(poll_in == POLLIN);
static_assert(poll_out == POLLOUT);
static_assert(poll_err == POLLERR);
static_assert(poll_hup == POLLHUP);
static_assert(poll_rdhup == POLLRDHUP);

static_assert(max_unix_path_len == sizeof(sockaddr_un::sun_path));

// Messages, descriptor passing, peer credentials and multicast.
static_assert(msg_oob == MSG_OOB);
static_assert(msg_ctrunc == MSG_CTRUNC);
static_assert(msg_eor == MSG_EOR);
static_assert(msg_more == MSG_MORE);
static_assert(msg_cmsg_cloexec == MSG_CMSG_CLOEXEC);
static_assert(scm_rights == SCM_RIGHTS);
static_assert(so_peercred == SO_PEERCRED);
static_assert(ip_multicast_ttl == IP_MULTICAST_TTL);
static_assert(ip_multicast_loop == IP_MULTICAST_LOOP);
static_assert(ip_add_membership == IP_ADD_MEMBERSHIP);
static_assert(ip_drop_membership == IP_DROP_MEMBERSHIP);
static_assert(ipv6_multicast_hops == IPV6_MULTICAST_HOPS);
static_assert(ipv6_multicast_loop == IPV6_MULTICAST_LOOP);
static_assert(ipv6_add_membership == IPV6_ADD_MEMBERSHIP);
static_assert(ipv6_drop_membership == IPV6_DROP_MEMBERSHIP);

}  // namespace brantle
