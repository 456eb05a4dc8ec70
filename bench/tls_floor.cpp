// SPDX-License-Identifier: MIT
// The TLS echo floor: a level-triggered epoll echo server on 127.0.0.1 PORT
// written straight on OpenSSL 3, one thread. Each connection's handshake runs
// inside the loop without blocking; once it is done, each readable
// connection gets SSL_read and an SSL_write of what came. Read-ahead is on,
// so a record usually takes one recv, and SSL_MODE_RELEASE_BUFFERS gives an
// idle connection's buffers back. A write that would block closes the
// connection and a client that closes is not sent a close_notify: the real
// server must do better. What a brantle TLS server spends beyond this is the
// cost of its library and its care.
//
//   tls_floor PORT CERT KEY        (CERT a PEM chain, KEY its PEM private key)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "loopback_listener.hpp"

namespace {

struct Connection {
  SSL* ssl = nullptr;
  bool established = false;
  // Waiting to write a handshake message the socket had no room for.
  bool wants_write = false;
};

SSL_CTX* server_context(const char* cert, const char* key) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, cert) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, key, SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    return nullptr;
  }
  SSL_CTX_set_read_ahead(context, 1);
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  return context;
}

class Server {
 public:
  Server(int listening, int set, SSL_CTX* context)
      : listening_(listening), set_(set), context_(context) {}

  void accept_all() {
    for (int fd = 0;
         (fd = ::accept4(listening_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      SSL* ssl = SSL_new(context_);
      if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        ::close(fd);
        continue;
      }
      SSL_set_accept_state(ssl);
      if (static_cast<std::size_t>(fd) >= connections_.size()) {
        connections_.resize(static_cast<std::size_t>(fd) + 1);
      }
      connections_[static_cast<std::size_t>(fd)] = {.ssl = ssl};
      epoll_event watch{.events = EPOLLIN, .data = {.fd = fd}};
      ::epoll_ctl(set_, EPOLL_CTL_ADD, fd, &watch);
    }
  }

  void serve(int fd) {
    Connection& connection = connections_[static_cast<std::size_t>(fd)];
    const bool open = connection.established ? echo(connection) : shake_hands(connection, fd);
    if (!open) {
      // A failure leaves its reasons queued, where the next connection's
      // SSL_get_error would find them.
      ERR_clear_error();
      SSL_free(connection.ssl);
      connection = {};
      ::close(fd);
    }
  }

 private:
  // False when the connection is to close.
  bool shake_hands(Connection& connection, int fd) {
    const int done = SSL_do_handshake(connection.ssl);
    if (done == 1) {
      connection.established = true;
      watch_for(connection, fd, false);
      // Read-ahead may have taken the first request in with the Finished.
      return echo(connection);
    }
    switch (SSL_get_error(connection.ssl, done)) {
      case SSL_ERROR_WANT_READ:
        watch_for(connection, fd, false);
        return true;
      case SSL_ERROR_WANT_WRITE:
        watch_for(connection, fd, true);
        return true;
      default:
        return false;
    }
  }

  // Echoes every record read; false when the connection is to close. A
  // record held in the read-ahead buffer raises no event, so the loop goes on
  // while OpenSSL holds bytes.
  bool echo(Connection& connection) {
    for (;;) {
      const int got = SSL_read(connection.ssl, buffer_.data(), static_cast<int>(buffer_.size()));
      if (got <= 0) {
        return SSL_get_error(connection.ssl, got) == SSL_ERROR_WANT_READ;
      }
      if (SSL_write(connection.ssl, buffer_.data(), got) != got) {
        return false;
      }
      if (SSL_has_pending(connection.ssl) == 0) {
        return true;
      }
    }
  }

  void watch_for(Connection& connection, int fd, bool writing) const {
    if (connection.wants_write == writing) {
      return;
    }
    connection.wants_write = writing;
    epoll_event watch{.events = writing ? EPOLLOUT : EPOLLIN, .data = {.fd = fd}};
    ::epoll_ctl(set_, EPOLL_CTL_MOD, fd, &watch);
  }

  int listening_;
  int set_;
  SSL_CTX* context_;
  std::vector<Connection> connections_;
  std::array<char, 16384> buffer_{};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: tls_floor PORT CERT KEY\n", stderr);
    return 2;
  }
  // OpenSSL writes with write(2): a peer gone must give EPIPE, not end the
  // server.
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* context = server_context(argv[2], argv[3]);
  if (context == nullptr) {
    return 1;
  }
  const int listening = bench::listen_on_loopback(argv[1]);
  if (listening < 0) {
    return 1;
  }
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event watch{.events = EPOLLIN, .data = {.fd = listening}};
  ::epoll_ctl(set, EPOLL_CTL_ADD, listening, &watch);
  Server server(listening, set, context);
  std::array<epoll_event, 256> events{};
  for (;;) {
    const int ready = ::epoll_wait(set, events.data(), static_cast<int>(events.size()), -1);
    if (ready < 0 && errno != EINTR) {
      return 1;
    }
    for (int i = 0; i < ready; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == listening) {
        server.accept_all();
      } else {
        server.serve(fd);
      }
    }
  }
}
