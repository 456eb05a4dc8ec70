// SPDX-License-Identifier: MIT
// One measured run: starts a server, waits until it is ready, runs the load
// generator against it and reads the server's figures from /proc.
//
//   measure [--announce] [--stderr FILE] [--strace FILE] [--resident]
//           [--callgrind-dump] [--server-cpus A-B] [--load-cpus A-B]
//           --server PROGRAM ARGS... --load PROGRAM ARGS...
//
// Ready means the announcement line on standard output (--announce, for the
// listener) or else a socket on port 1081 in the LISTEN state. With
// --strace, strace -c -f is attached once the server is ready, so its
// counts leave start-up out. The CPU lists keep the server and the load on
// CPUs of their own, so neither is moved around or crowded by the other; the
// server's children share its CPUs. With --resident, the load's standard
// input is a pipe: when the load writes the line "held" (echo_load -H, its
// connections open and idle), the server's resident memory is read and the
// pipe closed, which lets the load end; the line then gains the server's
// VmRSS once it is ready and settled (rss_ready_kib) and while the load is held
// (rss_held_kib). With --callgrind-dump, for a server run under callgrind,
// callgrind_control dumps its counts once the load has ended (to the
// profile's name with ".1" after it) and the server is then killed:
// valgrind 3.19 holds signals while a program waits in io_uring_enter, so
// a server on io_uring never sees SIGTERM and would never write its
// counts, while vgdb, behind callgrind_control, reaches a process blocked
// in any system call. The load finds the server's process id in its
// environment, as MEASURE_SERVER_PID. Prints one line of key=value pairs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto ready_patience = 30s;

struct Options {
  bool announce = false;
  std::string stderr_path = "/dev/null";
  std::optional<std::string> strace_path;
  bool resident = false;
  bool callgrind_dump = false;
  std::optional<std::string> server_cpus;
  std::optional<std::string> load_cpus;
  std::vector<std::string> server;
  std::vector<std::string> load;
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "measure: %s\n", why.c_str());
  std::exit(1);
}

Options parse(int argc, char** argv) {
  Options options;
  std::vector<std::string>* words = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--server") {
      words = &options.server;
    } else if (arg == "--load") {
      words = &options.load;
    } else if (words != nullptr) {
      words->emplace_back(arg);
    } else if (arg == "--announce") {
      options.announce = true;
    } else if (arg == "--stderr" && i + 1 < argc) {
      options.stderr_path = argv[++i];
    } else if (arg == "--strace" && i + 1 < argc) {
      options.strace_path = argv[++i];
    } else if (arg == "--resident") {
      options.resident = true;
    } else if (arg == "--callgrind-dump") {
      options.callgrind_dump = true;
    } else if (arg == "--server-cpus" && i + 1 < argc) {
      options.server_cpus = argv[++i];
    } else if (arg == "--load-cpus" && i + 1 < argc) {
      options.load_cpus = argv[++i];
    } else {
      die("unknown argument " + std::string(arg));
    }
  }
  if (options.server.empty() || options.load.empty()) {
    die("usage: measure [--announce] [--stderr FILE] [--strace FILE] --server ... --load ...");
  }
  return options;
}

// Spawns `argv` with the given descriptors as its standard streams.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  for (const std::string& word : argv) {
    raw.push_back(const_cast<char*>(word.c_str()));
  }
  raw.push_back(nullptr);
  pid_t pid = 0;
  const int status = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0) {
    die("cannot start " + argv[0] + ": " + std::strerror(status));
  }
  return pid;
}

// Children inherit the affinity of this process, so it is set just before
// each spawn. `cpus` is "N" or "A-B".
void run_on(const std::optional<std::string>& cpus) {
  if (!cpus) {
    return;
  }
  char* end = nullptr;
  const long first = std::strtol(cpus->c_str(), &end, 10);
  const long last = *end == '-' ? std::strtol(end + 1, &end, 10) : first;
  if (*end != '\0' || first < 0 || last < first || last >= CPU_SETSIZE) {
    die("bad CPU list " + *cpus);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  for (long cpu = first; cpu <= last; ++cpu) {
    CPU_SET(static_cast<std::size_t>(cpu), &set);
  }
  if (::sched_setaffinity(0, sizeof set, &set) != 0) {
    die("cannot run on CPUs " + *cpus + ": " + std::strerror(errno));
  }
}

int open_or_die(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) {
    die("cannot open " + path + ": " + std::strerror(errno));
  }
  return fd;
}

