// SPDX-License-Identifier: MIT
#include "brantle/message.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "brantle/datagram_socket.hpp"
#include "brantle/stream.hpp"
#include "deadline.hpp"
#include "failure.hpp"
#include "options.hpp"
#include "sys.hpp"

namespace brantle {

namespace {

// Linux 6.5's SCM_PIDFD, which older headers lack.
constexpr int scm_pidfd = 0x04;

// The longest security label (SCM_SECURITY, with SO_PASSSEC) given room:
// Smack's longest, and longer than the SELinux contexts met in practice.
constexpr std::size_t label_room = 256;

// Room for what a receiver may ask the kernel to attach to every message
// beside the descriptors: the sender's credentials, a pidfd of the sending
// process, a security label.
constexpr std::size_t attached_room =
    CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int)) + CMSG_SPACE(label_room);

// The control data for `max_descriptors` descriptors and what comes beside
// them, aligned for cmsghdr.
constexpr std::size_t control_capacity = CMSG_SPACE(sizeof(int) * max_descriptors) + attached_room;

struct alignas(cmsghdr) ControlData {
  // Written by the system or by the send before it is read.
  std::array<std::byte, control_capacity> bytes;
};

[[gnu::cold]] MessageError limit_error(const char* operation, const char* what) {
  return MessageError(std::string(operation) + ": " + what, EINVAL);
}

// The iovec records of at most `max_buffers` buffers, on the stack; the
// system reads them during the call only, and those past the count are
// never read, so nothing zeroes them.
class IoVectors {  // NOLINT(cppcoreguidelines-pro-type-member-init)
 public:
  template <typename Buffer>
  [[nodiscard]] bool fill(std::span<const Buffer> buffers) noexcept {
    if (buffers.size() > max_buffers) {
      return false;
    }
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      // iovec's base is a pointer to non-const for both directions.
      records_[i] = iovec{.iov_base = const_cast<std::byte*>(
                              buffers[i].data()),  // NOLINT(cppcoreguidelines-pro-type-const-cast)
                          .iov_len = buffers[i].size()};
    }
    count_ = buffers.size();
    return true;
  }

  void point(msghdr& header) noexcept {
    header.msg_iov = records_.data();
    header.msg_iovlen = count_;
  }

 private:
  std::array<iovec, max_buffers> records_;
  std::size_t count_ = 0;
};

// A refused time-out, or none: the same check for every call here.
[[nodiscard]] bool refused(const Timeout& timeout) noexcept {
  return timeout && timeout->count() < 0;
}

// One sendmsg or recvmsg, `call(extra_flags)`, at once or, with a time-out,
// retried within it; errno is left for the caller's error.
template <typename Call>
[[nodiscard]] ssize_t message_call(int descriptor, std::int16_t event, const Timeout& timeout,
                                   Call call) noexcept {
  if (!timeout) {
    return call(0);
  }
  return detail::within(descriptor, event, detail::Deadline::after(*timeout), call);
}

// The error of a failed call given `flags`, named by `operation`; reads
// errno first.
[[gnu::cold]] MessageError call_error(const char* operation, int descriptor, int flags) {
  return detail::operation_error(operation, detail::waiting_errno(errno, descriptor, flags));
}

Result<std::int32_t> count_or_error(ssize_t count, const char* operation, int descriptor,
                                    int flags) {
  if (count == -1) {
    return std::unexpected(call_error(operation, descriptor, flags));
  }
  return static_cast<std::int32_t>(count);
}

// sendmsg of `buffers` to `to` (or the connected peer) with `descriptors`
// as SCM_RIGHTS; never SIGPIPE.
Result<std::int32_t> send_message(Socket socket, ConstBuffers buffers, const Address* to,
                                  std::span<const BorrowedFd> descriptors, MessageFlags flags,
                                  const Timeout& timeout, const char* operation) {
  if (refused(timeout)) {
    return std::unexpected(detail::negative_timeout(operation));
  }
  IoVectors vectors;
  if (!vectors.fill(buffers)) {
    return std::unexpected(limit_error(operation, "more than 64 buffers"));
  }
  if (descriptors.size() > max_descriptors) {
    return std::unexpected(limit_error(operation, "more than 16 descriptors"));
  }
  msghdr header{};
  vectors.point(header);
  if (to != nullptr) {
    header.msg_name = to->view().ptr();
    header.msg_namelen = to->size();
  }
  ControlData control;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  if (!descriptors.empty()) {
    header.msg_control = control.bytes.data();
    header.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
    std::memset(control.bytes.data(), 0, header.msg_controllen);
    cmsghdr* const first = CMSG_FIRSTHDR(&header);
    first->cmsg_level = SOL_SOCKET;
    first->cmsg_type = SCM_RIGHTS;
    first->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    unsigned char* const data = CMSG_DATA(first);
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
      const int number = descriptors[i].descriptor();
      std::memcpy(data + (i * sizeof number), &number, sizeof number);
    }
  }
  const int descriptor = socket.descriptor();
  const int given = static_cast<int>(flags) | MSG_NOSIGNAL;
  const ssize_t sent = message_call(descriptor, POLLOUT, timeout, [&](int extra) noexcept {
    return detail::sys::send_message(descriptor, header, given | extra);
  });
  return count_or_error(sent, operation, descriptor, given);
}

