// SPDX-License-Identifier: MIT
// BufferedReader and BufferedWriter: lines, delimited records and buffered
// writes over an AsyncStream, each awaited as one operation of the loop.
#pragma once

#include <algorithm>
#include <cerrno>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "brantle/async_stream.hpp"
#include "brantle/constants.hpp"
#include "brantle/error.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/socket.hpp"
#include "brantle/stream.hpp"
#include "brantle/timeout.hpp"

namespace brantle {

namespace detail {

/// What a look for a line in the bytes held found.
enum class LineFound : std::uint8_t {
  line,      // a delimiter within the limit: the line is `length` bytes
  too_long,  // `max_length` bytes held and no delimiter among them
  more,      // fewer than `max_length` bytes held and no delimiter yet
};

/// A look for a line: what it found, the line's length with its delimiter,
/// and how many bytes from the front it has looked at, so that the next
/// look after more bytes came starts there.
struct LineScan {
  LineFound found = LineFound::more;
  std::size_t length = 0;
  std::size_t scanned = 0;
};

/// Looks for `delimiter` among the first `max_length` bytes of `held`,
/// starting at `scanned` (the bytes before it were looked at already). A
/// line of exactly `max_length` bytes, its delimiter last, is a line.
[[nodiscard]] LineScan find_line(std::span<const std::byte> held, std::byte delimiter,
                                 std::size_t max_length, std::size_t scanned) noexcept;

/// A line's text without its ending: a last '\n', and a '\r' just before it.
[[nodiscard]] std::string_view line_text(std::span<const std::byte> line) noexcept;

/// The reader's bytes, with no I/O: one block allocated when it is made,
/// the bytes received and not yet read at its front after each compaction,
/// and the state of the look for a line, which lasts from one read to the
/// next (a read that timed out leaves what it received and looked at).
class LineBuffer {
 public:
  explicit LineBuffer(std::size_t capacity);

  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  /// The bytes received and not yet read.
  [[nodiscard]] std::span<const std::byte> held() const noexcept {
    return {bytes_.get() + start_, end_ - start_};
  }
  /// The room after the held bytes, moved to the front first, so that it
  /// is never empty while fewer than `capacity()` bytes are held.
  [[nodiscard]] std::span<std::byte> room() noexcept;
  /// `count` bytes were received into the front of `room()`.
  void received(std::size_t count) noexcept { end_ += count; }
  /// Looks for a line from where the last look stopped; first drops the
  /// rest of a line found too long, through its delimiter.
  [[nodiscard]] LineScan scan(std::byte delimiter, std::size_t max_length) noexcept;
  /// Reads the line `scan` found: valid until the buffer is next used.
  [[nodiscard]] std::span<const std::byte> take_line(std::size_t length) noexcept;
  /// Drops the first `max_length` bytes of a line found too long, and the
  /// rest of it, through its delimiter, as later scans find it.
  void drop_line(std::size_t max_length) noexcept;
  /// Copies held bytes into the front of `into` and reads them: the count.
  /// A binary read takes the bytes as they are, so it ends a drop.
  std::size_t serve(std::span<std::byte> into) noexcept;

  /// Whether an operation that may suspend is using the buffer: a second
  /// is refused, as the bytes, the look and the room are the first's.
  bool busy = false;

 private:
  std::unique_ptr<std::byte[]> bytes_;
  std::size_t capacity_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t scanned_ = 0;
  bool dropping_ = false;
};

/// The writer's bytes, with no I/O: one block allocated when it is made,
/// the bytes waiting to be sent from `head_` to `tail_`.
class SendBuffer {
 public:
  explicit SendBuffer(std::size_t capacity);

  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  /// The bytes written and not yet sent.
  [[nodiscard]] std::span<const std::byte> pending() const noexcept {
    return {bytes_.get() + head_, tail_ - head_};
  }
  /// Appends what fits of `bytes`, moving the pending bytes to the front
  /// when that makes room: the count taken. Never while a send of the
  /// pending bytes is in the kernel's hands.
  std::size_t append(std::span<const std::byte> bytes) noexcept;
  /// The first `count` pending bytes were sent.
  void sent(std::size_t count) noexcept;

  /// As `LineBuffer::busy`.
  bool busy = false;

