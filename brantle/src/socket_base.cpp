// SPDX-License-Identifier: MIT
#include "brantle/socket_base.hpp"

#include "options.hpp"

namespace brantle {

using detail::flag_option;
using detail::int_option;
using detail::set_flag_option;
using detail::set_int_option;

Result<std::int32_t> SocketBase::take_error() const {
  return int_option(handle(), sol_socket, so_error);
}

Result<void> SocketBase::set_reuse_address(bool on) const {
  return set_flag_option(handle(), sol_socket, so_reuseaddr, on);
}

Result<bool> SocketBase::reuse_address() const {
  return flag_option(handle(), sol_socket, so_reuseaddr);
}

Result<void> SocketBase::set_reuse_port(bool on) const {
  return set_flag_option(handle(), sol_socket, so_reuseport, on);
}

Result<bool> SocketBase::reuse_port() const {
  return flag_option(handle(), sol_socket, so_reuseport);
}

Result<void> SocketBase::set_send_buffer_size(std::int32_t bytes) const {
  return set_int_option(handle(), sol_socket, so_sndbuf, bytes);
}

Result<std::int32_t> SocketBase::send_buffer_size() const {
  return int_option(handle(), sol_socket, so_sndbuf);
}

Result<void> SocketBase::set_receive_buffer_size(std::int32_t bytes) const {
  return set_int_option(handle(), sol_socket, so_rcvbuf, bytes);
}

Result<std::int32_t> SocketBase::receive_buffer_size() const {
  return int_option(handle(), sol_socket, so_rcvbuf);
}

Result<void> SocketBase::set_ipv6_only(bool on) const {
  return set_flag_option(handle(), ipproto_ipv6, ipv6_v6only, on);
}

Result<bool> SocketBase::ipv6_only() const {
  return flag_option(handle(), ipproto_ipv6, ipv6_v6only);
}

Result<void> SocketBase::set_ttl(std::int32_t hops) const {
  return detail::set_hops_option(handle(), ipproto_ip, ip_ttl, hops, 1, 255, "SocketBase.set_ttl");
}

Result<std::int32_t> SocketBase::ttl() const { return int_option(handle(), ipproto_ip, ip_ttl); }

Result<void> SocketBase::set_hop_limit(std::int32_t hops) const {
  return detail::set_hops_option(handle(), ipproto_ipv6, ipv6_unicast_hops, hops, 1, 255,
                                 "SocketBase.set_hop_limit");
}

Result<std::int32_t> SocketBase::hop_limit() const {
  return int_option(handle(), ipproto_ipv6, ipv6_unicast_hops);
}

}  // namespace brantle
