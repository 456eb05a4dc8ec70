// SPDX-License-Identifier: MIT
#include "brantle/owned_fd.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>

namespace brantle {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    reset(other.release());
  }
  return *this;
}

void OwnedFd::reset(std::int32_t descriptor) noexcept {
  // Taking over the descriptor already held must not close it.
  if (descriptor == descriptor_) {
    return;
  }
  if (descriptor_ >= 0) {
    static_cast<void>(::close(descriptor_));
  }
  descriptor_ = descriptor;
}

Result<void> OwnedFd::close() {
  if (::close(release()) == -1) {
    return std::unexpected(last_system_error());
  }
  return {};
}

Result<std::int32_t> OwnedFd::read(std::span<std::byte> buffer) const {
  const ssize_t count =
      ::read(descriptor_, buffer.data(), std::min<std::size_t>(buffer.size(), INT_MAX));
  if (count == -1) {
    return std::unexpected(last_system_error());
  }
  return static_cast<std::int32_t>(count);
}

}  // namespace brantle
