// SPDX-License-Identifier: MIT
// The per-connection library path without the network: address text,
// numeric name lookup, error text and the two console lines; then each
// wrapper of a system call beside the bare call it makes, in pairs named
// ...Raw and ...Brantle, on loopback or a socket pair. Every heap
// allocation in the timed loop is counted and reported per iteration.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "brantle/address.hpp"
#include "brantle/datagram_socket.hpp"
#include "brantle/error.hpp"
#include "brantle/listener.hpp"
#include "brantle/name_info.hpp"
#include "brantle/owned_fd.hpp"
#include "brantle/socket.hpp"
#include "brantle/socket_addr.hpp"
#include "brantle/stream.hpp"
#include "console.hpp"

extern "C" {
// These are glibc's own entry points, declared by hand because its headers do not offer them. The
// replacements below must call these and not malloc or free, which by then are the replacements
// themselves and would call themselves without end.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* ptr, std::size_t size);
void __libc_free(void* ptr);
}

namespace {
// Both totals cover the whole process and are never reset, so a reader takes one value before and
// one after and subtracts. They are initialised at compile time, so allocations made by static
// initialisers before main already find them ready. Relaxed order is enough because they guard no
// other data.
std::atomic<long> cxx_allocations{0};
std::atomic<long> c_allocations{0};

// The count goes up before the attempt, so a request that then fails is counted as well. A size of
// zero is raised to one, since operator new has to return a pointer that is not null.
void* counted_new(std::size_t size) {
  cxx_allocations.fetch_add(1, std::memory_order_relaxed);
  // Straight to the C library's allocator, so one allocation counts once.
  void* block = __libc_malloc(size == 0 ? 1 : size);
  // The C allocator reports exhaustion with null, while callers of plain operator new expect an
  // exception and do not test the pointer.
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}
}  // namespace

// Replacing the global operators counts allocations from the C++ library and the code linked in,
// not just those written here. They must stay outside the unnamed namespace, since replacements
// have to be global.
void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
// Memory from counted_new comes from __libc_malloc, so it goes back through __libc_free. Frees are
// not counted, and the sized forms ignore the size because the allocator keeps its own record of
// it.
void operator delete(void* block) noexcept { __libc_free(block); }
void operator delete[](void* block) noexcept { __libc_free(block); }
void operator delete(void* block, std::size_t /*size*/) noexcept { __libc_free(block); }
void operator delete[](void* block, std::size_t /*size*/) noexcept { __libc_free(block); }

// The C library's own allocations (getnameinfo, strerror and the like) are
// counted apart from those of the C++ code.
extern "C" {
// A malloc defined in the program takes the place of glibc's for the C library's own calls too,
// which is how allocations inside getnameinfo show up. Nothing here may allocate before the __libc
// call, or malloc would enter itself again.
void* malloc(std::size_t size) {
  c_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  c_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
// One call counts as one allocation, whether the block grows in place, moves or shrinks, so the
// figure is calls made and not blocks obtained.
void* realloc(void* ptr, std::size_t size) {
  c_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(ptr, size);
}
void free(void* ptr) { __libc_free(ptr); }
}

namespace {

// With both numeric flags the lookup only formats the address and port as text, so no name server
// or services file enters the timing.
constexpr std::int32_t numeric_lookup = brantle::ni_numerichost | brantle::ni_numericserv;

// Runs the benchmark loop and reports the allocations it made per pass:
// through operator new, and through malloc and its kin.
template <typename Body>
void counted(benchmark::State& state, Body body) {
  // The totals are read after the caller's setup and just before the loop, so what the setup
  // allocated falls out of the difference.
  const long cxx_before = cxx_allocations.load(std::memory_order_relaxed);
  const long c_before = c_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    body();
  }
  // Divides the growth of one total by the passes run. If 1000 passes raise it by 2000, the report
  // shows 2. A fraction points to an allocation that does not happen on each pass.
  const auto per_pass = [&](const std::atomic<long>& count, long before) {
    return benchmark::Counter(static_cast<double>(count.load(std::memory_order_relaxed) - before) /
                              static_cast<double>(state.iterations()));
  };
  // The order of these two lines matters. Adding an entry to the counters map allocates through
  // operator new, but the right side is worked out first, so that entry is not in the figure. It
  // reaches __libc_malloc directly and so leaves c_allocations alone for the next line. Swapped,
  // the first entry would be counted in new_per_iter.
  state.counters["new_per_iter"] = per_pass(cxx_allocations, cxx_before);
  state.counters["malloc_per_iter"] = per_pass(c_allocations, c_before);
}

// Holds the bytes of a socket address together with how many of them are in use. The makers below
// fill in the family and the length; a fresh Storage has length 0 and describes no address yet.
struct Storage {
  sockaddr_storage bytes{};
  socklen_t length = 0;

  // The result is dereferenced without a test, so call this only on a Storage that one of the
  // makers has filled. The address is made from a pointer to this object's bytes, so keep the
  // Storage alive while it is in use.
  brantle::SocketAddr addr() { return *brantle::SocketAddr::from_ptr(&bytes, length); }
};

// Port and address are stored in network byte order, as the kernel would deliver them. The
// five-digit port makes the text of the port as long as it can get.
Storage ipv4_peer() {
  Storage s;
  auto* four = reinterpret_cast<sockaddr_in*>(&s.bytes);
  four->sin_family = AF_INET;
  four->sin_port = htons(54321);
  four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s.length = sizeof(sockaddr_in);
  return s;
}

// The text must be a valid IPv6 literal, because the result of inet_pton is not looked at. Flow
// label and scope stay zero from the initialised bytes, so no scope suffix is called for in the
// text.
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
  // The path is 22 characters and a terminator, well inside the 108 bytes of sun_path. The length
  // set below covers the whole structure, so the zero bytes after the path count as part of the
  // address and a reader has to stop at the first one.
  std::strcpy(local->sun_path, "/run/brantle/peer.sock");
  s.length = sizeof(sockaddr_un);
  return s;
}

