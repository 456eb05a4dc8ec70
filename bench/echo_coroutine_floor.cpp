// SPDX-License-Identifier: MIT
// The coroutine floor: the least a coroutine per connection costs on this
// compiler. An echo server on 127.0.0.1 PORT in bare system calls over
// edge-triggered epoll, one thread, where each connection is a coroutine
// that awaits its next bytes and sends them back. The wake does the
// receive, so that a resume always finds bytes; there is no time-out, no
// readiness kept, no check that one task waits per socket, and a short
// send ends the connection. What the coroutine example spends beyond this
// is the cost of its library and its care; what this spends beyond the raw
// epoll floor (echo_floor) is the cost of a coroutine's suspend and resume
// as the compiler makes them.
//
//   echo_coroutine_floor PORT
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <coroutine>
#include <cstddef>
#include <cstdlib>
#include <span>
#include <utility>

#include "loopback_listener.hpp"

namespace {

int poll_set = -1;

// What the wake and the coroutine share: the coroutine waiting, the buffer
// it waits with, and what the receive into it gave.
struct Connection {
  int descriptor;
  std::coroutine_handle<> reader;
  std::span<char> buffer;
  ssize_t got;
};

// Runs at once and frees its own frame at its end.
struct Task {
  struct promise_type {
    // Members, not statics: the coroutine machinery calls them on the
    // promise.
    // NOLINTBEGIN(readability-convert-member-functions-to-static)
    Task get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    [[noreturn]] void unhandled_exception() noexcept { std::abort(); }
    // NOLINTEND(readability-convert-member-functions-to-static)
  };
};

// Always suspends: the wake receives and resumes only with a result.
struct NextBytes {
  Connection* connection;
  std::span<char> buffer;
  // NOLINTNEXTLINE(readability-convert-member-functions-to-static): called on the awaiter
  [[nodiscard]] bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting) const noexcept {
    connection->reader = awaiting;
    connection->buffer = buffer;
  }
  [[nodiscard]] ssize_t await_resume() const noexcept { return connection->got; }
};

Task echo(int descriptor) {
  Connection connection{.descriptor = descriptor, .reader = {}, .buffer = {}, .got = 0};
  epoll_event watch{.events = EPOLLIN | EPOLLET, .data = {.ptr = &connection}};
  if (::epoll_ctl(poll_set, EPOLL_CTL_ADD, descriptor, &watch) == 0) {
    std::array<char, 4096> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    for (;;) {
      const ssize_t got = co_await NextBytes{.connection = &connection, .buffer = buffer};
      if (got <= 0 ||
          ::send(descriptor, buffer.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) {
        break;
      }
    }
  }
  ::close(descriptor);  // leaves the poll set with it
}

// A connection's wake: one receive; nothing yet, and it waits on.
void wake(Connection& connection) {
  if (!connection.reader) {
    return;
  }
  const ssize_t got =
      ::recv(connection.descriptor, connection.buffer.data(), connection.buffer.size(), 0);
  if (got < 0 && errno == EAGAIN) {
    return;
  }
  connection.got = got;
  std::exchange(connection.reader, {}).resume();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    return 2;
  }
  const int listening = bench::listen_on_loopback(argv[1]);
  if (listening < 0) {
    return 1;
  }
  poll_set = ::epoll_create1(EPOLL_CLOEXEC);
  // The listener's token is null; a connection's is its state.
  epoll_event watch{.events = EPOLLIN, .data = {.ptr = nullptr}};
  ::epoll_ctl(poll_set, EPOLL_CTL_ADD, listening, &watch);
  std::array<epoll_event, 256> events{};
  for (;;) {
    const int ready = ::epoll_wait(poll_set, events.data(), static_cast<int>(events.size()), -1);
    if (ready < 0 && errno != EINTR) {
      return 1;
    }
    // A connection ends only on its own event, and one wait reports a
    // descriptor once, so no event in a batch names a frame gone.
    for (int i = 0; i < ready; ++i) {
      auto* connection = static_cast<Connection*>(events[static_cast<std::size_t>(i)].data.ptr);
      if (connection != nullptr) {
        wake(*connection);
        continue;
      }
      for (int accepted = 0; (accepted = ::accept4(listening, nullptr, nullptr,
                                                   SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
        echo(accepted);
      }
    }
  }
}
