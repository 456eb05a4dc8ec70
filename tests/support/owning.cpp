#include "owning.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace brantle::testing {

Address loopback_address(Loopback family, std::uint16_t port) {
  const auto made = Address::from_ip(family == Loopback::ipv4 ? "127.0.0.1" : "::1", port);
  if (!made) {
    throw std::logic_error(made.error().str());
  }
  return *made;
}

int next_free_descriptor() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::close(probe);
  return probe;
}

int open_descriptor_count() {
  DIR* const listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) {
    throw std::runtime_error("cannot list /proc/self/fd");
  }
  int count = 0;
  while (const dirent* entry = ::readdir(listing)) {
    count += entry->d_name[0] != '.' ? 1 : 0;
  }
  ::closedir(listing);
  return count - 1;  // the listing's own descriptor
}

bool is_open(int descriptor) { return ::fcntl(descriptor, F_GETFD) != -1; }

bool has_cloexec(int descriptor) { return (::fcntl(descriptor, F_GETFD) & FD_CLOEXEC) != 0; }

bool is_nonblocking(int descriptor) { return (::fcntl(descriptor, F_GETFL) & O_NONBLOCK) != 0; }

}  // namespace brantle::testing
