// SPDX-License-Identifier: MIT
// User-space instructions per call: one loop, built four ways: -DRAW (the
// system calls alone), -DASIO, -DOWNING (brantle's owning layer) or neither
// (brantle's handle). A local stream pair and a UDP pair on loopback; each
// iteration sends 64 bytes and receives them, on the stream pair and as a
// datagram. bench/percall.sh counts the instructions of run() alone under
// callgrind (--toggle-collect), so set-up is left out.
//
//   percall [ITERATIONS]     (default 20000)
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <span>

#if defined(RAW) || !defined(OWNING)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#if defined(ASIO)
#include <asio.hpp>
#elif defined(OWNING)
#include <utility>

#include "brantle/datagram_socket.hpp"
#include "brantle/stream.hpp"
#elif !defined(RAW)
#include "brantle/socket.hpp"
#include "brantle/socket_addr.hpp"
#endif

// The loop's state lives in globals, so that run() reads it as each build's
// own calls would.
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables)
namespace {

std::array<std::byte, 64> out_buf{};
std::array<std::byte, 64> in_buf{};

[[noreturn]] void failed(const char* what) {
  std::fprintf(stderr, "percall: %s failed\n", what);
  std::exit(2);
}

int iterations(int argc, char** argv) {
  return argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : 20000;
}

#if defined(RAW) || (!defined(ASIO) && !defined(OWNING))
// 127.0.0.1 on a port the system picks, and the socket bound to it.
int bound_udp(sockaddr_in& to) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  to = sockaddr_in{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof to;
  auto* const generic = reinterpret_cast<sockaddr*>(&to);
  if (fd < 0 || ::bind(fd, generic, sizeof to) != 0 || ::getsockname(fd, generic, &length) != 0) {
    failed("bind");
  }
  return fd;
}
#endif

#if defined(RAW)
std::array<int, 2> pair{-1, -1};
int sender = -1;
int receiver = -1;
sockaddr_in to{};

void set_up() {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair.data()) != 0) {
    failed("socketpair");
  }
  sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  receiver = bound_udp(to);
}

__attribute__((noinline)) void run(int n) {
  for (int i = 0; i < n; ++i) {
    if (::send(pair[0], out_buf.data(), out_buf.size(), 0) != 64) {
      std::abort();
    }
    if (::recv(pair[1], in_buf.data(), in_buf.size(), 0) != 64) {
      std::abort();
    }
    if (::sendto(sender, out_buf.data(), out_buf.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) != 64) {
      std::abort();
    }
    sockaddr_storage from;  // NOLINT(cppcoreguidelines-pro-type-member-init): recvfrom fills it
    socklen_t length = sizeof from;
    if (::recvfrom(receiver, in_buf.data(), in_buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   &length) != 64) {
      std::abort();
    }
  }
}

#elif defined(ASIO)
asio::io_context io;
asio::local::stream_protocol::socket a(io);
asio::local::stream_protocol::socket b(io);
asio::ip::udp::socket sender(io);
asio::ip::udp::socket receiver(io);
asio::ip::udp::endpoint to;

void set_up() {
  asio::local::connect_pair(a, b);
  sender.open(asio::ip::udp::v4());
  receiver.open(asio::ip::udp::v4());
  receiver.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  to = receiver.local_endpoint();
}

__attribute__((noinline)) void run(int n) {
  asio::error_code ec;
  asio::ip::udp::endpoint from;
  for (int i = 0; i < n; ++i) {
    if (a.send(asio::buffer(out_buf), 0, ec) != 64 ||
        b.receive(asio::buffer(in_buf), 0, ec) != 64 ||
        sender.send_to(asio::buffer(out_buf), to, 0, ec) != 64 ||
        receiver.receive_from(asio::buffer(in_buf), from, 0, ec) != 64) {
      std::abort();
    }
  }
}

#elif defined(OWNING)
brantle::Stream a;
brantle::Stream b;
brantle::DatagramSocket sender;
brantle::DatagramSocket receiver;
brantle::Address to;

void set_up() {
  auto made_pair = brantle::Stream::pair();
  auto made_sender = brantle::DatagramSocket::open(brantle::Family::ipv4);
  auto made_receiver =
      brantle::DatagramSocket::bind(brantle::Address::from_ip("127.0.0.1", 0).value());
  if (!made_pair || !made_sender || !made_receiver) {
    failed("set-up");
  }
  a = std::move((*made_pair)[0]);
  b = std::move((*made_pair)[1]);
  sender = std::move(*made_sender);
  receiver = std::move(*made_receiver);
  to = receiver.local_addr().value();
}

__attribute__((noinline)) void run(int n) {
  for (int i = 0; i < n; ++i) {
    if (a.send(out_buf).value_or(-1) != 64) {
      std::abort();
    }
    if (b.recv(in_buf).value_or(-1) != 64) {
      std::abort();
    }
    if (sender.send_to(out_buf, to).value_or(-1) != 64) {
      std::abort();
    }
    if (!receiver.recv_from(in_buf)) {
      std::abort();
    }
  }
}

#else
brantle::Socket a;
brantle::Socket b;
brantle::Socket sender;
brantle::Socket receiver;
sockaddr_in to_raw{};

void set_up() {
  std::array<int, 2> ends{-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends.data()) != 0) {
    failed("socketpair");
  }
  a = brantle::Socket(ends[0]);
  b = brantle::Socket(ends[1]);
  sender = brantle::Socket(::socket(AF_INET, SOCK_DGRAM, 0));
  receiver = brantle::Socket(bound_udp(to_raw));
}

__attribute__((noinline)) void run(int n) {
  const brantle::SocketAddr dest = *brantle::SocketAddr::from_ptr(&to_raw, sizeof to_raw);
  for (int i = 0; i < n; ++i) {
    if (a.send(out_buf, 0).value_or(-1) != 64) {
      std::abort();
    }
    if (b.recv(in_buf, 0).value_or(-1) != 64) {
      std::abort();
    }
    if (sender.send_to(out_buf, 0, dest).value_or(-1) != 64) {
      std::abort();
    }
    if (!receiver.recv_from(in_buf, 0)) {
      std::abort();
    }
  }
}
#endif

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

int main(int argc, char** argv) {
  set_up();
  run(iterations(argc, argv));
  std::puts("ok");
}
