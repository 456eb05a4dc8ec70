// SPDX-License-Identifier: MIT
// The echo server as Asio users write it with C++20 coroutines, for
// comparison only: one thread, one io_context, on 127.0.0.1 PORT; one
// coroutine per connection reads up to 4 KiB and writes it all back before
// reading again. Built where Debian's libasio-dev is installed;
// bench/run.sh installs it. A compiler for which Asio turns its coroutines
// off (clang-tidy's, with this standard library) gets a stub.
//
//   echo_asio_coroutines PORT
#if __has_include(<asio.hpp>)
#include <asio.hpp>
#endif

#if defined(ASIO_HAS_CO_AWAIT)
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>

namespace {

using asio::ip::tcp;

// Errors come back as codes, as in the callback server, rather than as
// exceptions; the end of a connection, well or not, ends its coroutine alone.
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
      asio::co_spawn(acceptor.get_executor(), echo(std::move(socket)), asio::detached);
    }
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
