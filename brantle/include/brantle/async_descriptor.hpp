// SPDX-License-Identifier: MIT
// AsyncDescriptor: any descriptor that is no socket (a pipe, a terminal,
// standard input or output, an eventfd) served by an EventLoop, with its
// reads and writes awaited.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "brantle/async_stream.hpp"
#include "brantle/error.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/timeout.hpp"

namespace brantle {

namespace detail {

/// read(2) and write(2) of an awaited descriptor operation, made in the
/// library's sources: what the system returns, errno as it left it.
[[nodiscard]] ssize_t read_call(std::int32_t descriptor, std::span<std::byte> buffer) noexcept;
[[nodiscard]] ssize_t write_call(std::int32_t descriptor,
                                 std::span<const std::byte> bytes) noexcept;

}  // namespace detail

/// \addtogroup coroutines
/// @{

/// A descriptor of any kind served by an `EventLoop`, non-blocking: a pipe,
/// a terminal, standard input or output, an eventfd, read with read(2) and
/// written with write(2).
///
/// Made by `EventLoop::adopt(OwnedFd)`, which hands it the descriptor to
/// close when it goes, or by `EventLoop::borrow(descriptor)`, which leaves
/// the descriptor the caller's: a borrowed one is never closed, so that
/// standard input stays open for the rest of the program (adopt
/// `OwnedFd(0)` to have it closed). Either way the descriptor is switched to
/// non-blocking mode; as O_NONBLOCK belongs to the open file, shared by every
/// descriptor and process that has it (a terminal's by the whole session,
/// the shell included), the mode it had is given back when the
/// `AsyncDescriptor` is closed or destroyed.
///
/// The operations are awaited as `AsyncStream`'s are, each with an
/// optional `Timeout`: zero tries once, and running out is ETIMEDOUT. One
/// task may wait to read and one to write at a time; a second in the same
/// direction is refused with EBUSY. Closing or destroying it ends the waits
/// on it with ECANCELED. Errors name the operation: "AsyncDescriptor.read:
/// Input/output error; code: 5".
///
/// Every call is tried at once, whatever the last one moved: a short read
/// says nothing of what is left on a terminal, which gives a line a read,
/// nor on a regular file. A regular file (or /dev/null) is always ready, so
/// a call on one never waits; the poll set would refuse to watch it
/// (EPERM), which would end the operation with that error, but no call of
/// one would block. Writing to a pipe whose reader has gone raises SIGPIPE,
/// as write(2) does; a program that ignores SIGPIPE gets EPIPE instead.
/// Move it only while no task waits on it; nothing allocates but an error.
class AsyncDescriptor {
 public:
  /// Takes `other`'s descriptor over, with its place in the loop.
  AsyncDescriptor(AsyncDescriptor&& other) noexcept
      : io_(std::move(other.io_)),
        descriptor_(std::exchange(other.descriptor_, -1)),
        owned_(other.owned_),
        gives_back_blocking_(std::exchange(other.gives_back_blocking_, false)) {}
  AsyncDescriptor& operator=(AsyncDescriptor&&) = delete;
  AsyncDescriptor(const AsyncDescriptor&) = delete;
  AsyncDescriptor& operator=(const AsyncDescriptor&) = delete;
  /// Ends the waits on it with ECANCELED, gives the descriptor back its
  /// blocking mode, and closes it when it is owned; failures are dropped
  /// (`close()` reports them).
  ~AsyncDescriptor();

  /// The descriptor, -1 once closed.
  [[nodiscard]] std::int32_t descriptor() const noexcept { return descriptor_; }
  /// Whether it closes its descriptor (made by `adopt`), or leaves it open
  /// (made by `borrow`).
  [[nodiscard]] bool owns_descriptor() const noexcept { return owned_; }

  /// Ends the waits on it with ECANCELED, gives the descriptor back the
  /// blocking mode it had, then closes it if owned; a borrowed one stays
  /// open. Fails with the first failure of the two ("AsyncDescriptor.close:
  /// Bad file descriptor; code: 9", also for a second close); the
  /// descriptor is let go either way.
  [[nodiscard]] Result<void> close();

  // Each made with a time-out (`timed`) or without one, which keeps none.
  template <bool timed>
  class Read;
  template <bool timed>
  class Write;
  template <bool timed>
  class WriteAll;
  /// The awaited form of `readable` and `writable`: see `ReadyAwait`.
  using Ready = ReadyAwait;

