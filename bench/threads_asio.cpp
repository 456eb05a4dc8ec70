// SPDX-License-Identifier: MIT
// The multi-threaded echo server as Asio users write it, in its two usual
// shapes, for comparison only; on 127.0.0.1 PORT with THREADS threads, one
// coroutine per connection reading up to 4 KiB and writing it all back,
// TCP_NODELAY on each connection:
//
//   per-thread  one io_context per thread, each with an acceptor of its own
//               (SO_REUSEPORT, so the kernel spreads the connections), every
//               acceptor bound before any thread runs;
//   shared      one io_context run by all THREADS threads, one acceptor.
//
// Built where Debian's libasio-dev is installed; bench/run.sh installs it. A
// compiler for which Asio turns its coroutines off (clang-tidy's, with this
// standard library) gets a stub.
//
//   threads_asio PORT THREADS per-thread|shared
#if __has_include(<asio.hpp>)
#include <asio.hpp>
#endif

#if defined(ASIO_HAS_CO_AWAIT)
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

using asio::ip::tcp;
using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Errors come back as codes rather than as exceptions; the end of a
// connection, well or not, ends its coroutine alone.
asio::awaitable<void> echo(tcp::socket socket) {
  std::array<char, 4096> data{};
  std::error_code failed;
  for (;;) {
    const std::size_t got = co_await socket.async_read_some(
        asio::buffer(data), asio::redirect_error(asio::use_awaitable, failed));
    if (failed) {
      co_return;
    }
    co_await asio::async_write(socket, asio::buffer(data, got),
                               asio::redirect_error(asio::use_awaitable, failed));
    if (failed) {
      co_return;
    }
  }
}

asio::awaitable<void> accept(tcp::acceptor& acceptor) {
  std::error_code failed;
  for (;;) {
    tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, failed));
    if (!failed) {
      socket.set_option(tcp::no_delay(true), failed);
      asio::co_spawn(acceptor.get_executor(), echo(std::move(socket)), asio::detached);
    }
  }
}

// An acceptor on `at`; with `share_port`, one of several on the same port.
tcp::acceptor listen(asio::io_context& context, const tcp::endpoint& at, bool share_port) {
  tcp::acceptor acceptor(context);
  acceptor.open(at.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  if (share_port) {
    acceptor.set_option(reuse_port(true));
  }
  acceptor.bind(at);
  acceptor.listen(4096);
  return acceptor;
}

void run_per_thread(const tcp::endpoint& at, long threads) {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<tcp::acceptor> acceptors;
  for (long i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    acceptors.push_back(listen(*contexts.back(), at, true));
  }
  for (tcp::acceptor& acceptor : acceptors) {
    asio::co_spawn(acceptor.get_executor(), accept(acceptor), asio::detached);
  }
  std::vector<std::jthread> running;
  for (auto& context : contexts) {
    running.emplace_back([&context] { context->run(); });
  }
}

void run_shared(const tcp::endpoint& at, long threads) {
  asio::io_context context(static_cast<int>(threads));
  tcp::acceptor acceptor = listen(context, at, false);
  asio::co_spawn(context, accept(acceptor), asio::detached);
  std::vector<std::jthread> running;
  for (long i = 0; i < threads; ++i) {
    running.emplace_back([&context] { context.run(); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    return 2;
  }
  const long threads = std::strtol(argv[2], nullptr, 10);
  const std::string_view mode = argv[3];
  if (threads < 1 || threads > 256 || (mode != "per-thread" && mode != "shared")) {
    return 2;
  }
  // Asio reports set-up failures as exceptions.
  try {
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"),
                           static_cast<unsigned short>(std::strtol(argv[1], nullptr, 10)));
    if (mode == "per-thread") {
      run_per_thread(at, threads);
    } else {
      run_shared(at, threads);
    }
  } catch (const std::exception& failed) {
    std::fprintf(stderr, "threads_asio: %s\n", failed.what());
    return 1;
  }
}
#else
int main() { return 2; }
#endif
