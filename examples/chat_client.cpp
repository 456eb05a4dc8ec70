// SPDX-License-Identifier: MIT
// A line chat client: it connects to HOST PORT by name within a deadline,
// sends its standard input and prints what the server sends.
//
// `chat_client HOST PORT`, against `chat_server`. Standard input and
// output are borrowed by the loop, so one task sends what is typed while
// another prints what comes. When standard input ends, the client ends its
// sending side and prints what is left until the server ends the stream;
// when the server ends it first, the client ends too.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <iostream>
#include <span>
#include <string>
#include <utility>

#include <brantle/async_descriptor.hpp>
#include <brantle/async_stream.hpp>
#include <brantle/event_loop.hpp>
#include <brantle/task.hpp>

namespace {

using brantle::Task;

// [send]
// Sends standard input as it comes, and a newline after a last line that
// has none, then ends the sending side: the server reads the end.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
Task<> send_input(brantle::AsyncDescriptor& in, brantle::AsyncStream& stream) {
  std::array<std::byte, 4096> buffer{};
  bool line_open = false;
  for (;;) {
    auto got = co_await in.read(buffer);
    if (!got) {
      co_return std::unexpected(got.error());
    }
    if (*got == 0) {
      break;
    }
    const auto chunk = std::span(buffer).first(static_cast<std::size_t>(*got));
    if (auto sent = co_await stream.send_all(chunk); !sent) {
      co_return std::unexpected(sent.error().cause());
    }
    line_open = chunk.back() != std::byte{'\n'};
  }
  if (line_open) {
    if (auto sent = co_await stream.send_all(std::as_bytes(std::span("\n", 1))); !sent) {
      co_return std::unexpected(sent.error().cause());
    }
  }
  co_return stream.stream().shutdown(brantle::Shutdown::write);
}
// [send]

// Prints what the server sends until it ends the stream.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
Task<> print_received(brantle::AsyncStream& stream, brantle::AsyncDescriptor& out) {
  std::array<std::byte, 4096> buffer{};
  for (;;) {
    auto got = co_await stream.recv(buffer);
    if (!got) {
      co_return std::unexpected(got.error());
    }
    if (*got == 0) {
      co_return {};
    }
    if (auto written =
            co_await out.write_all(std::span(buffer).first(static_cast<std::size_t>(*got)));
        !written) {
      co_return std::unexpected(written.error().cause());
    }
  }
}

// [chat]
// The server's end ends the client, whatever standard input still holds.
// The loop and the descriptors outlive the task: main runs it to its end.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
Task<> chat(brantle::EventLoop& loop, std::string host, std::string port,
            brantle::AsyncDescriptor& in, brantle::AsyncDescriptor& out) {
  using namespace std::chrono_literals;
  auto stream = co_await loop.connect(host, port, {.timeout = 5s});
  if (!stream) {
    co_return std::unexpected(stream.error().summary());
  }
  auto sending = loop.spawn(send_input(in, *stream));
  auto printed = co_await print_received(*stream, out);
  sending.cancel();
  co_return printed;
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
// [chat]

// A spawned task's result is dropped, so this one reports it.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
Task<> report(Task<> task, int& status) {
  if (auto done = co_await std::move(task); !done) {
    std::cerr << "chat_client: " << done.error().str() << '\n';
    status = 1;
  }
  co_return {};
}

int fail(const brantle::IError& error) {
  std::cerr << "chat_client: " << error.str() << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: chat_client HOST PORT\n";
    return 2;
  }
  auto loop = brantle::EventLoop::create();
  if (!loop) {
    return fail(loop.error());
  }
  auto in = loop->borrow(STDIN_FILENO);
  auto out = loop->borrow(STDOUT_FILENO);
  if (!in || !out) {
    return fail(in ? out.error() : in.error());
  }
  int status = 0;
  loop->spawn(report(chat(*loop, argv[1], argv[2], *in, *out), status));
  if (auto ran = loop->run(); !ran) {
    return fail(ran.error());
  }
  return status;
}