// The address is built inside the loop, so each pass pays for from_ptr as well as for the text.
// DoNotOptimize keeps the compiler from dropping a string that nobody reads.
void BM_SocketAddrStrIpv4(benchmark::State& state) {
  Storage peer = ipv4_peer();
  counted(state, [&] { benchmark::DoNotOptimize(peer.addr().str()); });
}
// Registration runs in a static initialiser, before main, and the order of these lines is the
// order of the report.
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

// An IPv4 client of a dual-stack IPv6 socket appears with a mapped address like this one, so this
// is the lookup such a connection needs.
void BM_NameInfoMappedIpv4(benchmark::State& state) {
  Storage peer = ipv6_peer("::ffff:127.0.0.1");
  counted(state,
          [&] { benchmark::DoNotOptimize(brantle::name_info(peer.addr(), numeric_lookup)); });
}
BENCHMARK(BM_NameInfoMappedIpv4);

// The error is made once, outside the loop, so only turning it into text is timed.
// BM_ErrorCaptureAndStr makes it anew on each pass, and the gap between the two is the price of
// the capture.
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
  // The original descriptor is duplicated in the member initialiser, before the body points
  // standard error elsewhere. Done later, the copy would refer to /dev/null and the destructor
  // could not bring the original back.
  StderrToNull() : saved_(::dup(STDERR_FILENO)) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  // A copy would hold the same saved_ number, and the second destructor would then restore from
  // and close a descriptor that is no longer its own.
  StderrToNull(const StderrToNull&) = delete;
  StderrToNull(StderrToNull&&) = delete;
  StderrToNull& operator=(StderrToNull&&) = delete;
  StderrToNull& operator=(const StderrToNull&) = delete;
  ~StderrToNull() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  // A duplicate of the original standard error, owned by this object and closed once it has been
  // put back.
  int saved_;
};

void BM_ConsoleLines(benchmark::State& state) {
  const brantle::NameInfo names{.host = "::ffff:127.0.0.1", .service = "54321"};
  const std::string data(64, 'x');
  // Created before counted and destroyed after it, so the open and dup2 calls stay out of the
  // timing and standard error is back when the function returns.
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
    // Allocated on each pass on purpose, so that new_per_iter includes it. Only the 28 bytes of
    // the IPv6 address are then copied in; the rest of the block stays zero.
    auto block = std::make_unique<std::byte[]>(brantle::Accepted::storage_size);
    std::memcpy(block.get(), &peer.bytes, peer.length);
    const auto addr = *brantle::SocketAddr::from_ptr(block.get(), peer.length);
    const auto names = brantle::name_info(addr, numeric_lookup);
    listener::error_line(
        {"Accepted connection. Remote address: ", names->host, ", remote port: ", names->service});
    // The 512 bytes start as zero and 64 are filled, so the strnlen below stops at index 64 and
    // the line carries 64 characters.
    std::array<char, 512> buffer{};
    std::memset(buffer.data(), 'x', 64);
    // The compiler must now assume that the buffer may have been read or changed. Otherwise it
    // could work out the length of 64 in advance and drop the scan being timed.
    benchmark::DoNotOptimize(buffer);
    listener::error_line(
        {"Received from client: ", listener::Decimal(64).text(), " bytes, data: ",
         std::string_view(buffer.data(), ::strnlen(buffer.data(), buffer.size()))});
  });
}
BENCHMARK(BM_ConnectionPathMappedIpv4);

