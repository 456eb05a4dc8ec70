// SPDX-License-Identifier: MIT
// A loop's door for other threads: the queue posts go to and the eventfd
// that wakes the loop when it sleeps.
#include "brantle/detail/remote.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace brantle::detail {

bool Remote::post(Posted work) {
  {
    const std::scoped_lock locked(mutex_);
    if (closed_) [[unlikely]] {
      return false;
    }
    queue_.push_back(std::move(work));
  }
  pending_.store(true, std::memory_order_seq_cst);
  wake_if_sleeping();
  return true;
}

void Remote::request_stop() noexcept {
  {
    const std::scoped_lock locked(mutex_);
    stop_asked_ = true;
  }
  pending_.store(true, std::memory_order_seq_cst);
  wake_if_sleeping();
}

// One write per sleep, by whichever poster takes the flag: the loop reads
// the flag again only before its next wait. On epoll the eventfd is
// registered edge-triggered and each write is a new edge, so the loop
// never reads it; on io_uring a read armed on the ring takes it.
void Remote::wake_if_sleeping() noexcept {
  if (sleeping_.load(std::memory_order_seq_cst) &&
      sleeping_.exchange(false, std::memory_order_seq_cst)) {
    static_cast<void>(::eventfd_write(wake_.descriptor(), 1));
  }
}

bool Remote::take(std::vector<Posted>& into) {
  const std::scoped_lock locked(mutex_);
  pending_.store(false, std::memory_order_relaxed);
  into.swap(queue_);
  return std::exchange(stop_asked_, false);
}

void Remote::close() noexcept {
  std::vector<Posted> dropped;
  {
    const std::scoped_lock locked(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
}

namespace {

// One per thread, set and put back by run() alone.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
thread_local LoopCore* running_here = nullptr;

}  // namespace

LoopCore* loop_running_here() noexcept { return running_here; }

LoopCore* run_here(LoopCore* loop) noexcept { return std::exchange(running_here, loop); }

void called_from_wrong_thread(const char* call) noexcept {
  // One whole line; libstdc++ 12 has no std::println.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,modernize-use-std-print)
  std::fprintf(stderr, "brantle: %s called from a thread other than the one its loop runs on\n",
               call);
  std::abort();
}

void awaited_off_loop(const char* call) noexcept {
  // One whole line; libstdc++ 12 has no std::println.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,modernize-use-std-print)
  std::fprintf(stderr, "brantle: %s awaited on a thread where no loop runs\n", call);
  std::abort();
}

}  // namespace brantle::detail
