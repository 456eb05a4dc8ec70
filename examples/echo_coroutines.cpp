// SPDX-License-Identifier: MIT
// An echo server on 127.0.0.1 PORT (0: one the system picks), one
// coroutine per connection on one thread's event loop.
//
// A connection's coroutine receives into its own fixed buffer and sends
// all of it back before it receives again, so a peer that reads slowly, or
// never, stalls its own coroutine and nothing here grows. A peer that ends
// its sending side has had all of its echo by then; any error ends that
// connection alone.
//
// It holds up to 4,096 connections; it raises its open-file limit to make
// room for them when the system allows (else: `ulimit -n`).
#include <sys/resource.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <brantle/address.hpp>
#include <brantle/async_listener.hpp>
#include <brantle/async_stream.hpp>
#include <brantle/event_loop.hpp>
#include <brantle/listener.hpp>
#include <brantle/task.hpp>

namespace {

constexpr std::size_t max_connections = 4096;
constexpr std::size_t buffer_size = 4096;

using brantle::Task;

// [echo]
Task<> echo(brantle::AsyncStream stream) {
  std::array<std::byte, buffer_size> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  for (;;) {
    const auto got = co_await stream.recv(buffer);
    if (!got || *got == 0) {
      co_return {};  // the end of the stream, or a reset: this connection only
    }
    if (!co_await stream.send_all(std::span(buffer.data(), static_cast<std::size_t>(*got)))) {
      co_return {};
    }
  }
}
// [echo]

// Accepts for ever; out of descriptors, it waits a little and tries again.
// The loop outlives its tasks.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
Task<> accept_all(brantle::EventLoop& loop, brantle::AsyncListener listener) {
  using namespace std::chrono_literals;
  for (;;) {
    auto accepted = co_await listener.accept();
    if (accepted) {
      loop.spawn(echo(std::move(accepted->stream)));
      continue;
    }
    const auto& error = accepted.error();
    if (error == std::errc::too_many_files_open ||
        error == std::errc::too_many_files_open_in_system || error == std::errc::no_buffer_space ||
        error == std::errc::not_enough_memory) {
      static_cast<void>(co_await loop.sleep_for(100ms));
    } else if (error != std::errc::connection_aborted) {
      std::cerr << "echo_coroutines: " << error.str() << '\n';
      loop.stop();
      co_return {};
    }
  }
}

std::optional<std::uint16_t> port_of(std::string_view text) {
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return port;
}

// Room for every connection, the listener, the loop and the standard streams.
void raise_open_file_limit() {
  rlimit limit{};
  constexpr rlim_t wanted = max_connections + 16;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max < wanted ? limit.rlim_max : wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int fail(const brantle::MessageError& error) {
  std::cerr << "echo_coroutines: " << error.str() << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto port = argc == 2 ? port_of(argv[1]) : std::nullopt;
  if (!port) {
    std::cerr << "usage: echo_coroutines PORT\n";
    return 2;
  }
  raise_open_file_limit();
  const auto address = brantle::Address::from_ip("127.0.0.1", *port);
  brantle::ListenOptions options;
  options.backlog = 4096;  // a thousand clients may connect at once
  auto listener = brantle::Listener::bind(*address, options);
  if (!listener) {
    return fail(listener.error());
  }
  auto loop = brantle::EventLoop::create();
  if (!loop) {
    return fail(loop.error());
  }
  const auto bound = listener->local_addr();
  if (!bound) {
    return fail(bound.error());
  }
  auto served = loop->adopt(std::move(*listener));
  if (!served) {
    return fail(served.error());
  }
  std::cout << "Echoing on " << *bound << std::endl;
  loop->spawn(accept_all(*loop, std::move(*served)));
  if (auto ran = loop->run(); !ran) {
    return fail(ran.error());
  }
  return 1;  // the listener failed
}
