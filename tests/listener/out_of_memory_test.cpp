// SPDX-License-Identifier: MIT
// Out of memory, wherever it strikes: failing one allocation at a time, and
// under address-space limits. Every run either serves as usual or ends with
// a fatal report and status 1, never by a signal. Each run gets a network
// namespace of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "listener_fixture.hpp"

namespace brantle::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view fatal_heading = "fatal error: ";
constexpr std::string_view out_of_memory = "fatal error: out of memory\n";
// The resolver's own allocations fail inside getaddrinfo, which reports it.
constexpr std::string_view resolver_out_of_memory =
    "fatal error: result not set (Memory allocation failure)\n";

// How one run ended.
struct Outcome {
  std::optional<int> status;  // nothing: it was still serving when it was stopped
  bool served = false;        // gave the peer and data lines of one peer
  std::string refused;        // why the peer could not connect, if it could not
  std::string err;
};

// Starts the listener in a fresh namespace and, if it comes up, sends it
// one peer; ends it if it is still running then.
Outcome run_once(const ListenerOptions& options) {
  Outcome run;
  if (const std::string why = enter_fresh_private_network(); !why.empty()) {
    ADD_FAILURE() << "no fresh network namespace: " << why;
    return run;
  }
  ListenerProcess listener(options);
  if (listener.wait_for_announcement(5s)) {
    try {
      Peer peer(Loopback::ipv4, listener_port);
      peer.send("ping");
      peer.shutdown_send();
      run.served = listener.wait_for_err(data_line(4, "ping"), 5s);
    } catch (const std::system_error& failure) {
      // Refused: the listener ended before it accepted.
      run.refused = failure.what();
    }
  }
  // A listener that served may still run out at the next accept.
  run.status = listener.wait_for_exit(run.served ? 200ms : 5s);
  run.err = listener.err();
  return run;
}

// A run still going is a listener at work; an ended one, whether it served
// first or not, must have ended through the fatal stop, for lack of memory.
void expect_served_or_out_of_memory(const Outcome& run, const std::string& what) {
  if (!run.status) {
    EXPECT_TRUE(run.served) << what << "; " << run.refused << "; standard error:\n" << run.err;
    EXPECT_THAT(run.err, ::testing::Not(::testing::HasSubstr(fatal_heading))) << what;
    return;
  }
  EXPECT_EQ(run.status, 1) << what << "; standard error:\n" << run.err;
  EXPECT_THAT(run.err, ::testing::AnyOf(::testing::HasSubstr(out_of_memory),
                                        ::testing::HasSubstr(resolver_out_of_memory)))
      << what;
}

bool ended_out_of_memory(const Outcome& run) {
  return run.status && run.err.find(out_of_memory) != std::string::npos;
}

class OutOfMemory : public ListenerTest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime owns the allocator and maps terabytes of shadow";
#endif
    ListenerTest::SetUp();
  }
};

std::string failure_log_path() {
  return ::testing::TempDir() + "brantle-allocations-" + std::to_string(::getpid()) + ".log";
}

// Whether the run met its planned failure, by the shim's log.
bool met_failure(const std::string& log) {
  std::ifstream in(log);
  std::string line;
  return static_cast<bool>(std::getline(in, line)) && line.starts_with("failed allocation ");
}

// Allocation N fails, for N = 1, 2, ... until the listener comes through
// start-up and one peer without making an Nth allocation at all. The first
// ones are the runtime's own before main (a reserve it does without).
TEST_F(OutOfMemory, EachAllocationFailingInTurnEndsWithStatusOne) {
  constexpr int most_runs = 100;
  const std::string log = failure_log_path();
  int met = 0;
  int out_of_memory_ends = 0;
  bool all_reached = false;
  for (int nth = 1; nth <= most_runs && !all_reached; ++nth) {
    ::unlink(log.c_str());
    const Outcome run = run_once({.env = {"LD_PRELOAD=" + allocation_fault_shim_path(),
                                          "BRANTLE_FAIL_ALLOCATION=" + std::to_string(nth),
                                          "BRANTLE_ALLOCATION_LOG=" + log}});
    if (!met_failure(log)) {
      EXPECT_TRUE(run.served) << "allocation " << nth << " never came, yet:\n" << run.err;
      all_reached = true;
      continue;
    }
    ++met;
    out_of_memory_ends += ended_out_of_memory(run) ? 1 : 0;
    expect_served_or_out_of_memory(run, "allocation " + std::to_string(nth) + " failing");
  }
  ::unlink(log.c_str());
  EXPECT_TRUE(all_reached) << "still allocating after " << most_runs << " runs";
  // Start-up and one peer allocate: the resolver's list, the entries, the
  // peer's address block and its host text.
  EXPECT_GE(met, 4);
  EXPECT_GE(out_of_memory_ends, 3);
}

// Below some limit the loader cannot even map the C library and the
// process never reaches main; a little above, main runs out of memory; well
// above, the listener serves. Every page in between is tried.
TEST_F(OutOfMemory, AddressSpaceLimitsFromMainUpwardEndWithStatusOne) {
  constexpr rlim_t page = 4096;
  const auto run_within = [](rlim_t pages) {
    return run_once({.max_address_space = pages * page});
  };
  // The loader's own end, before any of the program's code.
  const auto before_main = [](const Outcome& run) {
    return run.status == 127 && run.err.find(fatal_heading) == std::string::npos;
  };

  // The fewest pages that serve, between a limit the loader cannot map the
  // C library in (far lower, the kernel cannot even finish the exec) and
  // one that is plenty.
  rlim_t too_few = rlim_t{1024} * 1024 / page;
  rlim_t enough = rlim_t{64} * 1024 * 1024 / page;
  ASSERT_TRUE(before_main(run_within(too_few)));
  ASSERT_TRUE(run_within(enough).served);
  while (enough - too_few > 1) {
    const rlim_t middle = too_few + ((enough - too_few) / 2);
    (run_within(middle).served ? enough : too_few) = middle;
  }

  // Down from there, page by page, until the loader's end shows.
  constexpr rlim_t widest_window = 512;
  int fatal_ends = 0;
  bool reached_loader = false;
  for (rlim_t pages = enough - 1; pages + widest_window >= enough && pages > 0; --pages) {
    const Outcome run = run_within(pages);
    if (before_main(run)) {
      reached_loader = true;
      break;
    }
    fatal_ends += ended_out_of_memory(run) ? 1 : 0;
    expect_served_or_out_of_memory(run, std::to_string(pages * page / 1024) + " KiB");
  }
  EXPECT_TRUE(reached_loader) << "no loader failure within " << widest_window
                              << " pages below the fewest that serve";
  EXPECT_GE(fatal_ends, 1) << "no limit ended in main for lack of memory";
}

}  // namespace
}  // namespace brantle::testing