 private:
  std::unique_ptr<std::byte[]> bytes_;
  std::size_t capacity_;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
};

/// The errors of the buffered operations, out of line.
[[nodiscard, gnu::cold]] TransferError line_failure(const char* operation, int errnum, bool ended,
                                                    std::size_t held);
[[nodiscard, gnu::cold]] TransferError line_too_long(const char* operation, std::size_t max_length);
[[nodiscard, gnu::cold]] TransferError line_limit_refused(const char* operation,
                                                          std::size_t max_length,
                                                          std::size_t capacity);

/// Whether `timeout` is one every operation refuses.
[[nodiscard]] constexpr bool timeout_refused(const Timeout& timeout) noexcept {
  return timeout && timeout->count() < 0;
}

}  // namespace detail

/// \addtogroup coroutines
/// @{

/// What `BufferedReader::read_until` gives: the bytes through the
/// delimiter, valid until the reader's next read.
using DelimitedResult = std::expected<std::span<const std::byte>, TransferError>;
/// What `BufferedReader::read_line` gives: the line's text without its
/// ending, valid until the reader's next read.
using LineResult = std::expected<std::string_view, TransferError>;

/// Reads lines, delimited records and binary from an `AsyncStream`,
/// through a buffer of its own.
///
/// The buffer is allocated once, when the reader is made, with the
/// capacity given; reading allocates nothing more (an error's text
/// aside). Each read is awaited as one operation of the loop, on either
/// engine, with the stream's own rules: an optional `Timeout` over the
/// whole read (zero tries once, running out is ETIMEDOUT, a negative one
/// is EINVAL), no time-out kept for the form without one, one read at a
/// time (a second is refused with EBUSY), ECANCELED once the stream
/// closes. A read that finds what it needs among the bytes held makes no
/// system call.
///
/// - `read_until(delimiter, max_length)` gives the bytes up to and
///   including the delimiter; `read_line(max_length)` gives a line's
///   text, its "\n" and a "\r" just before it taken off, so "\r\n" and
///   "\n" endings read alike. `max_length` counts every byte the line
///   takes from the stream, its ending included; it is at least 1 and at
///   most the capacity, else the read is refused with EINVAL.
/// - A line longer than `max_length` fails that read alone, with EMSGSIZE
///   ("BufferedReader.read_line: line longer than 4096 bytes"), as soon
///   as `max_length` bytes without a delimiter are held: the peer never
///   makes the reader hold more. The line is dropped, through its
///   delimiter: its first `max_length` bytes at once, the rest by the
///   next `read_until` or `read_line`, which then reads the line after
///   it. A `read_some` or `read_exact` instead takes the bytes as they
///   are, from the first not dropped.
/// - The end of the stream is an error with `end_of_stream()`:
///   `transferred()` is 0 when it came between lines ("BufferedReader.read_line:
///   end of stream"), else the bytes of the unfinished line ("...: end of
///   stream after 5 bytes of a line"), which stay held for `read_some`.
/// - A time-out or any other error leaves what was received held, so the
///   next read goes on with it; `transferred()` tells how many bytes are.
/// - The bytes after a line stay for the next read, of any kind:
///   `read_some` and `read_exact` serve held bytes first, so a protocol
///   mixes lines and binary.
///
/// The stream must outlive the reader and stay in place (not be moved)
/// while the reader is used. Errors name the operation:
/// "BufferedReader.read_line: Connection reset by peer; code: 104".
class BufferedReader {
 public:
  /// A reader of `stream` whose buffer holds `capacity` bytes (at least
  /// 1); allocates it, so `std::bad_alloc` is the one exception.
  BufferedReader(AsyncStream& stream, std::size_t capacity);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;
  /// Takes `other`'s buffer and stream over; only while no read is awaited.
  BufferedReader(BufferedReader&&) noexcept = default;
  /// As the move constructor.
  BufferedReader& operator=(BufferedReader&&) noexcept = default;
  ~BufferedReader() = default;

  // Each made with a time-out (`timed`) or without one, which keeps none.
  template <bool timed>
  class ReadUntil;
  template <bool timed>
  class ReadLine;
  template <bool timed>
  class ReadSome;
  template <bool timed>
  class ReadExact;