Result<std::int32_t> receive_stream(Socket socket, MutableBuffers buffers, MessageFlags flags,
                                    const Timeout& timeout) {
  constexpr const char* operation = "Stream.recv_vectored";
  if (refused(timeout)) {
    return std::unexpected(detail::negative_timeout(operation));
  }
  IoVectors vectors;
  if (!vectors.fill(buffers)) {
    return std::unexpected(limit_error(operation, "more than 64 buffers"));
  }
  msghdr header{};
  vectors.point(header);
  const int descriptor = socket.descriptor();
  const int given = static_cast<int>(flags);
  const ssize_t got = message_call(descriptor, POLLIN, timeout, [&](int extra) noexcept {
    return detail::sys::receive_message(descriptor, header, given | extra);
  });
  return count_or_error(got, operation, descriptor, given);
}

}  // namespace

Result<ReceivedDescriptors> ReceivedDescriptors::receive(Socket socket, std::span<std::byte> buffer,
                                                         std::size_t most, MessageFlags flags,
                                                         const Timeout& timeout,
                                                         const char* operation) {
  if (refused(timeout)) {
    return std::unexpected(detail::negative_timeout(operation));
  }
  if (most > max_descriptors) {
    return std::unexpected(limit_error(operation, "room for more than 16 descriptors asked for"));
  }
  Result<ReceivedDescriptors> received(std::in_place);
  iovec one{.iov_base = buffer.data(), .iov_len = std::min<std::size_t>(buffer.size(), INT_MAX)};
  ControlData control;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  msghdr header{};
  header.msg_iov = &one;
  header.msg_iovlen = 1;
  header.msg_control = control.bytes.data();
  // Linux writes credentials and a label before the descriptors and a pidfd
  // after them, and installs as many descriptors as fit in what is left
  // then; so room for what may come beside them is room for more
  // descriptors when it does not come. The kernel may thus install more
  // than `most`: those past it are closed below, as if cut short there.
  header.msg_controllen = CMSG_SPACE(sizeof(int) * most) + attached_room;
  const int descriptor = socket.descriptor();
  const int given = static_cast<int>(flags) | MSG_CMSG_CLOEXEC;
  const ssize_t count = message_call(descriptor, POLLIN, timeout, [&](int extra) noexcept {
    return detail::sys::receive_message(descriptor, header, given | extra);
  });
  if (count == -1) {
    received = std::unexpected(call_error(operation, descriptor, given));
    return received;
  }
  // The system hands MSG_CMSG_CLOEXEC back among the flags; it is not news.
  int reported = header.msg_flags & ~MSG_CMSG_CLOEXEC;
  // Every descriptor the system installed is owned at once: kept, up to
  // `most`, or closed here.
  ReceivedDescriptors& message = *received;
  for (cmsghdr* part = CMSG_FIRSTHDR(&header); part != nullptr; part = CMSG_NXTHDR(&header, part)) {
    const bool rights = part->cmsg_type == SCM_RIGHTS;
    if (part->cmsg_level != SOL_SOCKET || (!rights && part->cmsg_type != scm_pidfd)) {
      continue;
    }
    const std::size_t arrived = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const unsigned char* const data = CMSG_DATA(part);
    for (std::size_t i = 0; i < arrived; ++i) {
      int number = -1;
      std::memcpy(&number, data + (i * sizeof number), sizeof number);
      if (rights && message.count_ < most) {
        message.slots_[message.count_++].reset(number);
        continue;
      }
      const OwnedFd unwanted(number);  // a pidfd, or past the room: closed at once
      if (rights) {
        reported |= MSG_CTRUNC;
      }
    }
  }
  // The bytes have been taken whatever the control data was: a message cut
  // short is still reported, with its size, so no byte goes unaccounted.
  message.size_ = static_cast<std::int32_t>(count);
  message.flags_ = static_cast<MessageFlags>(reported);
  return received;
}

Result<std::int32_t> Stream::send_vectored(ConstBuffers buffers, MessageFlags flags,
                                           Timeout timeout) const {
  return send_message(handle(), buffers, nullptr, {}, flags, timeout, "Stream.send_vectored");
}

Result<std::int32_t> Stream::recv_vectored(MutableBuffers buffers, MessageFlags flags,
                                           Timeout timeout) const {
  return receive_stream(handle(), buffers, flags, timeout);
}

