// SPDX-License-Identifier: MIT
// Whole-stream reads and writes on a connected descriptor, on raw system
// calls so that they do not depend on the library under test.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brantle::testing {

/// How a read of a stream to its end came out.
enum class StreamEnd { orderly, failed, timed_out };

/// What a stream gave before it ended.
struct StreamRead {
  std::string bytes;
  StreamEnd end = StreamEnd::timed_out;
};

/// Reads `fd` until the peer's orderly close, a failure such as a reset,
/// or `quiet_ms` without a byte.
[[nodiscard]] StreamRead read_stream(int fd, int quiet_ms = 10'000);

/// Everything the peer sent before its orderly close; nothing when the
/// stream was reset, failed or stayed open.
[[nodiscard]] std::optional<std::string> read_to_end(int fd, int quiet_ms = 10'000);

/// Sends all of `bytes`, without SIGPIPE; throws std::system_error when a
/// send fails, which fails the test.
void send_all(int fd, std::string_view bytes);

}  // namespace brantle::testing
