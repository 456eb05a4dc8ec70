// SPDX-License-Identifier: MIT
// The multi-threaded echo floor: THREADS threads, each with a listening
// socket of its own on 127.0.0.1 PORT (SO_REUSEPORT: the kernel spreads the
// connections over the listeners), an epoll set of its own and the
// connections its listener accepted; nothing is shared between them. As in
// echo_floor, each readable connection gets one recv and one send of what
// came, level-triggered, and a short send drops the rest; every connection
// gets TCP_NODELAY. All the listeners are bound before any thread starts,
// so the first connection already finds every one of them. With `pin`,
// thread i runs on the i-th CPU of the process's affinity mask.
//
//   threads_floor PORT THREADS [pin]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback_listener.hpp"
#include "number_arg.hpp"

namespace {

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

// One thread's loop: its own listener, epoll set and connections, forever.
void serve(int listening) {
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event watch{.events = EPOLLIN, .data = {.fd = listening}};
  ::epoll_ctl(set, EPOLL_CTL_ADD, listening, &watch);
  std::array<epoll_event, 256> events{};
  std::array<char, 4096> buffer{};
  const int on = 1;
  for (;;) {
    const int ready = ::epoll_wait(set, events.data(), static_cast<int>(events.size()), -1);
    if (ready < 0 && errno != EINTR) {
      return;
    }
    for (int i = 0; i < ready; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == listening) {
        for (int connection = 0; (connection = ::accept4(listening, nullptr, nullptr,
                                                         SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          watch = {.events = EPOLLIN, .data = {.fd = connection}};
          ::epoll_ctl(set, EPOLL_CTL_ADD, connection, &watch);
        }
        continue;
      }
      const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (got > 0) {
        ::send(fd, buffer.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL);
      } else if (got == 0 || errno != EAGAIN) {
        ::close(fd);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || (argc == 4 && std::string_view(argv[3]) != "pin")) {
    return 2;
  }
  const std::optional<long> threads = bench::number_in(argv[2], 1, 256);
  if (!threads) {
    return 2;
  }
  const bool pin = argc == 4;
  std::vector<int> listeners;
  for (long i = 0; i < *threads; ++i) {
    const int listening = bench::listen_on_loopback(argv[1], true);
    if (listening < 0) {
      return 1;
    }
    listeners.push_back(listening);
  }
  std::vector<std::optional<int>> cpus(listeners.size());
  if (pin) {
    // Read here, in the one thread that is never pinned: the mask is per thread.
    for (std::size_t i = 0; i < cpus.size(); ++i) {
      cpus[i] = nth_allowed_cpu(static_cast<long>(i));
    }
  }
  std::vector<std::jthread> running;
  running.reserve(listeners.size());
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    running.emplace_back([listening = listeners[i], cpu = cpus[i]] {
      if (cpu) {
        pin_to(*cpu);
      }
      serve(listening);
    });
  }
  // The threads serve until the process is stopped; leaving this scope
  // joins them, so it ends only when every loop has failed.
  running.clear();
  return 1;
}
