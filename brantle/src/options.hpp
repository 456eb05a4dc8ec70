// SPDX-License-Identifier: MIT
// Reading and setting the int-valued socket options behind the owning
// layer's typed members.
#pragma once

#include <cstdint>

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
