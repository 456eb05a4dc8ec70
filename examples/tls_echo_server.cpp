// SPDX-License-Identifier: MIT
// A TLS echo server on 127.0.0.1 PORT (0: one the system picks), with the
// certificate chain CERT and its key KEY (PEM files), one coroutine per
// connection on one thread's event loop (the engine BRANTLE_ENGINE names).
//
// Each connection makes its handshake within ten seconds, then receives
// into a small buffer of its own and sends all of it back before it
// receives again, so a peer that reads slowly, or never, stalls its own
// coroutine alone. A peer that sends no TLS, fails its handshake or resets
// ends its own connection. SIGINT or SIGTERM stops the server.
#include <sys/resource.h>

#include <array>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <brantle/address.hpp>
#include <brantle/async_listener.hpp>
#include <brantle/async_stream.hpp>
#include <brantle/async_tls_stream.hpp>
#include <brantle/event_loop.hpp>
#include <brantle/listener.hpp>
#include <brantle/signals.hpp>
#include <brantle/task.hpp>
#include <brantle/tls_context.hpp>

namespace {

constexpr std::size_t max_connections = 4096;
// Small, as each connection's buffer lives in its coroutine's frame while
// it idles; TLS records are taken a part at a time when they are larger.
constexpr std::size_t buffer_size = 256;
constexpr std::chrono::seconds handshake_time(10);

using brantle::Task;

// [echo]
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the context outlives it
Task<> echo(const brantle::TlsContext& context, brantle::AsyncStream accepted) {
  auto tls = co_await brantle::async_tls_accept(context, std::move(accepted), handshake_time);
  if (!tls) {
    co_return {};  // not TLS, a failed handshake, or too slow: this connection only
  }
  std::array<std::byte, buffer_size> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  for (;;) {
    const auto got = co_await tls->recv(buffer);
    if (!got || *got == 0) {
      break;  // close_notify, a truncated close or a reset
    }
    if (!co_await tls->send_all(std::span(buffer.data(), static_cast<std::size_t>(*got)))) {
      co_return {};
    }
  }
  static_cast<void>(co_await tls->close());
  co_return {};
}
// [echo]

// Accepts for ever; out of descriptors, it waits a little and tries again.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): both outlive it
Task<> accept_all(brantle::EventLoop& loop, const brantle::TlsContext& context,
                  brantle::AsyncListener listener) {
  using namespace std::chrono_literals;
  for (;;) {
    auto accepted = co_await listener.accept();
    if (accepted) {
      loop.spawn(echo(context, std::move(accepted->stream)));
      continue;
    }
    const auto& error = accepted.error();
    if (error == std::errc::too_many_files_open ||
        error == std::errc::too_many_files_open_in_system || error == std::errc::no_buffer_space ||
        error == std::errc::not_enough_memory) {
      static_cast<void>(co_await loop.sleep_for(100ms));
    } else if (error != std::errc::connection_aborted) {
      std::cerr << "tls_echo_server: " << error.str() << '\n';
      loop.stop();
      co_return {};
    }
  }
}

// The first SIGINT or SIGTERM stops the loop; the connections' tasks end
// with it.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): both outlive it
Task<> stop_on_signal(brantle::EventLoop& loop, brantle::SignalSet& signals) {
  if (auto signal = co_await signals.next(); !signal) {
    std::cerr << "tls_echo_server: " << signal.error().str() << '\n';
  }
  loop.stop();
  co_return {};
}

std::optional<std::uint16_t> port_of(std::string_view text) {
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return port;
}

// Room for every connection, the listener, the loop and the standard streams.
void raise_open_file_limit() {
  rlimit limit{};
  constexpr rlim_t wanted = max_connections + 16;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max < wanted ? limit.rlim_max : wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int fail(const brantle::IError& error) {
  std::cerr << "tls_echo_server: " << error.msg() << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto port = argc == 4 ? port_of(argv[1]) : std::nullopt;
  if (!port) {
    std::cerr << "usage: tls_echo_server PORT CERT KEY\n";
    return 2;
  }
  raise_open_file_limit();
  auto context = brantle::TlsContext::server(
      {.identity = brantle::TlsIdentity::from_files(argv[2], argv[3]), .by_name = {}, .alpn = {}});
  if (!context) {
    return fail(context.error());
  }
  auto loop = brantle::EventLoop::create();
  if (!loop) {
    return fail(loop.error());
  }
  // Blocked before anything else, so that neither signal ends the process.
  auto signals = brantle::SignalSet::create(*loop, {SIGTERM, SIGINT});
  if (!signals) {
    return fail(signals.error());
  }
  brantle::ListenOptions options;
  options.backlog = 4096;  // a thousand clients may connect at once
  auto listener = brantle::Listener::bind(*brantle::Address::from_ip("127.0.0.1", *port), options);
  if (!listener) {
    return fail(listener.error());
  }
  const auto bound = listener->local_addr();
  auto served = loop->adopt(std::move(*listener));
  if (!bound || !served) {
    return bound ? fail(served.error()) : fail(bound.error());
  }
  std::cout << "Echoing TLS on " << *bound << std::endl;
  loop->spawn(accept_all(*loop, *context, std::move(*served)));
  loop->spawn(stop_on_signal(*loop, *signals));
  if (auto ran = loop->run(); !ran) {
    return fail(ran.error());
  }
  return 0;
}