  /// The bytes through the next `delimiter`, within `timeout`.
  [[nodiscard]] ReadUntil<true> read_until(std::byte delimiter, std::size_t max_length,
                                           Timeout timeout) noexcept;
  /// The bytes through the next `delimiter`, with no time-out.
  [[nodiscard]] ReadUntil<false> read_until(std::byte delimiter, std::size_t max_length) noexcept;
  /// The next line's text, without its "\n" or "\r\n", within `timeout`.
  [[nodiscard]] ReadLine<true> read_line(std::size_t max_length, Timeout timeout) noexcept;
  /// The next line's text, with no time-out.
  [[nodiscard]] ReadLine<false> read_line(std::size_t max_length) noexcept;
  /// Held bytes, as many as fit, else one receive into `buffer`: the
  /// count, 0 at the end of the stream.
  template <BytesToFill Buffer>
  [[nodiscard]] ReadSome<true> read_some(Buffer&& buffer, Timeout timeout) noexcept;
  /// As `read_some`, with no time-out.
  template <BytesToFill Buffer>
  [[nodiscard]] ReadSome<false> read_some(Buffer&& buffer) noexcept;
  /// Fills all of `buffer`, held bytes first, within `timeout`; a stream
  /// that ends first is an error with `end_of_stream()`.
  template <BytesToFill Buffer>
  [[nodiscard]] ReadExact<true> read_exact(Buffer&& buffer, Timeout timeout) noexcept;
  /// As `read_exact`, with no time-out.
  template <BytesToFill Buffer>
  [[nodiscard]] ReadExact<false> read_exact(Buffer&& buffer) noexcept;

  /// The bytes received and not yet read: after an end of stream in a
  /// line, that line's.
  [[nodiscard]] std::span<const std::byte> buffered() const noexcept { return buffer_.held(); }
  /// The most bytes the reader holds.
  [[nodiscard]] std::size_t capacity() const noexcept { return buffer_.capacity(); }

 private:
  [[nodiscard]] detail::IoState& io() const noexcept { return stream_->io_; }

  AsyncStream* stream_;
  detail::LineBuffer buffer_;
};

/// The awaited form of `BufferedReader::read_until`.
template <bool timed>
class BufferedReader::ReadUntil : public detail::Operation<ReadUntil<timed>, timed> {
  using Base = detail::Operation<ReadUntil, timed>;

 public:
  ReadUntil(const ReadUntil&) = delete;
  ReadUntil& operator=(const ReadUntil&) = delete;
  ReadUntil(ReadUntil&&) = delete;
  ReadUntil& operator=(ReadUntil&&) = delete;
  /// Lets the buffer go to the reader's next read.
  ~ReadUntil() {
    if (holds_) {
      buffer_->busy = false;
    }
  }

  /// Done at once when the line is held already, or the read is refused.
  [[nodiscard]] bool await_ready() noexcept {
    if (max_length_ == 0 || max_length_ > buffer_->capacity()) [[unlikely]] {
      refused_ = true;
      return true;
    }
    if (buffer_->busy) [[unlikely]] {
      this->fail(EBUSY);
      return true;
    }
    if (!negative_ && found()) {
      return true;
    }
    buffer_->busy = holds_ = true;
    return Base::await_ready();
  }

  /// The bytes through the delimiter, or why there are none.
  [[nodiscard]] DelimitedResult await_resume() {
    const int errnum = this->settled_error();
    release();
    if (errnum != 0 || refused_ || ended_ || scan_.found != detail::LineFound::line) [[unlikely]] {
      return failed(errnum);
    }
    return buffer_->take_line(scan_.length);
  }

 private:
  friend Base;
  friend BufferedReader;
  friend ReadLine<timed>;

  // The direction it waits in, known when it is compiled.
  static constexpr detail::Direction fixed_direction = detail::Direction::read;
  // Made by `BufferedReader::read_until` and `read_line`.
  ReadUntil(detail::IoState& io, detail::LineBuffer& buffer, std::byte delimiter,
            std::size_t max_length, const char* operation, Timeout timeout) noexcept
      : Base(io, detail::Direction::read, timeout),
        buffer_(&buffer),
        max_length_(max_length),
        operation_(operation),
        delimiter_(delimiter),
        negative_(detail::timeout_refused(timeout)) {}

