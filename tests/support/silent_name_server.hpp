// SPDX-License-Identifier: MIT
// A name server that never answers, for lookups that must wait: the
// process's own view of /etc and its own network, where 127.0.0.1:53 takes
// queries and replies to none.
#pragma once

#include <chrono>
#include <string>

#include "brantle/owned_fd.hpp"

namespace brantle::testing {

/// A name no hosts file of the test's holds, so it is asked of the name
/// server.
inline constexpr const char* unanswered_name = "never.answers.test";

/// How long the resolver waits for the silent server before it gives up
/// (one try of each query): a lookup's worker ends about this long after
/// it starts.
inline constexpr std::chrono::seconds resolver_gives_up_after{2};

/// What `use_silent_name_server` set up.
struct SilentNameServer {
  /// The UDP socket bound to 127.0.0.1:53; its queries are never answered.
  OwnedFd socket;
  /// Empty when it stands, else why not.
  std::string failure;
};

/// For a process of its own (a forked child): moves it into a mount
/// namespace of its own, as `use_hosts_file` does, with a hosts file of
/// localhost alone, an nsswitch.conf that asks files then dns, and a
/// resolv.conf naming 127.0.0.1, giving up after
/// `resolver_gives_up_after`; then into a network namespace of its own with
/// loopback up, and binds the server's socket there.
[[nodiscard]] SilentNameServer use_silent_name_server();

/// The threads the calling process has now, from /proc/self/task.
[[nodiscard]] int thread_count();

}  // namespace brantle::testing
