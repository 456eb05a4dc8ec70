// SPDX-License-Identifier: MIT
// The TLS echo server as Asio users write it with C++20 coroutines, for
// comparison only: one thread, one io_context, on 127.0.0.1 PORT; one
// coroutine per connection makes the server's handshake on an
// asio::ssl::stream, then reads up to 4 KiB and writes it all back before
// reading again. TCP_NODELAY is set, as the floor sets it. Built where
// Debian's libasio-dev and OpenSSL's development files are installed. A
// compiler for which Asio turns its coroutines off (clang-tidy's, with this
// standard library) gets a stub.
//
//   tls_echo_asio PORT CERT KEY        (CERT a PEM chain, KEY its PEM private key)
#if __has_include(<asio.hpp>)
#include <asio.hpp>
#include <asio/ssl.hpp>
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
using TlsStream = asio::ssl::stream<tcp::socket>;

// Errors come back as codes rather than as exceptions; the end of a
// connection, well or not, ends its coroutine alone.
asio::awaitable<void> echo(TlsStream stream) {
  std::error_code failed;
  co_await stream.async_handshake(asio::ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, failed));
  if (failed) {
    co_return;
  }
  std::array<char, 4096> data{};
  for (;;) {
    const std::size_t got = co_await stream.async_read_some(
        asio::buffer(data), asio::redirect_error(asio::use_awaitable, failed));
    if (failed) {
      co_return;
    }
    co_await asio::async_write(stream, asio::buffer(data, got),
                               asio::redirect_error(asio::use_awaitable, failed));
    if (failed) {
      co_return;
    }
  }
}

asio::awaitable<void> accept(tcp::acceptor& acceptor, asio::ssl::context& tls) {
  std::error_code failed;
  for (;;) {
    tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, failed));
    if (!failed) {
      socket.set_option(tcp::no_delay(true), failed);
      asio::co_spawn(acceptor.get_executor(), echo(TlsStream(std::move(socket), tls)),
                     asio::detached);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: tls_echo_asio PORT CERT KEY\n", stderr);
    return 2;
  }
  // Asio reports set-up failures as exceptions.
  try {
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.use_certificate_chain_file(argv[2]);
    tls.use_private_key_file(argv[3], asio::ssl::context::pem);
    asio::io_context context(1);
    tcp::acceptor acceptor(
        context, tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(std::strtol(argv[1], nullptr, 10))));
    asio::co_spawn(context, accept(acceptor, tls), asio::detached);
    context.run();
  } catch (const std::exception& failed) {
    std::fprintf(stderr, "tls_echo_asio: %s\n", failed.what());
    return 1;
  }
}
#else
int main() { return 2; }
#endif
