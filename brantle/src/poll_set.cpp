// SPDX-License-Identifier: MIT
#include "brantle/poll_set.hpp"

#include <sys/epoll.h>

#include <cerrno>
#include <climits>
#include <cstddef>

#include "deadline.hpp"
#include "failure.hpp"
#include "sys.hpp"

namespace brantle {

// The bits must equal the kernel's, because `control_raw` puts an event mask into the
// `epoll_event` without translating it.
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
  const int descriptor = detail::sys::create_epoll();
  if (descriptor < 0) {
    return std::unexpected(detail::operation_error("PollSet.create", errno));
  }
  return PollSet(OwnedFd(descriptor));
}

Result<void> PollSet::close() {
  if (detail::sys::close(owned_.release()) != 0) {
    return std::unexpected(detail::operation_error("PollSet.close", errno));
  }
  return {};
}

// Reports failure as a plain result with the cause left in errno, which `control_error` picks up;
// nothing may overwrite errno between the two.
int PollSet::control_raw(int descriptor, int operation, int socket, std::uint32_t events,
                         std::uint64_t token) noexcept {
  static_assert(control_add == EPOLL_CTL_ADD && control_remove == EPOLL_CTL_DEL &&
                control_modify == EPOLL_CTL_MOD);
  // The kernel keeps the token without interpreting it and hands it back with each event for this
  // socket, where `wait_raw` delivers it as `token_`.
  epoll_event event{.events = events, .data = {.u64 = token}};
  return detail::sys::control_epoll(descriptor, operation, socket, event);
}

// A wait longer than one epoll_wait takes is made as several, until an
// event comes or the deadline passes.
int PollSet::wait_raw(int descriptor, std::span<PollEvent> events,
                      const Timeout& timeout) noexcept {
  // The kernel writes straight into the caller's events.
  static_assert(sizeof(PollEvent) == sizeof(epoll_event));
  static_assert(alignof(PollEvent) == alignof(epoll_event));
  static_assert(offsetof(PollEvent, events_) == offsetof(epoll_event, events));
  static_assert(offsetof(PollEvent, token_) == offsetof(epoll_event, data));
  static_assert(sizeof(PollEvent::token_) == sizeof(epoll_event::data));
  static_assert(PollEvent::error_bit == EPOLLERR && PollEvent::hang_up_bit == EPOLLHUP);
  // Both mistakes give the same EINVAL, so `wait_error` looks at the arguments again to tell them
  // apart.
  if (events.empty() || (timeout && timeout->count() < 0)) {
    errno = EINVAL;
    return -1;
  }
  // Limited before the cast, so a huge span cannot turn into a negative or refused count; slots
  // beyond the limit are left unused.
  const auto room = static_cast<int>(events.size() < most_events ? events.size() : most_events);
  auto* const written = reinterpret_cast<epoll_event*>(events.data());
  // No time-out becomes -1, which waits without end, and zero becomes a single look; neither needs
  // a deadline.
  if (!timeout || timeout->count() == 0) {
    return detail::sys::wait_epoll(descriptor, written, room, timeout ? 0 : -1);
  }
  const auto deadline = detail::Deadline::after(*timeout);
  for (;;) {
    const int milliseconds = deadline.poll_milliseconds();
    const int count = detail::sys::wait_epoll(descriptor, written, room, milliseconds);
    // Events and failures (-1) both end the loop. A count of 0 with time left goes round again: a
    // 30-day time-out exceeds the roughly 24.8 days an `int` of milliseconds can hold, so its
    // first wait may end early.
    if (count != 0 || milliseconds == 0 || deadline.passed()) {
      return count;
    }
  }
}

MessageError PollSet::control_error(int operation) {
  // Saved first, since building the error could change errno.
  const int errnum = errno;
  switch (operation) {
    case control_add:
      return detail::operation_error("PollSet.add", errnum);
    case control_modify:
      return detail::operation_error("PollSet.modify", errnum);
    default:
      return detail::operation_error("PollSet.remove", errnum);
  }
}

MessageError PollSet::wait_error(std::size_t room, const Timeout& timeout) {
  const int errnum = errno;
  // Tested before the room, so a call with both mistakes is reported as a negative time-out.
  if (timeout && timeout->count() < 0) {
    return detail::negative_timeout("PollSet.wait");
  }
  if (room == 0) {
    return MessageError("PollSet.wait: no room for events", EINVAL);
  }
  return detail::operation_error("PollSet.wait", errnum);
}

}  // namespace brantle
