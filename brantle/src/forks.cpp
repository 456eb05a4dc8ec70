// SPDX-License-Identifier: MIT
#include "forks.hpp"

#include <pthread.h>

#include <atomic>

namespace brantle::detail {

namespace {

std::atomic<std::uint32_t>& forks() noexcept {
  static std::atomic<std::uint32_t> count{0};
  return count;
}

void count_fork() noexcept { forks().fetch_add(1, std::memory_order_relaxed); }

// Registered once, by the first object that asks: the child's handler
// runs in the child alone, before fork(2) returns there.
bool count_forks() noexcept { return pthread_atfork(nullptr, nullptr, &count_fork) == 0; }

}  // namespace

std::uint32_t fork_generation() noexcept {
  [[maybe_unused]] static const bool counting = count_forks();
  return forks().load(std::memory_order_relaxed);
}

}  // namespace brantle::detail
