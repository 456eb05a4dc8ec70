// SPDX-License-Identifier: MIT
// Load generator: K client threads share N connections to port 1081 on
// loopback. Each connection is connect, one send of P bytes, shutdown of the
// sending side, read to end of stream, close. The servers under test never
// send, so the read ends at their close; it is what makes one connection
// wait for the server before the next one starts.
//
//   loadgen [-k clients] [-p payload_bytes] [-n connections] [-f 4|6] [-t seconds]
//
// Prints one line of key=value pairs. Exits 1 when any connection failed or
// the time limit cut the run short, so a broken server never passes quietly.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "number_arg.hpp"
#include <brantle/address.hpp>
#include <brantle/stream.hpp>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  long clients = 8;
  long payload = 64;
  long connections = 20000;
  int family = 4;
  long time_limit_s = 120;
};

struct Shared {
  std::atomic<long> next{0};
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  std::atomic<long> resets{0};
  std::atomic<bool> out_of_time{false};
  Clock::time_point deadline;
};

[[noreturn]] void usage() {
  std::fputs(
      "usage: loadgen [-k clients] [-p payload_bytes] [-n connections] [-f 4|6] "
      "[-t seconds]\n",
      stderr);
  std::exit(2);
}

long number_arg(const char* text, long low, long high) {
  const std::optional<long> value = bench::number_in(text, low, high);
  if (!value) {
    usage();
  }
  return *value;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) {
      usage();
    }
    const char* value = argv[++i];
    if (flag == "-k") {
      options.clients = number_arg(value, 1, 1024);
    } else if (flag == "-p") {
      options.payload = number_arg(value, 0, 1 << 20);
    } else if (flag == "-n") {
      options.connections = number_arg(value, 1, 100'000'000);
    } else if (flag == "-f") {
      options.family = static_cast<int>(number_arg(value, 4, 6));
      if (options.family == 5) {
        usage();
      }
    } else if (flag == "-t") {
      options.time_limit_s = number_arg(value, 1, 3600);
    } else {
      usage();
    }
  }
  return options;
}

brantle::Address loopback_target(int family) {
  constexpr std::uint16_t port = 1081;
  auto target = brantle::Address::from_ip(family == 6 ? "::1" : "127.0.0.1", port);
  if (!target) {
    std::fprintf(stderr, "loadgen: %s\n", target.error().str().c_str());
    std::exit(2);
  }
  return *target;
}

enum class Outcome { ok, reset, failed };

// A server that drops unread bytes at close resets the connection; the
// exchange still completed, so it counts, but separately.
Outcome read_to_end(const brantle::Stream& stream) {
  // Left unset, as zeroing it would cost each connection: nothing reads it.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init)
  std::array<std::byte, 4096> sink;
  for (;;) {
    const auto got = stream.recv(sink);
    if (!got) {
      return got.error() == std::errc::connection_reset ? Outcome::reset : Outcome::failed;
    }
    if (*got == 0) {
      return Outcome::ok;
    }
  }
}

// The stream closes its socket whichever way the exchange ends.
Outcome one_connection(const brantle::Address& target, std::span<const std::byte> payload) {
  const auto stream = brantle::Stream::connect(target);
  // A stuck server must not hang the run past its time limit.
  if (!stream || !stream->set_read_timeout(std::chrono::seconds(10)) ||
      !stream->send_all(payload) || !stream->shutdown(brantle::Shutdown::write)) {
    return Outcome::failed;
  }
  return read_to_end(*stream);
}

void client(Shared& shared, const brantle::Address& target, std::span<const std::byte> payload,
            long total) {
  while (shared.next.fetch_add(1, std::memory_order_relaxed) < total) {
    if (Clock::now() > shared.deadline) {
      shared.out_of_time = true;
      return;
    }
    switch (one_connection(target, payload)) {
      case Outcome::ok:
        break;
      case Outcome::reset:
        shared.resets.fetch_add(1, std::memory_order_relaxed);
        break;
      case Outcome::failed:
        shared.failed.fetch_add(1, std::memory_order_relaxed);
        break;
    }
    shared.done.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const brantle::Address target = loopback_target(options.family);
  // No zero byte, so the listener's data line carries the whole payload.
  const std::string payload(static_cast<std::size_t>(options.payload), 'x');

  Shared shared;
  const auto start = Clock::now();
  shared.deadline = start + std::chrono::seconds(options.time_limit_s);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(options.clients));
  for (long i = 0; i < options.clients; ++i) {
    threads.emplace_back(client, std::ref(shared), std::cref(target),
                         std::as_bytes(std::span(payload)), options.connections);
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  const long done = shared.done.load();
  std::printf("connections=%ld failed=%ld resets=%ld seconds=%.6f conn_per_s=%.1f\n", done,
              shared.failed.load(), shared.resets.load(), seconds,
              seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
  if (shared.out_of_time) {
    std::fprintf(stderr, "loadgen: time limit of %ld s reached after %ld connections\n",
                 options.time_limit_s, done);
    return 1;
  }
  return shared.failed.load() == 0 ? 0 : 1;
}