// As counted, for a benchmark whose setup can fail: it then stops with the
// reason rather than timing errors.
template <typename Body>
void counted_if(benchmark::State& state, bool ready, const char* setup, Body body) {
  // The caller works out ready before the call, so setup steps placed in that argument run once
  // and untimed. On failure the function returns without entering the loop, and the body never
  // sees the bad descriptors.
  if (!ready) {
    state.SkipWithError(setup);
    return;
  }
  counted(state, body);
}

// The descriptors of one benchmark's setup, closed when it ends.

class Descriptors {
 public:
  Descriptors() = default;
  Descriptors(const Descriptors&) = delete;
  Descriptors& operator=(const Descriptors&) = delete;
  Descriptors(Descriptors&&) = delete;
  Descriptors& operator=(Descriptors&&) = delete;
  // Helpers store a descriptor here before they test the later steps, so a setup that fails
  // halfway is cleaned up too. Declare the object ahead of whatever uses its descriptors, so that
  // it is destroyed last.
  ~Descriptors() {
    for (const int fd : fds_) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  // Takes over closing the descriptor and returns it unchanged, even when negative, so it can be
  // wrapped round a system call and the result tested as usual. A failed call's -1 leaves its slot
  // free for the next one.
  int keep(int fd) {
    // Takes the first free slot. There are four, and the largest setup, connected_tcp, fills
    // three: listener, client and accepted end. With no slot free the number is returned but not
    // recorded, so a larger setup needs a larger array.
    for (int& slot : fds_) {
      if (slot < 0) {
        slot = fd;
        break;
      }
    }
    return fd;
  }

 private:
  // The slots must start at -1 and not at zero: 0 is a valid descriptor, so zeroed slots would
  // look taken and the destructor would close standard input.
  std::array<int, 4> fds_{-1, -1, -1, -1};
};

// The port is left at zero, which asks bind for a free one, so runs do not compete for a fixed
// number. Use getsockname afterwards to learn which it was.
sockaddr_in loopback_any_port() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A UDP socket on 127.0.0.1, a port the system picks; -1 on failure.
int bound_udp(Descriptors& fds) {
  const int fd = fds.keep(::socket(AF_INET, SOCK_DGRAM, 0));
  const sockaddr_in any = loopback_any_port();
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return -1;
  }
  return fd;
}

// A connected TCP client on loopback (its accepted end is kept open too); -1 on failure.
int connected_tcp(Descriptors& fds) {
  const int server = fds.keep(::socket(AF_INET, SOCK_STREAM, 0));
  const int client = fds.keep(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr = loopback_any_port();
  socklen_t length = sizeof addr;
  auto* const generic = reinterpret_cast<sockaddr*>(&addr);
  // The steps depend on their order: getsockname overwrites addr with the port that bind chose,
  // and connect then uses it. One thread is enough, because the kernel completes the handshake for
  // a listening socket and connect returns before accept is called.
  if (server < 0 || client < 0 || ::bind(server, generic, sizeof addr) != 0 ||
      ::listen(server, 1) != 0 || ::getsockname(server, generic, &length) != 0 ||
      ::connect(client, generic, length) != 0 || fds.keep(::accept(server, nullptr, nullptr)) < 0) {
    return -1;
  }
  return client;
}

// Both ends of a local stream socket pair; {-1, -1} on failure.
std::pair<int, int> stream_pair(Descriptors& fds) {
  std::array<int, 2> ends{-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends.data()) != 0) {
    return {-1, -1};
  }
  return {fds.keep(ends[0]), fds.keep(ends[1])};
}

