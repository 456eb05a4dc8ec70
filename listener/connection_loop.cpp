// SPDX-License-Identifier: MIT
#include "connection_loop.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "brantle/name_info.hpp"
#include "console.hpp"
#include "fatal.hpp"

namespace listener {
namespace {

// Each round accepts one peer, logs its numeric address, receives once, logs the data and closes
// before the next accept. The loop has no exit of its own: a failed accept or receive ends the
// process with status 1.
constexpr std::size_t receive_buffer_size = 512;
constexpr std::int32_t numeric_lookup = brantle::ni_numerichost | brantle::ni_numericserv;

// The received bytes up to the first zero byte, never past the buffer;
// strnlen looks at many bytes a step.
std::string_view text_before_nul(const std::array<std::byte, receive_buffer_size>& buffer) {
  const auto* first = reinterpret_cast<const char*>(buffer.data());
  return {first, ::strnlen(first, buffer.size())};
}

void close_or_fatal(brantle::Socket socket) {
  if (const auto closed = socket.close(); !closed) {
    fatal_stop(closed.error().str());
  }
}

void serve_one(brantle::Socket listening) {
  const auto accepted = listening.accept();
  if (!accepted) {
    error_line({"ACCEPT: ", accepted.error().str()});
    exit_with(1);
  }
  const brantle::Socket connection = accepted->socket;

  const auto names = brantle::name_info(accepted->addr, numeric_lookup);
  if (!names) {
    // A close that fails here is reported before the lookup error.
    close_or_fatal(connection);
    close_or_fatal(listening);
    fatal_stop(result_not_set(names.error()));
  }
  error_line(
      {"Accepted connection. Remote address: ", names->host, ", remote port: ", names->service});

  // Zero-filled, so that a short receive is followed by a zero byte and the text ends with the
  // data; a full 512 bytes ends at the buffer's size.
  std::array<std::byte, receive_buffer_size> buffer{};
  const auto received = connection.recv(buffer, 0);
  if (!received) {
    error_line({"RECV: ", received.error().str()});
    exit_with(1);
  }
  // The count covers every byte received, while the text stops at the first zero: "ab", a zero and
  // "cd" log 5 bytes but show ab.
  error_line({"Received from client: ", Decimal(*received).text(),
              " bytes, data: ", Piece::from_peer(text_before_nul(buffer))});

  close_or_fatal(connection);
}

}  // namespace

void serve_forever(brantle::Socket listening) {
  for (;;) {
    serve_one(listening);
  }
}

}  // namespace listener
