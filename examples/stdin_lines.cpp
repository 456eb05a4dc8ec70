// SPDX-License-Identifier: MIT
// Reads standard input line by line on an event loop and writes each line
// back numbered to standard output, both borrowed by the loop.
//
// Borrowed, the two descriptors stay open when the loop lets them go, and
// get back the blocking mode they had, which a terminal shares with the
// shell that started the program. Typed at a terminal, each line comes
// when Enter is pressed; `printf 'one\ntwo\n' | stdin_lines` prints
// "1: one", "2: two" and "2 lines".
#include <unistd.h>

#include <array>
#include <cstddef>
#include <expected>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <brantle/async_descriptor.hpp>
#include <brantle/event_loop.hpp>
#include <brantle/task.hpp>

namespace {

// Every line written whole, with one write_all, so that none is split.
// The descriptors outlive every task: main's loop runs them to their end.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
brantle::Task<> write_line(brantle::AsyncDescriptor& out, const std::string& line) {
  if (auto written = co_await out.write_all(std::as_bytes(std::span(line))); !written) {
    co_return std::unexpected(written.error().cause());
  }
  co_return {};
}

// Each line written whole, with one write_all, so that none is split; a
// last line without its newline is numbered too.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
brantle::Task<> number_lines(brantle::AsyncDescriptor& in, brantle::AsyncDescriptor& out) {
  std::array<std::byte, 4096> buffer{};
  std::string pending;
  std::size_t lines = 0;
  for (;;) {
    auto got = co_await in.read(buffer);
    if (!got) {
      co_return std::unexpected(got.error());
    }
    if (*got == 0) {
      break;
    }
    pending.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(*got));
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = std::to_string(++lines) + ": " + pending.substr(0, end + 1);
      pending.erase(0, end + 1);
      if (auto written = co_await write_line(out, line); !written) {
        co_return written;
      }
    }
  }
  if (!pending.empty()) {
    if (auto written = co_await write_line(out, std::to_string(++lines) + ": " + pending + '\n');
        !written) {
      co_return written;
    }
  }
  co_return co_await write_line(out, std::to_string(lines) + (lines == 1 ? " line\n" : " lines\n"));
}

// A spawned task's result is dropped, so this one reports it.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
brantle::Task<> report(brantle::Task<> task, int& status) {
  if (auto done = co_await std::move(task); !done) {
    std::cerr << done.error().str() << '\n';
    status = 1;
  }
  co_return {};
}

}  // namespace

int main() {
  auto loop = brantle::EventLoop::create();
  if (!loop) {
    std::cerr << loop.error().str() << '\n';
    return 1;
  }
  auto in = loop->borrow(STDIN_FILENO);
  auto out = loop->borrow(STDOUT_FILENO);
  if (!in || !out) {
    std::cerr << (in ? out.error() : in.error()).str() << '\n';
    return 1;
  }
  int status = 0;
  loop->spawn(report(number_lines(*in, *out), status));
  if (auto ran = loop->run(); !ran) {
    std::cerr << ran.error().str() << '\n';
    return 1;
  }
  return status;
}
