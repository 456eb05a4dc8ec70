// Helpers for tests of the owning layer: loopback addresses as Address
// values, text as bytes, and descriptor probes.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "brantle/address.hpp"
#include "loopback.hpp"

namespace brantle::testing {

/// 127.0.0.1 or ::1 on `port`.
[[nodiscard]] Address loopback_address(Loopback family, std::uint16_t port = 0);

/// The bytes of `text`.
[[nodiscard]] inline std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text));
}

/// The first `count` bytes of `bytes` as text.
[[nodiscard]] inline std::string text_of(std::span<const std::byte> bytes, std::size_t count) {
  return {reinterpret_cast<const char*>(bytes.data()), count};
}

/// The number the next descriptor would take: a call that leaked one moves it.
[[nodiscard]] int next_free_descriptor();

/// How many descriptors the process has open: a call that leaked one, at
/// any number, raises it.
[[nodiscard]] int open_descriptor_count();

/// Whether `descriptor` is open.
[[nodiscard]] bool is_open(int descriptor);

/// Whether `descriptor` has FD_CLOEXEC.
[[nodiscard]] bool has_cloexec(int descriptor);

/// Whether `descriptor` is in non-blocking mode.
[[nodiscard]] bool is_nonblocking(int descriptor);

}  // namespace brantle::testing
