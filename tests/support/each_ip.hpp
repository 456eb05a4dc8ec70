// SPDX-License-Identifier: MIT
// Tests run once over IPv4 loopback and once over IPv6, each skipped with
// the reason where its family cannot be used here.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "loopback.hpp"

namespace brantle::testing {

/// Where a test's sockets live.
enum class Network {
  /// The machine's own loopback: enough for ports the system picks.
  shared,
  /// A network namespace of this test process's own, for anything that
  /// must meet nothing else on the machine (a full accept queue, a port
  /// that must stay closed).
  private_namespace,
};

/// Empty when tests over `family` can run in `network`, else why not.
/// Enters the private namespace when asked for it.
[[nodiscard]] std::string cannot_run_over(Loopback family, Network network);

/// The fixture: GetParam() is the family. A suite that needs a private
/// namespace overrides network().
class EachIp : public ::testing::TestWithParam<Loopback> {
 protected:
  void SetUp() override {
    if (const std::string why = cannot_run_over(GetParam(), network()); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }

  [[nodiscard]] virtual Network network() const { return Network::shared; }
};

/// The two families, for INSTANTIATE_TEST_SUITE_P.
inline auto each_ip() { return ::testing::Values(Loopback::ipv4, Loopback::ipv6); }

/// "IPv4" or "IPv6", as the instance's name.
inline std::string family_name(const ::testing::TestParamInfo<Loopback>& info) {
  return std::string(name_of(info.param));
}

}  // namespace brantle::testing
