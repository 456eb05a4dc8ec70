// SPDX-License-Identifier: MIT
#include "brantle/async_descriptor.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "failure.hpp"
#include "sys.hpp"

namespace brantle {

namespace detail {

ssize_t read_call(std::int32_t descriptor, std::span<std::byte> buffer) noexcept {
  return sys::read(descriptor, buffer);
}

ssize_t write_call(std::int32_t descriptor, std::span<const std::byte> bytes) noexcept {
  return sys::write(descriptor, bytes);
}

}  // namespace detail

namespace {

// Switches `descriptor` to non-blocking mode: 1 when this switched it, 0
// when it was so already, or -1 with errno set.
int switch_to_nonblocking(std::int32_t descriptor) noexcept {
  const int flags = detail::sys::status_flags(descriptor);
  if (flags == -1) {
    return -1;
  }
  if ((flags & O_NONBLOCK) != 0) {
    return 0;
  }
  return detail::sys::set_status_flags(descriptor, flags | O_NONBLOCK) == -1 ? -1 : 1;
}

// Clears O_NONBLOCK alone, so that a flag changed meanwhile (O_APPEND, say)
// stays as it is now: 0 or the errno.
int switch_back_to_blocking(std::int32_t descriptor) noexcept {
  const int flags = detail::sys::status_flags(descriptor);
  if (flags == -1) {
    return errno;
  }
  if ((flags & O_NONBLOCK) == 0) {
    return 0;
  }
  return detail::sys::set_status_flags(descriptor, flags & ~O_NONBLOCK) == -1 ? errno : 0;
}

}  // namespace

Result<AsyncDescriptor> EventLoop::adopt(OwnedFd descriptor) const {
  const int switched = switch_to_nonblocking(descriptor.descriptor());
  if (switched == -1) {
    return std::unexpected(detail::operation_error("EventLoop.adopt", errno));
  }
  return AsyncDescriptor(*core_, descriptor.release(), true, switched == 1);
}

Result<AsyncDescriptor> EventLoop::borrow(std::int32_t descriptor) const {
  const int switched = switch_to_nonblocking(descriptor);
  if (switched == -1) {
    return std::unexpected(detail::operation_error("EventLoop.borrow", errno));
  }
  return AsyncDescriptor(*core_, descriptor, false, switched == 1);
}

AsyncDescriptor::~AsyncDescriptor() { static_cast<void>(let_go()); }

// The loop lets the descriptor go before anything else, so that no request
// of the loop's names it once it is closed or back in blocking mode.
int AsyncDescriptor::let_go() noexcept {
  io_.forget();
  const std::int32_t descriptor = std::exchange(descriptor_, -1);
  if (descriptor < 0) {
    return EBADF;
  }
  int failed = 0;
  if (std::exchange(gives_back_blocking_, false)) {
    failed = switch_back_to_blocking(descriptor);
  }
  if (owned_ && detail::sys::close(descriptor) == -1 && failed == 0) {
    failed = errno;
  }
  return failed;
}

Result<void> AsyncDescriptor::close() {
  if (const int failed = let_go(); failed != 0) {
    return std::unexpected(detail::operation_error("AsyncDescriptor.close", failed));
  }
  return {};
}

}  // namespace brantle
