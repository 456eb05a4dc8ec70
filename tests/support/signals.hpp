// SPDX-License-Identifier: MIT
// Signals that interrupt a thread's blocking calls, for tests of what a
// call does when the system gives EINTR.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

namespace brantle::testing {

/// Interrupts the calling thread's system calls while it lives.
///
/// SIGUSR1 gets a handler without SA_RESTART, so that a call it interrupts
/// fails with EINTR instead of going on, and is sent to the thread every
/// `every` from `first` on: a call that moved bytes before a signal
/// returns a count, so a later signal meets the call after it. Should the
/// code under test retry through EINTR, `rescue` runs once `give_up` after
/// the start to end the call some other way, so that the test fails rather
/// than hangs. The old handler comes back when it goes.
class Interrupter {
 public:
  Interrupter(std::chrono::milliseconds first, std::chrono::milliseconds every,
              std::function<void()> rescue,
              std::chrono::milliseconds give_up = std::chrono::seconds(5));
  ~Interrupter();
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;
  Interrupter(Interrupter&&) = delete;
  Interrupter& operator=(Interrupter&&) = delete;

  /// Stops the signals; what the test checks next is not interrupted.
  void stop();

  /// How many signals were sent.
  [[nodiscard]] int sent() const noexcept { return sent_.load(); }
  /// Whether `rescue` had to run.
  [[nodiscard]] bool rescued() const noexcept { return rescued_.load(); }

 private:
  struct sigaction saved_{};
  pthread_t target_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> sent_{0};
  std::atomic<bool> rescued_{false};
  std::thread signalling_;
};

}  // namespace brantle::testing
