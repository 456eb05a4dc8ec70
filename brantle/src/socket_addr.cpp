// SPDX-License-Identifier: MIT
#include "brantle/socket_addr.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "address_layout.hpp"
#include "brantle/constants.hpp"
#include "brantle/error.hpp"

namespace brantle {
namespace {

using layout::ipv4_offset;
using layout::ipv6_offset;
using layout::port_of;

// Turns a raw socket address record into text and fills such a record from bytes, working on
// memory that SocketAddr only points to. `str` chooses the form by family and length: an IP
// address with its port, a Unix path, or otherwise the place of the record in memory. Both IP
// forms are put together in a TextBuilder, whose fixed buffer spares allocations until the final
// string. `write` appends at a position kept between calls, so successive writes fill the record
// in order and cannot run past its length.
constexpr std::string_view hex_digits = "0123456789abcdef";

// Appends text to a fixed buffer; every form below has a known upper bound,
// so the buffer never fills.
class TextBuilder {
 public:
  void put(char c) noexcept { text_[used_++] = c; }
  void put(std::string_view piece) noexcept {
    std::memcpy(text_.data() + used_, piece.data(), piece.size());
    used_ += piece.size();
  }
  // to_chars returns the place after the last digit, and its distance from the start is the new
  // length: writing 443 after 10 characters gives 13.
  void put_decimal(unsigned value) noexcept {
    used_ = static_cast<std::size_t>(
        std::to_chars(text_.data() + used_, text_.data() + text_.size(), value).ptr - text_.data());
  }
  // Always two digits, high half first: 0xAB gives "ab" and 0x05 gives "05".
  void put_hex_byte(std::byte value) noexcept {
    const auto bits = std::to_integer<unsigned>(value);
    put(hex_digits[bits >> 4U]);
    put(hex_digits[bits & 0xFU]);
  }
  [[nodiscard]] std::string str() const { return {text_.data(), used_}; }

 private:
  // "[" + 39 + "]:" + 5 is the longest form.
  std::array<char, 64> text_{};
  std::size_t used_ = 0;
};

std::string ipv4_text(const std::byte* storage) {
  TextBuilder text;
  for (std::size_t i = 0; i < layout::ipv4_size; ++i) {
    if (i != 0) {
      text.put('.');
    }
    text.put_decimal(std::to_integer<unsigned>(storage[ipv4_offset + i]));
  }
  text.put(':');
  text.put_decimal(port_of(storage));
  return text.str();
}

// Eight full groups, no shortening and no zone, so the width never varies.
std::string ipv6_text(const std::byte* storage) {
  TextBuilder text;
  text.put('[');
  for (std::size_t i = 0; i < layout::ipv6_size; ++i) {
    // A group is two bytes, so a colon goes before bytes 2, 4 and so on up to 14, seven in all.
    if (i != 0 && i % 2 == 0) {
      text.put(':');
    }
    text.put_hex_byte(storage[ipv6_offset + i]);
  }
  text.put("]:");
  text.put_decimal(port_of(storage));
  return text.str();
}

// The path field ends at its first zero byte, and never past the record.
std::string unix_text(const std::byte* storage, std::uint32_t length) {
  const std::size_t field_end =
      std::min<std::size_t>(length, layout::path_offset + max_unix_path_len);
  const auto* first = reinterpret_cast<const char*>(storage) + layout::path_offset;
  const auto* last = reinterpret_cast<const char*>(storage) + field_end;
  // With no zero byte the search returns `last` and the whole field is taken. A path that starts
  // with a zero byte, as Linux abstract names do, gives an empty text.
  return {first, std::find(first, last, '\0')};
}

std::string generic_text(const std::byte* storage) {
  // Two hex digits for each byte of a pointer, so the conversion always fits.
  std::array<char, 2 * sizeof(std::uintptr_t)> digits{};
  const auto address = reinterpret_cast<std::uintptr_t>(storage);
  auto* const end = std::to_chars(digits.begin(), digits.end(), address, 16).ptr;
  const auto count = static_cast<std::size_t>(end - digits.begin());
  std::string text = "SocketAddr(0x";
  // Pads to at least eight digits: address 0x1234 prints as 0x00001234, while longer ones keep
  // their full width.
  text.append(count < 8 ? 8 - count : 0, '0');
  text.append(digits.data(), count);
  text += ')';
  return text;
}

}  // namespace

// Refuses only null. `len` is taken as given, so the caller answers for that many bytes staying
// valid while the SocketAddr is in use.
Result<SocketAddr> SocketAddr::from_ptr(void* ptr, std::uint32_t len) {
  if (ptr == nullptr) {
    return std::unexpected(MessageError("SocketAddr.from_ptr: cannot accept nil ptr"));
  }
  return SocketAddr(static_cast<std::byte*>(ptr), len);
}

// A null record answers 0 without being read, and `str` relies on that to reach the generic form,
// which prints the pointer but never follows it.
std::int32_t SocketAddr::family() const noexcept {
  return storage_ == nullptr ? 0 : layout::family_of(storage_, length_);
}

std::string SocketAddr::str() const {
  const std::int32_t f = family();
  // An IP family whose length fails this test falls through to the generic form instead of having
  // its fields read.
  if (layout::has_ip_form(f, length_)) {
    return f == af_inet ? ipv4_text(storage_) : ipv6_text(storage_);
  }
  if (f == af_unix) {
    return unix_text(storage_, length_);
  }
  return generic_text(storage_);
}

Result<std::int32_t> SocketAddr::write(std::span<const std::byte> bytes) {
  if (storage_ == nullptr) {
    return std::unexpected(MessageError("SocketAddr.write: SocketAddr is nil"));
  }
  // write_pos_ is 32-bit signed, so a length beyond its range is usable only
  // up to that range; write_pos_ never exceeds the limit, so no underflow.
  const std::uint32_t limit = std::min<std::uint32_t>(length_, INT32_MAX);
  const std::size_t room = limit - static_cast<std::uint32_t>(write_pos_);
  // All or nothing: with a length of 16 and 2 bytes written, the room is 14, and 15 more bytes are
  // refused with the record and position unchanged.
  if (bytes.size() > room) {
    return std::unexpected(MessageError("SocketAddr.write: data overflow"));
  }
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) {
    std::memcpy(storage_ + write_pos_, bytes.data(), bytes.size());
  }
  const auto count = static_cast<std::int32_t>(bytes.size());
  write_pos_ += count;
  return count;
}

}  // namespace brantle
