// SPDX-License-Identifier: MIT
// Echo load: N connections to 127.0.0.1:1081 held at once, spread over K
// threads with a poll set each; every connection makes R round trips of P
// bytes, each sent once its previous echo is back whole and checked. The
// clock runs from the moment every connection is open to the last echo.
//
//   echo_load [-n connections] [-r round_trips] [-p payload_bytes] [-k threads] [-t seconds]
//             [-H]
//
// With -H every connection stays open once its round trips are done: the
// load writes the line "held" and waits for its standard input to end
// before it closes them, so that the server's memory can be read meanwhile.
//
// Prints one line of key=value pairs. Exits 1 when a connection failed, an
// echo differed or the time limit cut the run short.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "number_arg.hpp"
#include <brantle/address.hpp>
#include <brantle/poll_set.hpp>
#include <brantle/readiness.hpp>
#include <brantle/stream.hpp>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t max_payload = 4096;

struct Options {
  long connections = 1000;
  long round_trips = 100;
  long payload = 64;
  long threads = 4;
  long time_limit_s = 120;
  bool hold = false;
};

[[noreturn]] void usage() {
  std::fputs(
      "usage: echo_load [-n connections] [-r round_trips] [-p payload_bytes] [-k threads] "
      "[-t seconds] [-H]\n",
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
    if (flag == "-H") {
      options.hold = true;
      continue;
    }
    if (i + 1 >= argc) {
      usage();
    }
    const char* value = argv[++i];
    if (flag == "-n") {
      options.connections = number_arg(value, 1, 100'000);
    } else if (flag == "-r") {
      options.round_trips = number_arg(value, 1, 100'000'000);
    } else if (flag == "-p") {
      options.payload = number_arg(value, 1, max_payload);
    } else if (flag == "-k") {
      options.threads = number_arg(value, 1, 64);
    } else if (flag == "-t") {
      options.time_limit_s = number_arg(value, 1, 3600);
    } else {
      usage();
    }
  }
  return options;
}

// The bytes of round trip `trip` on every connection: each trip differs, so
// a byte lost, repeated or left over from the trip before shows.
std::byte pattern(long trip, std::size_t index) {
  return static_cast<std::byte>((static_cast<std::size_t>(trip) * 31 + index) & 0xFFU);
}

struct Client {
  brantle::Stream stream;
  long trips_done = 0;
  std::size_t echoed = 0;
  // Finished, well or not: what the socket still reports is ignored.
  bool done = false;
};

struct Shared {
  Options options;
  brantle::Address target;
  std::atomic<long> round_trips{0};
  std::atomic<long> failed{0};
  std::atomic<bool> out_of_time{false};
  Clock::time_point deadline;
};

class Worker {
 public:
  Worker(Shared& shared, long connections)
      : shared_(&shared), clients_(static_cast<std::size_t>(connections)) {}

  // Connects every client; false when one could not be.
  bool connect() {
    auto made = brantle::PollSet::create();
    if (!made) {
      return false;
    }
    set_ = std::move(*made);
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      auto stream = brantle::Stream::connect(shared_->target, std::chrono::seconds(10));
      if (!stream || !stream->set_nodelay(true) || !stream->set_nonblocking(true) ||
          !set_.add(*stream, brantle::PollEvents::readable, i)) {
        return false;
      }
      clients_[i].stream = std::move(*stream);
    }
    return true;
  }

  void run() {
    const auto payload = static_cast<std::size_t>(shared_->options.payload);
    long open = static_cast<long>(clients_.size());
    for (Client& client : clients_) {
      open -= send_trip(client, payload) ? 0 : 1;
    }
    // Left unset: the kernel fills what a wait reports.
    std::array<brantle::PollEvent, 256> events;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    while (open > 0) {
      if (Clock::now() > shared_->deadline) {
        shared_->out_of_time = true;
        return;
      }
      const auto ready = set_.wait(events, std::chrono::milliseconds(100));
      if (!ready) {
        shared_->failed.fetch_add(open);
        return;
      }
      for (const brantle::PollEvent& event : std::span(events).first(*ready)) {
        Client& client = clients_[event.token()];
        if (!client.done && !receive(client, payload)) {
          open -= 1;
        }
      }
    }
  }

 private:
  // False when the client is finished, well or not.
  bool receive(Client& client, std::size_t payload) {
    // Left unset: recv writes what is read of it.
    std::array<std::byte, max_payload> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    const auto got = client.stream.recv(std::span(buffer).first(payload - client.echoed));
    if (!got && got.error() == std::errc::resource_unavailable_try_again) {
      return true;
    }
    if (!got || *got == 0) {
      return fail(client);
    }
    const auto count = static_cast<std::size_t>(*got);
    for (std::size_t i = 0; i < count; ++i) {
      if (buffer.at(i) != pattern(client.trips_done, client.echoed + i)) {
        return fail(client);
      }
    }
    client.echoed += count;
    if (client.echoed < payload) {
      return true;
    }
    client.echoed = 0;
    ++client.trips_done;
    shared_->round_trips.fetch_add(1, std::memory_order_relaxed);
    if (client.trips_done == shared_->options.round_trips) {
      // Held open, though idle, until every client of this worker is done.
      client.done = true;
      return false;
    }
    return send_trip(client, payload);
  }

  // The whole message goes in one send: the last one's bytes have all come
  // back, so the send buffer is empty.
  bool send_trip(Client& client, std::size_t payload) {
    // Left unset: what is sent of it is filled first.
    std::array<std::byte, max_payload> message;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    for (std::size_t i = 0; i < payload; ++i) {
      message.at(i) = pattern(client.trips_done, i);
    }
    const auto sent = client.stream.send(std::span(message).first(payload));
    return sent && static_cast<std::size_t>(*sent) == payload ? true : fail(client);
  }

  bool fail(Client& client) {
    shared_->failed.fetch_add(1);
    client.done = true;
    return false;
  }

  Shared* shared_;
  std::vector<Client> clients_;
  brantle::PollSet set_;
};

