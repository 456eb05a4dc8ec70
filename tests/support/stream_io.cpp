// SPDX-License-Identifier: MIT
#include "stream_io.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace brantle::testing {

// Reads and writes whole streams by looping over partial transfers. read_stream gathers chunks
// until the stream ends or goes quiet, and read_to_end keeps its bytes only after an orderly
// close.
StreamRead read_stream(int fd, int quiet_ms) {
  StreamRead got;
  for (;;) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    // The wait starts afresh for each chunk: with 10'000, a byte every 9 seconds never times out.
    if (::poll(&ready, 1, quiet_ms) != 1) {
      got.end = StreamEnd::timed_out;
      return got;
    }
    std::array<char, 4096> chunk{};
    const ssize_t count = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (count <= 0) {
      got.end = count == 0 ? StreamEnd::orderly : StreamEnd::failed;
      return got;
    }
    got.bytes.append(chunk.data(), static_cast<std::size_t>(count));
  }
}

std::optional<std::string> read_to_end(int fd, int quiet_ms) {
  StreamRead got = read_stream(fd, quiet_ms);
  if (got.end != StreamEnd::orderly) {
    return std::nullopt;
  }
  return std::move(got.bytes);
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      // An exception rather than an abort: the test fails, and unwinding
      // ends whatever it started.
      throw std::system_error(errno, std::generic_category(), "send");
    }
    // A send may take only part: if 4 of 10 bytes went, the next pass offers the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

}  // namespace brantle::testing
