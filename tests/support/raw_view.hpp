// SPDX-License-Identifier: MIT
// Views of address records that a test built by hand, for the calls that
// take a SocketAddr. Each view reads the record in place: it must outlive
// the view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "brantle/socket_addr.hpp"
#include "loopback.hpp"

namespace brantle::testing {

/// `length` bytes at `record`.
[[nodiscard]] inline SocketAddr view_of(void* record, std::uint32_t length) {
  return *SocketAddr::from_ptr(record, length);
}

/// The record and the length it was made with.
[[nodiscard]] inline SocketAddr view_of(RawAddr& raw) { return view_of(&raw.storage, raw.length); }

/// All of a byte buffer, for records of any length, even too short ones.
[[nodiscard]] inline SocketAddr view_of(std::vector<std::byte>& bytes) {
  return view_of(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

/// A whole system record such as sockaddr_in6, its size the length.
template <typename Record>
[[nodiscard]] SocketAddr view_of(Record& record) {
  return view_of(&record, static_cast<std::uint32_t>(sizeof record));
}

}  // namespace brantle::testing
