// SPDX-License-Identifier: MIT
// Fixture for black-box tests of the listener: each test process gets a
// network namespace of its own, since the listener's port is fixed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "listener_process.hpp"
#include "netns.hpp"
#include "peer.hpp"

namespace brantle::testing {

inline constexpr std::uint16_t listener_port = 1081;
inline const std::string announcement =
    "Listening on [0000:0000:0000:0000:0000:0000:0000:0000]:1081...\n";

/// The host text the listener shows for a loopback peer of each family.
inline std::string peer_host(Loopback family) {
  return family == Loopback::ipv4 ? "::ffff:127.0.0.1" : "::1";
}

/// The peer line the listener writes for `peer`.
inline std::string peer_line(const Peer& peer, Loopback family) {
  return "Accepted connection. Remote address: " + peer_host(family) +
         ", remote port: " + std::to_string(peer.local_port()) + "\n";
}

/// The data line for a receive of `count` bytes showing `text`.
inline std::string data_line(std::size_t count, const std::string& text) {
  return "Received from client: " + std::to_string(count) + " bytes, data: " + text + "\n";
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = enter_private_network(); !why.empty()) {
      GTEST_SKIP() << "no private network namespace: " << why;
    }
  }

  /// Starts the listener and waits for its announcement.
  std::unique_ptr<ListenerProcess> start_listening(const ListenerOptions& options = {}) {
    auto listener = std::make_unique<ListenerProcess>(options);
    EXPECT_TRUE(listener->wait_for_announcement()) << "stderr: " << listener->err();
    return listener;
  }
};

}  // namespace brantle::testing
