// SPDX-License-Identifier: MIT
// The echo floor: a level-triggered epoll echo server on 127.0.0.1 PORT in
// bare system calls, one thread. Each readable connection gets one recv and
// one send of what came; a short send drops the rest and a slow reader's
// bytes are lost, which the real server must not do. What the brantle
// example spends beyond this is the cost of its library and its care.
//
//   echo_floor PORT
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include "loopback_listener.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    return 2;
  }
  const int listening = bench::listen_on_loopback(argv[1]);
  if (listening < 0) {
    return 1;
  }
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event watch{.events = EPOLLIN, .data = {.fd = listening}};
  ::epoll_ctl(set, EPOLL_CTL_ADD, listening, &watch);
  std::array<epoll_event, 256> events{};
  std::array<char, 4096> buffer{};
  for (;;) {
    const int ready = ::epoll_wait(set, events.data(), static_cast<int>(events.size()), -1);
    if (ready < 0 && errno != EINTR) {
      return 1;
    }
    for (int i = 0; i < ready; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == listening) {
        for (int connection = 0; (connection = ::accept4(listening, nullptr, nullptr,
                                                         SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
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
