// SPDX-License-Identifier: MIT
#include "brantle/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

namespace brantle {
namespace {

// The caller owns the copy, which does not depend on the lifetime of `bytes`.
std::unique_ptr<std::byte[]> copy_of(std::span<const std::byte> bytes) {
  // At least one byte, so even an empty address has storage to point at.
  auto storage = std::make_unique<std::byte[]>(std::max<std::size_t>(bytes.size(), 1));
  std::ranges::copy(bytes, storage.get());
  return storage;
}

// Releases the resolver's list on every path out of addr_info.
struct AddrInfoListDeleter {
  void operator()(addrinfo* list) const noexcept { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoListDeleter>;

// An absent text becomes null, which getaddrinfo treats differently from an empty string. The
// pointer is valid only while `text` lives unchanged.
const char* optional_text(const std::optional<std::string>& text) noexcept {
  return text ? text->c_str() : nullptr;
}

}  // namespace

// `addr` is built over the bytes in `storage_`, so `storage_` must be declared before it: members
// are initialised in declaration order, whatever this list says. The bytes are on the heap, so
// moving the pointer that owns them leaves their address the same.
AddrInfo::AddrInfo(std::int32_t flags_in, std::int32_t family_in, std::int32_t sock_type_in,
                   std::int32_t protocol_in, std::span<const std::byte> addr_bytes,
                   std::string canon_name_in)
    : storage_(copy_of(addr_bytes)),
      flags(flags_in),
      family(family_in),
      sock_type(sock_type_in),
      protocol(protocol_in),
      addr(*SocketAddr::from_ptr(storage_.get(), static_cast<std::uint32_t>(addr_bytes.size()))),
      canon_name(std::move(canon_name_in)) {}

Result<std::vector<AddrInfo>> addr_info(const AddrInfoRequest& request) {
  // Zeroed as a whole because getaddrinfo requires the hint fields not set here to be zero or
  // null.
  addrinfo hints{};
  hints.ai_flags = request.flags;
  hints.ai_family = request.family;
  hints.ai_socktype = request.sock_type;
  hints.ai_protocol = request.protocol;

  addrinfo* raw_list = nullptr;
  const int status =
      ::getaddrinfo(optional_text(request.host), optional_text(request.service), &hints, &raw_list);
  if (status != 0) {
    return std::unexpected(resolver_error(status));
  }
  // Owned only once the call has succeeded, as a failure leaves no list to free.
  const AddrInfoList list(raw_list);

  std::vector<AddrInfo> entries;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    auto checked = SocketAddr::from_ptr(entry->ai_addr, entry->ai_addrlen);
    if (!checked) {
      // One unusable address fails the whole lookup, and the entries gathered so far are dropped.
      return std::unexpected(std::move(checked.error()));
    }
    const std::span bytes(checked->ptr(), checked->size());
    // The canonical name is null where the resolver gives none, and a `std::string` cannot be made
    // from null.
    entries.emplace_back(entry->ai_flags, entry->ai_family, entry->ai_socktype, entry->ai_protocol,
                         bytes, entry->ai_canonname != nullptr ? entry->ai_canonname : "");
  }
  return entries;
}

}  // namespace brantle