// Says "held" and waits until standard input ends; false when the deadline
// comes first.
bool hold_until_released(Clock::time_point deadline) {
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return false;
    }
    const auto ready = brantle::wait_ready(brantle::Socket(STDIN_FILENO), brantle::poll_in, left);
    if (!ready && ready.error() != std::errc::interrupted) {
      return false;
    }
    char byte = 0;
    if (ready && ::read(STDIN_FILENO, &byte, 1) <= 0) {
      return true;
    }
  }
}

void raise_open_file_limit(long connections) {
  rlimit limit{};
  const auto wanted = static_cast<rlim_t>(connections) + 64;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(limit.rlim_max, wanted);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  raise_open_file_limit(options.connections);
  auto target = brantle::Address::from_ip("127.0.0.1", 1081);
  Shared shared{.options = options,
                .target = *target,
                .deadline = Clock::now() + std::chrono::seconds(options.time_limit_s)};

  const long threads = std::min(options.threads, options.connections);
  std::vector<Worker> workers;
  workers.reserve(static_cast<std::size_t>(threads));
  for (long i = 0; i < threads; ++i) {
    workers.emplace_back(
        shared, (options.connections / threads) + (i < options.connections % threads ? 1 : 0));
  }
  std::atomic<bool> connected{true};
  Clock::time_point start;
  // Every connection is open before the first round trip starts.
  std::barrier all_open(threads, [&]() noexcept { start = Clock::now(); });
  std::vector<std::jthread> running;
  running.reserve(workers.size());
  for (Worker& worker : workers) {
    running.emplace_back([&] {
      if (!worker.connect()) {
        connected = false;
      }
      all_open.arrive_and_wait();
      if (connected) {
        worker.run();
      }
    });
  }
  running.clear();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long trips = shared.round_trips.load();
  if (options.hold && connected && !shared.out_of_time && !hold_until_released(shared.deadline)) {
    shared.out_of_time = true;
  }
  std::printf("connections=%ld round_trips=%ld failed=%ld seconds=%.6f rt_per_s=%.1f\n",
              options.connections, trips, shared.failed.load(), seconds,
              seconds > 0 ? static_cast<double>(trips) / seconds : 0.0);
  if (!connected) {
    std::fputs("echo_load: a connection could not be opened\n", stderr);
    return 1;
  }
  if (shared.out_of_time) {
    std::fprintf(stderr, "echo_load: time limit of %ld s reached after %ld round trips\n",
                 options.time_limit_s, trips);
    return 1;
  }
  return shared.failed.load() == 0 && trips == options.connections * options.round_trips ? 0 : 1;
}