  /// Reads once: the bytes stored, 0 at the end of the file (a pipe whose
  /// writers have all gone), and 0 at once for an empty buffer.
  template <BytesToFill Buffer>
  [[nodiscard]] Read<true> read(Buffer&& buffer, Timeout timeout) noexcept;
  /// Reads once, with no time-out kept in the awaiting frame.
  template <BytesToFill Buffer>
  [[nodiscard]] Read<false> read(Buffer&& buffer) noexcept;
  /// Writes once: the bytes taken, which may be fewer than offered.
  template <BytesToSend Bytes>
  [[nodiscard]] Write<true> write(Bytes&& bytes, Timeout timeout) noexcept;
  /// Writes once, with no time-out.
  template <BytesToSend Bytes>
  [[nodiscard]] Write<false> write(Bytes&& bytes) noexcept;
  /// Writes all of `bytes`, within `timeout` over all of them; a failure
  /// says how many were written.
  template <BytesToSend Bytes>
  [[nodiscard]] WriteAll<true> write_all(Bytes&& bytes, Timeout timeout) noexcept;
  /// Writes all of `bytes`, with no time-out.
  template <BytesToSend Bytes>
  [[nodiscard]] WriteAll<false> write_all(Bytes&& bytes) noexcept;
  /// Waits until a read would not block (bytes, the end, or an error).
  [[nodiscard]] Ready readable(Timeout timeout = std::nullopt) noexcept;
  /// Waits until a write would not block (room, or an error).
  [[nodiscard]] Ready writable(Timeout timeout = std::nullopt) noexcept;

 private:
  friend class EventLoop;
  AsyncDescriptor(detail::LoopCore& loop, std::int32_t descriptor, bool owned,
                  bool gives_back_blocking) noexcept
      : io_(loop, descriptor),
        descriptor_(descriptor),
        owned_(owned),
        gives_back_blocking_(gives_back_blocking) {}
  // Leaves the loop, gives back the blocking mode and closes an owned
  // descriptor: 0, or the errno of the first that failed.
  int let_go() noexcept;

  [[no_unique_address]] detail::IoState io_;
  std::int32_t descriptor_;
  bool owned_;
  // Whether it switched the descriptor to non-blocking mode, and so
  // switches it back.
  bool gives_back_blocking_;
};

/// The awaited form of `AsyncDescriptor::read`.
template <bool timed>
class AsyncDescriptor::Read : public detail::Operation<Read<timed>, timed> {
  using Base = detail::Operation<Read, timed>;

 public:
  /// The operation's result, once the awaiting task resumes.
  [[nodiscard]] Result<std::int32_t> await_resume() const {
    if (this->error() != 0) [[unlikely]] {
      return failed(this->error());
    }
    return static_cast<std::int32_t>(got_);
  }

 private:
  friend Base;
  friend AsyncDescriptor;

  // The direction it waits in, known when it is compiled.
  static constexpr detail::Direction fixed_direction = detail::Direction::read;
  // Made by `AsyncDescriptor::read`, on its descriptor's state in the loop.
  Read(detail::IoState& io, std::span<std::byte> buffer, Timeout timeout) noexcept
      : Base(io, detail::Direction::read, timeout), buffer_(buffer) {}

  [[nodiscard, gnu::cold, gnu::noinline]] static Result<std::int32_t> failed(int errnum) {
    return std::unexpected(detail::wait_error("AsyncDescriptor.read", errnum));
  }
  bool step() noexcept {
    got_ = detail::read_call(this->descriptor(), buffer_);
    if (got_ >= 0) [[likely]] {
      return true;
    }
    if (errno == EAGAIN) {
      return false;
    }
    this->fail(errno);
    return true;
  }

  std::span<std::byte> buffer_;
  ssize_t got_ = 0;
};

/// The awaited form of `AsyncDescriptor::write`.
template <bool timed>
class AsyncDescriptor::Write : public detail::Operation<Write<timed>, timed> {
  using Base = detail::Operation<Write, timed>;

 public:
  /// The operation's result, once the awaiting task resumes.
  [[nodiscard]] Result<std::int32_t> await_resume() const {
    if (this->error() != 0) [[unlikely]] {
      return std::unexpected(detail::wait_error("AsyncDescriptor.write", this->error()));
    }
    return static_cast<std::int32_t>(wrote_);
  }

 private:
  friend Base;
  friend AsyncDescriptor;

