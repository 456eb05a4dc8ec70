// SPDX-License-Identifier: MIT
#include "engines.hpp"

#include <cerrno>
#include <fstream>
#include <string>

namespace brantle::testing {
namespace {

// The field after `name` on its line of /proc/self/status; empty when
// there is none.
std::string status_field(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon makes the match exact: "Seccomp" must not pick up a line such as
    // "Seccomp_filters:".
    if (line.starts_with(name + ":")) {
      // The search starts past the colon: in "Seccomp:\t0" it begins at index 8 and finds the
      // value at 9.
      const auto value = line.find_first_not_of(" \t", name.size() + 1);
      return value == std::string::npos ? std::string() : line.substr(value);
    }
  }
  return {};
}

}  // namespace

const char* engine_name(Engine engine) noexcept {
  return engine == Engine::io_uring ? "io_uring" : "epoll";
}

std::string why_io_uring_is_refused() {
  std::ifstream disabled_file("/proc/sys/kernel/io_uring_disabled");
  std::string disabled;
  if (!(disabled_file >> disabled)) {
    return "/proc/sys/kernel/io_uring_disabled cannot be read";
  }
  if (disabled != "0") {
    return "/proc/sys/kernel/io_uring_disabled is " + disabled;
  }
  // Only an explicit "0" passes; a status file without the line gives an empty field, which counts
  // as a refusal.
  if (const std::string seccomp = status_field("Seccomp"); seccomp != "0") {
    return "a seccomp mode is on (Seccomp: " + seccomp + ")";
  }
  return {};
}

void require_engine(Engine engine) {
  // The loop is only a probe, destroyed on return; tests make their own.
  auto loop = EventLoop::create(engine);
  if (loop) {
    return;
  }
  const int code = loop.error().code();
  if (code == EPERM || code == ENOSYS) {
    // GTEST_SKIP returns from this function, so the failure below is not reached.
    GTEST_SKIP() << "the system refuses " << engine_name(engine) << ": " << loop.error().str();
  }
  FAIL() << loop.error().str();
}

}  // namespace brantle::testing
