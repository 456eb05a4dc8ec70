// SPDX-License-Identifier: MIT
#include "descriptors.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string_view>
#include <system_error>

namespace brantle::testing {
namespace {

std::string proc_path(pid_t pid, std::string_view table, int fd) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(table) + "/" + std::to_string(fd);
}

}  // namespace

// F_GETFD only reads the descriptor's flags, so the probe changes nothing; it fails with EBADF
// when the number is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_descriptor_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count - 1;  // the listing's own descriptor
}

int open_descriptors_to(std::string_view target) {
  int count = 0;
  // With an error code, a link that cannot be read gives an empty path instead of throwing, so one
  // bad entry does not end the count.
  std::error_code failed;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The listing's own descriptor leads to the directory, never to `target`.
    if (std::filesystem::read_symlink(entry.path(), failed).string() == target) {
      ++count;
    }
  }
  return count;
}

bool has_cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

bool is_nonblocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

int second_free_descriptor() {
  const int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // `first` has to stay open across this call, or the probe would get the same number again. With
  // 0 to 3 and 5 open, `first` takes 4 and this gives 6.
  const int second = next_free_descriptor();
  ::close(first);
  return second;
}

int next_free_descriptor() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::close(probe);
  return probe;
}

int lowest_free_descriptor(pid_t pid) {
  std::set<int> open;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    // The entries are named by descriptor number, and the iterator leaves out "." and "..", so
    // each name parses.
    open.insert(std::stoi(entry.path().filename().string()));
  }
  int lowest = 0;
  // With 0, 1, 2 and 4 open this stops at 3.
  while (open.contains(lowest)) {
    ++lowest;
  }
  return lowest;
}

std::string descriptor_target(pid_t pid, int fd) {
  std::error_code failed;
  return std::filesystem::read_symlink(proc_path(pid, "fd", fd), failed).string();
}

std::optional<int> access_mode(pid_t pid, int fd) {
  // fdinfo's "flags:" line holds the open flags in octal.
  std::ifstream info(proc_path(pid, "fdinfo", fd));
  std::string key;
  // Reads word by word, values included, until the key matches; if the file cannot be opened, the
  // loop never runs and the result is nothing.
  while (info >> key) {
    if (key == "flags:") {
      std::string octal;
      info >> octal;
      // "0100002" read in base 8 and masked with O_ACCMODE leaves 2, O_RDWR.
      return static_cast<int>(std::stoul(octal, nullptr, 8)) & O_ACCMODE;
    }
  }
  return std::nullopt;
}

}  // namespace brantle::testing
