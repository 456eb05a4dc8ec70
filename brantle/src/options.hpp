// SPDX-License-Identifier: MIT
// Reading and setting the int-valued socket options behind the owning
// layer's typed members.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include "brantle/error.hpp"
#include "brantle/socket.hpp"

namespace brantle::detail {

[[nodiscard]] inline Result<void> set_int_option(Socket socket, std::int32_t level,
                                                 std::int32_t name, std::int32_t value) {
  return socket.set_option(level, name, value);
}

[[nodiscard]] inline Result<std::int32_t> int_option(Socket socket, std::int32_t level,
                                                     std::int32_t name) {
  return socket.get_option<std::int32_t>(level, name);
}

[[gnu::cold, gnu::noinline]] inline MessageError out_of_range_error(const char* operation,
                                                                    std::int32_t lowest,
                                                                    std::int32_t highest) {
  return MessageError(std::string(operation) + ": hops out of range (" + std::to_string(lowest) +
                          " to " + std::to_string(highest) + ")",
                      EINVAL);
}

// Sets `hops` only within `lowest` to `highest`, refused with EINVAL before
// any call: the kernel would take -1 as "the system default", and 0 as an
// IPv6 unicast hop limit.
[[nodiscard]] inline Result<void> set_hops_option(Socket socket, std::int32_t level,
                                                  std::int32_t name, std::int32_t hops,
                                                  std::int32_t lowest, std::int32_t highest,
                                                  const char* operation) {
  if (hops < lowest || hops > highest) [[unlikely]] {
    return std::unexpected(out_of_range_error(operation, lowest, highest));
  }
  return set_int_option(socket, level, name, hops);
}

[[nodiscard]] inline Result<void> set_flag_option(Socket socket, std::int32_t level,
                                                  std::int32_t name, bool on) {
  return set_int_option(socket, level, name, on ? 1 : 0);
}

[[nodiscard]] inline Result<bool> flag_option(Socket socket, std::int32_t level,
                                              std::int32_t name) {
  const auto value = int_option(socket, level, name);
  if (!value) {
    return std::unexpected(value.error());
  }
  return *value != 0;
}

}  // namespace brantle::detail
