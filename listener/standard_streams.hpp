// SPDX-License-Identifier: MIT
// The three standard streams as the console needs them, whatever the
// listener was started with.
#pragma once

namespace listener {

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
/// no socket can take one of their numbers and receive console lines; does
/// nothing when all three are open. A fatal stop when /dev/null cannot be
/// opened.
void open_missing_standard_streams() noexcept;

/// Ignores SIGPIPE, so that a console write to a reader that has gone fails
/// with EPIPE, which the console drops, instead of ending the process. The
/// listener never sends on a socket, so only console writes feel it.
void ignore_broken_pipes() noexcept;

}  // namespace listener
