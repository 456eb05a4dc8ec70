// SPDX-License-Identifier: MIT
// Chat load: N clients of a chat server on 127.0.0.1:1081, one thread and
// one epoll set; each client sends L lines of 32 bytes, and every client
// must receive every other client's lines, each sender's in order, and
// none of its own. The clients send in rounds: each sends its line of
// round r once every line of round r - W has reached every client, so that
// the server carries a steady flow rather than one burst.
//
//   chat_load [-n clients] [-l lines] [-w rounds_in_flight] [-t seconds]
//
// Before the clock starts, each client in turn sends a join line and waits
// until the first client has it, which proves the server relays to it; the
// join lines are not counted. A server may put words before a line; the
// line's last 31 bytes and its newline are checked. The clock runs from the
// moment all are joined to the last line delivered. Prints one line of
// key=value pairs; exits 1 when a client could not connect, a line was
// lost, repeated, out of order or garbled, or the time limit cut the run
// short.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "number_arg.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t line_bytes = 32;
constexpr std::uint16_t port = 1081;

struct Options {
  long clients = 100;
  long lines = 200;
  long window = 2;
  long time_limit_s = 120;
};

[[noreturn]] void usage() {
  std::fputs("usage: chat_load [-n clients] [-l lines] [-w rounds_in_flight] [-t seconds]\n",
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
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "-n") {
      options.clients = number_arg(value, 2, 1000);
    } else if (flag == "-l") {
      options.lines = number_arg(value, 1, 10'000'000);
    } else if (flag == "-w") {
      options.window = number_arg(value, 1, 1000);
    } else if (flag == "-t") {
      options.time_limit_s = number_arg(value, 1, 3600);
    } else {
      usage();
    }
  }
  if (argc % 2 == 0) {
    usage();
  }
  return options;
}

// A line of `line_bytes` with its newline: a kind ('m' a message, 'j' a
// join), the sender, the sequence number, then dots.
std::string line_of(char kind, long sender, long sequence) {
  std::array<char, line_bytes + 1> text{};
  std::snprintf(text.data(), text.size(), "%c%04ld %010ld ", kind, sender, sequence);
  std::string line(text.data());
  line.resize(line_bytes - 1, '.');
  line.push_back('\n');
  return line;
}

struct Parsed {
  char kind = 0;
  long sender = -1;
  long sequence = -1;
};

// The last `line_bytes` of `line` (its newline included) as line_of wrote
// them, or nothing.
std::optional<Parsed> parse_line(std::string_view line, long clients) {
  if (line.size() < line_bytes) {
    return std::nullopt;
  }
  const std::string_view own = line.substr(line.size() - line_bytes);
  Parsed parsed;
  parsed.kind = own[0];
  const std::optional<long> sender =
      bench::number_in(std::string(own.substr(1, 4)).c_str(), 0, clients - 1);
  const std::optional<long> sequence =
      bench::number_in(std::string(own.substr(6, 10)).c_str(), 0, 10'000'000);
  if ((parsed.kind != 'm' && parsed.kind != 'j') || !sender || !sequence ||
      own.substr(0, 17) !=
          std::string_view(line_of(parsed.kind, *sender, *sequence)).substr(0, 17)) {
    return std::nullopt;
  }
  parsed.sender = *sender;
  parsed.sequence = *sequence;
  return parsed;
}

struct Client {
  int fd = -1;
  std::string partial;
  // The next sequence number due from each sender.
  std::vector<long> next_from;
};

class Load {
 public:
  explicit Load(const Options& options)
      : options_(options),
        clients_(static_cast<std::size_t>(options.clients)),
        per_round_(static_cast<std::size_t>(options.lines), 0),
        joined_(static_cast<std::size_t>(options.clients), false),
        deadline_(Clock::now() + std::chrono::seconds(options.time_limit_s)) {}
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;
  Load(Load&&) = delete;
  Load& operator=(Load&&) = delete;
  ~Load() {
    for (const Client& client : clients_) {
      if (client.fd >= 0) {
        ::close(client.fd);
      }
    }
    if (set_ >= 0) {
      ::close(set_);
    }
  }

  // Connects and joins every client; false when one could not.
  bool join() {
    set_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (long i = 0; i < options_.clients; ++i) {
      if (!connect(i)) {
        return false;
      }
      if (i == 0) {
        continue;
      }
      if (!send_line(i, line_of('j', i, 0))) {
        return false;
      }
      while (!joined_[static_cast<std::size_t>(i)]) {
        if (!pump()) {
          return false;
        }
      }
    }
    return true;
  }