// getsockname or getpeername into a caller's sockaddr_storage.
using NameCall = int (*)(int, sockaddr*, socklen_t*);
void raw_name(benchmark::State& state, int fd, NameCall call) {
  counted_if(state, fd >= 0, "socket setup", [&] {
    sockaddr_storage addr;  // NOLINT(cppcoreguidelines-pro-type-member-init): the call fills it
    // Set again on each pass, because the call reads it as the room available and overwrites it
    // with the size used. Left over from an IPv4 name it would be 16, and a longer name would be
    // cut.
    socklen_t length = sizeof addr;
    benchmark::DoNotOptimize(call(fd, reinterpret_cast<sockaddr*>(&addr), &length));
    benchmark::DoNotOptimize(addr);
  });
}

void BM_GetsocknameRaw(benchmark::State& state) {
  Descriptors fds;
  raw_name(state, bound_udp(fds), ::getsockname);
}
BENCHMARK(BM_GetsocknameRaw);

void BM_GetsocknameBrantle(benchmark::State& state) {
  Descriptors fds;
  // A failed setup gives a Socket holding -1, which the descriptor test below turns into a skipped
  // benchmark. Closing is left to fds, which outlives the Socket.
  const brantle::Socket socket(bound_udp(fds));
  counted_if(state, socket.descriptor() >= 0, "bound UDP socket",
             [&] { benchmark::DoNotOptimize(socket.local_addr()); });
}
BENCHMARK(BM_GetsocknameBrantle);

void BM_GetpeernameRaw(benchmark::State& state) {
  Descriptors fds;
  raw_name(state, connected_tcp(fds), ::getpeername);
}
BENCHMARK(BM_GetpeernameRaw);

void BM_GetpeernameBrantle(benchmark::State& state) {
  Descriptors fds;
  const brantle::Socket socket(connected_tcp(fds));
  counted_if(state, socket.descriptor() >= 0, "connected TCP socket",
             [&] { benchmark::DoNotOptimize(socket.peer_addr()); });
}
BENCHMARK(BM_GetpeernameBrantle);

void BM_GetsockoptRaw(benchmark::State& state) {
  Descriptors fds;
  const int fd = bound_udp(fds);
  counted_if(state, fd >= 0, "bound UDP socket", [&] {
    int type = 0;
    socklen_t length = sizeof type;
    benchmark::DoNotOptimize(::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length));
    benchmark::DoNotOptimize(type);
  });
}
BENCHMARK(BM_GetsockoptRaw);

void BM_GetsockoptBrantle(benchmark::State& state) {
  Descriptors fds;
  const brantle::Socket socket(bound_udp(fds));
  counted_if(state, socket.descriptor() >= 0, "bound UDP socket", [&] {
    benchmark::DoNotOptimize(
        socket.get_option<std::int32_t>(brantle::sol_socket, brantle::so_type));
  });
}
BENCHMARK(BM_GetsockoptBrantle);

void BM_SetReadTimeoutRaw(benchmark::State& state) {
  Descriptors fds;
  const int fd = bound_udp(fds);
  counted_if(state, fd >= 0, "bound UDP socket", [&] {
    // The same 1.5 seconds that BM_SetReadTimeoutBrantle passes as 1500 milliseconds. Nothing
    // waits that long, as the call only stores the limit.
    const timeval timeout{.tv_sec = 1, .tv_usec = 500'000};
    benchmark::DoNotOptimize(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout));
  });
}
BENCHMARK(BM_SetReadTimeoutRaw);

void BM_SetReadTimeoutBrantle(benchmark::State& state) {
  Descriptors fds;
  const brantle::Socket socket(bound_udp(fds));
  counted_if(state, socket.descriptor() >= 0, "bound UDP socket", [&] {
    benchmark::DoNotOptimize(socket.set_read_timeout(std::chrono::milliseconds(1500)));
  });
}
BENCHMARK(BM_SetReadTimeoutBrantle);

// One byte there and back on a local stream pair: a send and a recv.
void BM_SendRecvRaw(benchmark::State& state) {
  Descriptors fds;
  const auto [near, far] = stream_pair(fds);
  // stream_pair gives two good ends or two of -1, so testing one is enough. Each pass sends first
  // and then takes the byte out, so recv always finds data waiting and the socket buffer never
  // fills up.
  counted_if(state, near >= 0, "socket pair", [&] {
    char byte = 'x';
    benchmark::DoNotOptimize(::send(near, &byte, 1, MSG_NOSIGNAL));
    benchmark::DoNotOptimize(::recv(far, &byte, 1, 0));
  });
}
BENCHMARK(BM_SendRecvRaw);