  // The direction it waits in, known when it is compiled.
  static constexpr detail::Direction fixed_direction = detail::Direction::write;
  // Made by `AsyncDescriptor::write`, on its descriptor's state in the loop.
  Write(detail::IoState& io, std::span<const std::byte> bytes, Timeout timeout) noexcept
      : Base(io, detail::Direction::write, timeout), bytes_(bytes) {}

  bool step() noexcept {
    wrote_ = detail::write_call(this->descriptor(), bytes_);
    if (wrote_ >= 0) [[likely]] {
      return true;
    }
    if (errno == EAGAIN) {
      return false;
    }
    this->fail(errno);
    return true;
  }

  std::span<const std::byte> bytes_;
  ssize_t wrote_ = 0;
};

/// The awaited form of `AsyncDescriptor::write_all`.
template <bool timed>
class AsyncDescriptor::WriteAll : public detail::Operation<WriteAll<timed>, timed> {
  using Base = detail::Operation<WriteAll, timed>;

 public:
  /// The operation's result, once the awaiting task resumes.
  [[nodiscard]] TransferResult await_resume() {
    if (const int errnum = this->settled_error(); errnum != 0) [[unlikely]] {
      return std::unexpected(
          detail::transfer_error("AsyncDescriptor.write_all", errnum, done_, bytes_.size()));
    }
    return {};
  }

 private:
  friend Base;
  friend AsyncDescriptor;

  // The direction it waits in, known when it is compiled.
  static constexpr detail::Direction fixed_direction = detail::Direction::write;
  // Made by `AsyncDescriptor::write_all`, on its descriptor's state in the
  // loop.
  WriteAll(detail::IoState& io, std::span<const std::byte> bytes, Timeout timeout) noexcept
      : Base(io, detail::Direction::write, timeout), bytes_(bytes) {}

  // Writes until all is written or the descriptor is full: a short write
  // need not mean full (a regular file's), so the next is tried. One that
  // takes nothing of what is offered waits as a full one does.
  bool step() noexcept {
    while (done_ < bytes_.size()) {
      const ssize_t wrote = detail::write_call(this->descriptor(), bytes_.subspan(done_));
      if (wrote <= 0) [[unlikely]] {
        if (wrote == 0 || errno == EAGAIN) {
          return false;
        }
        this->fail(errno);
        return true;
      }
      done_ += static_cast<std::size_t>(wrote);
    }
    return true;
  }

  std::span<const std::byte> bytes_;
  std::size_t done_ = 0;
};

template <BytesToFill Buffer>
inline AsyncDescriptor::Read<true> AsyncDescriptor::read(Buffer&& buffer,
                                                         Timeout timeout) noexcept {
  return {io_, std::span<std::byte>(std::forward<Buffer>(buffer)), timeout};
}
template <BytesToFill Buffer>
inline AsyncDescriptor::Read<false> AsyncDescriptor::read(Buffer&& buffer) noexcept {
  return {io_, std::span<std::byte>(std::forward<Buffer>(buffer)), std::nullopt};
}
template <BytesToSend Bytes>
inline AsyncDescriptor::Write<true> AsyncDescriptor::write(Bytes&& bytes,
                                                           Timeout timeout) noexcept {
  return {io_, std::span<const std::byte>(std::forward<Bytes>(bytes)), timeout};
}
template <BytesToSend Bytes>
inline AsyncDescriptor::Write<false> AsyncDescriptor::write(Bytes&& bytes) noexcept {
  return {io_, std::span<const std::byte>(std::forward<Bytes>(bytes)), std::nullopt};
}
template <BytesToSend Bytes>
inline AsyncDescriptor::WriteAll<true> AsyncDescriptor::write_all(Bytes&& bytes,
                                                                  Timeout timeout) noexcept {
  return {io_, std::span<const std::byte>(std::forward<Bytes>(bytes)), timeout};
}
template <BytesToSend Bytes>
inline AsyncDescriptor::WriteAll<false> AsyncDescriptor::write_all(Bytes&& bytes) noexcept {
  return {io_, std::span<const std::byte>(std::forward<Bytes>(bytes)), std::nullopt};
}
inline AsyncDescriptor::Ready AsyncDescriptor::readable(Timeout timeout) noexcept {
  return {io_, detail::Direction::read, "AsyncDescriptor.readable", timeout};
}
inline AsyncDescriptor::Ready AsyncDescriptor::writable(Timeout timeout) noexcept {
  return {io_, detail::Direction::write, "AsyncDescriptor.writable", timeout};
}

/// @}

}  // namespace brantle