  void release() noexcept {
    if (holds_) {
      holds_ = false;
      buffer_->busy = false;
    }
  }
  [[nodiscard, gnu::cold, gnu::noinline]] DelimitedResult failed(int errnum) {
    if (refused_) {
      return std::unexpected(
          detail::line_limit_refused(operation_, max_length_, buffer_->capacity()));
    }
    if (errnum == 0 && !ended_) {
      buffer_->drop_line(max_length_);
      return std::unexpected(detail::line_too_long(operation_, max_length_));
    }
    return std::unexpected(
        detail::line_failure(operation_, errnum, ended_, buffer_->held().size()));
  }

  // Whether the bytes held decide the read: a line, or one too long.
  bool found() noexcept {
    scan_ = buffer_->scan(delimiter_, max_length_);
    return scan_.found != detail::LineFound::more;
  }
  bool received(std::size_t count) noexcept {
    buffer_->received(count);
    return found();
  }

  // Receives into all the room there is, so that the bytes after the line
  // come in the same call; a receive that fills the room goes on, since
  // the socket may hold more and its next event may never come.
  bool step() noexcept {
    for (;;) {
      const std::span<std::byte> room = buffer_->room();
      const ssize_t got = detail::recv_call(this->descriptor(), room, 0);
      if (got <= 0) [[unlikely]] {
        return ended_would_block_or_failed(got);
      }
      if (received(static_cast<std::size_t>(got))) {
        return true;
      }
      if (static_cast<std::size_t>(got) < room.size()) {
        return false;  // drained: wait for more
      }
    }
  }
  [[gnu::cold, gnu::noinline]] bool ended_would_block_or_failed(ssize_t got) noexcept {
    if (got == 0) {
      ended_ = true;
      return true;
    }
    if (errno == EAGAIN) {
      return false;
    }
    this->fail(errno);
    return true;
  }
  [[nodiscard]] static constexpr bool receives_on_ring() noexcept { return true; }
  // What an abandoned receive kept may be more than the room: it is taken
  // until the read is decided or none is left, as it comes before anything
  // the socket receives next.
  bool take_kept() noexcept {
    detail::IoState& io = *this->watched_state();
    while (io.kept()) {
      const std::size_t got = this->loop().ring_take_kept(io, buffer_->room());
      if (received(got)) {
        return true;
      }
      if (got == 0) {
        break;
      }
    }
    return false;
  }
  bool take() noexcept {
    for (;;) {
      const std::int64_t taken = this->loop().ring_take(*this->watched_state(), buffer_->room());
      if (taken == detail::LoopCore::received_nothing) {
        return false;
      }
      if (complete(static_cast<std::int32_t>(taken))) {
        return true;
      }
    }
  }
  [[nodiscard]] detail::RingRequest ring_request() noexcept {
    return detail::RingRequest::receive(this->descriptor(), buffer_->room());
  }
  bool complete(std::int32_t result) noexcept {
    if (result <= 0) [[unlikely]] {
      if (result == 0) {
        ended_ = true;
        return true;
      }
      return this->failed_on_ring(result);
    }
    return received(static_cast<std::size_t>(result));
  }

  detail::LineBuffer* buffer_;
  std::size_t max_length_;
  const char* operation_;
  detail::LineScan scan_;
  std::byte delimiter_;
  bool negative_;
  bool holds_ = false;
  bool ended_ = false;
  bool refused_ = false;
};

/// The awaited form of `BufferedReader::read_line`: `read_until` of '\n',
/// the line's ending taken off.
template <bool timed>
class BufferedReader::ReadLine : public ReadUntil<timed> {
 public:
  /// The line's text, or why there is none.
  [[nodiscard]] LineResult await_resume() {
    auto line = ReadUntil<timed>::await_resume();
    if (!line) [[unlikely]] {
      return std::unexpected(std::move(line.error()));
    }
    return detail::line_text(*line);
  }

 private:
  friend BufferedReader;

  // Made by `BufferedReader::read_line`.
  ReadLine(detail::IoState& io, detail::LineBuffer& buffer, std::size_t max_length,
           Timeout timeout) noexcept
      : ReadUntil<timed>(io, buffer, std::byte{'\n'}, max_length, "BufferedReader.read_line",
                         timeout) {}
};

/// The awaited form of `BufferedReader::read_some`.
template <bool timed>
class BufferedReader::ReadSome : public AsyncStream::Recv<timed> {
  using Receive = AsyncStream::Recv<timed>;

