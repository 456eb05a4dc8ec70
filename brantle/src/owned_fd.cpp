// SPDX-License-Identifier: MIT
#include "brantle/owned_fd.hpp"

#include <cerrno>

#include "failure.hpp"
#include "sys.hpp"

namespace brantle {

// The descriptor is given up before the outcome is known, so a failed close cannot be tried again
// through this object.
Result<void> OwnedFd::close() {
  if (detail::sys::close(release()) == -1) {
    return std::unexpected(detail::operation_error("OwnedFd.close", errno));
  }
  return {};
}

Result<std::int32_t> OwnedFd::read(std::span<std::byte> buffer) const {
  const ssize_t count = detail::sys::read(descriptor_, buffer);
  // Only -1 is a failure; a count of 0 is returned as a success.
  if (count == -1) {
    return std::unexpected(detail::operation_error("OwnedFd.read", errno));
  }
  return static_cast<std::int32_t>(count);
}

}  // namespace brantle