Result<std::int32_t> Stream::send_descriptors(std::span<const std::byte> bytes,
                                              std::span<const BorrowedFd> descriptors,
                                              MessageFlags flags, Timeout timeout) const {
  // A stream sends descriptors with data only: an empty send would drop them.
  if (bytes.empty()) {
    return std::unexpected(
        limit_error("Stream.send_descriptors", "no bytes to carry the descriptors"));
  }
  return send_message(handle(), ConstBuffers(&bytes, 1), nullptr, descriptors, flags, timeout,
                      "Stream.send_descriptors");
}

Result<ReceivedDescriptors> Stream::recv_descriptors(std::span<std::byte> buffer, std::size_t most,
                                                     MessageFlags flags, Timeout timeout) const {
  return ReceivedDescriptors::receive(handle(), buffer, most, flags, timeout,
                                      "Stream.recv_descriptors");
}

namespace {

[[gnu::cold]] MessageError no_credentials_error(const char* operation) {
  return MessageError(std::string(operation) + ": no peer credentials", ENOPROTOOPT);
}

// Where the kernel holds none (an IP socket, an unconnected local one) it
// still succeeds, with the ids -1, which no user or group has.
Result<PeerCredentials> credentials_of(Socket socket, const char* operation) {
  const auto read = detail::option<ucred>(socket, SOL_SOCKET, SO_PEERCRED, operation);
  if (!read) {
    return std::unexpected(read.error());
  }
  if (read->uid == static_cast<uid_t>(-1)) {
    return std::unexpected(no_credentials_error(operation));
  }
  return PeerCredentials{.pid = read->pid, .uid = read->uid, .gid = read->gid};
}

}  // namespace

Result<PeerCredentials> Stream::peer_credentials() const {
  return credentials_of(handle(), "Stream.peer_credentials");
}

Result<std::int32_t> DatagramSocket::send_vectored(ConstBuffers buffers, MessageFlags flags,
                                                   Timeout timeout) const {
  return send_message(handle(), buffers, nullptr, {}, flags, timeout,
                      "DatagramSocket.send_vectored");
}

Result<std::int32_t> DatagramSocket::send_to_vectored(ConstBuffers buffers, const Address& to,
                                                      MessageFlags flags, Timeout timeout) const {
  return send_message(handle(), buffers, &to, {}, flags, timeout,
                      "DatagramSocket.send_to_vectored");
}

Result<ReceivedMessage> DatagramSocket::recv_vectored(MutableBuffers buffers, MessageFlags flags,
                                                      Timeout timeout) const {
  constexpr const char* operation = "DatagramSocket.recv_vectored";
  if (refused(timeout)) {
    return std::unexpected(detail::negative_timeout(operation));
  }
  IoVectors vectors;
  if (!vectors.fill(buffers)) {
    return std::unexpected(limit_error(operation, "more than 64 buffers"));
  }
  sockaddr_storage sender;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  msghdr header{};
  vectors.point(header);
  header.msg_name = &sender;
  header.msg_namelen = sizeof sender;
  const int descriptor = this->descriptor();
  const int given = static_cast<int>(flags);
  const ssize_t count = message_call(descriptor, POLLIN, timeout, [&](int extra) noexcept {
    return detail::sys::receive_message(descriptor, header, given | extra);
  });
  if (count == -1) {
    return std::unexpected(call_error(operation, descriptor, given));
  }
  // The system gives the full length of a name it cut short.
  const auto length = std::min<std::uint32_t>(header.msg_namelen, sizeof sender);
  auto from = Address::from(*SocketAddr::from_ptr(&sender, length));
  if (!from) {
    return std::unexpected(std::move(from.error()));
  }
  return ReceivedMessage{.size = static_cast<std::int32_t>(count),
                         .flags = static_cast<MessageFlags>(header.msg_flags),
                         .from = *from};
}

Result<std::int32_t> DatagramSocket::send_descriptors(std::span<const std::byte> bytes,
                                                      std::span<const BorrowedFd> descriptors,
                                                      MessageFlags flags, Timeout timeout) const {
  return send_message(handle(), ConstBuffers(&bytes, 1), nullptr, descriptors, flags, timeout,
                      "DatagramSocket.send_descriptors");
}

Result<ReceivedDescriptors> DatagramSocket::recv_descriptors(std::span<std::byte> buffer,
                                                             std::size_t most, MessageFlags flags,
                                                             Timeout timeout) const {
  return ReceivedDescriptors::receive(handle(), buffer, most, flags, timeout,
                                      "DatagramSocket.recv_descriptors");
}

Result<PeerCredentials> DatagramSocket::peer_credentials() const {
  return credentials_of(handle(), "DatagramSocket.peer_credentials");
}

}  // namespace brantle
