// SPDX-License-Identifier: MIT
#include "brantle/name_info.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "address_layout.hpp"

namespace brantle {
namespace {

constexpr std::size_t host_buffer_size = NI_MAXHOST;
constexpr std::size_t service_buffer_size = NI_MAXSERV;

// The C library reads a local address's path as a zero-terminated string
// without regard to the length it is given, so the lookup works on a copy
// that always holds a zero byte after the largest address the system makes.
// The length handed over stays the caller's.
struct alignas(sockaddr_storage) AddressCopy {
  std::array<std::byte, layout::storage_capacity + 1> bytes{};
};

AddressCopy bounded_copy(SocketAddr addr) noexcept {
  AddressCopy copy;
  const std::size_t count = std::min<std::size_t>(addr.size(), layout::storage_capacity);
  if (count != 0) {
    std::memcpy(copy.bytes.data(), addr.ptr(), count);
  }
  return copy;
}

// Bounded by the buffer, whatever the system left in it.
template <std::size_t N>
std::string text_before_nul(const std::array<char, N>& buffer) {
  return {buffer.data(), ::strnlen(buffer.data(), N)};
}

}  // namespace

Result<NameInfo> name_info(SocketAddr addr, std::int32_t flags) {
  std::array<char, host_buffer_size> host{};
  std::array<char, service_buffer_size> service{};
  const auto address = bounded_copy(addr);
  const int status =
      ::getnameinfo(reinterpret_cast<const sockaddr*>(address.bytes.data()), addr.size(),
                    host.data(), host.size(), service.data(), service.size(), flags);
  if (status != 0) {
    return std::unexpected(resolver_error(status));
  }
  return NameInfo{.host = text_before_nul(host), .service = text_before_nul(service)};
}

}  // namespace brantle
