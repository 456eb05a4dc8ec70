// SPDX-License-Identifier: MIT
// Fixture for tests of connecting to a host or a list of addresses: each
// test process has a network namespace of its own, where nothing else
// listens, and a hosts file of its own in a mount namespace, so names
// resolve without a server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "brantle/address.hpp"
#include "brantle/connect.hpp"
#include "brantle/listener.hpp"
#include "brantle/stream.hpp"
#include "hosts_file.hpp"
#include "netns.hpp"

namespace brantle::testing {

/// Well inside what a loaded machine needs to wake a wait and run a
/// handshake over loopback, well below the staggers and time-outs measured.
inline constexpr std::chrono::milliseconds connect_margin{700};

/// The names the fixture's hosts file gives: `both.test` is ::1, then
/// 127.0.0.1.
inline const char* const connect_hosts =
    "127.0.0.1 localhost\n::1 both.test\n127.0.0.1 both.test\n";

/// `ip` on `port`.
inline Address at(const char* ip, std::uint16_t port) { return Address::from_ip(ip, port).value(); }

/// The result of `call()` and how long it took.
template <typename Call>
auto timed(Call call) {
  const auto start = std::chrono::steady_clock::now();
  auto result = call();
  return std::pair(std::move(result), std::chrono::steady_clock::now() - start);
}

/// The addresses an error lists as tried, as text, in order.
inline std::vector<std::string> tried(const ConnectError& error) {
  std::vector<std::string> addresses;
  for (const FailedAttempt& attempt : error.attempts()) {
    addresses.push_back(attempt.address.to_string());
  }
  return addresses;
}

/// A port free on both loopback addresses (`port_`), listeners that answer
/// on it and listeners that never do.
class ConnectFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static const std::string why = prepare();
    if (!why.empty()) {
      GTEST_SKIP() << "no private network and mount namespace: " << why;
    }
    // A port on neither loopback address: nothing else runs here.
    auto probe = Listener::bind(at("::1", 0));
    ASSERT_TRUE(probe.has_value()) << probe.error().str();
    port_ = probe->local_addr()->port();
  }

  /// A listener that answers on `ip`.
  [[nodiscard]] Listener answering(const char* ip) const {
    auto made = Listener::bind(at(ip, port_));
    EXPECT_TRUE(made.has_value()) << made.error().str();
    return made ? std::move(*made) : Listener();
  }

  /// A listener on `ip` whose accept queue is full and never emptied: Linux
  /// drops every further SYN, SYN cookies or not, so a client hears nothing.
  void dropping(const char* ip) {
    const Address address = at(ip, port_);
    auto made = Listener::bind(address, {.backlog = 0});
    ASSERT_TRUE(made.has_value()) << made.error().str();
    dropping_.push_back(std::move(*made));
    for (int filled = 0; filled < 4; ++filled) {
      auto queued = Stream::connect(address, std::chrono::milliseconds(200));
      if (!queued) {
        ASSERT_TRUE(queued.error() == std::errc::timed_out) << queued.error().str();
        return;
      }
      queued_.push_back(std::move(*queued));
    }
    FAIL() << "the accept queue of " << address << " never filled";
  }

  std::uint16_t port_ = 0;

 private:
  static std::string prepare() {
    if (std::string why = enter_private_network(); !why.empty()) {
      return why;
    }
    return use_hosts_file(connect_hosts);
  }

  std::vector<Listener> dropping_;
  std::vector<Stream> queued_;
};

}  // namespace brantle::testing
