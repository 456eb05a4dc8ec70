// SPDX-License-Identifier: MIT
// TLS echo load: N connections to 127.0.0.1:1081 held at once, spread over K
// threads with an epoll set each. Every connection makes a full TLS handshake
// (X25519 only, no session kept, so none resumes) and then R round trips of
// P bytes, each sent once its previous echo is back whole and checked. The
// clock runs from the moment every connection has its handshake done to the
// last echo.
//
//   tls_load [-n connections] [-r round_trips] [-p payload_bytes] [-k threads] [-t seconds]
//            [-c CA_FILE] [-H]
//   tls_load -S [-d seconds] [-m handshakes] [-k threads] [-t seconds] [-c CA_FILE]
//
// With -c the server's certificate is verified against CA_FILE, for the
// name localhost; without it the handshake is made in full all the same.
// With -H every connection stays open once its round trips are done: the
// load writes the line "held" and waits for its standard input to end
// before it closes them, so that the server's memory can be read meanwhile.
// With -S the load counts handshakes instead: each of K threads, in turn,
// connects, makes a full handshake, sends close_notify and closes, for D
// seconds or until M handshakes are done, whichever comes first.
//
// Prints one line of key=value pairs. Exits 1 when a connection or a
// handshake failed, an echo differed or the time limit cut the run short.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "number_arg.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t max_payload = 4096;
// A socket call that waits gives up after this long, so a server that
// stops answering ends the run rather than hanging it.
constexpr timeval socket_patience{.tv_sec = 10, .tv_usec = 0};

struct Options {
  long connections = 200;
  long round_trips = 100;
  long payload = 64;
  long threads = 3;
  long time_limit_s = 120;
  const char* ca_file = nullptr;
  bool hold = false;
  bool handshakes_only = false;
  long handshake_seconds = 2;
  long handshake_count = 1'000'000'000;
};

[[noreturn]] void usage() {
  std::fputs(
      "usage: tls_load [-n connections] [-r round_trips] [-p payload_bytes] [-k threads] "
      "[-t seconds] [-c CA_FILE] [-H]\n"
      "       tls_load -S [-d seconds] [-m handshakes] [-k threads] [-t seconds] [-c CA_FILE]\n",
      stderr);
  std::exit(2);
}

long number_arg(const char* text, long low, long high) {
  const std::optional<long> value = bench::number_in(text, low, high);
  if (!value) {
    usage();
  }
  return *value;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "-H") {
      options.hold = true;
      continue;
    }
    if (flag == "-S") {
      options.handshakes_only = true;
      continue;
    }
    if (i + 1 >= argc) {
      usage();
    }
    const char* value = argv[++i];
    if (flag == "-n") {
      options.connections = number_arg(value, 1, 100'000);
    } else if (flag == "-r") {
      options.round_trips = number_arg(value, 1, 100'000'000);
    } else if (flag == "-p") {
      options.payload = number_arg(value, 1, max_payload);
    } else if (flag == "-k") {
      options.threads = number_arg(value, 1, 64);
    } else if (flag == "-t") {
      options.time_limit_s = number_arg(value, 1, 3600);
    } else if (flag == "-d") {
      options.handshake_seconds = number_arg(value, 1, 3600);
    } else if (flag == "-m") {
      options.handshake_count = number_arg(value, 1, 1'000'000'000);
    } else if (flag == "-c") {
      options.ca_file = value;
    } else {
      usage();
    }
  }
  return options;
}

// The client side: X25519 alone, so that every handshake makes the same key
// exchange whatever the configuration, and no session cache, so that none
// resumes.
SSL_CTX* client_context(const char* ca_file) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr || SSL_CTX_set1_groups_list(context, "X25519") != 1) {
    return nullptr;
  }
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  if (ca_file != nullptr) {
    if (SSL_CTX_load_verify_locations(context, ca_file, nullptr) != 1) {
      return nullptr;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  }
  return context;
}

// The name sent as SNI and checked when verifying. SSL_set_tlsext_host_name
// is a macro with a C cast in it, so its call is written out.
std::array<char, 10> server_name{"localhost"};

// A blocking connection to the server with its handshake done, or nullptr.
SSL* connect_tls(SSL_CTX* context, bool verify) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return nullptr;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &socket_patience, sizeof socket_patience);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &socket_patience, sizeof socket_patience);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(1081);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SSL* ssl = nullptr;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) {
    ssl = SSL_new(context);
  }
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 ||
      SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, server_name.data()) !=
          1 ||
      (verify && SSL_set1_host(ssl, "localhost") != 1) || SSL_connect(ssl) != 1 ||
      SSL_session_reused(ssl) != 0) {
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
    return nullptr;
  }
  return ssl;
}

