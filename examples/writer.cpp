// Fills a SocketAddr through the Writer role: code that knows only byte
// sinks (here, a chunked copy) builds an address record, which then prints
// its text form.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <span>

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
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_port = htons(1081);
  source.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  // The record views this storage and writes into it; it must outlive the record.
  sockaddr_in storage{};
  auto addr = brantle::SocketAddr::from_ptr(&storage, sizeof storage);
  if (!addr) {
    std::cerr << addr.error().str() << '\n';
    return 1;
  }
  brantle::SocketAddrWriter sink(*addr);

  const auto written = copy_in_chunks(sink, std::as_bytes(std::span(&source, 1)), 4);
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
