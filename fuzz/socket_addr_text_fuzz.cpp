// SPDX-License-Identifier: MIT
// SocketAddr::family and SocketAddr::str over arbitrary bytes: the storage is
// a heap block of exactly the input's length, so ASan stops any read past
// the record, and the text is checked against the bytes per family.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "brantle/socket.hpp"
#include "brantle/socket_addr.hpp"
#include "require.hpp"

namespace {

using fuzz::require;

// Copies the fuzz input into its own block, wraps it as an address and compares the text it gives
// with one rebuilt here from the raw bytes. Family and length choose the expected form: IPv4,
// IPv6, unix path, or the generic pointer form for other families and for IP records too short for
// their fields. The IPv4 and IPv6 helpers index without a bounds check, so the size tests must
// come before them.
unsigned byte_at(const std::uint8_t* bytes, std::size_t offset) { return bytes[offset]; }

std::string expected_ipv4(const std::uint8_t* bytes) {
  // The port is high byte first: bytes 0x1F 0x90 at offsets 2 and 3 give 31 * 256 + 144 = 8080.
  return std::to_string(byte_at(bytes, 4)) + "." + std::to_string(byte_at(bytes, 5)) + "." +
         std::to_string(byte_at(bytes, 6)) + "." + std::to_string(byte_at(bytes, 7)) + ":" +
         std::to_string((byte_at(bytes, 2) * 256) + byte_at(bytes, 3));
}

std::string expected_ipv6(const std::uint8_t* bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text = "[";
  for (std::size_t i = 0; i < 16; ++i) {
    // A colon goes before each even byte but the first, giving eight groups of four digits with no
    // zeros dropped and no "::".
    if (i != 0 && i % 2 == 0) {
      text += ':';
    }
    text += digits[byte_at(bytes, 8 + i) >> 4U];
    text += digits[byte_at(bytes, 8 + i) & 0xFU];
  }
  return text + "]:" + std::to_string((byte_at(bytes, 2) * 256) + byte_at(bytes, 3));
}

// The path field, cut at its first zero byte and at the record's end.
std::string expected_unix(const std::uint8_t* bytes, std::size_t length) {
  // A path with no zero byte ends at the record's length or at offset 110, whichever comes first.
  const std::size_t field_end = length < 110 ? length : 110;
  std::string text;
  for (std::size_t i = 2; i < field_end && bytes[i] != 0; ++i) {
    text += static_cast<char>(bytes[i]);
  }
  return text;
}

void require_generic(const std::string& text, const void* storage) {
  static constexpr std::string_view prefix = "SocketAddr(0x";
  require(text.size() > prefix.size() + 1 && text.starts_with(prefix) && text.ends_with(')'),
          "generic form is SocketAddr(0x...)");
  // The size check above leaves at least one digit here and keeps the subtraction from wrapping.
  const std::string digits = text.substr(prefix.size(), text.size() - prefix.size() - 1);
  require(digits.size() >= 8, "generic form has at least 8 digits");
  require(digits.find_first_not_of("0123456789abcdef") == std::string::npos,
          "generic form has lowercase hex digits only");
  require(std::stoull(digits, nullptr, 16) == reinterpret_cast<std::uintptr_t>(storage),
          "generic form shows the storage address");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A zero-length block is still a real allocation, so ASan flags any read.
  const auto block = std::make_unique<std::uint8_t[]>(size);
  // An empty input may come with a null pointer, which memcpy must not get even for zero bytes.
  if (size != 0) {
    std::memcpy(block.get(), data, size);
  }
  const auto length = static_cast<std::uint32_t>(size);
  const auto addr = brantle::SocketAddr::from_ptr(block.get(), length);
  require(addr.has_value(), "from_ptr takes any non-null pointer");
  require(addr->size() == length && addr->ptr() == reinterpret_cast<std::byte*>(block.get()),
          "from_ptr keeps pointer and length");

  const std::int32_t family = addr->family();
  // Under two bytes there is no family to read, so 0 is expected and the text falls to the generic
  // form.
  const std::int32_t expected_family = size < 2 ? 0 : block[0] | (block[1] << 8);
  require(family == expected_family, "family is the first two bytes, little-endian");

  const std::string text = addr->str();
  if (family == brantle::af_inet && size >= 8) {
    require(text == expected_ipv4(block.get()), "IPv4 form a.b.c.d:port");
  } else if (family == brantle::af_inet6 && size >= 24) {
    require(text == expected_ipv6(block.get()), "IPv6 form [8 groups]:port");
  } else if (family == brantle::af_unix) {
    // No least size is needed: a record of just the family gives an empty path.
    require(text == expected_unix(block.get(), size), "unix form is the path up to its NUL");
  } else {
    require_generic(text, block.get());
  }
  require(size == 0 || std::memcmp(block.get(), data, size) == 0,
          "text form leaves the bytes alone");
  return 0;
}
