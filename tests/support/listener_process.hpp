// SPDX-License-Identifier: MIT
// The real listener binary as a child process, with its two output streams
// captured, for black-box tests.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brantle::testing {

/// How to start the listener.
struct ListenerOptions {
  std::vector<std::string> args;
  /// NAME=VALUE pairs added to the inherited environment.
  std::vector<std::string> env;
  /// Soft and hard limit on open descriptors, when set.
  std::optional<rlim_t> max_open_files;
  /// Standard descriptors (0, 1, 2) the listener starts without.
  std::vector<int> closed_streams;
  /// Standard descriptors the listener starts on a pipe that nobody reads.
  std::vector<int> readerless_streams;
  /// Soft and hard limit on the address space, in bytes, when set.
  std::optional<rlim_t> max_address_space;
  /// A descriptor the listener gets as its standard error instead of the
  /// pipe that err() reads, when set: a terminal or a file of the test's.
  std::optional<int> err_to;
};

/// A running listener. Killed and reaped on destruction if still running,
/// so a test that fails, by an assertion or an exception, ends it too.
class ListenerProcess {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds default_timeout{10};

  /// Starts the listener; throws std::system_error when it cannot.
  explicit ListenerProcess(const ListenerOptions& options = {});
  ListenerProcess(const ListenerProcess&) = delete;
  ListenerProcess& operator=(const ListenerProcess&) = delete;
  ListenerProcess(ListenerProcess&&) = delete;
  ListenerProcess& operator=(ListenerProcess&&) = delete;
  ~ListenerProcess();

  /// Everything read from each stream so far.
  [[nodiscard]] const std::string& out() const { return out_; }
  [[nodiscard]] const std::string& err() const { return err_; }

  /// Waits until standard output holds a full line; false on time-out.
  bool wait_for_announcement(std::chrono::milliseconds timeout = default_timeout);

  /// Waits until standard error holds at least `count` line feeds.
  bool wait_for_err_lines(std::size_t count, std::chrono::milliseconds timeout = default_timeout);

  /// Waits until standard error contains `text`.
  bool wait_for_err(std::string_view text, std::chrono::milliseconds timeout = default_timeout);

  /// Reads whatever arrives within `period`.
  void settle(std::chrono::milliseconds period);

  /// Waits for the process to end and both streams to close; gives its exit
  /// status, or 128 + the signal, or nothing on time-out.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = default_timeout);

  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  // Reads what is available until `done` holds or the deadline passes.
  template <typename Done>
  bool pump_until(Done done, Clock::time_point deadline);
  void pump_once(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

/// Path of the listener binary under test.
[[nodiscard]] std::string listener_path();

/// Path of the fault-injection shim.
[[nodiscard]] std::string fault_shim_path();

/// Path of the shim that fails one chosen allocation.
[[nodiscard]] std::string allocation_fault_shim_path();

}  // namespace brantle::testing
