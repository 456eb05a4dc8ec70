// SPDX-License-Identifier: MIT
// SocketBase: what the owning socket types share: the descriptor they own
// and close, the local address, the blocking mode, readiness, time-outs and
// the options every kind of socket has.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include "brantle/address.hpp"
#include "brantle/constants.hpp"
#include "brantle/error.hpp"
#include "brantle/owned_fd.hpp"
#include "brantle/readiness.hpp"
#include "brantle/socket.hpp"
#include "brantle/timeout.hpp"

namespace brantle {

/// \addtogroup owning
/// @{

/// Which side of a connection `shutdown` ends.
// The system takes the side as an int.
// NOLINTNEXTLINE(performance-enum-size)
enum class Shutdown : std::int32_t {
  read = shut_rd,    ///< no more receiving
  write = shut_wr,   ///< no more sending: the peer reads the end of the stream
  both = shut_rdwr,  ///< neither
};

/// The owning layer's common part: `Listener`, `Stream` and `DatagramSocket`
/// each own one descriptor through it, an `OwnedFd`, and close it when they
/// go.
///
/// Every member makes one system call, and a failure names the member and
/// carries the system's error (errno as the code): "SocketBase.set_ttl:
/// Invalid argument; code: 22". Each option's getter reads back what the
/// kernel keeps. Sockets the owning layer makes are close-on-exec. A member
/// that returns a `Result` allocates, and may throw `std::bad_alloc`, only
/// to build an error's message.
class SocketBase {
 public:
  SocketBase(const SocketBase&) = delete;
  SocketBase& operator=(const SocketBase&) = delete;

  /// Whether a descriptor is owned.
  [[nodiscard]] explicit operator bool() const noexcept { return static_cast<bool>(owned_); }

  /// The plain handle, for the handle layer or the system; still owned here.
  [[nodiscard]] Socket handle() const noexcept { return owned_.socket(); }

  /// Gives the descriptor up without closing it; the caller closes it.
  [[nodiscard]] Socket release() noexcept { return Socket(owned_.release()); }

  /// Closes now (close(2)) and says how that went; nothing is owned
  /// afterwards either way.
  [[nodiscard]] Result<void> close();

  /// The address the socket is bound to (getsockname).
  [[nodiscard]] Result<Address> local_addr() const;

  /// Switches non-blocking mode on or off (O_NONBLOCK).
  [[nodiscard]] Result<void> set_nonblocking(bool on) const;
  /// Whether the socket is in non-blocking mode.
  [[nodiscard]] Result<bool> is_nonblocking() const;

  /// Waits until the socket is ready for one of `events` (`poll_in`,
  /// `poll_out`, `poll_rdhup`, joined with `|`), at most `timeout`: ETIMEDOUT
  /// then. Errors and hang-ups are reported whether asked for or not.
  [[nodiscard]] Result<Readiness> wait_ready(std::int16_t events, Timeout timeout) const;

  /// The pending error, 0 for none, cleared by reading it (SO_ERROR).
  [[nodiscard]] Result<std::int32_t> take_error() const;

  /// The time-out of each blocking receive or accept (SO_RCVTIMEO): one that
  /// waits longer fails with ETIMEDOUT. `std::nullopt` for none; zero is
  /// refused with EINVAL, as the system would read it as none. One longer
  /// than the socket holds, some 292,000 years, is kept as the longest it does.
  [[nodiscard]] Result<void> set_read_timeout(Timeout timeout) const;
  /// The receive time-out as the kernel keeps it, rounded up to whole
  /// milliseconds; `std::nullopt` for none.
  [[nodiscard]] Result<Timeout> read_timeout() const;
  /// The time-out of each blocking send (SO_SNDTIMEO), as `set_read_timeout`.
  [[nodiscard]] Result<void> set_write_timeout(Timeout timeout) const;
  /// The send time-out as the kernel keeps it, as `read_timeout`.
  [[nodiscard]] Result<Timeout> write_timeout() const;

  /// Lets a bind take an address still in TIME_WAIT (SO_REUSEADDR).
  [[nodiscard]] Result<void> set_reuse_address(bool on) const;
  /// Whether SO_REUSEADDR is on.
  [[nodiscard]] Result<bool> reuse_address() const;

  /// Lets several sockets bind one address and port (SO_REUSEPORT).
  [[nodiscard]] Result<void> set_reuse_port(bool on) const;
  /// Whether SO_REUSEPORT is on.
  [[nodiscard]] Result<bool> reuse_port() const;

  /// Sets the kernel's send buffer size in bytes (SO_SNDBUF); Linux doubles
  /// it for its bookkeeping.
  [[nodiscard]] Result<void> set_send_buffer_size(std::int32_t bytes) const;
  /// The send buffer size as the kernel keeps it, doubled.
  [[nodiscard]] Result<std::int32_t> send_buffer_size() const;
  /// Sets the kernel's receive buffer size in bytes (SO_RCVBUF), doubled as
  /// the send buffer's is.
  [[nodiscard]] Result<void> set_receive_buffer_size(std::int32_t bytes) const;
  /// The receive buffer size as the kernel keeps it, doubled.
  [[nodiscard]] Result<std::int32_t> receive_buffer_size() const;

  /// Makes an IPv6 socket refuse IPv4-mapped peers; set before binding
  /// (IPV6_V6ONLY).
  [[nodiscard]] Result<void> set_ipv6_only(bool on) const;
  /// Whether IPV6_V6ONLY is on.
  [[nodiscard]] Result<bool> ipv6_only() const;

  /// Sets the time to live of IPv4 packets sent (IP_TTL), 1 to 255; any
  /// other value, -1 (the kernel's "system default") among them, fails with
  /// EINVAL before any call, as for each hop limit below.
  [[nodiscard]] Result<void> set_ttl(std::int32_t hops) const;
  /// The IPv4 time to live.
  [[nodiscard]] Result<std::int32_t> ttl() const;
  /// Sets the hop limit of IPv6 unicast packets sent (IPV6_UNICAST_HOPS),
  /// 1 to 255.
  [[nodiscard]] Result<void> set_hop_limit(std::int32_t hops) const;
  /// The IPv6 unicast hop limit.
  [[nodiscard]] Result<std::int32_t> hop_limit() const;

 protected:
  /// Owns nothing.
  SocketBase() noexcept = default;
  /// Takes `owned`'s descriptor over.
  explicit SocketBase(OwnedFd owned) noexcept : owned_(std::move(owned)) {}
  // Never deleted through this base, hence protected.
  /// Moved as part of the owning type.
  SocketBase(SocketBase&&) noexcept = default;
  /// Move-assigned as part of the owning type.
  SocketBase& operator=(SocketBase&&) noexcept = default;
  /// Closes the descriptor as part of the owning type.
  ~SocketBase() = default;

  /// The descriptor, for the inline calls of the types built on this one.
  [[nodiscard]] std::int32_t descriptor() const noexcept { return owned_.descriptor(); }

 private:
  OwnedFd owned_;
};

/// @}

}  // namespace brantle
