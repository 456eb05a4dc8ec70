// SPDX-License-Identifier: MIT
// AsyncDatagramSocket: a DatagramSocket served by an EventLoop, whose
// datagrams are awaited.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "brantle/address.hpp"
#include "brantle/constants.hpp"
#include "brantle/datagram_socket.hpp"
#include "brantle/error.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/socket.hpp"
#include "brantle/timeout.hpp"

namespace brantle {

/// \addtogroup coroutines
/// @{

/// A datagram socket served by an `EventLoop`, non-blocking.
///
/// Its operations are awaited as `AsyncStream`'s are: one receiver and one
/// sender at a time (EBUSY for a second), ECANCELED when the socket goes
/// first, ETIMEDOUT when a time-out runs out. A datagram is sent whole or
/// refused, as `DatagramSocket::send_to` does; a receive into a buffer too
/// small keeps the datagram's start.
///
/// Made by `EventLoop::adopt`. Move-constructible, only while no task
/// waits on it; neither assigned nor copied.
///
/// \code
/// brantle::Task<> answer(brantle::AsyncDatagramSocket socket) {
///   std::array<std::byte, 1500> buffer;
///   for (;;) {
///     auto got = co_await socket.recv_from(buffer, std::chrono::seconds(5));
///     if (!got) {
///       co_return std::unexpected(got.error());  // ETIMEDOUT after 5 s of quiet
///     }
///     const brantle::Address sender = got->from;  // must outlive the send
///     auto sent = co_await socket.send_to(std::span(buffer).first(got->size), sender);
///     if (!sent) {
///       co_return std::unexpected(sent.error());
///     }
///   }
/// }
///
/// auto socket = brantle::DatagramSocket::bind(*brantle::Address::parse("127.0.0.1:0"));
/// loop.spawn(answer(*loop.adopt(std::move(*socket))));
/// \endcode
class AsyncDatagramSocket {
 public:
  /// The socket, for its addresses and options.
  [[nodiscard]] const DatagramSocket& socket() const noexcept { return socket_; }

  /// Ends the waits on the socket with ECANCELED, then closes it.
  [[nodiscard]] Result<void> close() {
    io_.forget();
    return socket_.close();
  }

  class RecvFrom;
  class SendTo;
  class Recv;
  class Send;
  /// The awaited form of `readable` and `writable`: see `ReadyAwait`.
  using Ready = ReadyAwait;

  /// Receives one datagram: `co_await` gives a `Datagram`, its size and
  /// its sender, or the error (the call's own, or ETIMEDOUT, ECANCELED,
  /// EBUSY).
  [[nodiscard]] RecvFrom recv_from(std::span<std::byte> buffer,
                                   Timeout timeout = std::nullopt) noexcept;
  /// Sends one datagram to `to`: `co_await` gives its size, or the error,
  /// which names `to`. `to` must outlive the await.
  [[nodiscard]] SendTo send_to(std::span<const std::byte> bytes, const Address& to,
                               Timeout timeout = std::nullopt) noexcept;
  /// Receives one datagram from the connected peer: `co_await` gives its
  /// size, or the error (the call's own, or ETIMEDOUT, ECANCELED, EBUSY).
  [[nodiscard]] Recv recv(std::span<std::byte> buffer, Timeout timeout = std::nullopt) noexcept;
  /// Sends one datagram to the connected peer: `co_await` gives its size,
  /// or the error.
  [[nodiscard]] Send send(std::span<const std::byte> bytes,
                          Timeout timeout = std::nullopt) noexcept;
  /// Waits until a datagram is waiting.
  [[nodiscard]] Ready readable(Timeout timeout = std::nullopt) noexcept {
    return {io_, detail::Direction::read, "AsyncDatagramSocket.readable", timeout};
  }
  /// Waits until a send would not block.
  [[nodiscard]] Ready writable(Timeout timeout = std::nullopt) noexcept {
    return {io_, detail::Direction::write, "AsyncDatagramSocket.writable", timeout};
  }

 private:
  friend class EventLoop;

  AsyncDatagramSocket(detail::LoopCore& loop, DatagramSocket socket) noexcept
      : socket_(std::move(socket)), io_(loop, socket_.handle().descriptor()) {}

  DatagramSocket socket_;
  detail::IoState io_;
};

/// The awaited form of `AsyncDatagramSocket::recv_from`.
class AsyncDatagramSocket::RecvFrom : public detail::Operation<RecvFrom> {
 public:
  /// The operation's result, once the awaiting task resumes.
  [[nodiscard]] Result<Datagram> await_resume() const {
    if (error() != 0) [[unlikely]] {
      return std::unexpected(detail::wait_error("AsyncDatagramSocket.recv_from", error()));
    }
    return Datagram{.from = sender_, .size = static_cast<std::int32_t>(got_)};
  }

 private:
  friend Operation;
  friend AsyncDatagramSocket;

  // The direction it waits in, known when it is compiled.
  static constexpr detail::Direction fixed_direction = detail::Direction::read;
  // Made by `AsyncDatagramSocket::recv_from`, on its socket's state in the loop.
  RecvFrom(detail::IoState& io, std::span<std::byte> buffer, Timeout timeout) noexcept
      : Operation(io, detail::Direction::read, timeout), buffer_(buffer) {}