void close_tls(SSL* ssl) {
  const int fd = SSL_get_fd(ssl);
  SSL_free(ssl);
  ::close(fd);
}

// The bytes of round trip `trip` on every connection: each trip differs, so
// a byte lost, repeated or left over from the trip before shows.
unsigned char pattern(long trip, std::size_t index) {
  return static_cast<unsigned char>((static_cast<std::size_t>(trip) * 31 + index) & 0xFFU);
}

struct Client {
  SSL* ssl = nullptr;
  long trips_done = 0;
  std::size_t echoed = 0;
  // Finished, well or not: what the socket still reports is ignored.
  bool done = false;
};

struct Shared {
  Options options;
  SSL_CTX* context = nullptr;
  std::atomic<long> round_trips{0};
  std::atomic<long> handshakes{0};
  std::atomic<long> failed{0};
  std::atomic<bool> out_of_time{false};
  Clock::time_point deadline;
};

class Worker {
 public:
  Worker(Shared& shared, long connections)
      : shared_(&shared), clients_(static_cast<std::size_t>(connections)) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  Worker(Worker&& other) noexcept
      : shared_(other.shared_), clients_(std::move(other.clients_)), set_(other.set_) {
    other.set_ = -1;
  }
  Worker& operator=(Worker&&) = delete;
  ~Worker() {
    for (const Client& client : clients_) {
      if (client.ssl != nullptr) {
        close_tls(client.ssl);
      }
    }
    if (set_ >= 0) {
      ::close(set_);
    }
  }

  // Connects every client and makes its handshake; false when one could not.
  bool connect() {
    set_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (set_ < 0) {
      return false;
    }
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      SSL* ssl = connect_tls(shared_->context, shared_->options.ca_file != nullptr);
      if (ssl == nullptr) {
        return false;
      }
      clients_[i].ssl = ssl;
      const int fd = SSL_get_fd(ssl);
      epoll_event watch{.events = EPOLLIN, .data = {.u64 = i}};
      if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0 ||
          ::epoll_ctl(set_, EPOLL_CTL_ADD, fd, &watch) != 0) {
        return false;
      }
    }
    return true;
  }

  void run() {
    const auto payload = static_cast<std::size_t>(shared_->options.payload);
    long open = static_cast<long>(clients_.size());
    for (Client& client : clients_) {
      open -= send_trip(client, payload) ? 0 : 1;
    }
    std::array<epoll_event, 256> events{};
    while (open > 0) {
      if (Clock::now() > shared_->deadline) {
        shared_->out_of_time = true;
        return;
      }
      const int ready = ::epoll_wait(set_, events.data(), static_cast<int>(events.size()), 100);
      if (ready < 0 && errno != EINTR) {
        shared_->failed.fetch_add(open);
        return;
      }
      for (int i = 0; i < ready; ++i) {
        Client& client = clients_[events[static_cast<std::size_t>(i)].data.u64];
        if (!client.done && !receive(client, payload)) {
          open -= 1;
        }
      }
    }
  }

 private:
  // False when the client is finished, well or not.
  bool receive(Client& client, std::size_t payload) {
    std::array<unsigned char, max_payload> buffer{};
    for (;;) {
      const int got =
          SSL_read(client.ssl, buffer.data(), static_cast<int>(payload - client.echoed));
      if (got <= 0) {
        // The server's session tickets come first and are read here too.
        return SSL_get_error(client.ssl, got) == SSL_ERROR_WANT_READ ? true : fail(client);
      }
      const auto count = static_cast<std::size_t>(got);
      for (std::size_t i = 0; i < count; ++i) {
        if (buffer.at(i) != pattern(client.trips_done, client.echoed + i)) {
          return fail(client);
        }
      }
      client.echoed += count;
      if (client.echoed == payload) {
        break;
      }
    }
    client.echoed = 0;
    ++client.trips_done;
    shared_->round_trips.fetch_add(1, std::memory_order_relaxed);
    if (client.trips_done == shared_->options.round_trips) {
      // Held open, though idle, until every client of this worker is done.
      client.done = true;
      return false;
    }
    return send_trip(client, payload);
  }

  // The whole message goes in one record: the last one's bytes have all
  // come back, so the socket has room for it.
  bool send_trip(Client& client, std::size_t payload) {
    std::array<unsigned char, max_payload> message{};
    for (std::size_t i = 0; i < payload; ++i) {
      message.at(i) = pattern(client.trips_done, i);
    }
    const int sent = SSL_write(client.ssl, message.data(), static_cast<int>(payload));
    return sent == static_cast<int>(payload) ? true : fail(client);
  }

  bool fail(Client& client) {
    ERR_clear_error();
    shared_->failed.fetch_add(1);
    client.done = true;
    return false;
  }

  Shared* shared_;
  std::vector<Client> clients_;
  int set_ = -1;
};

