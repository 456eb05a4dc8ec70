// SPDX-License-Identifier: MIT
// The two ways to wake a loop asleep in io_uring from another thread: a
// write(2) to an eventfd whose read the sleeper keeps armed on its ring,
// or IORING_OP_MSG_RING sent from the waker's own ring. Two threads, A
// and B, each with its own ring made as the library makes its, pinned to
// CPU_A and CPU_B, play a ping-pong of WAKES round trips: A wakes B, B
// wakes up and wakes A, and so on. With `spin` the woken side does not
// sleep but polls its ring for completions, to show the wake's own cost
// without the scheduler's.
//
// Prints the wall time per round trip, the CPU (user + system, both
// threads) per wake and the system calls per wake, counted here: each
// io_uring_enter and each write this program makes.
//
//   wake eventfd|msg_ring CPU_A CPU_B [WAKES] [spin]
#include <liburing.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "number_arg.hpp"

namespace {

constexpr std::uint64_t wake_tag = 0x77616b65;  // "wake": the target's mark
constexpr std::uint64_t sent_tag = 0x73656e74;  // a msg_ring's own result
constexpr long default_wakes = 200'000;

enum class Mode : std::uint8_t { eventfd, msg_ring };

struct Side {
  io_uring ring{};
  int wake_fd = -1;  // this side's eventfd, in eventfd mode
  std::uint64_t wake_count = 0;
  long system_calls = 0;
  double cpu_seconds = 0;
  bool ok = true;
};

struct Run {
  Mode mode = Mode::eventfd;
  long round_trips = default_wakes;
  bool spin = false;
  Side sides[2];
  std::barrier<> ready{2};
  double wall_seconds = 0;
};

bool pin_to(std::size_t cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

// As the library's rings: one issuer, completions' work run on waiting;
// plain where the kernel lacks either.
int make_ring(io_uring& ring) {
  int made = io_uring_queue_init(
      64, &ring, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SUBMIT_ALL);
  if (made == -EINVAL) {
    made = io_uring_queue_init(64, &ring, 0);
  }
  return made;
}

double thread_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + (static_cast<double>(t.tv_usec) / 1e6);
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void arm_read(Side& self) {
  io_uring_sqe* sqe = io_uring_get_sqe(&self.ring);
  if (sqe == nullptr) {  // never: at most one entry is queued at a time
    self.ok = false;
    return;
  }
  io_uring_prep_read(sqe, self.wake_fd, &self.wake_count, sizeof(self.wake_count), 0);
  io_uring_sqe_set_data64(sqe, wake_tag);
}

// Wakes `other`: a write to its eventfd now, or a msg_ring left on this
// ring for the next enter to submit together with the wait.
void wake(Run& run, Side& self, Side& other) {
  if (run.mode == Mode::eventfd) {
    const std::uint64_t one = 1;
    ++self.system_calls;
    if (write(other.wake_fd, &one, sizeof(one)) != sizeof(one)) {
      self.ok = false;
    }
    return;
  }
  io_uring_sqe* sqe = io_uring_get_sqe(&self.ring);
  if (sqe == nullptr) {
    self.ok = false;
    return;
  }
  io_uring_prep_msg_ring(sqe, other.ring.ring_fd, 0, wake_tag, 0);
  io_uring_sqe_set_data64(sqe, sent_tag);
  // Only a failure comes back to the sender, so that its own wait is for
  // the other's wake.
  io_uring_sqe_set_flags(sqe, IOSQE_CQE_SKIP_SUCCESS);
}

// Submits what is queued and waits until the wake has come: asleep in
// io_uring_enter, or polling the ring with `spin`. In eventfd mode the
// read is armed again, to go in with the next enter.
void await_wake(Run& run, Side& self) {
  bool woken = false;
  while (!woken && self.ok) {
    ++self.system_calls;
    const int entered = run.spin ? io_uring_submit_and_get_events(&self.ring)
                                 : io_uring_submit_and_wait(&self.ring, 1);
    if (entered < 0) {
      self.ok = false;
      return;
    }
    io_uring_cqe* cqe = nullptr;
    while (io_uring_peek_cqe(&self.ring, &cqe) == 0) {
      const bool read_done = run.mode == Mode::eventfd && cqe->res > 0;
      if (cqe->user_data == wake_tag && (run.mode == Mode::msg_ring || read_done)) {
        woken = true;
      } else {
        std::fprintf(stderr, "wake: completion %llx: %s\n",
                     static_cast<unsigned long long>(cqe->user_data), std::strerror(-cqe->res));
        self.ok = false;
      }
      io_uring_cqe_seen(&self.ring, cqe);
    }
  }
  if (run.mode == Mode::eventfd) {
    arm_read(self);
  }
}

// One side of the ping-pong: A wakes first, B first waits.
void play(Run& run, int index, std::size_t cpu) {
  Side& self = run.sides[index];
  Side& other = run.sides[1 - index];
  if (!pin_to(cpu)) {
    self.ok = false;
  }
  // Made on its own thread, the one issuer the flags name.
  const int made = make_ring(self.ring);
  if (made < 0) {
    std::fprintf(stderr, "wake: io_uring_queue_init: %s\n", std::strerror(-made));
    self.ok = false;
  }
  if (self.ok && run.mode == Mode::eventfd) {
    arm_read(self);
    ++self.system_calls;
    self.ok = io_uring_submit(&self.ring) == 1;
  }
  run.ready.arrive_and_wait();
  const double cpu_before = thread_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  if (run.sides[0].ok && run.sides[1].ok) {
    for (long trip = 0; trip < run.round_trips && self.ok; ++trip) {
      if (index == 0) {
        wake(run, self, other);
        await_wake(run, self);
      } else {
        await_wake(run, self);
        wake(run, self, other);
      }
    }
    // B's last msg_ring is still queued on its ring.
    if (index == 1 && run.mode == Mode::msg_ring && self.ok) {
      ++self.system_calls;
      self.ok = io_uring_submit(&self.ring) >= 0;
    }
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  self.cpu_seconds = thread_cpu_seconds() - cpu_before;
  if (index == 0) {
    run.wall_seconds = wall.count();
  }
  // Neither ring goes before the other has stopped sending to it.
  run.ready.arrive_and_wait();
  if (made >= 0) {
    io_uring_queue_exit(&self.ring);
  }
}

int usage() {
  std::fprintf(stderr, "usage: wake eventfd|msg_ring CPU_A CPU_B [WAKES] [spin]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    return usage();
  }
  Run run;
  const std::string_view mode = argv[1];
  if (mode == "eventfd") {
    run.mode = Mode::eventfd;
  } else if (mode == "msg_ring") {
    run.mode = Mode::msg_ring;
  } else {
    return usage();
  }
  const auto cpu_a = bench::number_in(argv[2], 0, CPU_SETSIZE - 1);
  const auto cpu_b = bench::number_in(argv[3], 0, CPU_SETSIZE - 1);
  const auto round_trips =
      argc >= 5 ? bench::number_in(argv[4], 1, 1'000'000'000) : std::optional<long>(default_wakes);
  if (!cpu_a || !cpu_b || !round_trips) {
    return usage();
  }
  if (argc == 6) {
    if (std::string_view(argv[5]) != "spin") {
      return usage();
    }
    run.spin = true;
  }
  run.round_trips = *round_trips;
  if (run.mode == Mode::eventfd) {
    for (Side& side : run.sides) {
      side.wake_fd = eventfd(0, EFD_CLOEXEC);
      if (side.wake_fd < 0) {
        std::perror("wake: eventfd");
        return 1;
      }
    }
  }
  std::thread b(play, std::ref(run), 1, static_cast<std::size_t>(*cpu_b));
  play(run, 0, static_cast<std::size_t>(*cpu_a));
  b.join();
  for (const Side& side : run.sides) {
    if (side.wake_fd >= 0) {
      close(side.wake_fd);
    }
  }
  if (!run.sides[0].ok || !run.sides[1].ok) {
    std::fprintf(stderr, "wake: the ping-pong failed\n");
    return 1;
  }
  const double wakes = 2.0 * static_cast<double>(run.round_trips);
  const double cpu = run.sides[0].cpu_seconds + run.sides[1].cpu_seconds;
  const auto calls = static_cast<double>(run.sides[0].system_calls + run.sides[1].system_calls);
  std::printf(
      "%s%s: %ld round trips, %.0f ns per round trip, %.0f ns CPU per wake, "
      "%.2f system calls per wake\n",
      argv[1], run.spin ? " spin" : "", run.round_trips,
      run.wall_seconds * 1e9 / static_cast<double>(run.round_trips), cpu * 1e9 / wakes,
      calls / wakes);
  return 0;
}
