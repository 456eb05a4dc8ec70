#include "brantle/socket.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <utility>

namespace brantle {

static_assert(af_inet6 == AF_INET6);
static_assert(af_inet == AF_INET);
static_assert(af_unix == AF_UNIX);
static_assert(af_unspec == AF_UNSPEC);
static_assert(ai_passive == AI_PASSIVE);
static_assert(ipproto_ipv6 == IPPROTO_IPV6);
static_assert(ipv6_v6only == IPV6_V6ONLY);
static_assert(ni_numerichost == NI_NUMERICHOST);
static_assert(ni_numericserv == NI_NUMERICSERV);
static_assert(sock_stream == SOCK_STREAM);
static_assert(sol_socket == SOL_SOCKET);
static_assert(so_reuseaddr == SO_REUSEADDR);
static_assert(max_unix_path_len == sizeof(sockaddr_un::sun_path));
static_assert(Accepted::storage_size == sizeof(sockaddr_storage));

namespace {

// Failure of every socket call is exactly a return of -1; errno is read
// before anything else runs.
Result<void> void_or_error(int status) {
  if (status == -1) {
    return std::unexpected(last_system_error());
  }
  return {};
}

const sockaddr* system_addr(SocketAddr addr) noexcept {
  return reinterpret_cast<const sockaddr*>(addr.ptr());
}

}  // namespace

Accepted::Accepted(Socket connection, std::unique_ptr<std::byte[]> storage, std::uint32_t length)
    : socket(connection),
      addr(*SocketAddr::from_ptr(storage.get(), length)),
      storage_(std::move(storage)) {}

Result<Socket> Socket::create(std::int32_t family, std::int32_t sock_type, std::int32_t protocol) {
  const int descriptor = ::socket(family, sock_type, protocol);
  if (descriptor == -1) {
    return std::unexpected(last_system_error());
  }
  return Socket(descriptor);
}

Result<void> Socket::bind(SocketAddr addr) const {
  return void_or_error(::bind(descriptor_, system_addr(addr), addr.size()));
}

Result<void> Socket::listen(std::int32_t backlog) const {
  return void_or_error(::listen(descriptor_, backlog));
}

Result<Accepted> Socket::accept() const {
  // Zeroed, so bytes the system leaves unwritten read as zero.
  auto storage = std::make_unique<std::byte[]>(Accepted::storage_size);
  socklen_t length = Accepted::storage_size;
  const int descriptor = ::accept(descriptor_, reinterpret_cast<sockaddr*>(storage.get()), &length);
  if (descriptor == -1) {
    return std::unexpected(last_system_error());
  }
  // The system reports the full length of an address it had to cut short;
  // the record must never claim more bytes than its block holds.
  return Accepted(Socket(descriptor), std::move(storage),
                  std::min<std::uint32_t>(length, Accepted::storage_size));
}

Result<void> Socket::set_option_raw(std::int32_t level, std::int32_t name, const void* value,
                                    std::uint32_t length) const {
  return void_or_error(::setsockopt(descriptor_, level, name, value, length));
}

Result<void> Socket::get_option_raw(std::int32_t level, std::int32_t name, void* value,
                                    std::uint32_t* length) const {
  return void_or_error(::getsockopt(descriptor_, level, name, value, length));
}

MessageError Socket::option_size_error(std::uint32_t given, std::size_t wanted) {
  return MessageError("Socket.get_option: the system gave " + std::to_string(given) +
                      " bytes for a value of " + std::to_string(wanted));
}

Result<std::int32_t> Socket::recv(std::span<std::byte> buffer, std::int32_t flags) const {
  // Asking for no more than INT_MAX bytes keeps the count exact in 32 bits.
  const std::size_t asked = std::min<std::size_t>(buffer.size(), INT_MAX);
  const ssize_t count = ::recv(descriptor_, buffer.data(), asked, flags);
  if (count == -1) {
    return std::unexpected(last_system_error());
  }
  return static_cast<std::int32_t>(count);
}

Result<void> Socket::close() const { return void_or_error(::close(descriptor_)); }

Result<void> Socket::set_nonblocking(bool nonblocking) const {
  const int flags = ::fcntl(descriptor_, F_GETFL);
  if (flags == -1) {
    return std::unexpected(last_system_error());
  }
  const int wanted = nonblocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  if (wanted == flags) {
    return {};
  }
  return void_or_error(::fcntl(descriptor_, F_SETFL, wanted));
}

Result<bool> Socket::is_nonblocking() const {
  const int flags = ::fcntl(descriptor_, F_GETFL);
  if (flags == -1) {
    return std::unexpected(last_system_error());
  }
  return (flags & O_NONBLOCK) != 0;
}

}  // namespace brantle
