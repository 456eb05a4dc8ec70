// SPDX-License-Identifier: MIT
#include "fatal.hpp"

#include <execinfo.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "build_info.hpp"
#include "console.hpp"

namespace listener {
namespace {

constexpr int max_frames = 64;

void write_backtrace() noexcept {
  std::array<void*, max_frames> frames{};
  const int count = ::backtrace(frames.data(), max_frames);
  error_line({"backtrace:"});
  // Writes straight to the descriptor: no allocation in a failing process.
  ::backtrace_symbols_fd(frames.data(), count, STDERR_FILENO);
}

// Nothing on the fatal stop's way allocates, so it cannot come back here.
[[noreturn]] void out_of_memory() noexcept { fatal_stop("out of memory"); }

}  // namespace

void fatal_stop(std::string_view reason) noexcept {
  std::fflush(stdout);
  error_line({"fatal error: ", reason});
  error_line({"build: ", build_id});
  error_line({"process: ", Decimal(::getpid()).text()});
  error_line({"thread: ", Decimal(::gettid()).text()});
  std::fflush(stdout);
  write_backtrace();
  exit_with(1);
}

void stop_when_out_of_memory() noexcept { std::set_new_handler(out_of_memory); }

std::string result_not_set(const brantle::IError& error) {
  return "result not set (" + error.msg() + ")";
}

}  // namespace listener