 public:
  /// Done at once when bytes are held, or the read is refused.
  [[nodiscard]] bool await_ready() noexcept {
    if (buffer_->busy) [[unlikely]] {
      busy_ = true;
      return true;
    }
    if (!negative_ && !buffer_->held().empty()) {
      served_ = static_cast<std::int32_t>(buffer_->serve(into_));
      return true;
    }
    return Receive::await_ready();
  }

  /// The bytes stored, 0 at the end of the stream, or why there are none.
  [[nodiscard]] Result<std::int32_t> await_resume() const {
    if (served_ >= 0) {
      return served_;
    }
    if (const int errnum = busy_ ? EBUSY : this->error(); errnum != 0) [[unlikely]] {
      return std::unexpected(detail::wait_error("BufferedReader.read_some", errnum));
    }
    return Receive::await_resume();
  }

 private:
  friend BufferedReader;

  // Made by `BufferedReader::read_some`.
  ReadSome(detail::IoState& io, detail::LineBuffer& buffer, std::span<std::byte> into,
           Timeout timeout) noexcept
      : Receive(io, into, timeout),
        buffer_(&buffer),
        into_(into),
        negative_(detail::timeout_refused(timeout)) {}

  detail::LineBuffer* buffer_;
  std::span<std::byte> into_;
  std::int32_t served_ = -1;
  bool negative_;
  bool busy_ = false;
};

/// The awaited form of `BufferedReader::read_exact`.
template <bool timed>
class BufferedReader::ReadExact : public AsyncStream::RecvExact<timed> {
  using Receive = AsyncStream::RecvExact<timed>;

 public:
  /// Done at once when the held bytes filled the buffer.
  [[nodiscard]] bool await_ready() noexcept {
    if (busy_) [[unlikely]] {
      return true;
    }
    if (served_ == size_ && !negative_) {
      return true;
    }
    return Receive::await_ready();
  }

  /// Nothing, or why the buffer was not filled, with every byte stored in
  /// it counted.
  [[nodiscard]] TransferResult await_resume() {
    if (busy_) [[unlikely]] {
      return std::unexpected(detail::transfer_error("BufferedReader.read_exact", EBUSY, 0, size_));
    }
    auto filled = Receive::await_resume();
    if (!filled) [[unlikely]] {
      return failed(filled.error());
    }
    return filled;
  }

 private:
  friend BufferedReader;

  // Made by `BufferedReader::read_exact`: takes the held bytes at once,
  // unless the read is refused.
  ReadExact(detail::IoState& io, detail::LineBuffer& buffer, std::span<std::byte> into,
            Timeout timeout) noexcept
      : ReadExact(io, into, timeout,
                  (detail::timeout_refused(timeout) || buffer.busy) ? 0 : buffer.serve(into),
                  buffer.busy) {}

  ReadExact(detail::IoState& io, std::span<std::byte> into, Timeout timeout, std::size_t served,
            bool busy) noexcept
      : Receive(io, into.subspan(served), timeout),
        served_(served),
        size_(into.size()),
        negative_(detail::timeout_refused(timeout)),
        busy_(busy) {}

  [[nodiscard, gnu::cold, gnu::noinline]] TransferResult failed(const TransferError& error) const {
    return std::unexpected(detail::transfer_error("BufferedReader.read_exact",
                                                  error.end_of_stream() ? 0 : this->error(),
                                                  served_ + error.transferred(), size_));
  }

