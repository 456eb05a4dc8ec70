// SPDX-License-Identifier: MIT
#include "tls_peers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace brantle::testing {

using namespace std::chrono_literals;

// Both pipes are close-on-exec, so the child keeps just the copies dup2 makes as 0, 1 and 2. The
// parent then closes the child's ends; if it kept out[1] open, reading would never reach the end
// of the output.
Program::Program(const std::vector<std::string>& arguments) {
  std::array<int, 2> in{};
  std::array<int, 2> out{};
  if (pipe2(in.data(), O_CLOEXEC) != 0 || pipe2(out.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) {
    // The pointers borrow from `arguments`, which outlives the spawn call.
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
  // posix_spawnp returns the error number itself, hence strerror on the result and not on errno.
  if (spawned != 0) {
    throw std::runtime_error("posix_spawnp " + arguments[0] + ": " + std::strerror(spawned));
  }
}

// Kills and then reaps the child, so no zombie is left. A `pid_` of -1 means exit_status has
// already reaped it, and that number may belong to another process by now.
Program::~Program() {
  close_input();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(output_);
}

void Program::write(std::string_view text) const {
  [[maybe_unused]] const ssize_t written = ::write(input_, text.data(), text.size());
}

void Program::close_input() {
  if (input_ >= 0) {
    ::close(input_);
    input_ = -1;
  }
}

std::string Program::wait_for(const std::regex& pattern, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::smatch match;
  // Searches all the output since the start, so text already read can match at once, without
  // polling, and a later call can match the same text again.
  while (!std::regex_search(said_, match, pattern)) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{.fd = output_, .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      return {};
    }
    std::array<char, 4096> buffer{};
    const ssize_t got = ::read(output_, buffer.data(), buffer.size());
    // End of output or an error ends the wait early; what was read stays in `said_`.
    if (got <= 0) {
      return {};
    }
    said_.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return match.size() > 1 ? match[1].str() : match[0].str();
}

int Program::exit_status(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A program that exits with 3 gives 3; one killed by SIGKILL, signal 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

const std::regex& s_server_accept_line() {
  static const std::regex line(R"(ACCEPT [^\n]*:(\d+)\n)");
  return line;
}

}  // namespace brantle::testing
