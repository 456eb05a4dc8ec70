// SPDX-License-Identifier: MIT
// Load for a server on several threads: N connections to 127.0.0.1:1081
// spread over K threads, each with an epoll set of its own, every
// connection with one P-byte message in flight at a time: the next goes
// once the echo of the last is back whole and checked. The run lasts D
// seconds and stops by itself.
//
//   threads_load [-n connections] [-p payload_bytes] [-k threads] [-d seconds] [-s settle_ms]
//
// The threads poll: each asks its set with a zero time-out and goes round
// again at once, so it never sleeps. On loopback a client's wake-up is
// paid for on the CPU that sends to it, the server's, so a client that slept
// in its waits would have the server pay for it.
//
// The rate reported (rt_per_s) is that of the middle of the run, from 20%
// of D to 80%: the kernel spreads the connections over a server's listeners
// unevenly, and the start (the first accepts, each thread's first rounds) and
// the end are not the steady state. Where the environment names the server's
// process (MEASURE_SERVER_PID, set by bench/measure), its CPU time
// (utime + stime, all its threads) over the same middle is reported too, as
// server_cpu_mid_us. Before it connects the load waits settle_ms (100 by
// default), so that a server whose threads open their listeners one after
// the other has them all open. Each thread runs on the next CPU of the
// process's affinity mask.
//
// Prints one line of key=value pairs. Exits 1 when a connection could not
// be opened or failed, an echo differed, or no round trip was made.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "number_arg.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t max_payload = 4096;
constexpr std::uint16_t port = 1081;

struct Options {
  long connections = 400;
  long payload = 64;
  long threads = 2;
  long seconds = 5;
  long settle_ms = 100;
};

[[noreturn]] void usage() {
  std::fputs(
      "usage: threads_load [-n connections] [-p payload_bytes] [-k threads] [-d seconds] "
      "[-s settle_ms]\n",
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
    if (flag == "-n") {
      options.connections = number_arg(value, 1, 100'000);
    } else if (flag == "-p") {
      options.payload = number_arg(value, 1, max_payload);
    } else if (flag == "-k") {
      options.threads = number_arg(value, 1, 64);
    } else if (flag == "-d") {
      options.seconds = number_arg(value, 1, 3600);
    } else if (flag == "-s") {
      options.settle_ms = number_arg(value, 0, 10'000);
    } else {
      usage();
    }
  }
  return options;
}

// The bytes of round trip `trip` on a connection: each trip differs, so a
// byte lost, repeated or left over from the trip before shows.
std::byte pattern(long trip, std::size_t index) {
  return static_cast<std::byte>((static_cast<std::size_t>(trip) * 31 + index) & 0xFFU);
}

struct Connection {
  int fd = -1;
  long trips_done = 0;
  std::size_t echoed = 0;
};

// A counter on a cache line of its own, so that the threads' counts do not
// share one.
struct alignas(64) Counter {
  std::atomic<long> value{0};
};

class Worker {
 public:
  Worker(long connections, std::size_t payload, Counter& round_trips)
      : connections_(static_cast<std::size_t>(connections)),
        payload_(payload),
        round_trips_(&round_trips) {}

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Moved only while the workers are set up, before any descriptor is open.
  Worker(Worker&& other) noexcept
      : connections_(std::move(other.connections_)),
        payload_(other.payload_),
        round_trips_(other.round_trips_),
        set_(std::exchange(other.set_, -1)),
        failed_(other.failed_) {}
  Worker& operator=(Worker&&) = delete;

  ~Worker() {
    for (const Connection& connection : connections_) {
      if (connection.fd >= 0) {
        ::close(connection.fd);
      }
    }
    if (set_ >= 0) {
      ::close(set_);
    }
  }

  // Opens every connection; false when one could not be.
  bool connect() {
    set_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (set_ < 0) {
      return false;
    }
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      const int fd = open_connection();
      if (fd < 0) {
        return false;
      }
      connections_[i].fd = fd;
      epoll_event watch{.events = EPOLLIN, .data = {.u64 = i}};
      if (::epoll_ctl(set_, EPOLL_CTL_ADD, fd, &watch) != 0) {
        return false;
      }
    }
    return true;
  }

  void run(const std::atomic<bool>& stop) {
    for (Connection& connection : connections_) {
      send_trip(connection);
    }
    // Left unset: the kernel fills what a wait reports.
    std::array<epoll_event, 256> events;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    while (!stop.load(std::memory_order_relaxed)) {
      const int ready = ::epoll_wait(set_, events.data(), static_cast<int>(events.size()), 0);
      if (ready < 0 && errno != EINTR) {
        failed_ += 1;
        return;
      }
      for (const epoll_event& event :
           std::span(events).first(static_cast<std::size_t>(std::max(ready, 0)))) {
        receive(connections_[event.data.u64]);
      }
    }
  }

  [[nodiscard]] long failed() const { return failed_; }

 private:
  // A blocking connect that gives up after ten seconds, then non-blocking
  // with TCP_NODELAY; -1 when it fails.
  static int open_connection() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval patience{.tv_sec = 10, .tv_usec = 0};
    const int on = 1;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
      if (fd >= 0) {
        ::close(fd);
      }
      return -1;
    }
    return fd;
  }

  void receive(Connection& connection) {
    if (connection.fd < 0) {
      return;
    }
    // Left unset: recv writes what is read of it.
    std::array<std::byte, max_payload> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    const ssize_t got = ::recv(connection.fd, buffer.data(), payload_ - connection.echoed, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
      return;
    }
    if (got <= 0) {
      fail(connection);
      return;
    }
    const auto count = static_cast<std::size_t>(got);
    for (std::size_t i = 0; i < count; ++i) {
      if (buffer.at(i) != pattern(connection.trips_done, connection.echoed + i)) {
        fail(connection);
        return;
      }
    }
    connection.echoed += count;
    if (connection.echoed < payload_) {
      return;
    }
    connection.echoed = 0;
    ++connection.trips_done;
    round_trips_->value.fetch_add(1, std::memory_order_relaxed);
    send_trip(connection);
  }

  // The whole message goes in one send: the last one's bytes have all come
  // back, so the send buffer is empty.
  void send_trip(Connection& connection) {
    // Left unset: what is sent of it is filled first.
    std::array<std::byte, max_payload> message;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    for (std::size_t i = 0; i < payload_; ++i) {
      message.at(i) = pattern(connection.trips_done, i);
    }
    if (::send(connection.fd, message.data(), payload_, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(payload_)) {
      fail(connection);
    }
  }

  void fail(Connection& connection) {
    failed_ += 1;
    ::close(connection.fd);
    connection.fd = -1;
  }

  std::vector<Connection> connections_;
  std::size_t payload_;
  Counter* round_trips_;
  int set_ = -1;
  long failed_ = 0;
};

