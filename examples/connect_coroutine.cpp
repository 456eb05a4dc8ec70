// SPDX-License-Identifier: MIT
// A coroutine client: it connects to a host by name within a deadline,
// racing the addresses the name resolves to, sends a line and reads its
// echo, on the event loop. A server task on a loopback port the system
// picks stands in for the echo server; where localhost names ::1 as well,
// that attempt is refused and hands its turn to 127.0.0.1 at once.
#include <array>
#include <chrono>
#include <cstddef>
#include <iostream>
#include <span>
#include <string>
#include <string_view>

#include <brantle/brantle.hpp>

namespace {

using brantle::Task;

// main's listener outlives the loop's run.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
Task<> serve_once(brantle::AsyncListener& listener) {
  auto accepted = co_await listener.accept();
  if (!accepted) co_return std::unexpected(accepted.error());
  std::array<std::byte, 64> buffer{};
  const auto got = co_await accepted->stream.recv(buffer);
  if (!got) co_return std::unexpected(got.error());
  const auto echo = std::span(buffer).first(static_cast<std::size_t>(*got));
  if (auto sent = co_await accepted->stream.send_all(echo); !sent) {
    co_return std::unexpected(sent.error().cause());
  }
  co_return {};
}

// The loop outlives its tasks.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
Task<> client(brantle::EventLoop& loop, std::string port) {
  using namespace std::chrono_literals;
  // [connect]
  // 3 s for resolving and every address's handshake together.
  auto stream = co_await loop.connect("localhost", port, {.timeout = 3s});
  if (!stream) co_return std::unexpected(stream.error().summary());
  const std::string_view line = "hello";
  if (auto sent = co_await stream->send_all(std::as_bytes(std::span(line)), 3s); !sent) {
    co_return std::unexpected(sent.error().cause());
  }
  std::array<char, 5> echo{};
  if (auto got = co_await stream->recv_exact(std::as_writable_bytes(std::span(echo)), 3s); !got) {
    co_return std::unexpected(got.error().cause());
  }
  // [connect]
  std::cout << "Connected to " << *stream->stream().peer_addr()
            << " and got back: " << std::string_view(echo.data(), echo.size()) << '\n';
  co_return {};
}

int fail(const brantle::IError& error) {
  std::cerr << error.str() << '\n';
  return 1;
}

}  // namespace

int main() {
  using namespace brantle;
  auto loop = EventLoop::create();
  if (!loop) return fail(loop.error());
  auto listener = Listener::bind(*Address::parse("127.0.0.1:0"));
  if (!listener) return fail(listener.error());
  const auto bound = listener->local_addr();
  if (!bound) return fail(bound.error());
  auto served = loop->adopt(std::move(*listener));
  if (!served) return fail(served.error());

  auto failed = false;
  // The flag outlives the run.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
  auto checked = [](Task<> task, bool& flag) -> Task<> {
    if (auto done = co_await task; !done) {
      flag = true;
      std::cerr << done.error().str() << '\n';
    }
    co_return {};
  };
  loop->spawn(checked(serve_once(*served), failed));
  loop->spawn(checked(client(*loop, std::to_string(bound->port())), failed));
  if (auto ran = loop->run(); !ran) return fail(ran.error());
  return failed ? 1 : 0;
}
