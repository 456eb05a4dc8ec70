// SPDX-License-Identifier: MIT
#include "standard_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

#include "fatal.hpp"

namespace listener {
namespace {

bool is_open(int fd) noexcept {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl(2) is variadic.
  return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Without a stream on each of the three numbers a socket could take one, so
// the listener does not start. The reason is put together on the stack, as
// nothing noexcept may allocate.
[[noreturn]] void cannot_open_null_device(int errnum) noexcept {
  constexpr std::string_view heading = "cannot open /dev/null for a closed standard stream: ";
  const std::string_view cause = std::strerror(errnum);
  std::array<char, 256> reason{};
  const std::size_t cause_size = std::min(cause.size(), reason.size() - heading.size());
  std::ranges::copy(heading, reason.begin());
  std::ranges::copy(cause.substr(0, cause_size), reason.begin() + heading.size());
  fatal_stop({reason.data(), heading.size() + cause_size});
}

}  // namespace

void open_missing_standard_streams() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (is_open(fd)) {
      continue;
    }
    // The lower descriptors are open by now, so the lowest free number, the
    // one open takes, is this one.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open(2) is variadic.
    if (::open("/dev/null", O_RDWR) != fd) {
      cannot_open_null_device(errno);
    }
  }
}

void ignore_broken_pipes() noexcept { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace listener
