// The per-connection library path without the network: address text,
// numeric name lookup, error text and the two console lines. Every heap
// allocation in the timed loop is counted and reported per iteration.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "brantle/error.hpp"
#include "brantle/name_info.hpp"
#include "brantle/socket.hpp"
#include "brantle/socket_addr.hpp"
#include "console.hpp"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* ptr, std::size_t size);
void __libc_free(void* ptr);
}

namespace {
std::atomic<long> cxx_allocations{0};
std::atomic<long> c_allocations{0};

void* counted_new(std::size_t size) {
  cxx_allocations.fetch_add(1, std::memory_order_relaxed);
  // Straight to the C library's allocator, so one allocation counts once.
  void* block = __libc_malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}
}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void operator delete(void* block) noexcept { __libc_free(block); }
void operator delete[](void* block) noexcept { __libc_free(block); }
void operator delete(void* block, std::size_t /*size*/) noexcept { __libc_free(block); }
void operator delete[](void* block, std::size_t /*size*/) noexcept { __libc_free(block); }

// The C library's own allocations (getnameinfo, strerror and the like) are
// counted apart from those of the C++ code.
extern "C" {
void* malloc(std::size_t size) {
  c_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  c_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* ptr, std::size_t size) {
  c_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(ptr, size);
}
void free(void* ptr) { __libc_free(ptr); }
}

namespace {

constexpr std::int32_t numeric_lookup = brantle::ni_numerichost | brantle::ni_numericserv;

// Runs the benchmark loop and reports the allocations it made per pass:
// through operator new, and through malloc and its kin.
template <typename Body>
void counted(benchmark::State& state, Body body) {
  const long cxx_before = cxx_allocations.load(std::memory_order_relaxed);
  const long c_before = c_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    body();
  }
  const auto per_pass = [&](const std::atomic<long>& count, long before) {
    return benchmark::Counter(static_cast<double>(count.load(std::memory_order_relaxed) - before) /
                              static_cast<double>(state.iterations()));
  };
  state.counters["new_per_iter"] = per_pass(cxx_allocations, cxx_before);
  state.counters["malloc_per_iter"] = per_pass(c_allocations, c_before);
}

struct Storage {
  sockaddr_storage bytes{};
  socklen_t length = 0;

  brantle::SocketAddr addr() { return *brantle::SocketAddr::from_ptr(&bytes, length); }
};

Storage ipv4_peer() {
  Storage s;
  auto* four = reinterpret_cast<sockaddr_in*>(&s.bytes);
  four->sin_family = AF_INET;
  four->sin_port = htons(54321);
  four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s.length = sizeof(sockaddr_in);
  return s;
}

Storage ipv6_peer(const char* text) {
  Storage s;
  auto* six = reinterpret_cast<sockaddr_in6*>(&s.bytes);
  six->sin6_family = AF_INET6;
  six->sin6_port = htons(54321);
  ::inet_pton(AF_INET6, text, &six->sin6_addr);
  s.length = sizeof(sockaddr_in6);
  return s;
}

Storage unix_peer() {
  Storage s;
  auto* local = reinterpret_cast<sockaddr_un*>(&s.bytes);
  local->sun_family = AF_UNIX;
  std::strcpy(local->sun_path, "/run/brantle/peer.sock");
  s.length = sizeof(sockaddr_un);
  return s;
}

void BM_SocketAddrStrIpv4(benchmark::State& state) {
  Storage peer = ipv4_peer();
  counted(state, [&] { benchmark::DoNotOptimize(peer.addr().str()); });
}
BENCHMARK(BM_SocketAddrStrIpv4);

void BM_SocketAddrStrIpv6(benchmark::State& state) {
  Storage peer = ipv6_peer("::1");
  counted(state, [&] { benchmark::DoNotOptimize(peer.addr().str()); });
}
BENCHMARK(BM_SocketAddrStrIpv6);

void BM_SocketAddrStrUnix(benchmark::State& state) {
  Storage peer = unix_peer();
  counted(state, [&] { benchmark::DoNotOptimize(peer.addr().str()); });
}
BENCHMARK(BM_SocketAddrStrUnix);

void BM_NameInfoIpv6(benchmark::State& state) {
  Storage peer = ipv6_peer("::1");
  counted(state,
          [&] { benchmark::DoNotOptimize(brantle::name_info(peer.addr(), numeric_lookup)); });
}
BENCHMARK(BM_NameInfoIpv6);

void BM_NameInfoMappedIpv4(benchmark::State& state) {
  Storage peer = ipv6_peer("::ffff:127.0.0.1");
  counted(state,
          [&] { benchmark::DoNotOptimize(brantle::name_info(peer.addr(), numeric_lookup)); });
}
BENCHMARK(BM_NameInfoMappedIpv4);

void BM_ErrorStrSystem(benchmark::State& state) {
  const brantle::MessageError error = brantle::system_error(ECONNRESET);
  counted(state, [&] { benchmark::DoNotOptimize(error.str()); });
}
BENCHMARK(BM_ErrorStrSystem);

void BM_ErrorCaptureAndStr(benchmark::State& state) {
  counted(state, [&] { benchmark::DoNotOptimize(brantle::system_error(ECONNRESET).str()); });
}
BENCHMARK(BM_ErrorCaptureAndStr);

// Standard error goes to /dev/null for the loop, so each line costs its one
// write to the cheapest sink there is.
class StderrToNull {
 public:
  StderrToNull() : saved_(::dup(STDERR_FILENO)) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  StderrToNull(const StderrToNull&) = delete;
  StderrToNull(StderrToNull&&) = delete;
  StderrToNull& operator=(StderrToNull&&) = delete;
  StderrToNull& operator=(const StderrToNull&) = delete;
  ~StderrToNull() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

void BM_ConsoleLines(benchmark::State& state) {
  const brantle::NameInfo names{.host = "::ffff:127.0.0.1", .service = "54321"};
  const std::string data(64, 'x');
  const StderrToNull quiet;
  counted(state, [&] {
    listener::error_line(
        {"Accepted connection. Remote address: ", names.host, ", remote port: ", names.service});
    listener::error_line(
        {"Received from client: ", listener::Decimal(64).text(), " bytes, data: ", data});
  });
}
BENCHMARK(BM_ConsoleLines);

// The whole user-space share of one IPv4 connection: the 128-byte peer
// block that accept makes, the lookup and both lines.
void BM_ConnectionPathMappedIpv4(benchmark::State& state) {
  const Storage peer = ipv6_peer("::ffff:127.0.0.1");
  const StderrToNull quiet;
  counted(state, [&] {
    auto block = std::make_unique<std::byte[]>(brantle::Accepted::storage_size);
    std::memcpy(block.get(), &peer.bytes, peer.length);
    const auto addr = *brantle::SocketAddr::from_ptr(block.get(), peer.length);
    const auto names = brantle::name_info(addr, numeric_lookup);
    listener::error_line(
        {"Accepted connection. Remote address: ", names->host, ", remote port: ", names->service});
    std::array<char, 512> buffer{};
    std::memset(buffer.data(), 'x', 64);
    benchmark::DoNotOptimize(buffer);
    listener::error_line(
        {"Received from client: ", listener::Decimal(64).text(), " bytes, data: ",
         std::string_view(buffer.data(), ::strnlen(buffer.data(), buffer.size()))});
  });
}
BENCHMARK(BM_ConnectionPathMappedIpv4);

}  // namespace

BENCHMARK_MAIN();