// One thread's handshakes, one after the other, until the count or the
// time is up.
void shake_hands(Shared& shared, Clock::time_point stop_at) {
  const bool verify = shared.options.ca_file != nullptr;
  while (Clock::now() < stop_at) {
    if (shared.handshakes.fetch_add(1) >= shared.options.handshake_count) {
      shared.handshakes.fetch_sub(1);
      return;
    }
    SSL* ssl = connect_tls(shared.context, verify);
    if (ssl == nullptr) {
      shared.handshakes.fetch_sub(1);
      shared.failed.fetch_add(1);
      return;
    }
    SSL_shutdown(ssl);
    close_tls(ssl);
  }
}

// Says "held" and waits until standard input ends; false when the deadline
// comes first.
bool hold_until_released(Clock::time_point deadline) {
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd input{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&input, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      return false;
    }
    char byte = 0;
    if (ready > 0 && ::read(STDIN_FILENO, &byte, 1) <= 0) {
      return true;
    }
  }
}

void raise_open_file_limit(long connections) {
  rlimit limit{};
  const auto wanted = static_cast<rlim_t>(connections) + 64;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(limit.rlim_max, wanted);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int measure_handshakes(Shared& shared) {
  const Options& options = shared.options;
  const Clock::time_point start = Clock::now();
  const Clock::time_point stop_at =
      std::min(shared.deadline, start + std::chrono::seconds(options.handshake_seconds));
  {
    std::vector<std::jthread> running;
    running.reserve(static_cast<std::size_t>(options.threads));
    for (long i = 0; i < options.threads; ++i) {
      running.emplace_back([&] { shake_hands(shared, stop_at); });
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long done = shared.handshakes.load();
  std::printf("handshakes=%ld failed=%ld seconds=%.6f hs_per_s=%.1f\n", done, shared.failed.load(),
              seconds, seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
  if (shared.failed.load() != 0) {
    std::fputs("tls_load: a handshake failed\n", stderr);
    return 1;
  }
  return 0;
}

int measure_round_trips(Shared& shared) {
  const Options& options = shared.options;
  const long threads = std::min(options.threads, options.connections);
  std::vector<Worker> workers;
  workers.reserve(static_cast<std::size_t>(threads));
  for (long i = 0; i < threads; ++i) {
    workers.emplace_back(
        shared, (options.connections / threads) + (i < options.connections % threads ? 1 : 0));
  }
  std::atomic<bool> connected{true};
  Clock::time_point start;
  // Every handshake is done before the first round trip starts.
  std::barrier all_open(threads, [&]() noexcept { start = Clock::now(); });
  {
    std::vector<std::jthread> running;
    running.reserve(workers.size());
    for (Worker& worker : workers) {
      running.emplace_back([&] {
        if (!worker.connect()) {
          connected = false;
        }
        all_open.arrive_and_wait();
        if (connected) {
          worker.run();
        }
      });
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long trips = shared.round_trips.load();
  if (options.hold && connected && !shared.out_of_time && !hold_until_released(shared.deadline)) {
    shared.out_of_time = true;
  }
  std::printf("connections=%ld round_trips=%ld failed=%ld seconds=%.6f rt_per_s=%.1f\n",
              options.connections, trips, shared.failed.load(), seconds,
              seconds > 0 ? static_cast<double>(trips) / seconds : 0.0);
  if (!connected) {
    std::fputs("tls_load: a connection or its handshake failed\n", stderr);
    return 1;
  }
  if (shared.out_of_time) {
    std::fprintf(stderr, "tls_load: time limit of %ld s reached after %ld round trips\n",
                 options.time_limit_s, trips);
    return 1;
  }
  return shared.failed.load() == 0 && trips == options.connections * options.round_trips ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  raise_open_file_limit(options.connections);
  SSL_CTX* context = client_context(options.ca_file);
  if (context == nullptr) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  Shared shared{.options = options,
                .context = context,
                .deadline = Clock::now() + std::chrono::seconds(options.time_limit_s)};
  const int status =
      options.handshakes_only ? measure_handshakes(shared) : measure_round_trips(shared);
  SSL_CTX_free(context);
  return status;
}
