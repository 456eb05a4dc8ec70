// SPDX-License-Identifier: MIT
#include "silent_name_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "hosts_file.hpp"
#include "netns.hpp"

namespace brantle::testing {
namespace {

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// Mounts a file holding `contents` over `target`, in the mount namespace
// `use_hosts_file` made private.
std::string mount_over(const char* target, std::string_view contents) {
  std::string path = "/tmp/brantle-etc-XXXXXX";
  const int descriptor = ::mkstemp(path.data());
  if (descriptor == -1) {
    return failed("mkstemp");
  }
  ::close(descriptor);
  // The temporary stream closes at the semicolon, so the contents are written out before the
  // mount.
  std::ofstream(path) << contents;
  const bool mounted = ::mount(path.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
  // Taken before the unlink, which could overwrite errno.
  const std::string why = mounted ? "" : failed(std::string("bind mount over ") + target);
  ::unlink(path.c_str());
  return why;
}

}  // namespace

SilentNameServer use_silent_name_server() {
  SilentNameServer server;
  const std::string resolv_conf =
      "nameserver 127.0.0.1\noptions timeout:" + std::to_string(resolver_gives_up_after.count()) +
      " attempts:1\n";
  // The braced list is evaluated in full, left to right, before the first pass; the loop only
  // picks the first non-empty reason.
  for (const std::string& step :
       {use_hosts_file("127.0.0.1 localhost\n::1 localhost\n"),
        mount_over("/etc/nsswitch.conf", "hosts: files dns\n"),
        mount_over("/etc/resolv.conf", resolv_conf), enter_private_network()}) {
    if (!step.empty()) {
      server.failure = step;
      return server;
    }
  }
  // A socket stays in the network namespace it was created in, so this comes after
  // enter_private_network().
  server.socket.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!server.socket ||
      ::bind(server.socket.descriptor(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    server.failure = failed("a UDP socket on 127.0.0.1:53");
  }
  return server;
}

// The directory has one entry per thread, the caller's included: a process with one extra thread
// gives 2.
int thread_count() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

}  // namespace brantle::testing
