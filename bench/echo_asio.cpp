// SPDX-License-Identifier: MIT
// The echo server as Asio users write it, for comparison only: one thread,
// one io_context, on 127.0.0.1 PORT; each session reads some and writes it
// all back before reading again. Built where Debian's libasio-dev is
// installed; bench/run.sh installs it. Built twice: echo_asio on Asio's
// epoll engine, echo_asio_uring on its io_uring one.
//
//   echo_asio PORT
#if __has_include(<asio.hpp>)
#include <array>
#include <asio.hpp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace {

using asio::ip::tcp;

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : socket_(std::move(socket)) {}

  void read() {
    socket_.async_read_some(asio::buffer(data_),
                            [self = shared_from_this()](std::error_code failed, std::size_t got) {
                              if (!failed) {
                                self->write(got);
                              }
                            });
  }

 private:
  void write(std::size_t count) {
    asio::async_write(socket_, asio::buffer(data_, count),
                      [self = shared_from_this()](std::error_code failed, std::size_t) {
                        if (!failed) {
                          self->read();
                        }
                      });
  }

  tcp::socket socket_;
  std::array<char, 4096> data_{};
};

void accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](std::error_code failed, tcp::socket socket) {
    if (!failed) {
      std::make_shared<Session>(std::move(socket))->read();
    }
    accept(acceptor);
  });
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
    accept(acceptor);
    context.run();
  } catch (const std::exception& failed) {
    std::fprintf(stderr, "echo_asio: %s\n", failed.what());
    return 1;
  }
}
#else
int main() { return 2; }
#endif
