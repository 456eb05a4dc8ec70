// SPDX-License-Identifier: MIT
// The program each consumer project builds: an event loop and a message
// over a local stream pair, so it runs anywhere and needs no network.
#include <array>
#include <cstddef>
#include <iostream>
#include <span>
#include <string_view>

#include <brantle/brantle.hpp>

namespace {

int fail(const brantle::IError& error) {
  std::cerr << error.str() << '\n';
  return 1;
}

}  // namespace

int main() {
  // The event loop brings liburing with it, which every way of building
  // against brantle has to put on the link line.
  if (const auto loop = brantle::EventLoop::create(); !loop) {
    return fail(loop.error());
  }
  const auto ends = brantle::Stream::pair();
  if (!ends) {
    return fail(ends.error());
  }
  const auto& [here, there] = *ends;
  const std::string_view hello = "hello";
  const auto sent = here.send_all(std::as_bytes(std::span(hello)));
  if (!sent) {
    return fail(sent.error());
  }
  std::array<std::byte, 5> buffer{};
  if (const auto got = there.recv_exact(buffer); !got) {
    return fail(got.error());
  }
  std::cout << "consumer: " << buffer.size() << " bytes over a local pair\n";
}
