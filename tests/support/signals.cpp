// SPDX-License-Identifier: MIT
#include "signals.hpp"

#include <stdexcept>
#include <utility>

namespace brantle::testing {

Interrupter::Interrupter(std::chrono::milliseconds first, std::chrono::milliseconds every,
                         std::function<void()> rescue, std::chrono::milliseconds give_up)
    : target_(::pthread_self()) {
  struct sigaction quiet{};
  quiet.sa_handler = [](int) {};  // no SA_RESTART
  if (::sigaction(SIGUSR1, &quiet, &saved_) != 0) {
    throw std::runtime_error("sigaction failed");
  }
  signalling_ = std::thread([this, first, every, give_up, rescue = std::move(rescue)] {
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(first);
    while (!stopping_.load()) {
      if (!rescued_.load() && std::chrono::steady_clock::now() - start >= give_up) {
        rescued_.store(true);
        rescue();
      }
      ::pthread_kill(target_, SIGUSR1);
      sent_.fetch_add(1);
      std::this_thread::sleep_for(every);
    }
  });
}

void Interrupter::stop() {
  if (signalling_.joinable()) {
    stopping_.store(true);
    signalling_.join();
  }
}

Interrupter::~Interrupter() {
  stop();
  // The join came back to this thread after the last signal was sent, so
  // each was delivered to the quiet handler before the old one returns.
  ::sigaction(SIGUSR1, &saved_, nullptr);
}

}  // namespace brantle::testing
