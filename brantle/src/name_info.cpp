#include "brantle/name_info.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

namespace brantle {
namespace {

constexpr std::size_t host_buffer_size = NI_MAXHOST;
constexpr std::size_t service_buffer_size = NI_MAXSERV;

// Bounded by the buffer, whatever the system left in it.
template <std::size_t N>
std::string text_before_nul(const std::array<char, N>& buffer) {
  return {buffer.data(), ::strnlen(buffer.data(), N)};
}

}  // namespace

Result<NameInfo> name_info(SocketAddr addr, std::int32_t flags) {
  std::array<char, host_buffer_size> host{};
  std::array<char, service_buffer_size> service{};
  const int status = ::getnameinfo(reinterpret_cast<const sockaddr*>(addr.ptr()), addr.size(),
                                   host.data(), host.size(), service.data(), service.size(), flags);
  if (status != 0) {
    return std::unexpected(resolver_error(status));
  }
  return NameInfo{text_before_nul(host), text_before_nul(service)};
}

}  // namespace brantle