bool still_running(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Asks the kernel (sock_diag) for TCP sockets of `family` in the LISTEN
// state. Reading /proc/net/tcp instead walks the whole connection table and
// took milliseconds per look.
bool port_listening(std::uint8_t family) {
  const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) {
    die("cannot open sock_diag: " + std::string(std::strerror(errno)));
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = family;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = 1U << TCP_LISTEN;
  bool found = false;
  if (::send(diag, &query, sizeof query, 0) == static_cast<ssize_t>(sizeof query)) {
    alignas(nlmsghdr) char reply[8192];
    for (bool done = false; !done;) {
      const ssize_t got = ::recv(diag, reply, sizeof reply, 0);
      if (got <= 0) {
        break;
      }
      auto left = static_cast<unsigned>(got);
      for (auto* message = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(message, left);
           message = NLMSG_NEXT(message, left)) {
        if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        // The payload follows the header, aligned as NLMSG_DATA would find it.
        const auto* entry = reinterpret_cast<const inet_diag_msg*>(
            reinterpret_cast<const char*>(message) + NLMSG_HDRLEN);
        found = found || ntohs(entry->id.idiag_sport) == 1081;
      }
    }
  }
  ::close(diag);
  return found;
}

void wait_for_listen_state(pid_t server) {
  const auto give_up = Clock::now() + ready_patience;
  while (!port_listening(AF_INET6) && !port_listening(AF_INET)) {
    if (!still_running(server) || Clock::now() > give_up) {
      die("server never listened on port 1081");
    }
    std::this_thread::sleep_for(20us);
  }
}

void wait_for_announcement(int from_server) {
  char byte = 0;
  for (;;) {
    pollfd waiting{.fd = from_server, .events = POLLIN, .revents = 0};
    if (::poll(&waiting, 1, static_cast<int>(ready_patience / 1ms)) <= 0 ||
        ::read(from_server, &byte, 1) != 1) {
      die("server never announced itself");
    }
    if (byte == '\n') {
      return;
    }
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// utime + stime + cutime + cstime, in clock ticks: the fields after the
// parenthesised command name, which may itself hold spaces.
long cpu_ticks(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<long> values;
  std::string field;
  while (fields >> field && values.size() < 15) {
    values.push_back(std::strtol(field.c_str(), nullptr, 10));
  }
  if (values.size() < 15) {
    die("cannot read /proc/" + std::to_string(pid) + "/stat");
  }
  // Field 14 of the whole line (utime) is index 11 here: state is field 3.
  return values[11] + values[12] + values[13] + values[14];
}

long status_kib(pid_t pid, std::string_view key) {
  std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(key)) {
      return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
  }
  return -1;
}

// The state letter of /proc/PID/stat: 'S' while it sleeps in a wait.
char process_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

// VmRSS once start-up is over: a server listens before it has made the
// rest of what it serves with (its loop, its first line out), so a reading
// at once would count those pages against the connections. Settled means
// asleep, with the same VmRSS on two readings 20 ms apart; a server that
// never settles, or ends, gives its last reading.
long settled_rss_kib(pid_t server) {
  const auto give_up = Clock::now() + ready_patience;
  long last = status_kib(server, "VmRSS:");
  for (;;) {
    std::this_thread::sleep_for(20ms);
    const long now = status_kib(server, "VmRSS:");
    if ((now == last && process_state(server) == 'S') || !still_running(server) ||
        Clock::now() > give_up) {
      return now;
    }
    last = now;
  }
}

pid_t attach_strace(pid_t server, const std::string& path, int in, int out) {
  const pid_t tracer =
      spawn({"strace", "-c", "-f", "-o", path, "-p", std::to_string(server)}, in, out, out);
  const auto give_up = Clock::now() + ready_patience;
  while (status_kib(server, "TracerPid:") <= 0) {
    if (!still_running(tracer) || Clock::now() > give_up) {
      die("strace did not attach");
    }
    std::this_thread::sleep_for(1ms);
  }
  return tracer;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// SIGTERM first: a server under valgrind writes its counts on the way out.
void stop(pid_t server) {
  ::kill(server, SIGTERM);
  const auto give_up = Clock::now() + 20s;
  while (still_running(server)) {
    if (Clock::now() > give_up) {
      ::kill(server, SIGKILL);
      wait_exit(server);
      return;
    }
    std::this_thread::sleep_for(1ms);
  }
}

// Runs the load and gives what it wrote. With `on_held`, the load's
// standard input is a pipe; its line "held" calls `on_held`, is taken out
// of the text, and closes the pipe so the load goes on.
std::string run_load(const std::vector<std::string>& argv, int in, int err, int* exit_code,
                     const std::function<void()>& on_held) {
  int pipe_ends[2];
  int release[2] = {-1, -1};
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0 || (on_held && ::pipe2(release, O_CLOEXEC) != 0)) {
    die("pipe failed");
  }
  const pid_t load = spawn(argv, on_held ? release[0] : in, pipe_ends[1], err);
  ::close(pipe_ends[1]);
  if (on_held) {
    ::close(release[0]);
  }
  constexpr std::string_view held = "held\n";
  std::string text;
  char chunk[256];
  ssize_t got = 0;
  while ((got = ::read(pipe_ends[0], chunk, sizeof chunk)) > 0) {
    text.append(chunk, static_cast<std::size_t>(got));
    if (release[1] >= 0) {
      if (const auto at = text.find(held); at != std::string::npos) {
        on_held();
        text.erase(at, held.size());
        ::close(release[1]);
        release[1] = -1;
      }
    }
  }
  ::close(pipe_ends[0]);
  if (release[1] >= 0) {
    ::close(release[1]);
  }
  *exit_code = wait_exit(load);
  while (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const int null_in = open_or_die("/dev/null", O_RDONLY);
  const int null_out = open_or_die("/dev/null", O_WRONLY);
  const int server_err = open_or_die(options.stderr_path, O_WRONLY | O_CREAT | O_TRUNC);

  int announce_pipe[2] = {-1, -1};
  if (options.announce && ::pipe2(announce_pipe, O_CLOEXEC) != 0) {
    die("pipe failed");
  }
  run_on(options.server_cpus);
  const auto exec_time = Clock::now();
  const pid_t server =
      spawn(options.server, null_in, options.announce ? announce_pipe[1] : null_out, server_err);
  // Waiting for the server and everything after it stays off its CPUs.
  run_on(options.load_cpus);
  // The load inherits it, so that a load that samples the server's CPU
  // time over part of its run knows where to read it.
  ::setenv("MEASURE_SERVER_PID", std::to_string(server).c_str(), 1);
  if (options.announce) {
    // Kept open for the life of the server, which never writes to it again.
    ::close(announce_pipe[1]);
    wait_for_announcement(announce_pipe[0]);
  } else {
    wait_for_listen_state(server);
  }
  const double ready_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - exec_time).count();

  std::optional<pid_t> tracer;
  if (options.strace_path) {
    tracer = attach_strace(server, *options.strace_path, null_in, null_out);
  }
  const long rss_ready_kib = options.resident ? settled_rss_kib(server) : -1;
  long rss_held_kib = -1;
  std::function<void()> on_held;
  if (options.resident) {
    on_held = [&] { rss_held_kib = status_kib(server, "VmRSS:"); };
  }
  const long ticks_before = cpu_ticks(server);
  int load_status = 0;
  const std::string load_line =
      run_load(options.load, null_in, STDERR_FILENO, &load_status, on_held);
  const bool server_alive = still_running(server);
  const long ticks_after = server_alive ? cpu_ticks(server) : ticks_before;
  const long peak_kib = server_alive ? status_kib(server, "VmHWM:") : -1;
  if (tracer) {
    ::kill(*tracer, SIGINT);
    wait_exit(*tracer);
  }
  if (server_alive && options.callgrind_dump) {
    const pid_t control =
        spawn({"callgrind_control", "-d", std::to_string(server)}, null_in, null_out, null_out);
    const bool dumped = wait_exit(control) == 0;
    ::kill(server, SIGKILL);
    wait_exit(server);
    if (!dumped) {
      die("callgrind_control could not dump the server's counts");
    }
  } else if (server_alive) {
    stop(server);
  }

  const double tick_us = 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::printf("ready_ms=%.3f %s server_cpu_us=%.0f vmhwm_kib=%ld", ready_ms, load_line.c_str(),
              static_cast<double>(ticks_after - ticks_before) * tick_us, peak_kib);
  if (options.resident) {
    std::printf(" rss_ready_kib=%ld rss_held_kib=%ld", rss_ready_kib, rss_held_kib);
  }
  std::printf(" load_status=%d server_alive=%d\n", load_status, server_alive ? 1 : 0);
  const bool held = !options.resident || rss_held_kib >= 0;
  return load_status == 0 && server_alive && held ? 0 : 1;
}
