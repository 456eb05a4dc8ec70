// SPDX-License-Identifier: MIT
// User-space instructions per connection: one loop, built four ways: -DRAW
// (the system calls alone), -DASIO, -DOWNING (brantle's owning layer) or
// neither (brantle's handle). One thread plays both ends over loopback: a
// client connects to a listener, sends 64 bytes and closes; the server then
// accepts, receives to the end of the stream and closes. A blocking connect
// on loopback is complete once it returns, so the connection waits in the
// backlog for the accept. bench/perconnection.sh counts the instructions of
// run() alone under callgrind (--toggle-collect), so set-up is left out.
//
//   perconnection [CONNECTIONS]     (default 2000)
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#if defined(RAW)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#elif defined(ASIO)
#include <asio.hpp>
#elif defined(OWNING)
#include <utility>

#include "brantle/address.hpp"
#include "brantle/listener.hpp"
#include "brantle/stream.hpp"
#else
#include "brantle/address.hpp"
#include "brantle/socket.hpp"
#endif

// The loop's state lives in globals, so that run() reads it as each build's
// own calls would.
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables)
namespace {

// One connection at a time waits in the queue; the room is for a run that
// leaves some behind if it aborts.
constexpr int backlog = 128;

std::array<std::byte, 64> out_buf{};
// Larger than a message, so the bytes come in one receive and the end of
// the stream in the next.
std::array<std::byte, 256> in_buf{};

[[noreturn]] void failed(const char* what) {
  std::fprintf(stderr, "perconnection: %s failed\n", what);
  std::exit(2);
}

int connections(int argc, char** argv) {
  return argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : 2000;
}

#if defined(RAW)
int listener = -1;
sockaddr_in to{};

void set_up() {
  listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof to;
  auto* const generic = reinterpret_cast<sockaddr*>(&to);
  if (listener < 0 || ::bind(listener, generic, sizeof to) != 0 ||
      ::listen(listener, backlog) != 0 || ::getsockname(listener, generic, &length) != 0) {
    failed("listen");
  }
}

__attribute__((noinline)) void run(int n) {
  for (int i = 0; i < n; ++i) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || ::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        ::send(client, out_buf.data(), out_buf.size(), MSG_NOSIGNAL) != 64) {
      std::abort();
    }
    ::close(client);
    sockaddr_storage peer;  // NOLINT(cppcoreguidelines-pro-type-member-init): accept4 fills it
    socklen_t length = sizeof peer;
    const int server =
        ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (server < 0) {
      std::abort();
    }
    ssize_t got = 0;
    while ((got = ::recv(server, in_buf.data(), in_buf.size(), 0)) > 0) {
    }
    if (got < 0) {
      std::abort();
    }
    ::close(server);
  }
}

#elif defined(ASIO)
asio::io_context io;
asio::ip::tcp::acceptor acceptor(io);
asio::ip::tcp::endpoint to;

void set_up() {
  asio::error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  if (!ec) {
    acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  }
  if (!ec) {
    acceptor.listen(backlog, ec);
  }
  if (!ec) {
    to = acceptor.local_endpoint(ec);
  }
  if (ec) {
    failed("listen");
  }
}

__attribute__((noinline)) void run(int n) {
  asio::error_code ec;
  for (int i = 0; i < n; ++i) {
    {
      asio::ip::tcp::socket client(io);
      client.connect(to, ec);
      if (ec || client.send(asio::buffer(out_buf), 0, ec) != 64) {
        std::abort();
      }
    }
    asio::ip::tcp::socket server(io);
    asio::ip::tcp::endpoint peer;
    acceptor.accept(server, peer, ec);
    if (ec) {
      std::abort();
    }
    while (server.receive(asio::buffer(in_buf), 0, ec) > 0) {
    }
    if (ec != asio::error::eof) {
      std::abort();
    }
  }
}

#elif defined(OWNING)
brantle::Listener listener;
brantle::Address to;

void set_up() {
  auto bound = brantle::Listener::bind(brantle::Address::from_ip("127.0.0.1", 0).value(),
                                       {.backlog = backlog});
  if (!bound) {
    failed("listen");
  }
  listener = std::move(*bound);
  to = listener.local_addr().value();
}

// Each end closes as its value goes, the way a program on this layer does.
__attribute__((noinline)) void run(int n) {
  for (int i = 0; i < n; ++i) {
    {
      const auto client = brantle::Stream::connect(to);
      if (!client || client->send(out_buf).value_or(-1) != 64) {
        std::abort();
      }
    }
    const auto accepted = listener.accept();
    if (!accepted) {
      std::abort();
    }
    for (;;) {
      const auto got = accepted->stream.recv(in_buf);
      if (!got) {
        std::abort();
      }
      if (*got == 0) {
        break;
      }
    }
  }
}

#else
brantle::Socket listener;
brantle::Address to;

void set_up() {
  auto made =
      brantle::Socket::create(brantle::af_inet, brantle::sock_stream | brantle::sock_cloexec, 0);
  if (!made) {
    failed("socket");
  }
  listener = *made;
  auto any_port = brantle::Address::from_ip("127.0.0.1", 0).value();
  if (!listener.bind(any_port.view()) || !listener.listen(backlog)) {
    failed("listen");
  }
  to = listener.local_addr().value();
}

// The handle never closes by itself, so both ends close, and read the result
// their [[nodiscard]] asks them to read; the raw build, like the owning one's
// drops, leaves close(2)'s unread.
__attribute__((noinline)) void run(int n) {
  const brantle::SocketAddr dest = to.view();
  for (int i = 0; i < n; ++i) {
    const auto client =
        brantle::Socket::create(brantle::af_inet, brantle::sock_stream | brantle::sock_cloexec, 0);
    if (!client || !client->connect(dest) ||
        client->send(out_buf, brantle::msg_nosignal).value_or(-1) != 64) {
      std::abort();
    }
    if (!client->close()) {
      std::abort();
    }
    const auto accepted = listener.accept(brantle::sock_cloexec);
    if (!accepted) {
      std::abort();
    }
    for (;;) {
      const auto got = accepted->socket.recv(in_buf, 0);
      if (!got) {
        std::abort();
      }
      if (*got == 0) {
        break;
      }
    }
    if (!accepted->socket.close()) {
      std::abort();
    }
  }
}
#endif

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

int main(int argc, char** argv) {
  set_up();
  run(connections(argc, argv));
  std::puts("ok");
}
