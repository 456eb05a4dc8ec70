// SPDX-License-Identifier: MIT
// A TLS client: connects to HOST at PORT by name within ten seconds,
// checks the server's certificate against the system's trust store (or
// CAFILE) and the name, prints what the handshake settled on, then sends
// its standard input and prints what comes back.
//   usage: tls_client HOST PORT [CAFILE]
//
// Standard output carries only what the server sends, so that it can be
// piped on; the handshake's lines go to standard error, one each:
// "Protocol: TLSv1.3", "Cipher: ...", "ALPN: none" (it offers none),
// "Peer: CN=...". Made for a peer that answers what it is sent, such as an
// echo: after each piece of input it prints the answer until the server
// has been quiet for half a second. At the end of its input it sends
// close_notify and ends with status 0. Any failure (a certificate that has
// expired or names another host, a server that is not there, a reset) is
// one line on standard error, naming the call, the peer and the reason,
// and status 1.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <brantle/tls_context.hpp>
#include <brantle/tls_stream.hpp>

namespace {

using namespace std::chrono_literals;

// How long the server may take to answer before the next input is sent.
constexpr auto answer_wait = 500ms;

int fail(const brantle::IError& error) {
  std::cerr << error.str() << '\n';
  return 1;
}

// Prints what the server sends until it has been quiet for `answer_wait`;
// false with the error printed on failure. Its close_notify ends the stream.
bool print_answers(brantle::TlsStream& tls, bool& ended) {
  std::array<std::byte, 16384> buffer{};
  for (;;) {
    const auto got = tls.recv(buffer, answer_wait);
    if (!got) {
      if (got.error() == std::errc::timed_out) return true;
      fail(got.error());
      return false;
    }
    if (*got == 0) {
      ended = true;
      return true;
    }
    std::cout.write(reinterpret_cast<const char*>(buffer.data()), *got).flush();
  }
}

// Reads what standard input has, up to the buffer's size: the count, 0 at
// its end, -1 on failure.
ssize_t read_input(std::span<std::byte> into) {
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, into.data(), into.size());
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: tls_client HOST PORT [CAFILE]\n";
    return 2;
  }
  const std::string_view host = argv[1];
  const std::string_view port = argv[2];

  brantle::TlsClientOptions options;
  if (argc == 4) options.trust = brantle::TlsTrust::ca_file(argv[3]);
  const auto context = brantle::TlsContext::client(options);
  if (!context) return fail(context.error());

  // One deadline for the name, the connect race and the handshake.
  auto tls = brantle::tls_connect(*context, host, port, 10s);
  if (!tls) return fail(tls.error());
  const std::string_view alpn = tls->alpn();
  std::cerr << "Protocol: " << tls->version() << '\n'
            << "Cipher: " << tls->cipher() << '\n'
            << "ALPN: " << (alpn.empty() ? "none" : alpn) << '\n'
            << "Peer: " << tls->peer_subject() << '\n';

  std::array<std::byte, 16384> input{};
  bool ended = false;
  while (!ended) {
    const ssize_t got = read_input(input);
    if (got < 0) {
      std::cerr << "tls_client: standard input: " << std::generic_category().message(errno) << '\n';
      return 1;
    }
    if (got == 0) break;
    const auto sent = tls->send_all(std::span(input).first(static_cast<std::size_t>(got)), 10s);
    if (!sent) return fail(sent.error());
    if (!print_answers(*tls, ended)) return 1;
  }
  if (const auto closed = tls->close(); !closed) return fail(closed.error());
  return 0;
}