void BM_SendRecvBrantle(benchmark::State& state) {
  Descriptors fds;
  const auto [near_fd, far_fd] = stream_pair(fds);
  const brantle::Socket near(near_fd);
  const brantle::Socket far(far_fd);
  counted_if(state, near_fd >= 0, "socket pair", [&] {
    std::array<std::byte, 1> byte{std::byte{'x'}};
    benchmark::DoNotOptimize(near.send(byte, brantle::msg_nosignal));
    benchmark::DoNotOptimize(far.recv(byte, 0));
  });
}
BENCHMARK(BM_SendRecvBrantle);

// One datagram from a UDP socket on loopback to itself, and back out.
void BM_SendtoRecvfromRaw(benchmark::State& state) {
  Descriptors fds;
  const int fd = bound_udp(fds);
  sockaddr_storage self{};
  socklen_t self_length = sizeof self;
  // getsockname sits in the condition, so self holds the socket's real port before the first pass
  // and a failure there skips the benchmark.
  counted_if(
      state, fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_length) == 0,
      "bound UDP socket", [&] {
        // Four bytes are sent and eight offered for receiving, so the datagram comes back whole.
        std::array<char, 8> payload{'p', 'i', 'n', 'g'};
        benchmark::DoNotOptimize(::sendto(fd, payload.data(), 4, 0,
                                          reinterpret_cast<const sockaddr*>(&self), self_length));
        sockaddr_storage from;  // NOLINT(cppcoreguidelines-pro-type-member-init): the call fills it
        socklen_t from_length = sizeof from;
        benchmark::DoNotOptimize(::recvfrom(fd, payload.data(), payload.size(), 0,
                                            reinterpret_cast<sockaddr*>(&from), &from_length));
        benchmark::DoNotOptimize(from);
      });
}
BENCHMARK(BM_SendtoRecvfromRaw);

void BM_SendtoRecvfromBrantle(benchmark::State& state) {
  Descriptors fds;
  const brantle::Socket socket(bound_udp(fds));
  const auto self = socket.local_addr();
  // The empty address only gives the name a value when the lookup failed. In that case counted_if
  // skips the loop, so it is never sent to.
  const brantle::SocketAddr to = self ? self->view() : brantle::SocketAddr();
  counted_if(state, self.has_value(), "bound UDP socket", [&] {
    std::array<std::byte, 8> payload{std::byte{'p'}, std::byte{'i'}, std::byte{'n'},
                                     std::byte{'g'}};
    benchmark::DoNotOptimize(socket.send_to(std::span(payload).first(4), 0, to));
    benchmark::DoNotOptimize(socket.recv_from(payload, 0));
  });
}
BENCHMARK(BM_SendtoRecvfromBrantle);

// The owning layer's calls on the same pairs: each is the handle's call
// with MSG_NOSIGNAL, so it should cost what the raw pair above costs.
void BM_StreamSendRecvBrantle(benchmark::State& state) {
  // The two streams own their descriptors and close them when pair goes out of scope, so no
  // Descriptors object is needed here.
  auto pair = brantle::Stream::pair();
  counted_if(state, pair.has_value(), "stream pair", [&] {
    std::array<std::byte, 1> byte{std::byte{'x'}};
    benchmark::DoNotOptimize((*pair)[0].send(byte));
    benchmark::DoNotOptimize((*pair)[1].recv(byte));
  });
}
BENCHMARK(BM_StreamSendRecvBrantle);