  std::size_t served_;
  std::size_t size_;
  bool negative_;
  bool busy_;
};

inline BufferedReader::ReadUntil<true> BufferedReader::read_until(std::byte delimiter,
                                                                  std::size_t max_length,
                                                                  Timeout timeout) noexcept {
  return {io(), buffer_, delimiter, max_length, "BufferedReader.read_until", timeout};
}
inline BufferedReader::ReadUntil<false> BufferedReader::read_until(
    std::byte delimiter, std::size_t max_length) noexcept {
  return {io(), buffer_, delimiter, max_length, "BufferedReader.read_until", std::nullopt};
}
inline BufferedReader::ReadLine<true> BufferedReader::read_line(std::size_t max_length,
                                                                Timeout timeout) noexcept {
  return {io(), buffer_, max_length, timeout};
}
inline BufferedReader::ReadLine<false> BufferedReader::read_line(std::size_t max_length) noexcept {
  return {io(), buffer_, max_length, std::nullopt};
}
template <BytesToFill Buffer>
inline BufferedReader::ReadSome<true> BufferedReader::read_some(Buffer&& buffer,
                                                                Timeout timeout) noexcept {
  return {io(), buffer_, std::span<std::byte>(std::forward<Buffer>(buffer)), timeout};
}
template <BytesToFill Buffer>
inline BufferedReader::ReadSome<false> BufferedReader::read_some(Buffer&& buffer) noexcept {
  return {io(), buffer_, std::span<std::byte>(std::forward<Buffer>(buffer)), std::nullopt};
}
template <BytesToFill Buffer>
inline BufferedReader::ReadExact<true> BufferedReader::read_exact(Buffer&& buffer,
                                                                  Timeout timeout) noexcept {
  return {io(), buffer_, std::span<std::byte>(std::forward<Buffer>(buffer)), timeout};
}
template <BytesToFill Buffer>
inline BufferedReader::ReadExact<false> BufferedReader::read_exact(Buffer&& buffer) noexcept {
  return {io(), buffer_, std::span<std::byte>(std::forward<Buffer>(buffer)), std::nullopt};
}

/// Writes to an `AsyncStream` through a buffer of its own, which a write
/// fills and which goes to the stream when it is full or flushed.
///
/// The buffer is allocated once, when the writer is made, with the cap
/// given. `write(bytes)` copies them into the buffer and is done at once
/// while they fit; when they do not, it sends the buffer and suspends on
/// the stream's send only while the buffer is full, until the rest fits,
/// so a peer that does not read stops the writer at the cap and nothing
/// grows. `flush()` sends every byte written. Each is awaited as one
/// operation of the loop, on either engine, with the stream's rules: an
/// optional `Timeout` over the whole operation (zero tries once, running
/// out is ETIMEDOUT, a negative one is EINVAL), one at a time (EBUSY),
/// ECANCELED once the stream closes. A failure tells in `transferred()`
/// how many of the write's bytes the buffer took, or how many of the
/// flush's were sent; what was not sent stays in the buffer.
///
/// Destroying the writer drops what it holds: flush first. A write or
/// flush abandoned while it waits (its task destroyed) on io_uring leaves
/// unknown how much its last send took. The stream must outlive the
/// writer and stay in place while the writer is used.
class BufferedWriter {
 public:
  /// A writer to `stream` whose buffer holds `capacity` bytes (at least
  /// 1); allocates it, so `std::bad_alloc` is the one exception.
  BufferedWriter(AsyncStream& stream, std::size_t capacity);
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;
  /// Takes `other`'s buffer and stream over; only while nothing is awaited.
  BufferedWriter(BufferedWriter&&) noexcept = default;
  /// As the move constructor.
  BufferedWriter& operator=(BufferedWriter&&) noexcept = default;
  ~BufferedWriter() = default;

  // Made with a time-out (`timed`) or without one, which keeps none.
  template <bool timed>
  class Write;

  /// Puts `bytes` in the buffer, sending within `timeout` what makes room.
  template <BytesToSend Bytes>
  [[nodiscard]] Write<true> write(Bytes&& bytes, Timeout timeout) noexcept;
  /// As `write`, with no time-out.
  template <BytesToSend Bytes>
  [[nodiscard]] Write<false> write(Bytes&& bytes) noexcept;
  /// Sends every byte written, within `timeout`.
  [[nodiscard]] Write<true> flush(Timeout timeout) noexcept;
  /// As `flush`, with no time-out.
  [[nodiscard]] Write<false> flush() noexcept;

  /// The bytes written and not yet sent.
  [[nodiscard]] std::size_t buffered() const noexcept { return buffer_.pending().size(); }
  /// The most bytes the writer holds.
  [[nodiscard]] std::size_t capacity() const noexcept { return buffer_.capacity(); }

 private:
  [[nodiscard]] detail::IoState& io() const noexcept { return stream_->io_; }

  AsyncStream* stream_;
  detail::SendBuffer buffer_;
};

/// The awaited form of `BufferedWriter::write` and `flush`.
template <bool timed>
class BufferedWriter::Write : public detail::Operation<Write<timed>, timed> {
  using Base = detail::Operation<Write, timed>;

 public:
  Write(const Write&) = delete;
  Write& operator=(const Write&) = delete;
  Write(Write&&) = delete;
  Write& operator=(Write&&) = delete;
  /// Lets the buffer go to the writer's next operation.
  ~Write() {
    if (holds_) {
      buffer_->busy = false;
    }
  }

