// SPDX-License-Identifier: MIT
// An echo server on 127.0.0.1 PORT (0: one the system picks) on THREADS
// event loops, one per thread, each with a listener of its own on the
// port (SO_REUSEPORT), so that the kernel spreads the connections among
// them and each is served by one loop from its accept to its close.
//
// Each connection's coroutine is echo_coroutines' own. SIGINT or SIGTERM
// stops it: each loop closes its listener and ends the reading side of
// its connections, whose coroutines send back what they hold and end;
// what is still open after a second is closed. Then it exits with 0.
//
// It holds up to 4,096 connections in all; it raises its open-file limit
// to make room for them when the system allows (else: `ulimit -n`).
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <list>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

#include <brantle/address.hpp>
#include <brantle/async_listener.hpp>
#include <brantle/async_stream.hpp>
#include <brantle/event_loop.hpp>
#include <brantle/listener.hpp>
#include <brantle/loop_group.hpp>
#include <brantle/task.hpp>

namespace {

constexpr std::size_t max_connections = 4096;
constexpr std::size_t buffer_size = 4096;
constexpr std::size_t max_threads = 256;
constexpr std::chrono::milliseconds stop_grace{1000};

using brantle::Task;

// The connections open on one loop, touched on its thread alone: a stop
// ends the reading side of each.
using OpenStreams = std::list<brantle::AsyncStream*>;

// Keeps a connection among its loop's open ones while it lives.
class Open {
 public:
  Open(OpenStreams& open, brantle::AsyncStream& stream)
      : open_(&open), at_(open.insert(open.end(), &stream)) {}
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;
  Open(Open&&) = delete;
  Open& operator=(Open&&) = delete;
  ~Open() { open_->erase(at_); }

 private:
  OpenStreams* open_;
  OpenStreams::iterator at_;
};

// The echo of echo_coroutines, the connection listed while it runs.
Task<> echo(std::shared_ptr<OpenStreams> open, brantle::AsyncStream stream) {
  const Open listed(*open, stream);
  std::array<std::byte, buffer_size> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  for (;;) {
    const auto got = co_await stream.recv(buffer);
    if (!got || *got == 0) {
      co_return {};  // the end of the stream, a reset or the stop: this connection only
    }
    if (!co_await stream.send_all(std::span(buffer.data(), static_cast<std::size_t>(*got)))) {
      co_return {};
    }
  }
}

// Accepts until its listener is closed; out of descriptors, it waits a
// little and tries again. Any other failure stops the whole group, and
// sets `failed`.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): both outlive it
Task<> accept_all(brantle::GroupLoop& member, std::shared_ptr<brantle::AsyncListener> listener,
                  std::shared_ptr<OpenStreams> open, std::atomic<bool>& failed) {
  using namespace std::chrono_literals;
  brantle::EventLoop& loop = member.loop();
  for (;;) {
    auto accepted = co_await listener->accept();
    if (accepted) {
      loop.spawn(echo(open, std::move(accepted->stream)));
      continue;
    }
    const auto& error = accepted.error();
    if (member.stopping()) {
      co_return {};  // the listener closed by the stop
    }
    if (error == std::errc::too_many_files_open ||
        error == std::errc::too_many_files_open_in_system || error == std::errc::no_buffer_space ||
        error == std::errc::not_enough_memory) {
      static_cast<void>(co_await loop.sleep_for(100ms));
    } else if (error != std::errc::connection_aborted) {
      std::cerr << "echo_threads: " << error.str() << '\n';
      failed = true;
      member.group().stop();
      co_return {};
    }
  }
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

// Serves the port on one loop of the group.
brantle::Result<void> serve(brantle::SharedPort& port, brantle::GroupLoop& member,
                            std::atomic<bool>& failed) {
  auto listener = port.listen(member.loop());
  if (!listener) {
    return std::unexpected(listener.error());
  }
  auto shared = std::make_shared<brantle::AsyncListener>(std::move(*listener));
  auto open = std::make_shared<OpenStreams>();
  member.on_stop([shared, open](brantle::EventLoop::Clock::time_point /*deadline*/) {
    std::ignore = shared->close();
    for (brantle::AsyncStream* stream : *open) {
      std::ignore = stream->stream().shutdown(brantle::Shutdown::read);
    }
  });
  member.loop().spawn(accept_all(member, shared, open, failed));
  return {};
}

template <typename Number>
std::optional<Number> number_of(std::string_view text) {
  Number number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return number;
}

// Room for every connection, the listeners, the loops and the standard streams.
void raise_open_file_limit(std::size_t threads) {
  rlimit limit{};
  const rlim_t wanted = max_connections + 16 + (4 * threads);
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max < wanted ? limit.rlim_max : wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int fail(const brantle::MessageError& error) {
  std::cerr << "echo_threads: " << error.str() << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto port = argc == 3 ? number_of<std::uint16_t>(argv[1]) : std::nullopt;
  const auto threads = argc == 3 ? number_of<std::size_t>(argv[2]) : std::nullopt;
  if (!port || !threads || *threads == 0 || *threads > max_threads) {
    std::cerr << "usage: echo_threads PORT THREADS (1 to 256)\n";
    return 2;
  }
  raise_open_file_limit(*threads);
  const auto address = brantle::Address::from_ip("127.0.0.1", *port);
  brantle::ListenOptions options;
  options.backlog = 4096;  // a thousand clients may connect at once
  brantle::SharedPort shared(*address, options);

  brantle::LoopGroupOptions group_options;
  group_options.threads = *threads;
  group_options.stop_signals = {SIGINT, SIGTERM};
  group_options.stop_grace = stop_grace;
  std::atomic<bool> listener_failed = false;
  brantle::LoopGroup group(std::move(group_options));
  const auto setup = [&shared, &listener_failed](brantle::GroupLoop& member) {
    return serve(shared, member, listener_failed);
  };
  if (auto started = group.start(setup); !started) {
    return fail(started.error());
  }
  std::cout << "Echoing on " << shared.address() << std::endl;
  if (auto ended = group.wait(); !ended) {
    return fail(ended.error());
  }
  return listener_failed ? 1 : 0;  // 1: a listener failed
}
