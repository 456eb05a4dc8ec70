// SPDX-License-Identifier: MIT
// Messages: the types of vectored sends and receives, of descriptors passed
// over a local socket (SCM_RIGHTS) and of a local peer's credentials, which
// Stream and DatagramSocket take and give.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "brantle/address.hpp"
#include "brantle/constants.hpp"
#include "brantle/error.hpp"
#include "brantle/owned_fd.hpp"
#include "brantle/socket.hpp"
#include "brantle/socket_base.hpp"
#include "brantle/timeout.hpp"

namespace brantle {

/// \addtogroup messages
/// @{

/// Flags of one send or receive, and those a receive reports back;
/// combine them with `|`, test them with `has`.
// The system's int of flag bits, whatever values a caller combines.
// NOLINTNEXTLINE(performance-enum-size)
enum class MessageFlags : std::int32_t {
  none = 0,
  oob = msg_oob,             ///< out-of-band data (MSG_OOB)
  peek = msg_peek,           ///< look without taking (MSG_PEEK)
  control_cut = msg_ctrunc,  ///< reported: the control data was cut short (MSG_CTRUNC),
                             ///< or more descriptors came than there was room for
  truncated = msg_trunc,     ///< reported: the datagram was longer than the buffers (MSG_TRUNC)
  dont_wait = msg_dontwait,  ///< this call only, do not block (MSG_DONTWAIT)
  end_of_record = msg_eor,   ///< (MSG_EOR)
  wait_all = msg_waitall,    ///< fill every buffer before returning (MSG_WAITALL)
  more = msg_more,           ///< more is coming: hold a partial segment back (MSG_MORE)
};

/// Both sets of flags.
[[nodiscard]] constexpr MessageFlags operator|(MessageFlags left, MessageFlags right) noexcept {
  return static_cast<MessageFlags>(static_cast<std::int32_t>(left) |
                                   static_cast<std::int32_t>(right));
}

/// The flags in both sets.
[[nodiscard]] constexpr MessageFlags operator&(MessageFlags left, MessageFlags right) noexcept {
  return static_cast<MessageFlags>(static_cast<std::int32_t>(left) &
                                   static_cast<std::int32_t>(right));
}

/// Whether `flags` hold every flag of `wanted`.
[[nodiscard]] constexpr bool has(MessageFlags flags, MessageFlags wanted) noexcept {
  return (flags & wanted) == wanted;
}

/// The most buffers one vectored call takes, their iovec array on the
/// stack; more are refused with EINVAL before any call.
inline constexpr std::size_t max_buffers = 64;

/// The most descriptors one message carries, the control data on the stack;
/// more are refused with EINVAL before any call.
inline constexpr std::size_t max_descriptors = 16;

/// The buffers of a vectored send, sent in order as one message.
using ConstBuffers = std::span<const std::span<const std::byte>>;

/// The buffers of a vectored receive, filled in order.
using MutableBuffers = std::span<const std::span<std::byte>>;

/// A descriptor lent to a send: the caller keeps owning it, and the
/// receiver gets a descriptor of its own for the same open file.
///
/// Made from anything that holds a descriptor (`OwnedFd`, `Stream`,
/// `DatagramSocket`, `Listener`, `Socket`), or from a number;
/// it must not outlive what it was made from.
class BorrowedFd {
 public:
  /// A descriptor number, such as one open(2) gave.
  constexpr explicit BorrowedFd(std::int32_t descriptor) noexcept : descriptor_(descriptor) {}
  // The conversions are implicit, so an array of them is written as a list.
  /// The descriptor `owned` holds.
  constexpr BorrowedFd(const OwnedFd& owned) noexcept : descriptor_(owned.descriptor()) {}
  /// The descriptor of the handle `socket`.
  constexpr BorrowedFd(Socket socket) noexcept : descriptor_(socket.descriptor()) {}
  /// The descriptor an owning socket holds.
  BorrowedFd(const SocketBase& owner) noexcept : descriptor_(owner.handle().descriptor()) {}

  /// The descriptor number.
  [[nodiscard]] constexpr std::int32_t descriptor() const noexcept { return descriptor_; }

 private:
  std::int32_t descriptor_;
};

/// A local socket's peer as the kernel saw it at connect or pair (SO_PEERCRED).
struct PeerCredentials {
  std::int32_t pid = 0;   ///< process id
  std::uint32_t uid = 0;  ///< effective user id
  std::uint32_t gid = 0;  ///< effective group id

  /// Equal when all three are.
  friend bool operator==(const PeerCredentials&, const PeerCredentials&) = default;
};

/// One message received by `DatagramSocket::recv_vectored`.
struct ReceivedMessage {
  /// Bytes stored across the buffers; with `truncated` among the flags of
  /// the call, the datagram's real length.
  std::int32_t size = 0;
  /// What the receive reported, such as `MessageFlags::truncated`.
  MessageFlags flags = MessageFlags::none;
  /// The sender's address, an owning copy; empty where the system names none.
  Address from;
};

/// A message received with the descriptors that came with it.
///
/// Each descriptor is owned here and close-on-exec; those not moved out are
/// closed when this value goes. Move one out to keep it:
/// `OwnedFd file = std::move(got->descriptors()[0]);`. Any other descriptor
/// the kernel installed (a pidfd, those past the room) is closed already.
class ReceivedDescriptors {
 public:
  /// Bytes stored at the buffer's start; 0 at the end of a stream.
  [[nodiscard]] std::int32_t size() const noexcept { return size_; }
  /// What the receive reported, such as `MessageFlags::truncated`, or
  /// `control_cut` where not every descriptor that came is here.
  [[nodiscard]] MessageFlags flags() const noexcept { return flags_; }
  /// The descriptors that arrived, in the order they were sent, to move
  /// out and keep.
  [[nodiscard]] std::span<OwnedFd> descriptors() noexcept {
    return std::span(slots_).first(count_);
  }
  /// The descriptors that arrived, to look at.
  [[nodiscard]] std::span<const OwnedFd> descriptors() const noexcept {
    return std::span(slots_).first(count_);
  }

 private:
  friend class Stream;
  friend class DatagramSocket;

  // recvmsg with room for `most` descriptors; the shared body of both
  // classes' recv_descriptors. `operation` names the caller in errors.
  [[nodiscard]] static Result<ReceivedDescriptors> receive(Socket socket,
                                                           std::span<std::byte> buffer,
                                                           std::size_t most, MessageFlags flags,
                                                           const Timeout& timeout,
                                                           const char* operation);

  std::int32_t size_ = 0;
  MessageFlags flags_ = MessageFlags::none;
  std::size_t count_ = 0;
  std::array<OwnedFd, max_descriptors> slots_;
};

/// @}

}  // namespace brantle
