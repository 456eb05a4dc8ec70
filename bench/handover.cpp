// SPDX-License-Identifier: MIT
// Hand-overs between the tasks of one loop, timed: one producer sends N
// integers through a Channel of capacity C to one consumer (`channel`), or
// one task spawns an empty task and joins it, N times (`spawn`). Beside it,
// bench/handover_asio.cpp does the same on Asio's experimental channel and
// co_spawn; bench/handover.sh runs both.
//
//   handover channel N CAPACITY
//   handover spawn N
//
// Prints one line of key=value pairs: the operations, the nanoseconds per
// operation on a steady clock around the whole run, and the heap
// allocations per operation made between the first operation and the
// last (the replaced operator new counts them), so that the channel's and
// the tasks' own allocations fall out. The loop's engine is the default
// one, or the one BRANTLE_ENGINE names.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string_view>

#include "number_arg.hpp"
#include <brantle/channel.hpp>
#include <brantle/event_loop.hpp>
#include <brantle/task.hpp>
#include <brantle/task_handle.hpp>

// The C library's allocator behind its public names, so that the replaced
// operators below count each allocation once.
extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* block);
}

namespace {

long allocations = 0;

void* counted_new(std::size_t size) {
  ++allocations;
  void* block = __libc_malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}

}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void operator delete(void* block) noexcept { __libc_free(block); }
void operator delete[](void* block) noexcept { __libc_free(block); }
void operator delete(void* block, std::size_t /*size*/) noexcept { __libc_free(block); }
void operator delete[](void* block, std::size_t /*size*/) noexcept { __libc_free(block); }

namespace {

using brantle::Task;
using Clock = std::chrono::steady_clock;

// What a run's tasks share, kept by main: the allocations counted from
// the first operation to the last, and whether every operation completed.
struct Run {
  brantle::EventLoop* loop = nullptr;
  brantle::Channel<long>* channel = nullptr;
  long count = 0;
  long first = 0;
  long last = 0;
  bool whole = false;
};

[[noreturn]] void usage() {
  std::fputs("usage: handover channel N CAPACITY | handover spawn N\n", stderr);
  std::exit(2);
}

long number_arg(const char* text) {
  const std::optional<long> value = bench::number_in(text, 1, 1'000'000'000);
  if (!value) {
    usage();
  }
  return *value;
}

Task<> produce(Run* run) {
  for (long i = 0; i < run->count; ++i) {
    if (auto sent = co_await run->channel->send(i); !sent) {
      co_return std::unexpected(sent.error());
    }
  }
  run->channel->close();
  co_return {};
}

// Checks that every value comes, in order.
Task<> consume(Run* run) {
  long expected = 0;
  for (;;) {
    auto got = co_await run->channel->recv();
    if (!got) {
      co_return std::unexpected(got.error());
    }
    if (!got->has_value()) {
      break;
    }
    if (got->value_or(-1) != expected) {
      co_return {};
    }
    if (expected == 0) {
      run->first = allocations;
    }
    ++expected;
  }
  run->last = allocations;
  run->whole = expected == run->count;
  co_return {};
}

Task<> nothing() { co_return {}; }

Task<> spawn_and_join(Run* run) {
  run->first = allocations;
  for (long i = 0; i < run->count; ++i) {
    auto handle = run->loop->spawn(nothing());
    if (auto joined = co_await handle; !joined) {
      co_return std::unexpected(joined.error());
    }
  }
  run->last = allocations;
  run->whole = true;
  co_return {};
}

void report(std::string_view bench, const Run& run, double seconds) {
  std::printf("bench=%.*s ops=%ld ns_per_op=%.2f allocs_per_op=%.4f\n",
              static_cast<int>(bench.size()), bench.data(), run.count,
              seconds * 1e9 / static_cast<double>(run.count),
              static_cast<double>(run.last - run.first) / static_cast<double>(run.count));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    usage();
  }
  const std::string_view mode = argv[1];
  auto loop = brantle::EventLoop::create();
  if (!loop) {
    std::fprintf(stderr, "handover: %s\n", loop.error().str().c_str());
    return 1;
  }
  Run run{.loop = &*loop, .count = number_arg(argv[2])};
  std::optional<brantle::Channel<long>> channel;
  const Clock::time_point start = Clock::now();
  if (mode == "channel" && argc == 4) {
    auto made =
        brantle::Channel<long>::create(*loop, static_cast<std::size_t>(number_arg(argv[3])));
    if (!made) {
      std::fprintf(stderr, "handover: %s\n", made.error().str().c_str());
      return 1;
    }
    run.channel = &channel.emplace(std::move(*made));
    loop->spawn(consume(&run));
    loop->spawn(produce(&run));
  } else if (mode == "spawn" && argc == 3) {
    loop->spawn(spawn_and_join(&run));
  } else {
    usage();
  }
  if (auto ran = loop->run(); !ran) {
    std::fprintf(stderr, "handover: %s\n", ran.error().str().c_str());
    return 1;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!run.whole) {
    std::fputs("handover: the operations did not all complete\n", stderr);
    return 1;
  }
  report(mode, run, seconds);
  return 0;
}
