// SPDX-License-Identifier: MIT
// listener: a dual-stack TCP server on port 1081 that reports each peer and
// the first message it sends on standard error. It takes no arguments.
#include <cstdio>

#include "connection_loop.hpp"
#include "console.hpp"
#include "fatal.hpp"
#include "standard_streams.hpp"
#include "startup.hpp"

int main() {
  // Before anything allocates: a failed allocation ends in a report and
  // status 1 like every other failure, never in an abort.
  listener::stop_when_out_of_memory();
  // Early, as it makes no descriptor: even the report of a failure to open
  // the standard streams must not die on a standard error nobody reads.
  listener::ignore_broken_pipes();
  // Before any descriptor is made, so that none can land on 0, 1 or 2.
  listener::open_missing_standard_streams();
  // Once the standard error the console writes to is certain.
  listener::detect_terminal();
  // Console lines bypass stdio; should anything ever print through it,
  // nothing waits in a buffer.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  listener::serve_forever(listener::start_up());
}
