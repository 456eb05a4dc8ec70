// SPDX-License-Identifier: MIT
// The chat floor: a level-triggered epoll chat server on 127.0.0.1 PORT in
// bare system calls, one thread. Each readable client gets one recv; the
// whole lines it brought, its partial line before them included, go as
// one batch in one send to every other client. What a client cannot take
// at once waits in its outbox, in order, until it is writable again; a
// client that leaves takes its partial line and outbox with it. No limits,
// no time-outs and no care beyond delivering every line: what the
// chat_server example spends beyond this is the cost of its library and
// its care.
//
//   chat_floor PORT
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "loopback_listener.hpp"

namespace {

struct Client {
  bool open = false;
  std::string partial;
  std::string outbox;
};

class Floor {
 public:
  explicit Floor(int set) : set_(set) {}

  void accept_all(int listening) {
    for (int fd = 0;
         (fd = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
      if (static_cast<std::size_t>(fd) >= clients_.size()) {
        clients_.resize(static_cast<std::size_t>(fd) + 1);
      }
      clients_[static_cast<std::size_t>(fd)].open = true;
      // A line goes out as it comes, not held back behind an unanswered one.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      watch(EPOLL_CTL_ADD, fd, EPOLLIN);
      open_.push_back(fd);
    }
  }

  void readable(int fd) {
    Client& from = clients_[static_cast<std::size_t>(fd)];
    const ssize_t got = ::recv(fd, buffer_.data(), buffer_.size(), 0);
    if (got < 0 && errno == EAGAIN) {
      return;
    }
    if (got <= 0) {
      drop(fd);
      return;
    }
    const std::string_view came(buffer_.data(), static_cast<std::size_t>(got));
    const std::size_t end = came.rfind('\n');
    if (end == std::string_view::npos) {
      from.partial.append(came);
      return;
    }
    batch_.assign(from.partial).append(came.substr(0, end + 1));
    from.partial.assign(came.substr(end + 1));
    for (const int to : open_) {
      if (to != fd) {
        deliver(to, batch_);
      }
    }
  }

  void writable(int fd) {
    Client& to = clients_[static_cast<std::size_t>(fd)];
    const ssize_t sent = ::send(fd, to.outbox.data(), to.outbox.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EAGAIN) {
      return;
    }
    if (sent < 0) {
      drop(fd);
      return;
    }
    to.outbox.erase(0, static_cast<std::size_t>(sent));
    if (to.outbox.empty()) {
      watch(EPOLL_CTL_MOD, fd, EPOLLIN);
    }
  }

  [[nodiscard]] bool is_open(int fd) const {
    return static_cast<std::size_t>(fd) < clients_.size() &&
           clients_[static_cast<std::size_t>(fd)].open;
  }

 private:
  // One send; what does not go waits behind what waits already.
  void deliver(int fd, std::string_view lines) {
    Client& to = clients_[static_cast<std::size_t>(fd)];
    if (!to.outbox.empty()) {
      to.outbox.append(lines);
      return;
    }
    const ssize_t sent = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN) {
      return;  // its own read reports the end
    }
    const std::size_t done = sent < 0 ? 0 : static_cast<std::size_t>(sent);
    if (done < lines.size()) {
      to.outbox.assign(lines.substr(done));
      watch(EPOLL_CTL_MOD, fd, EPOLLIN | EPOLLOUT);
    }
  }

  void drop(int fd) {
    Client& gone = clients_[static_cast<std::size_t>(fd)];
    gone = Client{};
    std::erase(open_, fd);
    ::close(fd);
  }

  void watch(int operation, int fd, std::uint32_t events) const {
    epoll_event watched{.events = events, .data = {.fd = fd}};
    ::epoll_ctl(set_, operation, fd, &watched);
  }

  int set_;
  std::vector<Client> clients_;
  std::vector<int> open_;
  std::string batch_;
  std::array<char, 16384> buffer_{};
};

}  // namespace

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
  Floor floor(set);
  std::array<epoll_event, 256> events{};
  for (;;) {
    const int ready = ::epoll_wait(set, events.data(), static_cast<int>(events.size()), -1);
    if (ready < 0 && errno != EINTR) {
      return 1;
    }
    for (int i = 0; i < ready; ++i) {
      const epoll_event& event = events[static_cast<std::size_t>(i)];
      const int fd = event.data.fd;
      if (fd == listening) {
        floor.accept_all(listening);
        continue;
      }
      // A client dropped earlier in this batch has nothing left to do.
      if ((event.events & EPOLLOUT) != 0U && floor.is_open(fd)) {
        floor.writable(fd);
      }
      if ((event.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0U && floor.is_open(fd)) {
        floor.readable(fd);
      }
    }
  }
}
