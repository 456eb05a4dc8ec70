// SPDX-License-Identifier: MIT
// The library's system calls, each made here once: every socket, poll,
// epoll, fcntl, read and close call of brantle, but those that socket.hpp
// inlines for the owning layer's callers, which these forward to. Each returns what the system
// returns and leaves errno as the system left it, so a caller reads errno
// straight after; nothing here allocates, retries or builds an error.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <span>

#include "brantle/address.hpp"
#include "brantle/socket.hpp"
#include "brantle/socket_addr.hpp"

namespace brantle::detail::sys {

[[nodiscard]] inline const sockaddr* system_addr(SocketAddr addr) noexcept {
  return reinterpret_cast<const sockaddr*>(addr.ptr());
}

[[nodiscard]] inline int open_socket(int family, int type, int protocol) noexcept {
  return socket_call(family, type, protocol);
}

[[nodiscard]] inline int open_pair(int family, int type, int protocol,
                                   std::array<int, 2>& ends) noexcept {
  return ::socketpair(family, type, protocol, ends.data());
}

[[nodiscard]] inline int bind(int descriptor, SocketAddr addr) noexcept {
  return ::bind(descriptor, system_addr(addr), addr.size());
}

[[nodiscard]] inline int listen(int descriptor, int backlog) noexcept {
  return ::listen(descriptor, backlog);
}

[[nodiscard]] inline int connect(int descriptor, SocketAddr addr) noexcept {
  return connect_call(descriptor, addr);
}

// accept(2) itself where no flags are asked for, as the handle promises.
[[nodiscard]] inline int accept(int descriptor, void* peer, socklen_t* length) noexcept {
  return ::accept(descriptor, static_cast<sockaddr*>(peer), length);
}

[[nodiscard]] inline int accept(int descriptor, void* peer, socklen_t* length, int flags) noexcept {
  return accept_call(descriptor, peer, length, flags);
}

[[nodiscard]] inline int shutdown(int descriptor, int how) noexcept {
  return ::shutdown(descriptor, how);
}

[[nodiscard]] inline int local_name(int descriptor, void* storage, socklen_t* length) noexcept {
  return ::getsockname(descriptor, static_cast<sockaddr*>(storage), length);
}

[[nodiscard]] inline int peer_name(int descriptor, void* storage, socklen_t* length) noexcept {
  return ::getpeername(descriptor, static_cast<sockaddr*>(storage), length);
}

[[nodiscard]] inline int set_option(int descriptor, int level, int name, const void* value,
                                    socklen_t length) noexcept {
  return ::setsockopt(descriptor, level, name, value, length);
}

/// Zeroed, page-aligned memory of `size` bytes of its own, or null.
[[nodiscard]] inline void* map_memory(std::size_t size) noexcept {
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}
inline void unmap_memory(void* memory, std::size_t size) noexcept {
  static_cast<void>(::munmap(memory, size));
}

[[nodiscard]] inline int get_option(int descriptor, int level, int name, void* value,
                                    socklen_t* length) noexcept {
  return ::getsockopt(descriptor, level, name, value, length);
}

/// The outcome of a finished non-blocking connect, SO_ERROR read and
/// cleared: 0 when it connected, else its errno, or the getsockopt's own.
[[nodiscard]] inline int pending_error(int descriptor) noexcept {
  int error = 0;
  socklen_t length = sizeof error;
  if (get_option(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) == -1) {
    return errno;
  }
  return error;
}

[[nodiscard]] inline ssize_t send_message(int descriptor, const msghdr& header,
                                          int flags) noexcept {
  return ::sendmsg(descriptor, &header, flags);
}

[[nodiscard]] inline ssize_t receive_message(int descriptor, msghdr& header, int flags) noexcept {
  return ::recvmsg(descriptor, &header, flags);
}

[[nodiscard]] inline ssize_t read(int descriptor, std::span<std::byte> buffer) noexcept {
  return ::read(descriptor, buffer.data(), capped(buffer.size()));
}

[[nodiscard]] inline ssize_t write(int descriptor, std::span<const std::byte> bytes) noexcept {
  return ::write(descriptor, bytes.data(), capped(bytes.size()));
}

// Never retried: on Linux the descriptor is gone even when close fails.
inline int close(int descriptor) noexcept { return close_call(descriptor); }

// fcntl's interface is variadic; these are its only uses.
// NOLINTBEGIN(cppcoreguidelines-pro-type-vararg)
[[nodiscard]] inline int status_flags(int descriptor) noexcept {
  return ::fcntl(descriptor, F_GETFL);
}

[[nodiscard]] inline int set_status_flags(int descriptor, int flags) noexcept {
  return ::fcntl(descriptor, F_SETFL, flags);
}
// NOLINTEND(cppcoreguidelines-pro-type-vararg)

/// Whether a descriptor is in blocking mode; false when it cannot be told.
[[nodiscard]] inline bool is_blocking(int descriptor) noexcept {
  const int flags = status_flags(descriptor);
  return flags != -1 && (flags & O_NONBLOCK) == 0;
}

[[nodiscard]] inline int poll(std::span<pollfd> watched, int milliseconds) noexcept {
  return ::poll(watched.data(), watched.size(), milliseconds);
}

[[nodiscard]] inline int create_epoll() noexcept { return ::epoll_create1(EPOLL_CLOEXEC); }

[[nodiscard]] inline int control_epoll(int descriptor, int operation, int watched,
                                       epoll_event& event) noexcept {
  return ::epoll_ctl(descriptor, operation, watched, &event);
}

[[nodiscard]] inline int wait_epoll(int descriptor, epoll_event* events, int room,
                                    int milliseconds) noexcept {
  return ::epoll_wait(descriptor, events, room, milliseconds);
}

// pthread_sigmask returns its errno rather than setting it.
[[nodiscard]] inline int change_signal_mask(int how, const sigset_t* signals,
                                            sigset_t* was) noexcept {
  return ::pthread_sigmask(how, signals, was);
}

[[nodiscard]] inline int open_signalfd(const sigset_t& signals) noexcept {
  return ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
}

}  // namespace brantle::detail::sys
