// SPDX-License-Identifier: MIT
// The echo server as Asio users write it with C++20 coroutines, for
// comparison only: one thread, one io_context, on 127.0.0.1 PORT; one
// coroutine per connection reads up to 4 KiB and writes it all back before
// reading again. Built where Debian's libasio-dev is installed;
// bench/run.sh installs it.
//
//   echo_asio_coroutines PORT
#if __has_include(<asio.hpp>)
#include <array>
#include <asio.hpp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

namespace {

using asio::ip::tcp;

// The end of a connection, well or not, comes as an exception from Asio's
// awaitables; it ends this connection's coroutine alone.
asio::awaitable<void> echo(tcp::socket socket) {
  std::array<char, 4096> data{};
  try {
    for (;;) {
      const std::size_t got =
          co_await socket.async_read_some(asio::buffer(data), asio::use_awaitable);
      co_await asio::async_write(socket, asio::buffer(data, got), asio::use_awaitable);
    }
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> accept(tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), echo(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    return 2;
  }
  // Asio reports set-up failures as exceptions.
  try {
    asio::io_context context(1);
    tcp::acceptor acceptor(
        context, tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(std::strtol(argv[1], nullptr, 10))));
    asio::co_spawn(context, accept(acceptor), asio::detached);
    context.run();
  } catch (const std::exception& failed) {
    std::fprintf(stderr, "echo_asio_coroutines: %s\n", failed.what());
    return 1;
  }
}
#else
int main() { return 2; }
#endif
