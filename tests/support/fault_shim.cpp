// SPDX-License-Identifier: MIT
// Test-only fault injection, preloaded into the listener with LD_PRELOAD.
//
// BRANTLE_FAULTS lists faults as NAME@N=VALUE, comma-separated: the Nth call
// of NAME (every call, for N "*") fails with VALUE instead of reaching the
// system. For the socket calls, open (which the listener makes only to put
// /dev/null on a closed standard stream) and write and writev VALUE is the
// errno to fail with (the call returns -1); for getaddrinfo and getnameinfo
// it is the status to return, optionally with "/ERRNO" for EAI_SYSTEM. getaddrinfo
// also takes "empty" (success with no entries), "nulladdr" (one entry
// without an address) and "wildcard+loopback" (two entries, [::]:1081 then
// [::1]:1081). write and writev also take "short:K": the call takes only
// the first K bytes. accept also takes "addrlen:L": the call succeeds and
// then reports an address length of L.
//
// BRANTLE_FAULT_LOG names a file that gets one line per intercepted call
// but write and writev, with the call's arguments of interest, such as
// "close 4 -> 0" or "listen 3 10 -> 0", so tests can check which calls ran
// in which order and with what.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Fault {
  std::string value;
};

// Planned for every call of a name.
constexpr int every_call = 0;

struct Plan {
  std::map<std::string, std::map<int, Fault>> faults;
  std::map<std::string, int> calls;
  int log_fd = -1;
};

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

Plan& plan() {
  static Plan* const instance = [] {
    auto* made = new Plan;  // never freed: calls can come during exit
    if (const char* planned = std::getenv("BRANTLE_FAULTS")) {
      std::string_view rest(planned);
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const auto at = item.find('@');
        const auto eq = item.find('=');
        if (at == std::string_view::npos || eq == std::string_view::npos || eq < at) {
          continue;
        }
        const std::string name(item.substr(0, at));
        const std::string when(item.substr(at + 1, eq - at - 1));
        const int nth = when == "*" ? every_call : std::atoi(when.c_str());
        made->faults[name][nth] = Fault{std::string(item.substr(eq + 1))};
      }
    }
    if (const char* path = std::getenv("BRANTLE_FAULT_LOG")) {
      // The real open: the shim's own counts the program's calls.
      made->log_fd = real<int (*)(const char*, int, ...)>("open")(
          path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    return made;
  }();
  return *instance;
}

// Counts the call and gives the fault planned for it, if any.
std::optional<Fault> next_call(const char* name) {
  Plan& p = plan();
  const int nth = ++p.calls[name];
  const auto by_name = p.faults.find(name);
  if (by_name == p.faults.end()) {
    return std::nullopt;
  }
  for (const int planned : {nth, every_call}) {
    if (const auto fault = by_name->second.find(planned); fault != by_name->second.end()) {
      return fault->second;
    }
  }
  return std::nullopt;
}

// Leaves errno as the call set it: the program reads it right after.
void log_call(const char* name, std::initializer_list<long> arguments, long result) {
  const int fd = plan().log_fd;
  if (fd < 0) {
    return;
  }
  const int saved = errno;
  std::string line = name;
  for (const long argument : arguments) {
    line += ' ' + std::to_string(argument);
  }
  line += " -> " + std::to_string(result) + "\n";
  // The real write: the shim's own stands in for the program's.
  [[maybe_unused]] const ssize_t ignored =
      real<ssize_t (*)(int, const void*, size_t)>("write")(fd, line.data(), line.size());
  errno = saved;
}

// The K of "short:K", if the fault is one.
std::optional<std::size_t> short_by(const Fault& fault) {
  constexpr std::string_view prefix = "short:";
  if (!fault.value.starts_with(prefix)) {
    return std::nullopt;
  }
  return std::strtoul(fault.value.c_str() + prefix.size(), nullptr, 10);
}

// Fails a socket call: -1 with the planned errno.
int fail_with(const Fault& fault) {
  errno = std::atoi(fault.value.c_str());
  return -1;
}

// A resolver status, "STATUS" or "STATUS/ERRNO"; the errno goes with
// EAI_SYSTEM, whose cause the caller reads from errno.
int resolver_status(const Fault& fault) {
  if (const auto slash = fault.value.find('/'); slash != std::string::npos) {
    errno = std::atoi(fault.value.c_str() + slash + 1);
  }
  return std::atoi(fault.value.c_str());
}

// Lists made here, never by the resolver, are released here too.
addrinfo fake_entries[2];
sockaddr_in6 fake_addrs[2];

bool is_fake(const addrinfo* list) { return list == &fake_entries[0]; }

addrinfo* fake_list(std::string_view kind) {
  std::memset(fake_entries, 0, sizeof fake_entries);
  std::memset(fake_addrs, 0, sizeof fake_addrs);
  for (int i = 0; i < 2; ++i) {
    fake_addrs[i].sin6_family = AF_INET6;
    fake_addrs[i].sin6_port = htons(1081);
    fake_entries[i].ai_family = AF_INET6;
    fake_entries[i].ai_socktype = SOCK_STREAM;
    fake_entries[i].ai_protocol = IPPROTO_TCP;
    fake_entries[i].ai_addrlen = sizeof(sockaddr_in6);
    fake_entries[i].ai_addr = reinterpret_cast<sockaddr*>(&fake_addrs[i]);
  }
  fake_addrs[1].sin6_addr = in6addr_loopback;
  if (kind == "nulladdr") {
    fake_entries[0].ai_addr = nullptr;
  } else if (kind == "wildcard+loopback") {
    fake_entries[0].ai_next = &fake_entries[1];
  }
  return &fake_entries[0];
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list rest;
    va_start(rest, flags);
    mode = va_arg(rest, mode_t);
    va_end(rest);
  }
  const auto fault = next_call("open");
  const int result =
      fault ? fail_with(*fault) : real<int (*)(const char*, int, ...)>("open")(path, flags, mode);
  log_call("open", {flags}, result);
  return result;
}

