// SPDX-License-Identifier: MIT
#include "brantle/socket_base.hpp"

#include <cerrno>
#include <chrono>

#include "deadline.hpp"
#include "failure.hpp"
#include "options.hpp"
#include "sys.hpp"

namespace brantle {

using detail::as;
using detail::flag_option;
using detail::int_option;
using detail::set_flag_option;
using detail::set_int_option;

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// The longest time-out the handle layer's microseconds hold, some 292,000
// years: a longer one is kept as this rather than overflowed on the way
// there. The kernel keeps it as a real wait; only a tv_sec near
// LONG_MAX / HZ would it take, and read back, as none.
constexpr milliseconds longest_in_microseconds =
    std::chrono::duration_cast<milliseconds>(microseconds::max());

// The system's form of an owning-layer time-out: zero for none.
Result<microseconds> socket_timeout(const Timeout& timeout, const char* operation) {
  // No time-out and zero share one form below this layer: an unset `timeout` goes down as 0 µs,
  // which means no limit there. That is why a caller's own zero has to be told apart further down.
  if (!timeout) {
    return microseconds::zero();
  }
  if (timeout->count() < 0) {
    return std::unexpected(detail::negative_timeout(operation));
  }
  // An explicit 0 ms would convert to the same 0 µs as no time-out, and so turn the shortest wait
  // into an endless one; it is refused instead.
  if (timeout->count() == 0) {
    return std::unexpected(detail::zero_timeout(operation));
  }
  // Compared in milliseconds, before the cast multiplies by 1000. With 64-bit counts the limit is
  // 9223372036854775 ms; one more would overflow, so it becomes `microseconds::max()`.
  if (*timeout > longest_in_microseconds) {
    return microseconds::max();
  }
  return std::chrono::duration_cast<microseconds>(*timeout);
}

// Rounded up, so that a time-out read back is never shorter than the one
// the kernel keeps.
Result<Timeout> owning_timeout(const Result<microseconds>& kept) {
  if (!kept) {
    return std::unexpected(kept.error());
  }
  // The inverse of `socket_timeout`: zero reads back as an unset time-out, not as 0 ms, which the
  // setters would refuse.
  if (kept->count() == 0) {
    return Timeout();
  }
  // 1500 µs gives 2 ms, and 1 µs gives 1 ms; truncating the latter would give 0 ms, a value the
  // setters do not accept.
  return Timeout(std::chrono::ceil<milliseconds>(*kept));
}

}  // namespace

// Ownership is released before the close, so a failed close is reported but never repeated on a
// descriptor number that Linux may already have handed out again.
Result<void> SocketBase::close() {
  if (detail::sys::close(owned_.release()) == -1) {
    return std::unexpected(detail::operation_error("SocketBase.close", errno));
  }
  return {};
}

Result<Address> SocketBase::local_addr() const {
  return as("SocketBase.local_addr", handle().local_addr());
}

Result<void> SocketBase::set_nonblocking(bool on) const {
  return as("SocketBase.set_nonblocking", handle().set_nonblocking(on));
}

Result<bool> SocketBase::is_nonblocking() const {
  return as("SocketBase.is_nonblocking", handle().is_nonblocking());
}

Result<Readiness> SocketBase::wait_ready(std::int16_t events, Timeout timeout) const {
  constexpr const char* operation = "SocketBase.wait_ready";
  // Only a negative time-out is refused here; zero goes on to the wait, unlike in
  // `set_read_timeout` and `set_write_timeout`.
  if (timeout && timeout->count() < 0) {
    return std::unexpected(detail::negative_timeout(operation));
  }
  Readiness ready;
  const int waited =
      detail::wait_until(descriptor(), events, detail::Deadline::of(timeout), &ready.events);
  if (waited <= 0) {
    // A result of 0 means that the time ran out, which sets no errno, so ETIMEDOUT is supplied;
    // errno is read only for a negative result.
    return std::unexpected(detail::operation_error(operation, waited == 0 ? ETIMEDOUT : errno));
  }
  return ready;
}

// The pending error is the value of the result, while a failure of the query itself is its error.
// Reading SO_ERROR clears it, so a caller must keep what it gets.
Result<std::int32_t> SocketBase::take_error() const {
  return int_option(handle(), sol_socket, so_error, "SocketBase.take_error");
}

