// SPDX-License-Identifier: MIT
// SocketBase: what the owning socket types share: the descriptor they own
// and close, the local address, the blocking mode, readiness and the
// options every kind of socket has.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include "brantle/address.hpp"
#include "brantle/constants.hpp"
#include "brantle/error.hpp"
#include "brantle/owned_socket.hpp"
#include "brantle/readiness.hpp"
#include "brantle/socket.hpp"

namespace brantle {

/// \addtogroup owning
/// @{

/// The address families of the owning layer's factories.
// The system takes the family as an int.
// NOLINTNEXTLINE(performance-enum-size)
enum class Family : std::int32_t {
  ipv4 = af_inet,   ///< AF_INET
  ipv6 = af_inet6,  ///< AF_INET6
  local = af_unix,  ///< AF_UNIX
};

/// Which side of a connection `shutdown` ends.
// The system takes the side as an int.
// NOLINTNEXTLINE(performance-enum-size)
enum class Shutdown : std::int32_t {
  read = shut_rd,    ///< no more receiving
  write = shut_wr,   ///< no more sending: the peer reads the end of the stream
  both = shut_rdwr,  ///< neither
};

/// The owning layer's common part: `Listener`, `Stream` and `DatagramSocket`
/// each own one descriptor through it and close it when they go.
///
/// Every member makes one system call and fails with the system's error
/// (errno as the code); each option's getter reads back what the kernel
/// keeps. Sockets the owning layer makes are close-on-exec. A member that
/// returns a `Result` allocates, and may throw `std::bad_alloc`, only to
/// build an error's message.
class SocketBase {
 public:
  SocketBase(const SocketBase&) = delete;
  SocketBase& operator=(const SocketBase&) = delete;

  /// Whether a descriptor is owned.
  [[nodiscard]] explicit operator bool() const noexcept { return static_cast<bool>(owned_); }

  /// The plain handle, for the handle layer or the system; still owned here.
  [[nodiscard]] Socket handle() const noexcept { return owned_.get(); }

  /// Gives the descriptor up without closing it.
  [[nodiscard]] Socket release() noexcept { return owned_.release(); }

  /// Closes now and says how that went; nothing is owned afterwards.
  [[nodiscard]] Result<void> close() { return owned_.close(); }

  /// The address the socket is bound to (getsockname).
  [[nodiscard]] Result<Address> local_addr() const { return handle().local_addr(); }

  /// Switches non-blocking mode on or off (O_NONBLOCK).
  [[nodiscard]] Result<void> set_nonblocking(bool on) const { return handle().set_nonblocking(on); }
  /// Whether the socket is in non-blocking mode.
  [[nodiscard]] Result<bool> is_nonblocking() const { return handle().is_nonblocking(); }

  /// Waits up to `timeout` for one of `events`, as `wait_ready` does.
  [[nodiscard]] Result<Readiness> wait_ready(std::int16_t events,
                                             std::chrono::milliseconds timeout) const {
    return brantle::wait_ready(handle(), events, timeout);
  }

  /// The pending error, 0 for none, cleared by reading it (SO_ERROR).
  [[nodiscard]] Result<std::int32_t> take_error() const;

  /// Time-outs of each blocking receive (or accept) and send: zero for none,
  /// a negative one refused with EINVAL (SO_RCVTIMEO, SO_SNDTIMEO).
  ///@{
  [[nodiscard]] Result<void> set_read_timeout(std::chrono::microseconds timeout) const {
    return handle().set_read_timeout(timeout);
  }
  [[nodiscard]] Result<std::chrono::microseconds> read_timeout() const {
    return handle().read_timeout();
  }
  [[nodiscard]] Result<void> set_write_timeout(std::chrono::microseconds timeout) const {
    return handle().set_write_timeout(timeout);
  }
  [[nodiscard]] Result<std::chrono::microseconds> write_timeout() const {
    return handle().write_timeout();
  }
  ///@}

  /// Binding an address still in TIME_WAIT (SO_REUSEADDR).
  ///@{
  [[nodiscard]] Result<void> set_reuse_address(bool on) const;
  [[nodiscard]] Result<bool> reuse_address() const;
  ///@}

  /// Several sockets bound to one address and port (SO_REUSEPORT).
  ///@{
  [[nodiscard]] Result<void> set_reuse_port(bool on) const;
  [[nodiscard]] Result<bool> reuse_port() const;
  ///@}

  /// The kernel's buffer sizes in bytes (SO_SNDBUF, SO_RCVBUF); Linux
  /// doubles what is set, for its bookkeeping, and reads that back.
  ///@{
  [[nodiscard]] Result<void> set_send_buffer_size(std::int32_t bytes) const;
  [[nodiscard]] Result<std::int32_t> send_buffer_size() const;
  [[nodiscard]] Result<void> set_receive_buffer_size(std::int32_t bytes) const;
  [[nodiscard]] Result<std::int32_t> receive_buffer_size() const;
  ///@}

  /// An IPv6 socket that refuses IPv4-mapped peers; set before binding
  /// (IPV6_V6ONLY).
  ///@{
  [[nodiscard]] Result<void> set_ipv6_only(bool on) const;
  [[nodiscard]] Result<bool> ipv6_only() const;
  ///@}

  /// The time to live of IPv4 packets sent (IP_TTL), and the hop limit of
  /// IPv6 unicast packets (IPV6_UNICAST_HOPS); 1 to 255. Any other value,
  /// -1 (the kernel's "system default") among them, fails with EINVAL before
  /// any call.
  ///@{
  [[nodiscard]] Result<void> set_ttl(std::int32_t hops) const;
  [[nodiscard]] Result<std::int32_t> ttl() const;
  [[nodiscard]] Result<void> set_hop_limit(std::int32_t hops) const;
  [[nodiscard]] Result<std::int32_t> hop_limit() const;
  ///@}

 protected:
  /// Owns nothing.
  SocketBase() noexcept = default;
  /// Takes `owned`'s descriptor over.
  explicit SocketBase(OwnedSocket owned) noexcept : owned_(std::move(owned)) {}
  /// Moved as part of the owning type only; never deleted through this base.
  ///@{
  SocketBase(SocketBase&&) noexcept = default;
  SocketBase& operator=(SocketBase&&) noexcept = default;
  ~SocketBase() = default;
  ///@}

 private:
  OwnedSocket owned_;
};

/// @}

}  // namespace brantle
