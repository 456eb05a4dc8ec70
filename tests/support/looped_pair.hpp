// SPDX-License-Identifier: MIT
// A loop with a connected pair of streams: one end served by the loop, the
// other left blocking for the test to drive.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "brantle/async_stream.hpp"
#include "brantle/event_loop.hpp"
#include "brantle/stream.hpp"
#include "brantle/task.hpp"

namespace brantle::testing {

/// What a pair's two ends are connected by: a local socket pair, whose
/// receives on the ring go one by one, or TCP over 127.0.0.1, whose
/// receives on the ring take from the socket's multishot receive.
enum class Transport : std::uint8_t { local, tcp };

/// The transport's name, for a trace.
[[nodiscard]] const char* transport_name(Transport transport) noexcept;

/// A connected pair of `transport`, both ends blocking.
[[nodiscard]] Result<std::array<Stream, 2>> stream_pair(Transport transport);

/// A loop on `engine` and a pair of `transport`, its first end served by
/// the loop; a failure to make either fails the test.
struct LoopedPair {
  explicit LoopedPair(Engine engine, Transport transport = Transport::local);
  /// Runs `task` to its end.
  void run(Task<> task) const;

  std::unique_ptr<EventLoop> loop;
  std::unique_ptr<AsyncStream> served;
  Stream peer;
};

}  // namespace brantle::testing
