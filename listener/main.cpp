// listener: a dual-stack TCP server on port 1081 that reports each peer and
// the first message it sends on standard error. It takes no arguments.
#include <cstdio>

#include "connection_loop.hpp"
#include "standard_streams.hpp"
#include "startup.hpp"

int main() {
  // Before any descriptor is made, so that none can land on 0, 1 or 2.
  // setvbuf only sets the stream's mode and touches no descriptor, so it may
  // follow; the one report this can make, a fatal stop, flushes standard
  // output itself.
  listener::open_missing_standard_streams();
  listener::ignore_broken_pipes();
  // Unbuffered, so the announcement is out before any peer is awaited.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  listener::serve_forever(listener::start_up());
}
