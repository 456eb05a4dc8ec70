// SPDX-License-Identifier: MIT
#include "looped_pair.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "owning.hpp"

namespace brantle::testing {

// Connects two streams, has the event loop adopt the first and keeps the second for the test, then
// runs tasks on that loop.
const char* transport_name(Transport transport) noexcept {
  return transport == Transport::tcp ? "tcp" : "local";
}

Result<std::array<Stream, 2>> stream_pair(Transport transport) {
  return transport == Transport::tcp ? tcp_pair() : Stream::pair();
}

LoopedPair::LoopedPair(Engine engine, Transport transport) {
  auto created = EventLoop::create(engine);
  EXPECT_TRUE(created) << created.error().str();
  loop = std::make_unique<EventLoop>(std::move(*created));
  auto pair = stream_pair(transport);
  EXPECT_TRUE(pair) << pair.error().str();
  auto adopted = loop->adopt(std::move((*pair)[0]));
  EXPECT_TRUE(adopted);
  served = std::make_unique<AsyncStream>(std::move(*adopted));
  peer = std::move((*pair)[1]);
}

// The task is spawned first, so the loop has it when it starts. A failed assertion returns from
// this function only; the calling test goes on.
void LoopedPair::run(Task<> task) const {
  loop->spawn(std::move(task));
  ASSERT_TRUE(loop->run());
}

}  // namespace brantle::testing
