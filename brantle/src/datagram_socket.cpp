// SPDX-License-Identifier: MIT
#include "brantle/datagram_socket.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "deadline.hpp"
#include "failure.hpp"
#include "options.hpp"
#include "owning.hpp"
#include "sys.hpp"

namespace brantle {

using detail::Deadline;

namespace {

// `operation` is passed in so that an error names the public call rather than this helper.
Result<DatagramSocket> open_datagram(std::int32_t family, const char* operation) {
  return detail::open_owned<DatagramSocket>(family, sock_dgram, operation);
}

// One send or receive within `timeout`, as a count; errno is left for the
// caller's error.
template <typename Call>
ssize_t call_within(int descriptor, std::int16_t event, std::chrono::milliseconds timeout,
                    Call call) noexcept {
  // The deadline is fixed once, before the first try, so retries after a wake-up that found
  // nothing share one time-out instead of each starting a new one.
  return detail::within(descriptor, event, Deadline::after(timeout), call);
}

}  // namespace

Result<DatagramSocket> DatagramSocket::open(Family family) {
  return open_datagram(static_cast<std::int32_t>(family), "DatagramSocket.open");
}

Result<DatagramSocket> DatagramSocket::bind(const Address& addr) {
  constexpr const char* operation = "DatagramSocket.bind";
  // The family comes from the address, so the socket and the address it binds cannot disagree.
  // SOCK_CLOEXEC is set at creation, leaving no gap in which another thread's fork and exec could
  // inherit the descriptor.
  const int descriptor = detail::sys::open_socket(addr.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  Result<DatagramSocket> socket(std::in_place, OwnedFd(descriptor));
  // When opening failed, the short circuit skips the bind, so errno is still the one from opening.
  if (descriptor < 0 || detail::sys::bind(descriptor, addr.view()) != 0) {
    // The error is built, and errno read, before the assignment destroys the socket held in the
    // result; the other order could let that clean-up change errno.
    socket = std::unexpected(detail::operation_error(operation, addr, errno));
  }
  return socket;
}

Result<std::array<DatagramSocket, 2>> DatagramSocket::pair() {
  return detail::owned_pair<DatagramSocket>(sock_dgram, "DatagramSocket.pair");
}

// Connecting a datagram socket sets the destination for `send` and limits what is received to that
// peer. With UDP nothing is sent, so success does not show that anyone is listening.
Result<void> DatagramSocket::connect(const Address& peer) const {
  if (detail::sys::connect(descriptor(), peer.view()) != 0) {
    return std::unexpected(detail::operation_error("DatagramSocket.connect", peer, errno));
  }
  return {};
}

// Reads errno, so it must run straight after the failed send, with no call in between that could
// change it. The flags given to `waiting_errno` lack `msg_dontwait`, so EAGAIN on a blocking
// socket is reported as ETIMEDOUT: there it means the socket's own send time-out ran out.
Result<std::int32_t> DatagramSocket::send_to_failed(const Address& to) const {
  const int errnum = detail::waiting_errno(errno, descriptor(), msg_nosignal);
  return std::unexpected(detail::operation_error("DatagramSocket.send_to", to, errnum));
}

Result<std::int32_t> DatagramSocket::send_to_within(std::span<const std::byte> bytes,
                                                    const Address& to,
                                                    std::chrono::milliseconds timeout) const {
  // Refused here because `Deadline::after` accepts a negative value as a deadline already passed,
  // and the datagram would still be tried once. Zero is allowed: one try, then ETIMEDOUT if it
  // would block.
  if (timeout.count() < 0) {
    return std::unexpected(detail::negative_timeout("DatagramSocket.send_to"));
  }
  const int descriptor = this->descriptor();
  // `flags` brings MSG_DONTWAIT from `within`, so the send does not block even on a blocking
  // socket and the deadline alone bounds the wait.
  const ssize_t sent = call_within(descriptor, POLLOUT, timeout, [&](int flags) noexcept {
    return detail::send_to_call(descriptor, bytes, flags | MSG_NOSIGNAL, to.view());
  });
  if (sent < 0) {
    return std::unexpected(detail::operation_error("DatagramSocket.send_to", to, errno));
  }
  return static_cast<std::int32_t>(sent);
}

// The sender is written straight into the result, as the untimed receive's is.
Result<Datagram> DatagramSocket::recv_from_within(std::span<std::byte> buffer,
                                                  std::chrono::milliseconds timeout) const {
  constexpr const char* operation = "DatagramSocket.recv_from";
  if (timeout.count() < 0) {
    return std::unexpected(detail::negative_timeout(operation));
  }
  // The address starts uninitialized to save clearing it. Until `set_size` runs it holds nothing
  // readable, and on failure the whole value is replaced by the error.
  Result<Datagram> received(std::in_place, detail::AddressAccess::uninitialized());
  const int descriptor = this->descriptor();
  void* const sender = detail::AddressAccess::storage(received->from);
  socklen_t length = 0;
  const ssize_t got = call_within(descriptor, POLLIN, timeout, [&](int flags) noexcept {
    // The length goes in as the room available and comes back as the sender's size, so it is set
    // again before each try.
    length = Address::capacity;
    return detail::recv_from_call(descriptor, buffer, flags, sender, &length);
  });
  if (got < 0) {
    received = std::unexpected(detail::operation_error(operation, errno));
  } else {
    // Reached for a count of 0 too: that is an empty datagram with a sender, not an end of stream.
    detail::AddressAccess::set_size(received->from, length);
    received->size = static_cast<std::int32_t>(got);
  }
  return received;
}

// No address is given, so the socket must be connected first. `count_within` refuses a negative
// time-out, which is why there is no check here.
Result<std::int32_t> DatagramSocket::send_within(std::span<const std::byte> bytes,
                                                 std::chrono::milliseconds timeout) const {
  const int descriptor = this->descriptor();
  return detail::count_within(descriptor, POLLOUT, timeout, "DatagramSocket.send",
                              [&](int flags) noexcept {
                                return detail::send_call(descriptor, bytes, flags | MSG_NOSIGNAL);
                              });
}

// A result of 0 is an empty datagram received, not a time-out; running out of time is the error
// ETIMEDOUT.
Result<std::int32_t> DatagramSocket::recv_within(std::span<std::byte> buffer,
                                                 std::chrono::milliseconds timeout) const {
  const int descriptor = this->descriptor();
  return detail::count_within(
      descriptor, POLLIN, timeout, "DatagramSocket.recv",
      [&](int flags) noexcept { return detail::recv_call(descriptor, buffer, flags); });
}

Result<Address> DatagramSocket::peer_addr() const {
  return detail::as("DatagramSocket.peer_addr", handle().peer_addr());
}

// Off by default in the system: until it is on, sending to an IPv4 broadcast address fails with
// EACCES.
Result<void> DatagramSocket::set_broadcast(bool on) const {
  return detail::set_flag_option(handle(), sol_socket, so_broadcast, on,
                                 "DatagramSocket.set_broadcast");
}

Result<bool> DatagramSocket::broadcast() const {
  return detail::flag_option(handle(), sol_socket, so_broadcast, "DatagramSocket.broadcast");
}

}  // namespace brantle
