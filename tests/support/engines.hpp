// SPDX-License-Identifier: MIT
// Runs a suite of the event loop once on each engine, each instance named
// for its engine (".../epoll", ".../io_uring"), so that both engines answer
// to the same cases.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "brantle/error.hpp"
#include "brantle/event_loop.hpp"

namespace brantle::testing {

/// The engine's name as test names and BRANTLE_ENGINE spell it.
[[nodiscard]] const char* engine_name(Engine engine) noexcept;

/// Why this process may not set up io_uring, read from the system itself:
/// `io_uring_disabled` unreadable or not 0, or a seccomp filter on. Empty
/// when nothing stands in its way, so that a loop on io_uring must work.
[[nodiscard]] std::string why_io_uring_is_refused();

/// Skips the running test where the system refuses `engine`: making its
/// loop fails with EPERM or ENOSYS, the kernel's answers for io_uring
/// disabled, filtered or missing. Any other failure fails the test. Called
/// from a fixture's SetUp, so that a skipped or failed test never runs its
/// body.
void require_engine(Engine engine);

/// A test that runs once per engine (its parameter), on loops made with
/// `create_loop()`.
class EachEngine : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override { require_engine(GetParam()); }
  [[nodiscard]] Result<EventLoop> create_loop() const { return EventLoop::create(GetParam()); }
};

/// Every engine, for INSTANTIATE_TEST_SUITE_P beside `EngineInstanceName`:
/// `INSTANTIATE_TEST_SUITE_P(, Suite, every_engine(), EngineInstanceName())`.
[[nodiscard]] inline auto every_engine() {
  return ::testing::Values(Engine::epoll, Engine::io_uring);
}

/// Names each instance for its engine.
struct EngineInstanceName {
  std::string operator()(const ::testing::TestParamInfo<Engine>& info) const {
    return engine_name(info.param);
  }
};

}  // namespace brantle::testing
