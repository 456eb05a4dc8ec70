// SPDX-License-Identifier: MIT
// Runs a piece of a test in a forked child, for what must not touch the
// test process itself: its environment, or a seccomp filter, which no
// process can take off again.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace brantle::testing {

/// What the child runs under.
enum class ChildFilter {
  none,
  /// A seccomp filter that refuses io_uring_setup with EPERM, as container
  /// runtimes do, and allows every other call.
  refuse_io_uring_setup,
  /// One that refuses the waits of both engines (epoll_wait, epoll_pwait,
  /// epoll_pwait2 and io_uring_enter) with EPERM: a loop made before it is
  /// installed can be made, but not run.
  refuse_waits,
};

/// How a child ended: its exit status (128 plus the signal that ended it,
/// or -1 when it had to be killed for running too long) and what it wrote
/// to its standard error.
struct ChildEnd {
  int status;
  std::string said;
};

/// Runs `body` in a forked child under `filter` and waits for it, at most
/// `limit`. The body returns the empty string when everything it checked
/// held, or what did not, which the child writes to its standard error
/// before it exits with status 1. A filter that cannot be installed ends
/// the child with status 2, saying why. The child leaves with `_exit`, so
/// nothing of the test process's own runs twice.
[[nodiscard]] ChildEnd in_child(const std::function<std::string()>& body,
                                ChildFilter filter = ChildFilter::none,
                                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace brantle::testing
