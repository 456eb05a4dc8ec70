// SPDX-License-Identifier: MIT
// bench/handover.cpp's hand-overs as Asio users write them with C++20
// coroutines, for comparison only: one io_context run by one thread; one
// producer sends N integers through an experimental channel of capacity C
// to one consumer (`channel`), or one coroutine co_spawns an empty one and
// awaits it, N times (`spawn`). Built where Debian's libasio-dev is
// installed. A compiler for which Asio turns its coroutines off
// (clang-tidy's, with this standard library) gets a stub.
//
//   handover_asio channel N CAPACITY
//   handover_asio spawn N
//
// Prints the line bench/handover.cpp prints, counted the same way.
#if __has_include(<asio.hpp>)
#include <asio.hpp>
#include <asio/experimental/channel.hpp>
#endif

#if defined(ASIO_HAS_CO_AWAIT)
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>

#include "number_arg.hpp"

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

using Clock = std::chrono::steady_clock;
using Channel = asio::experimental::channel<void(std::error_code, long)>;

struct Span {
  long first = 0;
  long last = 0;
};

[[noreturn]] void usage() {
  std::fputs("usage: handover_asio channel N CAPACITY | handover_asio spawn N\n", stderr);
  std::exit(2);
}

long number_arg(const char* text) {
  const std::optional<long> value = bench::number_in(text, 1, 1'000'000'000);
  if (!value) {
    usage();
  }
  return *value;
}

asio::awaitable<void> produce(Channel& channel, long count) {
  std::error_code failed;
  for (long i = 0; i < count; ++i) {
    co_await channel.async_send(std::error_code{}, i,
                                asio::redirect_error(asio::use_awaitable, failed));
    if (failed) {
      co_return;
    }
  }
}

asio::awaitable<void> consume(Channel& channel, long count, Span& counted, bool& whole) {
  std::error_code failed;
  for (long expected = 0; expected < count; ++expected) {
    const long got =
        co_await channel.async_receive(asio::redirect_error(asio::use_awaitable, failed));
    if (failed || got != expected) {
      co_return;
    }
    if (expected == 0) {
      counted.first = allocations;
    }
  }
  counted.last = allocations;
  whole = true;
}

asio::awaitable<void> nothing() { co_return; }

asio::awaitable<void> spawn_and_join(long count, Span& counted, bool& whole) {
  const auto executor = co_await asio::this_coro::executor;
  counted.first = allocations;
  for (long i = 0; i < count; ++i) {
    co_await asio::co_spawn(executor, nothing(), asio::use_awaitable);
  }
  counted.last = allocations;
  whole = true;
}

void report(std::string_view bench, long operations, double seconds, const Span& counted) {
  std::printf("bench=%.*s ops=%ld ns_per_op=%.2f allocs_per_op=%.4f\n",
              static_cast<int>(bench.size()), bench.data(), operations,
              seconds * 1e9 / static_cast<double>(operations),
              static_cast<double>(counted.last - counted.first) / static_cast<double>(operations));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    usage();
  }
  const std::string_view mode = argv[1];
  const long count = number_arg(argv[2]);
  Span counted;
  bool whole = false;
  // Asio reports failures as exceptions.
  try {
    asio::io_context context(1);
    std::optional<Channel> channel;
    const Clock::time_point start = Clock::now();
    if (mode == "channel" && argc == 4) {
      channel.emplace(context, static_cast<std::size_t>(number_arg(argv[3])));
      asio::co_spawn(context, consume(*channel, count, counted, whole), asio::detached);
      asio::co_spawn(context, produce(*channel, count), asio::detached);
    } else if (mode == "spawn" && argc == 3) {
      asio::co_spawn(context, spawn_and_join(count, counted, whole), asio::detached);
    } else {
      usage();
    }
    context.run();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!whole) {
      std::fputs("handover_asio: the operations did not all complete\n", stderr);
      return 1;
    }
    report(mode, count, seconds, counted);
  } catch (const std::exception& failed) {
    std::fprintf(stderr, "handover_asio: %s\n", failed.what());
    return 1;
  }
  return 0;
}
#else
int main() { return 2; }
#endif
