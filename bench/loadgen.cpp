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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
    usage();
  }
  return value;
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

struct Target {
  sockaddr_storage addr{};
  socklen_t length = 0;
};

Target loopback_target(int family) {
  constexpr std::uint16_t port = 1081;
  Target target;
  if (family == 6) {
    auto* six = reinterpret_cast<sockaddr_in6*>(&target.addr);
    six->sin6_family = AF_INET6;
    six->sin6_port = htons(port);
    six->sin6_addr = in6addr_loopback;
    target.length = sizeof(sockaddr_in6);
  } else {
    auto* four = reinterpret_cast<sockaddr_in*>(&target.addr);
    four->sin_family = AF_INET;
    four->sin_port = htons(port);
    four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.length = sizeof(sockaddr_in);
  }
  return target;
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

enum class Outcome { ok, reset, failed };

// A server that drops unread bytes at close resets the connection; the
// exchange still completed, so it counts, but separately.
Outcome read_to_end(int fd) {
  char sink[4096];
  for (;;) {
    const ssize_t got = ::read(fd, sink, sizeof sink);
    if (got == 0) {
      return Outcome::ok;
    }
    if (got < 0) {
      return errno == ECONNRESET ? Outcome::reset : Outcome::failed;
    }
  }
}

Outcome one_connection(const Target& target, const std::string& payload) {
  const int fd = ::socket(target.addr.ss_family, SOCK_STREAM, 0);
  if (fd < 0) {
    return Outcome::failed;
  }
  // A stuck server must not hang the run past its time limit.
  const timeval patience{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  Outcome outcome = Outcome::failed;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target.addr), target.length) == 0 &&
      send_all(fd, payload.data(), payload.size()) && ::shutdown(fd, SHUT_WR) == 0) {
    outcome = read_to_end(fd);
  }
  ::close(fd);
  return outcome;
}

void client(Shared& shared, const Target& target, const std::string& payload, long total) {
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
  const Target target = loopback_target(options.family);
  // No zero byte, so the listener's data line carries the whole payload.
  const std::string payload(static_cast<std::size_t>(options.payload), 'x');

  Shared shared;
  const auto start = Clock::now();
  shared.deadline = start + std::chrono::seconds(options.time_limit_s);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(options.clients));
  for (long i = 0; i < options.clients; ++i) {
    threads.emplace_back(client, std::ref(shared), std::cref(target), std::cref(payload),
                         options.connections);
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
