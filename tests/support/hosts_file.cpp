// SPDX-License-Identifier: MIT
#include "hosts_file.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace brantle::testing {
namespace {

std::string failed(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

}  // namespace

std::string use_hosts_file(std::string_view contents) {
  if (::unshare(CLONE_NEWNS) != 0) {
    return failed("unshare(CLONE_NEWNS)");
  }
  // Without this the bind mount would show in the namespace we came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failed("mount / private");
  }
  std::string path = "/tmp/brantle-hosts-XXXXXX";
  const int descriptor = ::mkstemp(path.data());
  if (descriptor == -1) {
    return failed("mkstemp");
  }
  ::close(descriptor);
  std::ofstream(path) << contents;
  const bool mounted = ::mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  const std::string why = mounted ? "" : failed("bind mount over /etc/hosts");
  // The mount holds the file; its name is not needed any more.
  ::unlink(path.c_str());
  return why;
}

}  // namespace brantle::testing