  // Sends the rounds and reads until every line is delivered; false when
  // one was not.
  bool run() {
    const long all = options_.lines;
    const long per_full_round = options_.clients * (options_.clients - 1);
    long sent_rounds = 0;
    long done_rounds = 0;
    while (done_rounds < all) {
      while (sent_rounds < all && sent_rounds < done_rounds + options_.window) {
        for (long i = 0; i < options_.clients; ++i) {
          if (!send_line(i, line_of('m', i, sent_rounds))) {
            return false;
          }
        }
        ++sent_rounds;
      }
      if (!pump()) {
        return false;
      }
      while (done_rounds < all &&
             per_round_[static_cast<std::size_t>(done_rounds)] == per_full_round) {
        ++done_rounds;
      }
    }
    return true;
  }

  [[nodiscard]] long delivered() const { return delivered_; }
  [[nodiscard]] bool out_of_time() const { return out_of_time_; }
  [[nodiscard]] const char* failure() const { return failure_; }

 private:
  bool connect(long index) {
    Client& client = clients_[static_cast<std::size_t>(index)];
    client.next_from.assign(static_cast<std::size_t>(options_.clients), 0);
    client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    if (client.fd < 0 ||
        ::connect(client.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        ::setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
      return fail("a client could not connect");
    }
    const int nonblocking = 1;
    ::ioctl(client.fd, FIONBIO, &nonblocking);
    epoll_event watch{.events = EPOLLIN, .data = {.u64 = static_cast<std::uint64_t>(index)}};
    ::epoll_ctl(set_, EPOLL_CTL_ADD, client.fd, &watch);
    return true;
  }

  // The whole line in one send: the client's send buffer holds far more.
  bool send_line(long index, const std::string& line) {
    const ssize_t sent = ::send(clients_[static_cast<std::size_t>(index)].fd, line.data(),
                                line.size(), MSG_NOSIGNAL);
    return sent == static_cast<ssize_t>(line.size()) || fail("a line could not be sent whole");
  }

  // One wait and the reads it allows; false on a failure or at the deadline.
  bool pump() {
    if (Clock::now() > deadline_) {
      out_of_time_ = true;
      return fail("time limit reached");
    }
    std::array<epoll_event, 256> events{};
    const int ready = ::epoll_wait(set_, events.data(), static_cast<int>(events.size()), 100);
    if (ready < 0 && errno != EINTR) {
      return fail("epoll_wait failed");
    }
    for (int i = 0; i < ready; ++i) {
      if (!receive(static_cast<long>(events[static_cast<std::size_t>(i)].data.u64))) {
        return false;
      }
    }
    return true;
  }

  bool receive(long index) {
    Client& client = clients_[static_cast<std::size_t>(index)];
    const ssize_t got = ::recv(client.fd, buffer_.data(), buffer_.size(), 0);
    if (got < 0 && errno == EAGAIN) {
      return true;
    }
    if (got <= 0) {
      return fail("the server closed a client");
    }
    client.partial.append(buffer_.data(), static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end = 0; (end = client.partial.find('\n', start)) != std::string::npos;
         start = end + 1) {
      if (!take(index, client, std::string_view(client.partial).substr(start, end + 1 - start))) {
        return false;
      }
    }
    client.partial.erase(0, start);
    return true;
  }

  bool take(long index, Client& client, std::string_view line) {
    const std::optional<Parsed> parsed = parse_line(line, options_.clients);
    if (!parsed || parsed->sender == index) {
      return fail(parsed ? "a client got its own line" : "a line came garbled");
    }
    if (parsed->kind == 'j') {
      if (index == 0) {
        joined_[static_cast<std::size_t>(parsed->sender)] = true;
      }
      return true;
    }
    long& due = client.next_from[static_cast<std::size_t>(parsed->sender)];
    if (parsed->sequence != due || due >= options_.lines) {
      return fail("a line was lost, repeated or out of order");
    }
    ++due;
    ++per_round_[static_cast<std::size_t>(parsed->sequence)];
    ++delivered_;
    return true;
  }

  bool fail(const char* why) {
    if (failure_ == nullptr) {
      failure_ = why;
    }
    return false;
  }

  Options options_;
  std::vector<Client> clients_;
  std::vector<long> per_round_;
  std::vector<bool> joined_;
  Clock::time_point deadline_;
  int set_ = -1;
  long delivered_ = 0;
  bool out_of_time_ = false;
  const char* failure_ = nullptr;
  std::array<char, 65536> buffer_{};
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  Load load(options);
  const bool joined = load.join();
  const Clock::time_point start = Clock::now();
  const bool whole = joined && load.run();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long expected = options.clients * (options.clients - 1) * options.lines;
  std::printf("clients=%ld lines=%ld delivered=%ld expected=%ld seconds=%.6f lines_per_s=%.1f\n",
              options.clients, options.lines, load.delivered(), expected, seconds,
              seconds > 0 ? static_cast<double>(load.delivered()) / seconds : 0.0);
  if (!whole) {
    std::fprintf(stderr, "chat_load: %s\n", load.failure() != nullptr ? load.failure() : "failed");
    return 1;
  }
  return load.delivered() == expected ? 0 : 1;
}
