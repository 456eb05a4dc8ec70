// SPDX-License-Identifier: MIT
// Two ways to spread new connections over a group of loops, for a load
// of short connections (bench/loadgen): `reuse_port`, a listener per loop
// on one port (SO_REUSEPORT, as examples/echo_threads.cpp does), or
// `handover`, one listener on loop 0, which accepts every connection and
// posts each to the next loop in turn, which serves it from then on. Each
// connection is served by the coroutine echo until its peer's end.
//
//   accept_spread PORT THREADS reuse_port|handover
//
// Prints "Echoing on 127.0.0.1:PORT" once it serves; SIGINT or SIGTERM
// ends it.
#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "number_arg.hpp"
#include <brantle/address.hpp>
#include <brantle/async_listener.hpp>
#include <brantle/async_stream.hpp>
#include <brantle/event_loop.hpp>
#include <brantle/listener.hpp>
#include <brantle/loop_group.hpp>
#include <brantle/stream.hpp>
#include <brantle/task.hpp>

namespace {

using brantle::Task;

Task<> echo(brantle::AsyncStream stream) {
  std::array<std::byte, 4096> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  for (;;) {
    const auto got = co_await stream.recv(buffer);
    if (!got || *got == 0) {
      co_return {};
    }
    if (!co_await stream.send_all(std::span(buffer.data(), static_cast<std::size_t>(*got)))) {
      co_return {};
    }
  }
}

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): the group's loops outlive
// them
Task<> accept_here(brantle::EventLoop& loop, std::shared_ptr<brantle::AsyncListener> listener) {
  for (;;) {
    auto accepted = co_await listener->accept();
    if (!accepted) {
      co_return std::unexpected(accepted.error());
    }
    loop.spawn(echo(std::move(accepted->stream)));
  }
}

// Serves `stream` on `loop`, on the loop's thread.
void serve_on(brantle::EventLoop& loop, brantle::Stream stream) {
  auto adopted = loop.adopt(std::move(stream));
  if (adopted) {
    loop.spawn(echo(std::move(*adopted)));
  }
}

// Accepts each waiting connection and hands it to the next loop in turn.
Task<> accept_and_hand_over(std::vector<brantle::EventLoop*>& loops,
                            const brantle::LoopGroup& group,
                            std::shared_ptr<brantle::AsyncListener> listener) {
  std::size_t next = 0;
  for (;;) {
    if (auto ready = co_await listener->readable(); !ready) {
      co_return std::unexpected(ready.error());
    }
    for (;;) {
      auto accepted = listener->listener().accept();
      if (!accepted) {
        break;  // EAGAIN: none waits now
      }
      const std::size_t to = next;
      next = (next + 1) % loops.size();
      if (to == 0) {
        serve_on(*loops[0], std::move(accepted->stream));
      } else {
        static_cast<void>(
            group.loop(to).post([loop = loops[to], stream = std::move(accepted->stream)]() mutable {
              serve_on(*loop, std::move(stream));
            }));
      }
    }
  }
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 4 ? argv[3] : "";
  const auto port_arg = argc == 4 ? bench::number_in(argv[1], 0, 65535) : std::nullopt;
  const auto threads_arg = argc == 4 ? bench::number_in(argv[2], 1, 256) : std::nullopt;
  if (!port_arg || !threads_arg || (mode != "reuse_port" && mode != "handover")) {
    std::cerr << "usage: accept_spread PORT THREADS reuse_port|handover\n";
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(*port_arg);
  const auto threads = static_cast<std::size_t>(*threads_arg);
  const bool handover = mode == "handover";
  brantle::ListenOptions options;
  options.backlog = 4096;
  brantle::SharedPort shared(*brantle::Address::from_ip("127.0.0.1", port), options);
  // Each written by its loop's setup, read once `start` has returned.
  std::vector<brantle::EventLoop*> loops(threads, nullptr);
  std::shared_ptr<brantle::AsyncListener> handing_over;
  brantle::LoopGroupOptions group_options;
  group_options.threads = threads;
  group_options.stop_signals = {SIGINT, SIGTERM};
  brantle::LoopGroup group(std::move(group_options));
  auto started = group.start([&](brantle::GroupLoop& member) -> brantle::Result<void> {
    loops[member.index()] = &member.loop();
    if (handover && member.index() != 0) {
      return {};
    }
    auto listener = shared.listen(member.loop());
    if (!listener) {
      return std::unexpected(listener.error());
    }
    auto served = std::make_shared<brantle::AsyncListener>(std::move(*listener));
    member.on_stop([served](auto /*deadline*/) { std::ignore = served->close(); });
    if (handover) {
      handing_over = served;  // its task starts once every loop is there
    } else {
      member.loop().spawn(accept_here(member.loop(), served));
    }
    return {};
  });
  if (!started) {
    std::cerr << "accept_spread: " << started.error().str() << '\n';
    return 1;
  }
  if (handover) {
    static_cast<void>(group.loop(0).post([&loops, &group, handing_over] {
      loops[0]->spawn(accept_and_hand_over(loops, group, handing_over));
    }));
  }
  std::cout << "Echoing on " << shared.address() << '\n' << std::flush;
  if (auto ended = group.wait(); !ended) {
    std::cerr << "accept_spread: " << ended.error().str() << '\n';
    return 1;
  }
  return 0;
}