Result<void> SocketBase::set_read_timeout(Timeout timeout) const {
  constexpr const char* operation = "SocketBase.set_read_timeout";
  // Converted before the socket is touched, so a refused time-out leaves the earlier setting in
  // place.
  const auto kept = socket_timeout(timeout, operation);
  if (!kept) {
    return std::unexpected(kept.error());
  }
  return as(operation, handle().set_read_timeout(*kept));
}

Result<Timeout> SocketBase::read_timeout() const {
  return owning_timeout(as("SocketBase.read_timeout", handle().read_timeout()));
}

Result<void> SocketBase::set_write_timeout(Timeout timeout) const {
  constexpr const char* operation = "SocketBase.set_write_timeout";
  const auto kept = socket_timeout(timeout, operation);
  if (!kept) {
    return std::unexpected(kept.error());
  }
  return as(operation, handle().set_write_timeout(*kept));
}

Result<Timeout> SocketBase::write_timeout() const {
  return owning_timeout(as("SocketBase.write_timeout", handle().write_timeout()));
}

// Has to be set before the socket is bound to affect that bind.
Result<void> SocketBase::set_reuse_address(bool on) const {
  return set_flag_option(handle(), sol_socket, so_reuseaddr, on, "SocketBase.set_reuse_address");
}

Result<bool> SocketBase::reuse_address() const {
  return flag_option(handle(), sol_socket, so_reuseaddr, "SocketBase.reuse_address");
}

Result<void> SocketBase::set_reuse_port(bool on) const {
  return set_flag_option(handle(), sol_socket, so_reuseport, on, "SocketBase.set_reuse_port");
}

Result<bool> SocketBase::reuse_port() const {
  return flag_option(handle(), sol_socket, so_reuseport, "SocketBase.reuse_port");
}

// Linux doubles the size asked for, to cover its own bookkeeping, and caps it at a system limit,
// so `send_buffer_size` seldom returns the number given here.
Result<void> SocketBase::set_send_buffer_size(std::int32_t bytes) const {
  return set_int_option(handle(), sol_socket, so_sndbuf, bytes, "SocketBase.set_send_buffer_size");
}

Result<std::int32_t> SocketBase::send_buffer_size() const {
  return int_option(handle(), sol_socket, so_sndbuf, "SocketBase.send_buffer_size");
}

Result<void> SocketBase::set_receive_buffer_size(std::int32_t bytes) const {
  return set_int_option(handle(), sol_socket, so_rcvbuf, bytes,
                        "SocketBase.set_receive_buffer_size");
}

Result<std::int32_t> SocketBase::receive_buffer_size() const {
  return int_option(handle(), sol_socket, so_rcvbuf, "SocketBase.receive_buffer_size");
}

// Linux refuses this once the socket is bound, so it belongs between creation and bind.
Result<void> SocketBase::set_ipv6_only(bool on) const {
  return set_flag_option(handle(), ipproto_ipv6, ipv6_v6only, on, "SocketBase.set_ipv6_only");
}

Result<bool> SocketBase::ipv6_only() const {
  return flag_option(handle(), ipproto_ipv6, ipv6_v6only, "SocketBase.ipv6_only");
}

// The bounds 1 and 255 go along with the value; 0 and the kernel's -1 for its default lie outside
// them.
Result<void> SocketBase::set_ttl(std::int32_t hops) const {
  return detail::set_hops_option(handle(), ipproto_ip, ip_ttl, hops, 1, 255, "SocketBase.set_ttl");
}

Result<std::int32_t> SocketBase::ttl() const {
  return int_option(handle(), ipproto_ip, ip_ttl, "SocketBase.ttl");
}

Result<void> SocketBase::set_hop_limit(std::int32_t hops) const {
  return detail::set_hops_option(handle(), ipproto_ipv6, ipv6_unicast_hops, hops, 1, 255,
                                 "SocketBase.set_hop_limit");
}

Result<std::int32_t> SocketBase::hop_limit() const {
  return int_option(handle(), ipproto_ipv6, ipv6_unicast_hops, "SocketBase.hop_limit");
}

}  // namespace brantle
