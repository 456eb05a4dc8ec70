// SPDX-License-Identifier: MIT
#include "lookup.hpp"

#include <pthread.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "failure.hpp"

namespace brantle::detail {

// What the worker and the waiting task share.
struct Lookup::Shared {
  Shared(AddrInfoRequest asked, std::int32_t wake) noexcept
      : request(std::move(asked)), wake_descriptor(wake) {}

  std::mutex mutex;
  // The worker's alone once it starts.
  AddrInfoRequest request;
  std::int32_t wake_descriptor;
  bool waited_for = true;
  std::optional<Answer> answer;
};

namespace {

// The worker's body: it owns the shared_ptr it is handed, and so keeps
// the state alive until it is done with it.
void* work(void* handed) noexcept {
  const std::unique_ptr<std::shared_ptr<Lookup::Shared>> owner(
      static_cast<std::shared_ptr<Lookup::Shared>*>(handed));
  Lookup::Shared& shared = **owner;
  // Declared before the lock: an answer nobody waits for goes unlocked.
  Answer answer = addr_info(shared.request);
  const std::scoped_lock lock(shared.mutex);
  if (shared.waited_for) {
    shared.answer.emplace(std::move(answer));
    // Adding 1 to a counter nobody reads down cannot overflow: no failure.
    static_cast<void>(::eventfd_write(shared.wake_descriptor, 1));
  }
  return nullptr;
}

// Starts a detached worker with every signal blocked, so that the
// program's signals keep to its own threads: 0 or the errno.
int start_worker(const std::shared_ptr<Lookup::Shared>& shared) noexcept {
  std::unique_ptr<std::shared_ptr<Lookup::Shared>> handed(
      new (std::nothrow) std::shared_ptr<Lookup::Shared>(shared));
  if (handed == nullptr) {
    return ENOMEM;
  }
  pthread_attr_t attributes;
  if (const int failed = ::pthread_attr_init(&attributes); failed != 0) {
    return failed;
  }
  static_cast<void>(::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED));
  sigset_t every_signal;
  sigset_t kept;
  ::sigfillset(&every_signal);
  static_cast<void>(::pthread_sigmask(SIG_SETMASK, &every_signal, &kept));
  pthread_t worker{};
  const int failed = ::pthread_create(&worker, &attributes, &work, handed.get());
  static_cast<void>(::pthread_sigmask(SIG_SETMASK, &kept, nullptr));
  static_cast<void>(::pthread_attr_destroy(&attributes));
  if (failed == 0) {
    // The worker's now: it deletes it.
    [[maybe_unused]] const auto* worker_owns = handed.release();
  }
  return failed;
}

// A non-blocking eventfd, or none with errno set.
OwnedFd wake_descriptor() noexcept { return OwnedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

}  // namespace

Result<AsyncDescriptor> lookup_waker(const EventLoop& loop) {
  OwnedFd wake = wake_descriptor();
  if (!wake) {
    return std::unexpected(operation_error("eventfd", errno));
  }
  return loop.adopt(std::move(wake));
}

Result<CoreWaker> CoreWaker::make(LoopCore& loop) {
  OwnedFd wake = wake_descriptor();
  if (!wake) {
    return std::unexpected(operation_error("eventfd", errno));
  }
  return CoreWaker(loop, std::move(wake));
}

Lookup::~Lookup() {
  if (shared_) {
    const std::scoped_lock lock(shared_->mutex);
    shared_->waited_for = false;
  }
}

int Lookup::start(AddrInfoRequest request, std::int32_t wake_descriptor) {
  shared_ = std::make_shared<Shared>(std::move(request), wake_descriptor);
  return start_worker(shared_);
}

std::optional<Answer> Lookup::take() {
  const std::scoped_lock lock(shared_->mutex);
  return std::exchange(shared_->answer, std::nullopt);
}

Timeout left_until(const LookupDeadline& deadline) noexcept {
  if (!deadline) {
    return std::nullopt;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - LoopClock::now());
  return std::max(left, std::chrono::milliseconds::zero());
}

}  // namespace brantle::detail