// The `index`-th CPU of this process's affinity mask, counting round it
// when there are fewer CPUs than threads; nothing when the mask is unread.
std::optional<int> nth_allowed_cpu(long index) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) == 0) {
    return std::nullopt;
  }
  long left = index % CPU_COUNT(&allowed);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(static_cast<std::size_t>(cpu), &allowed) && left-- == 0) {
      return cpu;
    }
  }
  return std::nullopt;
}

void pin_to(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(static_cast<std::size_t>(cpu), &one);
  ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
}

// utime + stime of process `pid`, all its threads, in clock ticks; nothing
// when its stat cannot be read.
std::optional<long> cpu_ticks(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  const auto end = stat.rfind(')');
  if (end == std::string::npos) {
    return std::nullopt;
  }
  // After the command name: state is field 3 of the line, utime field 14.
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  std::vector<long> values;
  while (values.size() < 13 && fields >> field) {
    values.push_back(std::strtol(field.c_str(), nullptr, 10));
  }
  if (values.size() < 13) {
    return std::nullopt;
  }
  return values[11] + values[12];
}

struct Sample {
  Clock::time_point at;
  long round_trips = 0;
  std::optional<long> server_ticks;
};

void raise_open_file_limit(long connections) {
  rlimit limit{};
  const auto wanted = static_cast<rlim_t>(connections) + 64;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(limit.rlim_max, wanted);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The connections shared out over the threads, each counting into its own
// counter.
std::vector<Worker> make_workers(const Options& options, std::vector<Counter>& counters) {
  const auto threads = static_cast<long>(counters.size());
  std::vector<Worker> workers;
  workers.reserve(counters.size());
  for (long i = 0; i < threads; ++i) {
    workers.emplace_back(
        (options.connections / threads) + (i < options.connections % threads ? 1 : 0),
        static_cast<std::size_t>(options.payload), counters[static_cast<std::size_t>(i)]);
  }
  return workers;
}

// One load thread: on its CPU, it connects, waits for the others and runs
// until `stop`, unless a connection anywhere could not be opened.
void drive(Worker& worker, std::optional<int> cpu, std::atomic<bool>& connected,
           std::barrier<>& all_open, const std::atomic<bool>& stop) {
  if (cpu) {
    pin_to(*cpu);
  }
  if (!worker.connect()) {
    connected = false;
  }
  all_open.arrive_and_wait();
  if (connected) {
    worker.run(stop);
  }
}

// The line of key=value pairs; the server's CPU where both ends of the
// middle read it.
void report(const Options& options, long threads, long failed, const Sample& start,
            const Sample& middle_start, const Sample& middle_end, const Sample& end) {
  const double middle_s = std::chrono::duration<double>(middle_end.at - middle_start.at).count();
  const long middle_trips = middle_end.round_trips - middle_start.round_trips;
  const double whole_s = std::chrono::duration<double>(end.at - start.at).count();
  std::printf(
      "connections=%ld load_threads=%ld failed=%ld seconds=%.6f round_trips=%ld "
      "rt_per_s_whole=%.1f middle_s=%.6f middle_round_trips=%ld rt_per_s=%.1f",
      options.connections, threads, failed, whole_s, end.round_trips,
      whole_s > 0 ? static_cast<double>(end.round_trips) / whole_s : 0.0, middle_s, middle_trips,
      middle_s > 0 ? static_cast<double>(middle_trips) / middle_s : 0.0);
  if (middle_start.server_ticks && middle_end.server_ticks) {
    const double tick_us = 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::printf(
        " server_cpu_mid_us=%.0f",
        static_cast<double>(*middle_end.server_ticks - *middle_start.server_ticks) * tick_us);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  raise_open_file_limit(options.connections);
  std::optional<long> server_pid;
  if (const char* named = std::getenv("MEASURE_SERVER_PID"); named != nullptr) {
    server_pid = bench::number_in(named, 1, 1L << 30);
  }
  const long threads = std::min(options.threads, options.connections);
  std::vector<Counter> counters(static_cast<std::size_t>(threads));
  std::vector<Worker> workers = make_workers(options, counters);
  // Read here, in the one thread that is never pinned: the mask is per thread.
  std::vector<std::optional<int>> cpus(workers.size());
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    cpus[i] = nth_allowed_cpu(static_cast<long>(i));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(options.settle_ms));

  std::atomic<bool> connected{true};
  std::atomic<bool> stop{false};
  // Every thread, and this one, waits until every connection is open.
  std::barrier all_open(threads + 1);
  std::vector<std::jthread> running;
  running.reserve(workers.size());
  for (std::size_t i = 0; i < workers.size(); ++i) {
    running.emplace_back([&, i] { drive(workers[i], cpus[i], connected, all_open, stop); });
  }
  all_open.arrive_and_wait();
  const auto sample = [&] {
    Sample now{.at = Clock::now(), .round_trips = 0, .server_ticks = std::nullopt};
    for (const Counter& counter : counters) {
      now.round_trips += counter.value.load(std::memory_order_relaxed);
    }
    if (server_pid) {
      now.server_ticks = cpu_ticks(*server_pid);
    }
    return now;
  };
  const Sample start = sample();
  // In milliseconds, so that a fifth of a short run is not rounded away.
  const auto length = std::chrono::milliseconds(options.seconds * 1000);
  // This thread sleeps through the run: it wakes four times in all.
  std::this_thread::sleep_until(start.at + (length / 5));
  const Sample middle_start = sample();
  std::this_thread::sleep_until(start.at + (length * 4 / 5));
  const Sample middle_end = sample();
  std::this_thread::sleep_until(start.at + length);
  stop = true;
  running.clear();
  const Sample end = sample();

  long failed = 0;
  for (const Worker& worker : workers) {
    failed += worker.failed();
  }
  report(options, threads, failed, start, middle_start, middle_end, end);
  if (!connected) {
    std::fputs("threads_load: a connection could not be opened\n", stderr);
    return 1;
  }
  const long middle_trips = middle_end.round_trips - middle_start.round_trips;
  if (failed > 0 || middle_trips <= 0) {
    std::fprintf(stderr, "threads_load: %ld connections failed, %ld round trips in the middle\n",
                 failed, middle_trips);
    return 1;
  }
  return 0;
}
