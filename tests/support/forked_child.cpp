// SPDX-License-Identifier: MIT
#include "forked_child.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace brantle::testing {
namespace {

#if defined(__x86_64__)
// Forks a child that runs a callback, optionally under a seccomp filter, and gives the parent its
// exit status and the text it wrote. The child's standard error is a pipe, which `in_child` reads
// until it ends or the deadline passes; only then does it reap the child. `install` builds its
// program with `refusing` and runs in the child before the body, so the test process stays
// unfiltered.
constexpr std::uint32_t native_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

constexpr sock_filter statement(std::uint16_t code, std::uint32_t value) {
  return {.code = code, .jt = 0, .jf = 0, .k = value};
}
// The two offsets count instructions skipped after this one: 0 goes on to the next, 1 jumps over
// it.
constexpr sock_filter jump_if_equal(std::uint32_t value, std::uint8_t then,
                                    std::uint8_t otherwise) {
  return {.code = BPF_JMP | BPF_JEQ | BPF_K, .jt = then, .jf = otherwise, .k = value};
}

// A program that refuses `calls` with EPERM and allows every other. A call
// of another architecture numbers its calls otherwise, so the number check
// would not mean what it says: such a call ends the process.
std::vector<sock_filter> refusing(std::initializer_list<std::uint32_t> calls) {
  // An equal architecture skips the killing return, any other falls into it. The second load then
  // replaces the architecture with the call number, which the checks added below compare.
  std::vector<sock_filter> program{
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      jump_if_equal(native_arch, 1, 0),
      statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  // Each match jumps over the checks after it and the allowing return.
  auto left = static_cast<std::uint8_t>(calls.size());
  // With two calls the checks sit at 4 and 5, the allowing return at 6 and the refusing one at 7.
  // The first match skips 2 and the second skips 1, so both land on 7; no match falls through to
  // 6.
  for (const std::uint32_t call : calls) {
    program.push_back(jump_if_equal(call, left--, 0));
  }
  program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
  return program;
}

// Empty once the filter is on, else why it is not.
std::string install(ChildFilter filter) {
  if (filter == ChildFilter::none) {
    return {};
  }
  // Without it, only a privileged process may install a filter.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return std::string("prctl(PR_SET_NO_NEW_PRIVS): ") + std::strerror(errno);
  }
  // Every filter other than `none` and `refuse_waits` takes the last branch, so a new enumerator
  // needs a case of its own here.
  auto program =
      filter == ChildFilter::refuse_waits
          ? refusing({__NR_epoll_wait, __NR_epoll_pwait, __NR_epoll_pwait2, __NR_io_uring_enter})
          : refusing({__NR_io_uring_setup});
  // This only points into `program`, which must stay alive and unchanged until the system call
  // returns.
  const sock_fprog fprog{.len = static_cast<unsigned short>(program.size()),
                         .filter = program.data()};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) != 0) {
    return std::string("seccomp(SECCOMP_SET_MODE_FILTER): ") + std::strerror(errno);
  }
  return {};
}

// A pipe may take only part of the text, so each pass goes on from what was written. An error or a
// zero result ends it with the rest unsent.
void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote <= 0) {
      return;
    }
    done += static_cast<std::size_t>(wrote);
  }
}

[[noreturn]] void run_child(int report, const std::function<std::string()>& body,
                            ChildFilter filter) {
  ::dup2(report, STDERR_FILENO);
  // The pipe is already the standard error here, so a refusal can reach the parent. Both filters
  // allow `write` and the exit, so the reports below still work once one is on.
  if (const std::string refused = install(filter); !refused.empty()) {
    write_all(STDERR_FILENO, "the child's filter: " + refused + "\n");
    ::_exit(2);
  }
  const std::string failed = body();
  if (!failed.empty()) {
    write_all(STDERR_FILENO, failed + "\n");
    ::_exit(1);
  }
  ::_exit(0);
}

}  // namespace

ChildEnd in_child(const std::function<std::string()>& body, ChildFilter filter,
                  std::chrono::milliseconds limit) {
  std::array<int, 2> pipe_ends{};
  if (::pipe2(pipe_ends.data(), O_CLOEXEC) != 0) {
    return {.status = -1, .said = std::string("pipe2: ") + std::strerror(errno)};
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    return {.status = -1, .said = std::string("fork: ") + std::strerror(errno)};
  }
  // `run_child` does not return, so what follows is the parent alone. The parent then closes its
  // writing end: a pipe ends only when its last writer is gone, and its own copy would keep the
  // loop below waiting until the deadline.
  if (child == 0) {
    ::close(pipe_ends[0]);
    run_child(pipe_ends[1], body, filter);
  }
  ::close(pipe_ends[1]);
  ChildEnd end{.status = 0, .said = {}};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  for (;;) {
    // Worked out anew on each pass, so a child that keeps writing cannot stretch the limit. The
    // cast drops fractions: with 0.6 ms left the count is 0 and the time is up.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd readable{.fd = pipe_ends[0], .events = POLLIN, .revents = 0};
    // A time-out or an error such as EINTR goes back to the deadline check, which alone decides
    // when to give up.
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    std::array<char, 512> chunk{};
    const ssize_t got = ::read(pipe_ends[0], chunk.data(), chunk.size());
    if (got <= 0) {
      break;  // the child is gone, or has closed its standard error
    }
    end.said.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);
  if (timed_out) {
    ::kill(child, SIGKILL);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Checked before the wait status, or the SIGKILL sent above would show as 128 + 9 = 137 instead
  // of -1.
  if (timed_out) {
    end.status = -1;
    end.said += "(killed after " + std::to_string(limit.count()) + " ms)";
  } else if (WIFEXITED(status)) {
    end.status = WEXITSTATUS(status);
  } else {
    // A call of a foreign architecture, for example, ends the child by SIGSYS, 31 here, which
    // gives 159.
    end.status = 128 + WTERMSIG(status);
  }
  return end;
}

}  // namespace brantle::testing
