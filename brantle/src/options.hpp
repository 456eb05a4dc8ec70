// SPDX-License-Identifier: MIT
// Reading and setting the socket options behind the owning layer's typed
// members, each failure named by the member.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "brantle/error.hpp"
#include "brantle/socket.hpp"
#include "failure.hpp"

namespace brantle::detail {

/// `result`, its error named by `operation`.
template <typename T>
[[nodiscard]] Result<T> as(std::string_view operation, Result<T> result) {
  // A success passes through untouched; only a failure is rebuilt, with `operation` put to it by
  // `named`.
  if (!result) [[unlikely]] {
    return std::unexpected(named(operation, result.error()));
  }
  return result;
}

// The setters below all end here, so a failed call gets its name in this one place and they only
// hand `operation` along.
template <typename T>
[[nodiscard]] Result<void> set_option(Socket socket, std::int32_t level, std::int32_t name,
                                      const T& value, std::string_view operation) {
  return as(operation, socket.set_option(level, name, value));
}

// `T` appears only in the return type, so the compiler cannot deduce it and callers must spell it
// out, as `int_option` does with `std::int32_t`.
template <typename T>
[[nodiscard]] Result<T> option(Socket socket, std::int32_t level, std::int32_t name,
                               std::string_view operation) {
  return as(operation, socket.get_option<T>(level, name));
}

[[nodiscard]] inline Result<void> set_int_option(Socket socket, std::int32_t level,
                                                 std::int32_t name, std::int32_t value,
                                                 std::string_view operation) {
  return set_option(socket, level, name, value, operation);
}

[[nodiscard]] inline Result<std::int32_t> int_option(Socket socket, std::int32_t level,
                                                     std::int32_t name,
                                                     std::string_view operation) {
  return option<std::int32_t>(socket, level, name, operation);
}

// Kept cold and out of line so that building the string stays out of `set_hops_option`'s usual
// path. With an operation "X" and bounds 1 and 255 the message reads "X: hops out of range (1 to
// 255)", and the error carries EINVAL although no system call was made.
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
  // Both bounds are themselves allowed: with 1 to 255, the values 1 and 255 go on to the socket
  // while 0 and 256 are refused.
  if (hops < lowest || hops > highest) [[unlikely]] {
    return std::unexpected(out_of_range_error(operation, lowest, highest));
  }
  return set_int_option(socket, level, name, hops, operation);
}

[[nodiscard]] inline Result<void> set_flag_option(Socket socket, std::int32_t level,
                                                  std::int32_t name, bool on,
                                                  std::string_view operation) {
  // The flag travels as a 32-bit integer, not as a `bool`, so it has the same width that
  // `flag_option` reads back.
  return set_int_option(socket, level, name, on ? 1 : 0, operation);
}

[[nodiscard]] inline Result<bool> flag_option(Socket socket, std::int32_t level, std::int32_t name,
                                              std::string_view operation) {
  const auto value = int_option(socket, level, name, operation);
  // `int_option` has already named this error, so it is passed on as it is.
  if (!value) {
    return std::unexpected(value.error());
  }
  // Any non-zero value counts as on, not just the 1 that `set_flag_option` writes.
  return *value != 0;
}

}  // namespace brantle::detail