// A whole 64-byte message each way: one call each when the buffer has room.
void BM_SendAllRecvExactRaw(benchmark::State& state) {
  Descriptors fds;
  const auto [near, far] = stream_pair(fds);
  counted_if(state, near >= 0, "socket pair", [&] {
    std::array<char, 64> message{};
    std::size_t sent = 0;
    // A stream may take fewer bytes than offered, so the loop goes on from sent. If a call took 40
    // of the 64, the next would offer the 24 from offset 40. Zero or an error ends it, so a broken
    // pair cannot spin for ever.
    while (sent < message.size()) {
      const ssize_t n = ::send(near, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
    std::size_t got = 0;
    while (got < message.size()) {
      const ssize_t n = ::recv(far, message.data() + got, message.size() - got, 0);
      if (n <= 0) {
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    benchmark::DoNotOptimize(got);
  });
}
BENCHMARK(BM_SendAllRecvExactRaw);

void BM_SendAllRecvExactBrantle(benchmark::State& state) {
  auto pair = brantle::Stream::pair();
  counted_if(state, pair.has_value(), "stream pair", [&] {
    std::array<std::byte, 64> message{};
    benchmark::DoNotOptimize((*pair)[0].send_all(message));
    benchmark::DoNotOptimize((*pair)[1].recv_exact(message));
  });
}
BENCHMARK(BM_SendAllRecvExactBrantle);

// The same exchange as BM_SendAllRecvExactBrantle but with a five-second limit on each call, so
// the difference between the two is what the limit costs when data is ready at once.
void BM_SendAllRecvExactTimedBrantle(benchmark::State& state) {
  auto pair = brantle::Stream::pair();
  counted_if(state, pair.has_value(), "stream pair", [&] {
    std::array<std::byte, 64> message{};
    benchmark::DoNotOptimize((*pair)[0].send_all(message, std::chrono::seconds(5)));
    benchmark::DoNotOptimize((*pair)[1].recv_exact(message, std::chrono::seconds(5)));
  });
}
BENCHMARK(BM_SendAllRecvExactTimedBrantle);

void BM_DatagramSendtoRecvfromBrantle(benchmark::State& state) {
  auto socket = brantle::DatagramSocket::bind(brantle::Address::from_ip("127.0.0.1", 0).value());
  // Without a socket there is nothing to ask for an address, so an empty result stands in. The
  // condition below tests the socket first and then self, before either is dereferenced in the
  // loop.
  const auto self = socket ? socket->local_addr() : brantle::Result<brantle::Address>();
  counted_if(state, socket.has_value() && self.has_value(), "bound UDP socket", [&] {
    std::array<std::byte, 8> payload{std::byte{'p'}, std::byte{'i'}, std::byte{'n'},
                                     std::byte{'g'}};
    benchmark::DoNotOptimize(socket->send_to(std::span(payload).first(4), *self));
    benchmark::DoNotOptimize(socket->recv_from(payload));
  });
}
BENCHMARK(BM_DatagramSendtoRecvfromBrantle);

// A typed option against the setsockopt it makes.
void BM_SetNodelayRaw(benchmark::State& state) {
  Descriptors fds;
  const int fd = connected_tcp(fds);
  counted_if(state, fd >= 0, "TCP connection", [&] {
    const int on = 1;
    benchmark::DoNotOptimize(::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on));
  });
}
BENCHMARK(BM_SetNodelayRaw);

void BM_SetNodelayBrantle(benchmark::State& state) {
  Descriptors fds;
  const int fd = connected_tcp(fds);
  // Borrowed for the loop: the setup's descriptors close it.
  brantle::Stream stream{brantle::OwnedFd(fd)};
  counted_if(state, fd >= 0, "TCP connection",
             [&] { benchmark::DoNotOptimize(stream.set_nodelay(true)); });
  // Must come before the end of the scope. Otherwise stream would close the descriptor and fds
  // would close the same number again, by which time it could belong to something else.
  static_cast<void>(stream.release());
}
BENCHMARK(BM_SetNodelayBrantle);

// Shutting down a side that is already shut succeeds again on a local
// pair, so every pass makes the same call.
void BM_ShutdownRaw(benchmark::State& state) {
  Descriptors fds;
  const int fd = stream_pair(fds).first;
  // The first shutdown happens in the condition, outside the timing, so even the first timed pass
  // shuts a side that is already shut. The other end stays open in fds throughout.
  counted_if(state, fd >= 0 && ::shutdown(fd, SHUT_RD) == 0, "socket pair",
             [&] { benchmark::DoNotOptimize(::shutdown(fd, SHUT_RD)); });
}
BENCHMARK(BM_ShutdownRaw);

void BM_ShutdownBrantle(benchmark::State& state) {
  Descriptors fds;
  const brantle::Socket socket(stream_pair(fds).first);
  counted_if(state, socket.descriptor() >= 0 && socket.shutdown(brantle::shut_rd).has_value(),
             "socket pair", [&] { benchmark::DoNotOptimize(socket.shutdown(brantle::shut_rd)); });
}
BENCHMARK(BM_ShutdownBrantle);

void BM_SocketCloseRaw(benchmark::State& state) {
  counted(state, [&] {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    benchmark::DoNotOptimize(fd);
    ::close(fd);
  });
}
BENCHMARK(BM_SocketCloseRaw);

void BM_SocketCloseBrantle(benchmark::State& state) {
  counted(state, [&] {
    // The socket is closed by its destructor at the end of each pass, so opening and closing are
    // both timed, as in the raw version.
    auto owned = brantle::DatagramSocket::open(brantle::Family::local);
    benchmark::DoNotOptimize(owned);
  });
}
BENCHMARK(BM_SocketCloseBrantle);

void BM_SocketPairCloseRaw(benchmark::State& state) {
  counted(state, [&] {
    std::array<int, 2> ends{-1, -1};
    benchmark::DoNotOptimize(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()));
    ::close(ends[0]);
    ::close(ends[1]);
  });
}
BENCHMARK(BM_SocketPairCloseRaw);

void BM_SocketPairCloseBrantle(benchmark::State& state) {
  counted(state, [&] {
    auto pair = brantle::Stream::pair();
    benchmark::DoNotOptimize(pair);
  });
}
BENCHMARK(BM_SocketPairCloseBrantle);

// A listening socket on 127.0.0.1 and its address; -1 on failure.
int listening_tcp(Descriptors& fds, sockaddr_in& addr) {
  const int server = fds.keep(::socket(AF_INET, SOCK_STREAM, 0));
  addr = loopback_any_port();
  socklen_t length = sizeof addr;
  auto* const generic = reinterpret_cast<sockaddr*>(&addr);
  // getsockname replaces the zero port in the caller's addr with the one bind chose, and clients
  // need that to connect. After a failure addr may be only partly filled, so test the returned
  // descriptor before using it.
  if (server < 0 || ::bind(server, generic, sizeof addr) != 0 || ::listen(server, 8) != 0 ||
      ::getsockname(server, generic, &length) != 0) {
    return -1;
  }
  return server;
}

// One pass: a client connects, the server takes the connection with its
// peer's address, both close. The client resets rather than closing, so no
// pass leaves a TIME_WAIT entry behind to slow the later ones; its calls
// are the same either way.
void reset_and_close(int client) {
  // Lingering switched on with a time of zero makes close send a reset and drop the connection at
  // once, instead of the usual exchange of FINs.
  const linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(client);
}

// Makes the client connection and hands both descriptors to accept_one, which must take exactly
// one connection and close it and the client. Anything less would leave a connection queued or a
// descriptor open on each pass, until the backlog of 8 or the descriptor limit is reached.
template <typename Accept>
void accept_loop(benchmark::State& state, Accept accept_one) {
  Descriptors fds;
  sockaddr_in addr{};
  const int server = listening_tcp(fds, addr);
  counted_if(state, server >= 0, "listening socket", [&] {
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the handshake while the connection waits in the backlog, so connect
    // returns before anyone has accepted and one thread can play both sides.
    benchmark::DoNotOptimize(
        ::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr));
    accept_one(server, client);
  });
}

void BM_AcceptRaw(benchmark::State& state) {
  accept_loop(state, [](int server, int client) {
    sockaddr_storage peer;  // NOLINT(cppcoreguidelines-pro-type-member-init): accept4 fills it
    socklen_t length = sizeof peer;
    const int connection = ::accept4(server, reinterpret_cast<sockaddr*>(&peer), &length, 0);
    benchmark::DoNotOptimize(peer);
    // The client's reset is sent before the accepted end is closed. BM_ListenerAcceptBrantle keeps
    // the same order, since its connection is destroyed only when the lambda ends.
    reset_and_close(client);
    ::close(connection);
  });
}
BENCHMARK(BM_AcceptRaw);

void BM_ListenerAcceptBrantle(benchmark::State& state) {
  accept_loop(state, [](int server, int client) {
    // Borrowed for the call: the benchmark's setup closes the server.
    brantle::Listener listening{brantle::OwnedFd(server)};
    auto connection = listening.accept();
    benchmark::DoNotOptimize(connection);
    // Without this the listener's destructor would close the server at the end of the first pass,
    // and later passes would have nothing to connect to.
    static_cast<void>(listening.release());
    reset_and_close(client);
  });
}
BENCHMARK(BM_ListenerAcceptBrantle);

// What Address::parse replaces: inet_pton and htons into the family's layout.
int parse_raw(sockaddr_in& addr, const char* ip) {
  addr.sin_family = AF_INET;
  addr.sin_port = htons(1081);
  return ::inet_pton(AF_INET, ip, &addr.sin_addr);
}

// The type of addr picks the overload, so parse_raw_loop needs only the layout as its template
// argument. The result is that of inet_pton: 1 for a good address, 0 for text it cannot read.
int parse_raw(sockaddr_in6& addr, const char* ip) {
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(1081);
  return ::inet_pton(AF_INET6, ip, &addr.sin6_addr);
}

template <typename Layout>
void parse_raw_loop(benchmark::State& state, const char* ip) {
  // Hides the text's value from the compiler, which could otherwise use what it knows of the
  // literal to shorten the work in the loop.
  benchmark::DoNotOptimize(ip);
  counted(state, [&] {
    Layout addr{};
    benchmark::DoNotOptimize(parse_raw(addr, ip));
    benchmark::DoNotOptimize(addr);
  });
}

void BM_ParseBrantle(benchmark::State& state, std::string_view text) {
  benchmark::DoNotOptimize(text);
  counted(state, [&] { benchmark::DoNotOptimize(brantle::Address::parse(text)); });
}
void BM_ParseRawIpv4(benchmark::State& state) { parse_raw_loop<sockaddr_in>(state, "127.0.0.1"); }
void BM_ParseRawIpv6(benchmark::State& state) { parse_raw_loop<sockaddr_in6>(state, "::1"); }
BENCHMARK(BM_ParseRawIpv4);
// The capture form passes the text as an extra argument and adds the label to the name, giving
// BM_ParseBrantle/ipv4. The lines alternate so that each raw result is reported next to its
// counterpart.
BENCHMARK_CAPTURE(BM_ParseBrantle, ipv4, "127.0.0.1:1081");
BENCHMARK(BM_ParseRawIpv6);
BENCHMARK_CAPTURE(BM_ParseBrantle, ipv6, "[::1]:1081");

// from_ip makes the same layout from an IP text and a port number, with
// no port text to read.
void BM_FromIpBrantle(benchmark::State& state, std::string_view ip) {
  benchmark::DoNotOptimize(ip);
  counted(state, [&] { benchmark::DoNotOptimize(brantle::Address::from_ip(ip, 1081)); });
}
BENCHMARK_CAPTURE(BM_FromIpBrantle, ipv4, "127.0.0.1");
BENCHMARK_CAPTURE(BM_FromIpBrantle, ipv6, "::1");

// A local name: the family and the path copied into sockaddr_un.
void BM_FromPathRaw(benchmark::State& state) {
  const std::string_view path = "/run/brantle/example.sock";
  benchmark::DoNotOptimize(path);
  counted(state, [&] {
    // Zeroing comes first because the copy below brings no terminator: the view holds 25
    // characters, and the zero at index 25 of sun_path ends the string.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    benchmark::DoNotOptimize(addr);
  });
}
BENCHMARK(BM_FromPathRaw);

void BM_FromPathBrantle(benchmark::State& state) {
  const std::string_view path = "/run/brantle/example.sock";
  benchmark::DoNotOptimize(path);
  counted(state, [&] { benchmark::DoNotOptimize(brantle::Address::from_path(path)); });
}
BENCHMARK(BM_FromPathBrantle);

// Keeping an IPv6 peer's 28 bytes past the value that held them.
void BM_CopyAddressRaw(benchmark::State& state) {
  Storage peer = ipv6_peer("::1");
  counted(state, [&] {
    // The full 128 bytes are zeroed and 28 of them overwritten, so both steps are part of the raw
    // cost.
    sockaddr_storage kept{};
    std::memcpy(&kept, &peer.bytes, peer.length);
    benchmark::DoNotOptimize(kept);
  });
}
BENCHMARK(BM_CopyAddressRaw);

void BM_CopyAddressBrantle(benchmark::State& state) {
  Storage peer = ipv6_peer("::1");
  counted(state, [&] { benchmark::DoNotOptimize(brantle::Address::from(peer.addr())); });
}
BENCHMARK(BM_CopyAddressBrantle);

}  // namespace

// Expands to main, which reads the benchmark flags and runs what was registered above. It has to
// stand outside the unnamed namespace, because main must be a global function.
BENCHMARK_MAIN();