  bool step() noexcept {
    auto length = static_cast<std::uint32_t>(Address::capacity);
    got_ = detail::recv_from_call(descriptor(), buffer_, 0, detail::AddressAccess::storage(sender_),
                                  &length);
    if (got_ >= 0) [[likely]] {
      detail::AddressAccess::set_size(sender_, length);
      return true;
    }
    if (errno == EAGAIN) {
      return false;
    }
    fail(errno);
    return true;
  }

  std::span<std::byte> buffer_;
  Address sender_ = detail::AddressAccess::uninitialized();
  ssize_t got_ = 0;
};

/// The awaited form of `AsyncDatagramSocket::send_to`.
class AsyncDatagramSocket::SendTo : public detail::Operation<SendTo> {
 public:
  /// The operation's result, once the awaiting task resumes.
  [[nodiscard]] Result<std::int32_t> await_resume() const {
    if (error() != 0) [[unlikely]] {
      return std::unexpected(detail::wait_error("AsyncDatagramSocket.send_to", *to_, error()));
    }
    return static_cast<std::int32_t>(sent_);
  }

 private:
  friend Operation;
  friend AsyncDatagramSocket;

  // The direction it waits in, known when it is compiled.
  static constexpr detail::Direction fixed_direction = detail::Direction::write;
  // Made by `AsyncDatagramSocket::send_to`, on its socket's state in the loop.
  SendTo(detail::IoState& io, std::span<const std::byte> bytes, const Address& to,
         Timeout timeout) noexcept
      : Operation(io, detail::Direction::write, timeout), bytes_(bytes), to_(&to) {}

  bool step() noexcept {
    sent_ = detail::send_to_call(descriptor(), bytes_, msg_nosignal, to_->view());
    if (sent_ >= 0) [[likely]] {
      return true;
    }
    if (errno == EAGAIN) {
      return false;
    }
    fail(errno);
    return true;
  }

  std::span<const std::byte> bytes_;
  const Address* to_;
  ssize_t sent_ = 0;
};

/// The awaited form of `AsyncDatagramSocket::recv`.
class AsyncDatagramSocket::Recv : public detail::Operation<Recv> {
 public:
  /// The operation's result, once the awaiting task resumes.
  [[nodiscard]] Result<std::int32_t> await_resume() const {
    if (error() != 0) [[unlikely]] {
      return std::unexpected(detail::wait_error("AsyncDatagramSocket.recv", error()));
    }
    return static_cast<std::int32_t>(got_);
  }

 private:
  friend Operation;
  friend AsyncDatagramSocket;

  // The direction it waits in, known when it is compiled.
  static constexpr detail::Direction fixed_direction = detail::Direction::read;
  // Made by `AsyncDatagramSocket::recv`, on its socket's state in the loop.
  Recv(detail::IoState& io, std::span<std::byte> buffer, Timeout timeout) noexcept
      : Operation(io, detail::Direction::read, timeout), buffer_(buffer) {}

  bool step() noexcept {
    got_ = detail::recv_call(descriptor(), buffer_, 0);
    if (got_ >= 0) [[likely]] {
      return true;
    }
    if (errno == EAGAIN) {
      return false;
    }
    fail(errno);
    return true;
  }

  std::span<std::byte> buffer_;
  ssize_t got_ = 0;
};

/// The awaited form of `AsyncDatagramSocket::send`.
class AsyncDatagramSocket::Send : public detail::Operation<Send> {
 public:
  /// The operation's result, once the awaiting task resumes.
  [[nodiscard]] Result<std::int32_t> await_resume() const {
    if (error() != 0) [[unlikely]] {
      return std::unexpected(detail::wait_error("AsyncDatagramSocket.send", error()));
    }
    return static_cast<std::int32_t>(sent_);
  }

 private:
  friend Operation;
  friend AsyncDatagramSocket;

  // The direction it waits in, known when it is compiled.
  static constexpr detail::Direction fixed_direction = detail::Direction::write;
  // Made by `AsyncDatagramSocket::send`, on its socket's state in the loop.
  Send(detail::IoState& io, std::span<const std::byte> bytes, Timeout timeout) noexcept
      : Operation(io, detail::Direction::write, timeout), bytes_(bytes) {}

  bool step() noexcept {
    sent_ = detail::send_call(descriptor(), bytes_, msg_nosignal);
    if (sent_ >= 0) [[likely]] {
      return true;
    }
    if (errno == EAGAIN) {
      return false;
    }
    fail(errno);
    return true;
  }

  std::span<const std::byte> bytes_;
  ssize_t sent_ = 0;
};

inline AsyncDatagramSocket::Recv AsyncDatagramSocket::recv(std::span<std::byte> buffer,
                                                           Timeout timeout) noexcept {
  return {io_, buffer, timeout};
}
inline AsyncDatagramSocket::Send AsyncDatagramSocket::send(std::span<const std::byte> bytes,
                                                           Timeout timeout) noexcept {
  return {io_, bytes, timeout};
}

inline AsyncDatagramSocket::RecvFrom AsyncDatagramSocket::recv_from(std::span<std::byte> buffer,
                                                                    Timeout timeout) noexcept {
  return {io_, buffer, timeout};
}
inline AsyncDatagramSocket::SendTo AsyncDatagramSocket::send_to(std::span<const std::byte> bytes,
                                                                const Address& to,
                                                                Timeout timeout) noexcept {
  return {io_, bytes, to, timeout};
}

/// @}

}  // namespace brantle
