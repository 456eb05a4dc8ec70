// listener: a dual-stack TCP server on port 1081 that reports each peer and
// the first message it sends on standard error. It takes no arguments.
#include <cstdio>

#include "connection_loop.hpp"
#include "startup.hpp"

int main() {
  // Unbuffered first, so the announcement is out before any peer is awaited.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  listener::serve_forever(listener::start_up());
}
