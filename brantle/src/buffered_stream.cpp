// SPDX-License-Identifier: MIT
// The buffered reader's and writer's bytes, the look for a line, and the
// errors of their operations.
#include "brantle/buffered_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "brantle/error.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/stream.hpp"

namespace brantle {

namespace detail {

// Holds received bytes between start_ and end_ of one fixed block, and bytes to send between head_
// and tail_ of another. A look for a line resumes where the last one stopped, and taking a line or
// serving raw bytes moves start_ past them. A line over the limit is cut by drop_line(), after
// which scan() discards bytes up to the next delimiter. Lines are handed out as views into the
// block, so they must be used before room() moves its bytes.
LineScan find_line(std::span<const std::byte> held, std::byte delimiter, std::size_t max_length,
                   std::size_t scanned) noexcept {
  // The delimiter counts towards the limit: with max_length 8, one at index 7 ends a line of
  // length 8, while one at index 8 comes too late.
  const std::size_t window = std::min(held.size(), max_length);
  if (scanned < window) {
    const void* at =
        std::memchr(held.data() + scanned, std::to_integer<int>(delimiter), window - scanned);
    if (at != nullptr) {
      const auto length =
          static_cast<std::size_t>(static_cast<const std::byte*>(at) - held.data()) + 1;
      return {.found = LineFound::line, .length = length, .scanned = length};
    }
  }
  // max_length bytes without a delimiter are already too long, since the delimiter itself would no
  // longer fit.
  return {.found = held.size() >= max_length ? LineFound::too_long : LineFound::more,
          .length = 0,
          .scanned = std::max(window, std::min(scanned, held.size()))};
}

std::string_view line_text(std::span<const std::byte> line) noexcept {
  std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
  if (text.ends_with('\n')) {
    text.remove_suffix(1);
    // A '\r' goes only when a '\n' followed it, so a last line cut off after '\r' keeps it.
    if (text.ends_with('\r')) {
      text.remove_suffix(1);
    }
  }
  return text;
}

LineBuffer::LineBuffer(std::size_t capacity)
    : bytes_(std::make_unique_for_overwrite<std::byte[]>(std::max<std::size_t>(capacity, 1))),
      capacity_(std::max<std::size_t>(capacity, 1)) {}

std::span<std::byte> LineBuffer::room() noexcept {
  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (start_ > 0) {
    // At most a line's worth short of the limit, once per receive.
    std::memmove(bytes_.get(), bytes_.get() + start_, end_ - start_);
    // scanned_ counts from start_, not from the block's beginning, so it stays right when the
    // bytes move.
    end_ -= start_;
    start_ = 0;
  }
  return {bytes_.get() + end_, capacity_ - end_};
}

LineScan LineBuffer::scan(std::byte delimiter, std::size_t max_length) noexcept {
  if (dropping_) {
    const std::span<const std::byte> rest = held();
    const void* at = std::memchr(rest.data(), std::to_integer<int>(delimiter), rest.size());
    if (at == nullptr) {
      // All that is held belongs to the dropped line. dropping_ stays set, so the search goes on
      // in the bytes received next.
      start_ = end_ = 0;
      return {};
    }
    start_ += static_cast<std::size_t>(static_cast<const std::byte*>(at) - rest.data()) + 1;
    dropping_ = false;
    scanned_ = 0;
  }
  const LineScan found = find_line(held(), delimiter, max_length, scanned_);
  scanned_ = found.scanned;
  return found;
}

std::span<const std::byte> LineBuffer::take_line(std::size_t length) noexcept {
  const std::span<const std::byte> line(bytes_.get() + start_, length);
  start_ += length;
  scanned_ = 0;
  return line;
}

void LineBuffer::drop_line(std::size_t max_length) noexcept {
  // Bytes past max_length stay held, as they may contain the line's end and the start of the next:
  // with 12 held and a limit of 8, scan() searches the last 4.
  start_ += std::min(max_length, end_ - start_);
  scanned_ = 0;
  dropping_ = true;
}

std::size_t LineBuffer::serve(std::span<std::byte> into) noexcept {
  const std::size_t count = std::min(into.size(), end_ - start_);
  if (count > 0) {
    std::memcpy(into.data(), bytes_.get() + start_, count);
  }
  start_ += count;
  scanned_ = 0;
  // Raw reads end the skipping: what remains of a dropped line is then served as ordinary bytes.
  dropping_ = false;
  return count;
}

SendBuffer::SendBuffer(std::size_t capacity)
    : bytes_(std::make_unique_for_overwrite<std::byte[]>(std::max<std::size_t>(capacity, 1))),
      capacity_(std::max<std::size_t>(capacity, 1)) {}

std::size_t SendBuffer::append(std::span<const std::byte> bytes) noexcept {
  // Bytes move to the front only when the tail is too short. With capacity 10, head_ 6 and tail_
  // 9, appending 3 moves 3 bytes and leaves 7 free.
  if (head_ > 0 && capacity_ - tail_ < bytes.size()) {
    std::memmove(bytes_.get(), bytes_.get() + head_, tail_ - head_);
    tail_ -= head_;
    head_ = 0;
  }
  // Takes what fits, which may be less than was given or nothing; the caller has to append the
  // rest after a send.
  const std::size_t count = std::min(bytes.size(), capacity_ - tail_);
  if (count > 0) {
    std::memcpy(bytes_.get() + tail_, bytes.data(), count);
  }
  tail_ += count;
  return count;
}

// count must not exceed the bytes between head_ and tail_, or head_ would pass tail_ and the
// unsigned sizes would wrap.
void SendBuffer::sent(std::size_t count) noexcept {
  head_ += count;
  if (head_ == tail_) {
    head_ = tail_ = 0;
  }
}

TransferError line_failure(const char* operation, int errnum, bool ended, std::size_t held) {
  if (ended) {
    std::string text = std::string(operation) + ": end of stream";
    if (held > 0) {
      text += " after " + std::to_string(held) + (held == 1 ? " byte" : " bytes") + " of a line";
    }
    return {MessageError(std::move(text)), held, true};
  }
  return {wait_error(operation, errnum), held};
}

TransferError line_too_long(const char* operation, std::size_t max_length) {
  return {MessageError(std::string(operation) + ": line longer than " + std::to_string(max_length) +
                           " bytes",
                       EMSGSIZE),
          0};
}

TransferError line_limit_refused(const char* operation, std::size_t max_length,
                                 std::size_t capacity) {
  return {MessageError(std::string(operation) + ": max_length " + std::to_string(max_length) +
                           " is not from 1 to the capacity, " + std::to_string(capacity),
                       EINVAL),
          0};
}

}  // namespace detail

// Only the stream's address is kept, so the stream must outlive the reader and stay in place.
BufferedReader::BufferedReader(AsyncStream& stream, std::size_t capacity)
    : stream_(&stream), buffer_(capacity) {}

BufferedWriter::BufferedWriter(AsyncStream& stream, std::size_t capacity)
    : stream_(&stream), buffer_(capacity) {}

}  // namespace brantle
