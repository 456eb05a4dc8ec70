// SPDX-License-Identifier: MIT
#include "listener_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace brantle::testing {
namespace {

// Starts the listener with its output streams on pipes and collects what it writes. The
// constructor forks; the child applies the options and replaces itself with the binary, while the
// parent keeps the reading ends. No thread reads in the background: text reaches `out_` and `err_`
// only during a wait, through `pump_until` and `pump_once`. A descriptor of -1 marks a stream as
// closed, and `status_`, once set, marks the process as reaped, which the destructor relies on.
[[noreturn]] void exec_listener(const ListenerOptions& options, int out_fd, int err_fd) {
  // The destructor ends the listener when a test fails; this ends it when
  // the test process itself dies, killed on a time-out or crashed.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::dup2(out_fd, STDOUT_FILENO);
  ::dup2(options.err_to.value_or(err_fd), STDERR_FILENO);
  // The reading end is closed at once, so a write raises SIGPIPE, or fails with EPIPE where that
  // signal is ignored. This follows the redirections above and so overrides them.
  for (const int fd : options.readerless_streams) {
    std::array<int, 2> ends{};
    if (::pipe(ends.data()) == 0) {
      ::close(ends[0]);
      ::dup2(ends[1], fd);
      ::close(ends[1]);
    }
  }
  // Done last of the stream steps: a descriptor named in both lists ends up closed.
  for (const int fd : options.closed_streams) {
    ::close(fd);
  }
  // Limits set in the child outlast `execve`, so they bind the listener and leave the test process
  // as it was.
  if (options.max_open_files) {
    const rlimit limit{.rlim_cur = *options.max_open_files, .rlim_max = *options.max_open_files};
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (options.max_address_space) {
    const rlimit limit{.rlim_cur = *options.max_address_space,
                       .rlim_max = *options.max_address_space};
    ::setrlimit(RLIMIT_AS, &limit);
  }
  // `putenv` keeps the pointer instead of copying, so the strings in `options` must stay in place
  // until `execve`. A name already in the environment gets the new value.
  for (const std::string& pair : options.env) {
    ::putenv(const_cast<char*>(pair.c_str()));
  }
  const std::string path = listener_path();
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& arg : options.args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  // `execve` finds the end of the arguments by this null. It returns only on failure, and the
  // child then exits with 127, which `wait_for_exit` gives like any other status.
  argv.push_back(nullptr);
  ::execve(path.c_str(), argv.data(), environ);
  ::_exit(127);
}

}  // namespace

// The path is fixed at compile time by the macro, as in the two functions below.
std::string listener_path() { return BRANTLE_LISTENER_PATH; }

std::string fault_shim_path() { return BRANTLE_FAULT_SHIM_PATH; }

std::string allocation_fault_shim_path() { return BRANTLE_ALLOCATION_FAULT_SHIM_PATH; }

ListenerProcess::ListenerProcess(const ListenerOptions& options) {
  std::array<int, 2> out_pipe{};
  std::array<int, 2> err_pipe{};
  // The flag closes the original ends when the listener is executed, while the copies made by
  // `dup2` lack it and stay open. Without it a listener started later would inherit the reading
  // ends of earlier ones.
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0 || ::pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "listener pipes");
  }
  pid_ = ::fork();
  if (pid_ < 0) {
    throw std::system_error(errno, std::generic_category(), "listener fork");
  }
  if (pid_ == 0) {
    exec_listener(options, out_pipe[1], err_pipe[1]);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (options.err_to) {
    // Nothing comes down the pipe: the listener writes to err_to.
    ::close(err_fd_);
    err_fd_ = -1;
  }
}

ListenerProcess::~ListenerProcess() {
  // Once reaped, the process number may belong to another process, so a set `status_` must prevent
  // the signal.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) {
    ::close(out_fd_);
  }
  if (err_fd_ >= 0) {
    ::close(err_fd_);
  }
}

void ListenerProcess::pump_once(std::chrono::milliseconds timeout) {
  // `poll` skips an entry with a negative descriptor and leaves its `revents` at 0, so a closed
  // stream needs no case of its own.
  std::array<pollfd, 2> fds{pollfd{.fd = out_fd_, .events = POLLIN, .revents = 0},
                            pollfd{.fd = err_fd_, .events = POLLIN, .revents = 0}};
  if (::poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) <= 0) {
    return;
  }
  std::array<std::string*, 2> sinks{&out_, &err_};
  std::array<int*, 2> owners{&out_fd_, &err_fd_};
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // A hang-up alone also counts: the read then gives 0, and the stream is closed and marked
    // below.
    if (fds[i].fd < 0 || fds[i].revents == 0) {
      continue;
    }
    std::array<char, 4096> chunk{};
    const ssize_t got = ::read(fds[i].fd, chunk.data(), chunk.size());
    if (got > 0) {
      sinks[i]->append(chunk.data(), static_cast<std::size_t>(got));
    } else {
      ::close(fds[i].fd);
      *owners[i] = -1;
    }
  }
}

// `done` is asked before the clock, so text already read satisfies a wait even when no time is
// left.
template <typename Done>
bool ListenerProcess::pump_until(Done done, Clock::time_point deadline) {
  while (!done()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return false;
    }
    // With both streams closed no more text can come, so waiting on would only use up the time.
    if (out_fd_ < 0 && err_fd_ < 0) {
      return done();
    }
    pump_once(std::min(left, std::chrono::milliseconds(50)));
  }
  return true;
}

bool ListenerProcess::wait_for_announcement(std::chrono::milliseconds timeout) {
  return pump_until([&] { return out_.find('\n') != std::string::npos; }, Clock::now() + timeout);
}

// `count` is a total since the start, not since this call: with 3 lines already read, asking for 4
// waits for one more.
bool ListenerProcess::wait_for_err_lines(std::size_t count, std::chrono::milliseconds timeout) {
  return pump_until(
      [&] { return static_cast<std::size_t>(std::count(err_.begin(), err_.end(), '\n')) >= count; },
      Clock::now() + timeout);
}

bool ListenerProcess::wait_for_err(std::string_view text, std::chrono::milliseconds timeout) {
  return pump_until([&] { return err_.find(text) != std::string::npos; }, Clock::now() + timeout);
}

// The condition never holds, so this lasts the whole period unless both streams close first.
void ListenerProcess::settle(std::chrono::milliseconds period) {
  pump_until([] { return false; }, Clock::now() + period);
}

std::optional<int> ListenerProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Reading comes first so that a listener blocked on a full pipe can finish. The result is not
  // needed: after a time-out the loop below still looks once for an ended process.
  pump_until([&] { return out_fd_ < 0 && err_fd_ < 0; }, deadline);
  while (!status_) {
    int raw = 0;
    const pid_t reaped = ::waitpid(pid_, &raw, WNOHANG);
    if (reaped == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    } else if (Clock::now() >= deadline) {
      return std::nullopt;
    } else {
      ::usleep(10'000);
    }
  }
  return status_;
}

}  // namespace brantle::testing
