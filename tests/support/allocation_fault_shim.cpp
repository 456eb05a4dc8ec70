// SPDX-License-Identifier: MIT
// Test-only: fails one chosen heap allocation of a process it is preloaded
// into with LD_PRELOAD.
//
// BRANTLE_FAIL_ALLOCATION=N: the Nth call of malloc, calloc, realloc,
// reallocarray, memalign, posix_memalign, aligned_alloc, valloc or pvalloc,
// counted together, gives no memory (null, or ENOMEM for posix_memalign);
// every other call gets it from the C library. Operator new of the program
// comes down to malloc, so it is counted too.
//
// BRANTLE_ALLOCATION_LOG=PATH: when the Nth call comes, the line
// "failed allocation N" is appended to PATH, so a test can tell a run that
// met the failure from one that ended before it.
//
// Nothing here allocates or takes a lock: it runs inside the allocator's
// callers, the dynamic loader and stdio included. The process under test
// has one thread.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

long failing = -1;  // -1: not read yet, 0: none
long calls = 0;

// Decimal digits of `value` at the end of `out`; gives where they start.
char* digits_of(long value, char* end) {
  char* at = end;
  *--at = static_cast<char>('0' + (value % 10));
  for (value /= 10; value > 0; value /= 10) {
    *--at = static_cast<char>('0' + (value % 10));
  }
  return at;
}

void log_failure(long nth) {
  const char* path = std::getenv("BRANTLE_ALLOCATION_LOG");
  if (path == nullptr) {
    return;
  }
  const int saved = errno;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open(2) is variadic.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    constexpr char heading[] = "failed allocation ";
    std::array<char, sizeof heading + 24> line{};
    std::memcpy(line.data(), heading, sizeof heading - 1);
    char* const end = line.data() + line.size();
    *(end - 1) = '\n';
    char* const number = digits_of(nth, end - 1);
    const auto length = static_cast<std::size_t>(end - number);
    std::memmove(line.data() + sizeof heading - 1, number, length);
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), sizeof heading - 1 + length);
    ::close(fd);
  }
  errno = saved;
}

// Counts the call; true when it is the one to fail.
bool fails_now() {
  if (failing < 0) {
    const char* planned = std::getenv("BRANTLE_FAIL_ALLOCATION");
    failing = planned == nullptr ? 0 : std::strtol(planned, nullptr, 10);
  }
  if (++calls != failing) {
    return false;
  }
  log_failure(calls);
  errno = ENOMEM;
  return true;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return fails_now() ? nullptr : __libc_malloc(size); }

void* calloc(std::size_t count, std::size_t size) {
  return fails_now() ? nullptr : __libc_calloc(count, size);
}

// A realloc to size 0 frees and asks for nothing, so it is not counted.
void* realloc(void* memory, std::size_t size) {
  if (size != 0 && fails_now()) {
    return nullptr;
  }
  return __libc_realloc(memory, size);
}

void* reallocarray(void* memory, std::size_t count, std::size_t size) {
  std::size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  // The shim's own realloc, which counts it.
  return realloc(memory, total);  // NOLINT(cppcoreguidelines-no-malloc)
}

void* memalign(std::size_t alignment, std::size_t size) {
  return fails_now() ? nullptr : __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

int posix_memalign(void** memory, std::size_t alignment, std::size_t size) {
  if (fails_now()) {
    return ENOMEM;
  }
  void* const made = __libc_memalign(alignment, size);
  if (made == nullptr) {
    return ENOMEM;
  }
  *memory = made;
  return 0;
}

void* valloc(std::size_t size) {
  return memalign(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), size);
}

void* pvalloc(std::size_t size) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return memalign(page, (size + page - 1) / page * page);
}

}  // extern "C"
