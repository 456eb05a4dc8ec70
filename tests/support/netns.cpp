// SPDX-License-Identifier: MIT
#include "netns.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace brantle::testing {
namespace {

// Moves the test process into private network namespaces and sets up interfaces there. `enter`
// goes by the effective user, and both of its ways finish by raising `lo`, which starts down in a
// new namespace. The first outcome, good or bad, is kept in a static, as is the multicast
// interface, while `enter_fresh_private_network` makes another namespace on each successful call.
// Failures travel as text, empty on success.
bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Map ourselves to root in a new user namespace, as `unshare -r` does.
std::string enter_user_and_network_namespace() {
  // Read before `unshare`: in the new user namespace the ids have no mapping yet and would read as
  // the overflow id.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return std::string("unshare(CLONE_NEWUSER | CLONE_NEWNET): ") + std::strerror(errno);
  }
  // An unprivileged process may write `gid_map` only after `setgroups` is denied, so the order
  // matters. For user 1000 the map is "0 1000 1": one id, 0 inside, 1000 outside.
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return "cannot map the user into the new user namespace";
  }
  return {};
}

std::string loopback_up() {
  if (std::system("ip link set lo up") != 0) {
    return "ip link set lo up failed";
  }
  return {};
}

std::string network_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  }
  return loopback_up();
}

std::string enter() {
  if (::geteuid() == 0) {
    return network_namespace();
  }
  if (std::string failure = enter_user_and_network_namespace(); !failure.empty()) {
    return failure;
  }
  return loopback_up();
}

}  // namespace

std::string enter_private_network() {
  static const std::string outcome = enter();
  return outcome;
}

namespace {

MulticastInterface set_up_multicast() {
  MulticastInterface made;
  if (made.failure = enter_private_network(); !made.failure.empty()) {
    return made;
  }
  // nodad: the IPv6 address is usable at once, not after duplicate detection.
  const int status = std::system(
      "ip link add mc0 type veth peer name mc1 && ip link set mc0 multicast on up && "
      "ip addr add 10.255.0.1/24 dev mc0 && ip -6 addr add fd00:255::1/64 dev mc0 nodad && "
      "ip route add 224.0.0.0/4 dev mc0");
  // The commands are chained, so the first failure skips the rest, but what ran before it stays in
  // place.
  if (status != 0) {
    made.failure = "cannot set up a veth for multicast";
    return made;
  }
  made.index = ::if_nametoindex("mc0");
  made.ipv4 = "10.255.0.1";
  made.ipv6 = "fd00:255::1";
  return made;
}

}  // namespace

const MulticastInterface& multicast_interface() {
  static const MulticastInterface made = set_up_multicast();
  return made;
}

// Within the first one, which maps the user to root where needed, a
// further network namespace needs no more privilege.
std::string enter_fresh_private_network() {
  if (std::string failure = enter_private_network(); !failure.empty()) {
    return failure;
  }
  // Goes past the kept outcome, which would do nothing a second time. An interface made earlier by
  // `multicast_interface` stays in the namespace left behind.
  return network_namespace();
}

}  // namespace brantle::testing