  /// Done at once when the bytes fit in the buffer (for a flush, when it
  /// holds none).
  [[nodiscard]] bool await_ready() noexcept {
    if (buffer_->busy) [[unlikely]] {
      this->fail(EBUSY);
      return true;
    }
    if (!negative_ && finished()) {
      return true;
    }
    buffer_->busy = holds_ = true;
    return Base::await_ready();
  }

  /// Nothing, or why the operation stopped and how far it got.
  [[nodiscard]] TransferResult await_resume() {
    const int errnum = this->settled_error();
    if (holds_) {
      holds_ = false;
      buffer_->busy = false;
    }
    if (errnum != 0) [[unlikely]] {
      return failed(errnum);
    }
    return {};
  }

 private:
  friend Base;
  friend BufferedWriter;

  // The direction it waits in, known when it is compiled.
  static constexpr detail::Direction fixed_direction = detail::Direction::write;
  // Made by `BufferedWriter::write` with `bytes`, and by `flush` with none
  // and `flush` true.
  Write(detail::IoState& io, detail::SendBuffer& buffer, std::span<const std::byte> bytes,
        bool flush, Timeout timeout) noexcept
      : Base(io, detail::Direction::write, timeout),
        buffer_(&buffer),
        bytes_(bytes),
        size_(flush ? buffer.pending().size() : bytes.size()),
        flush_(flush),
        negative_(detail::timeout_refused(timeout)) {}

  [[nodiscard, gnu::cold, gnu::noinline]] TransferResult failed(int errnum) const {
    const std::size_t done =
        flush_ ? size_ - std::min(size_, buffer_->pending().size()) : size_ - bytes_.size();
    return std::unexpected(detail::transfer_error(
        flush_ ? "BufferedWriter.flush" : "BufferedWriter.write", errnum, done, size_));
  }

  // Whether the write's bytes are all in the buffer, after taking what
  // fits; a flush's, whether the buffer is empty.
  bool finished() noexcept {
    if (flush_) {
      return buffer_->pending().empty();
    }
    bytes_ = bytes_.subspan(buffer_->append(bytes_));
    return bytes_.empty();
  }

  // Sends from the buffer until the rest fits; a send that takes less than
  // offered found the socket's buffer full, so the next waits for room.
  bool step() noexcept {
    for (;;) {
      if (finished()) {
        return true;
      }
      const std::span<const std::byte> pending = buffer_->pending();
      const ssize_t sent = detail::send_call(this->descriptor(), pending, msg_nosignal);
      if (sent < 0) [[unlikely]] {
        if (errno == EAGAIN) {
          return false;
        }
        this->fail(errno);
        return true;
      }
      buffer_->sent(static_cast<std::size_t>(sent));
      if (static_cast<std::size_t>(sent) < pending.size()) {
        return finished();
      }
    }
  }
  [[nodiscard]] detail::RingRequest ring_request() const noexcept {
    return detail::RingRequest::send_of(this->descriptor(), buffer_->pending());
  }
  bool complete(std::int32_t result) noexcept {
    if (result < 0) [[unlikely]] {
      return this->failed_on_ring(result);
    }
    buffer_->sent(static_cast<std::size_t>(result));
    return finished();
  }

  detail::SendBuffer* buffer_;
  std::span<const std::byte> bytes_;
  std::size_t size_;
  bool flush_;
  bool negative_;
  bool holds_ = false;
};

template <BytesToSend Bytes>
inline BufferedWriter::Write<true> BufferedWriter::write(Bytes&& bytes, Timeout timeout) noexcept {
  return {io(), buffer_, std::span<const std::byte>(std::forward<Bytes>(bytes)), false, timeout};
}
template <BytesToSend Bytes>
inline BufferedWriter::Write<false> BufferedWriter::write(Bytes&& bytes) noexcept {
  return {io(), buffer_, std::span<const std::byte>(std::forward<Bytes>(bytes)), false,
          std::nullopt};
}
inline BufferedWriter::Write<true> BufferedWriter::flush(Timeout timeout) noexcept {
  return {io(), buffer_, {}, true, timeout};
}
inline BufferedWriter::Write<false> BufferedWriter::flush() noexcept {
  return {io(), buffer_, {}, true, std::nullopt};
}

/// @}

}  // namespace brantle
