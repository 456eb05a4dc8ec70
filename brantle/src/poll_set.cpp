// SPDX-License-Identifier: MIT
#include "brantle/poll_set.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <utility>

#include "deadline.hpp"

namespace brantle {

static_assert(PollEvents::readable.bits() == EPOLLIN);
static_assert(PollEvents::writable.bits() == EPOLLOUT);
static_assert(PollEvents::peer_shut_down.bits() == EPOLLRDHUP);
static_assert(PollEvents::edge_triggered.bits() == EPOLLET);
static_assert(PollEvents::one_shot.bits() == EPOLLONESHOT);

namespace {

// epoll_wait refuses more than this many at once (EP_MAX_EVENTS).
constexpr std::size_t most_events = INT_MAX / sizeof(epoll_event);

}  // namespace

Result<PollSet> PollSet::create() {
  const int descriptor = ::epoll_create1(EPOLL_CLOEXEC);
  if (descriptor < 0) {
    return std::unexpected(last_system_error());
  }
  return PollSet(descriptor);
}

PollSet& PollSet::operator=(PollSet&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

PollSet::~PollSet() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
  }
}

Result<void> PollSet::close() {
  // Given up first: after a failed close(2) the descriptor is gone on Linux.
  const int descriptor = std::exchange(descriptor_, -1);
  if (::close(descriptor) != 0) {
    return std::unexpected(last_system_error());
  }
  return {};
}

int PollSet::control_raw(int descriptor, int operation, int socket, std::uint32_t events,
                         std::uint64_t token) noexcept {
  static_assert(control_add == EPOLL_CTL_ADD && control_remove == EPOLL_CTL_DEL &&
                control_modify == EPOLL_CTL_MOD);
  epoll_event event{.events = events, .data = {.u64 = token}};
  return ::epoll_ctl(descriptor, operation, socket, &event);
}

int PollSet::wait_raw(int descriptor, std::span<PollEvent> events,
                      std::chrono::milliseconds timeout) noexcept {
  // The kernel writes straight into the caller's events.
  static_assert(sizeof(PollEvent) == sizeof(epoll_event));
  static_assert(alignof(PollEvent) == alignof(epoll_event));
  static_assert(offsetof(PollEvent, events_) == offsetof(epoll_event, events));
  static_assert(offsetof(PollEvent, token_) == offsetof(epoll_event, data));
  static_assert(sizeof(PollEvent::token_) == sizeof(epoll_event::data));
  static_assert(PollEvent::error_bit == EPOLLERR && PollEvent::hang_up_bit == EPOLLHUP);
  if (events.empty() || timeout.count() < 0) {
    errno = EINVAL;
    return -1;
  }
  const auto room = static_cast<int>(events.size() < most_events ? events.size() : most_events);
  return ::epoll_wait(descriptor, reinterpret_cast<epoll_event*>(events.data()), room,
                      detail::poll_milliseconds(timeout));
}

MessageError PollSet::wait_error(std::size_t room, std::chrono::milliseconds timeout) {
  const int errnum = errno;
  if (timeout.count() < 0) {
    return detail::negative_timeout("PollSet.wait");
  }
  if (room == 0) {
    return MessageError("PollSet.wait: no room for events", EINVAL);
  }
  return system_error(errnum);
}

}  // namespace brantle
