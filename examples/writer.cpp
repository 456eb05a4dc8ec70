// SPDX-License-Identifier: MIT
// Fills a SocketAddr through the Writer role: code that knows only byte
// sinks (here, a chunked copy) builds an address record, which then prints
// its text form.
#include <algorithm>
#include <array>
#include <cstddef>
#include <iostream>
#include <span>

#include <brantle/address.hpp>
#include <brantle/socket_addr.hpp>

namespace {

// Writes `bytes` to any sink, `chunk` bytes per call; stops at the first error.
brantle::Result<std::int32_t> copy_in_chunks(brantle::Writer& sink,
                                             std::span<const std::byte> bytes, std::size_t chunk) {
  std::int32_t total = 0;
  while (!bytes.empty()) {
    const auto piece = bytes.first(std::min(chunk, bytes.size()));
    const auto taken = sink.write(piece);
    if (!taken) return std::unexpected(taken.error());
    total += *taken;
    bytes = bytes.subspan(piece.size());
  }
  return total;
}

}  // namespace

int main() {
  // The bytes to copy in: 127.0.0.1 port 1081 in the system's layout.
  const auto source = brantle::Address::parse("127.0.0.1:1081");
  if (!source) {
    std::cerr << source.error().str() << '\n';
    return 1;
  }
  const brantle::SocketAddr source_view = source->view();
  const std::span<const std::byte> source_bytes(source_view.ptr(), source_view.size());

  // The record views this storage and writes into it; it must outlive the record.
  alignas(8) std::array<std::byte, brantle::Address::capacity> storage{};
  auto addr = brantle::SocketAddr::from_ptr(storage.data(), source->size());
  if (!addr) {
    std::cerr << addr.error().str() << '\n';
    return 1;
  }
  brantle::SocketAddrWriter sink(*addr);

  const auto written = copy_in_chunks(sink, source_bytes, 4);
  if (!written) {
    std::cerr << written.error().str() << '\n';
    return 1;
  }
  std::cout << "Wrote " << *written << " bytes: " << addr->str() << '\n';

  // The record is full: a write takes all of its bytes or none.
  const std::byte one_more{0};
  const auto overflow = sink.write(std::span(&one_more, 1));
  std::cout << "One more byte: " << (overflow ? "taken" : overflow.error().str()) << '\n';
  return overflow ? 1 : 0;
}