int socket(int domain, int type, int protocol) {
  const auto fault = next_call("socket");
  const int result =
      fault ? fail_with(*fault) : real<int (*)(int, int, int)>("socket")(domain, type, protocol);
  log_call("socket", {domain}, result);
  return result;
}

int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  const auto fault = next_call("setsockopt");
  const int result = fault ? fail_with(*fault)
                           : real<int (*)(int, int, int, const void*, socklen_t)>("setsockopt")(
                                 fd, level, name, value, length);
  int as_int = 0;
  if (value != nullptr && length == sizeof as_int) {
    std::memcpy(&as_int, value, sizeof as_int);
  }
  log_call("setsockopt", {fd, level, name, as_int}, result);
  return result;
}

int bind(int fd, const sockaddr* addr, socklen_t length) {
  const auto fault = next_call("bind");
  const int result = fault
                         ? fail_with(*fault)
                         : real<int (*)(int, const sockaddr*, socklen_t)>("bind")(fd, addr, length);
  log_call("bind", {fd}, result);
  return result;
}

int listen(int fd, int backlog) {
  const auto fault = next_call("listen");
  const int result = fault ? fail_with(*fault) : real<int (*)(int, int)>("listen")(fd, backlog);
  log_call("listen", {fd, backlog}, result);
  return result;
}

int accept(int fd, sockaddr* addr, socklen_t* length) {
  constexpr std::string_view reported = "addrlen:";
  const auto fault = next_call("accept");
  const bool lies = fault && fault->value.starts_with(reported);
  const int result = fault && !lies
                         ? fail_with(*fault)
                         : real<int (*)(int, sockaddr*, socklen_t*)>("accept")(fd, addr, length);
  if (lies && result >= 0 && length != nullptr) {
    *length =
        static_cast<socklen_t>(std::strtoul(fault->value.c_str() + reported.size(), nullptr, 10));
  }
  log_call("accept", {fd}, result);
  return result;
}

ssize_t recv(int fd, void* buffer, size_t length, int flags) {
  const auto fault = next_call("recv");
  const ssize_t result =
      fault ? fail_with(*fault)
            : real<ssize_t (*)(int, void*, size_t, int)>("recv")(fd, buffer, length, flags);
  log_call("recv", {fd}, result);
  return result;
}

int close(int fd) {
  // Only the descriptors the program works with: the shim's own log and
  // whatever the runtime closes at start-up are not counted.
  if (fd == plan().log_fd || fd <= STDERR_FILENO) {
    return real<int (*)(int)>("close")(fd);
  }
  const auto fault = next_call("close");
  const int result = fault ? fail_with(*fault) : real<int (*)(int)>("close")(fd);
  log_call("close", {fd}, result);
  return result;
}

int getaddrinfo(const char* host, const char* service, const addrinfo* hints, addrinfo** list) {
  const auto fault = next_call("getaddrinfo");
  int result = 0;
  if (!fault) {
    result = real<int (*)(const char*, const char*, const addrinfo*, addrinfo**)>("getaddrinfo")(
        host, service, hints, list);
  } else if (fault->value == "empty") {
    *list = nullptr;
  } else if (fault->value == "nulladdr" || fault->value == "wildcard+loopback") {
    *list = fake_list(fault->value);
  } else {
    result = resolver_status(*fault);
  }
  log_call("getaddrinfo", {0}, result);
  return result;
}

void freeaddrinfo(addrinfo* list) {
  log_call("freeaddrinfo", {0}, 0);
  if (!is_fake(list)) {
    real<void (*)(addrinfo*)>("freeaddrinfo")(list);
  }
}

int getnameinfo(const sockaddr* addr, socklen_t length, char* host, socklen_t host_length,
                char* service, socklen_t service_length, int flags) {
  const auto fault = next_call("getnameinfo");
  int result = 0;
  if (fault) {
    result = resolver_status(*fault);
  } else {
    result = real<int (*)(const sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int)>(
        "getnameinfo")(addr, length, host, host_length, service, service_length, flags);
  }
  log_call("getnameinfo", {static_cast<long>(length)}, result);
  return result;
}

ssize_t write(int fd, const void* data, size_t size) {
  using Write = ssize_t (*)(int, const void*, size_t);
  const auto fault = fd == plan().log_fd ? std::nullopt : next_call("write");
  if (!fault) {
    return real<Write>("write")(fd, data, size);
  }
  if (const auto taken = short_by(*fault)) {
    return real<Write>("write")(fd, data, std::min(size, *taken));
  }
  return fail_with(*fault);
}

ssize_t writev(int fd, const iovec* pieces, int count) {
  using Writev = ssize_t (*)(int, const iovec*, int);
  const auto fault = next_call("writev");
  if (!fault) {
    return real<Writev>("writev")(fd, pieces, count);
  }
  const auto taken = short_by(*fault);
  if (!taken) {
    return fail_with(*fault);
  }
  // The same pieces, cut after the first K bytes.
  std::vector<iovec> cut;
  std::size_t left = *taken;
  for (int i = 0; i < count && left > 0; ++i) {
    const std::size_t part = std::min(pieces[i].iov_len, left);
    cut.push_back(iovec{.iov_base = pieces[i].iov_base, .iov_len = part});
    left -= part;
  }
  return real<Writev>("writev")(fd, cut.data(), static_cast<int>(cut.size()));
}

}  // extern "C"
