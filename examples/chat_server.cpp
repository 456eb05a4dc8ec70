// SPDX-License-Identifier: MIT
// A line chat server on 127.0.0.1 PORT: each line a client sends goes to
// every other client, and SIGTERM or SIGINT ends it cleanly.
//
// `chat_server PORT [IDLE_SECONDS]` (PORT 0: one the system picks; idle
// time 10 s). Each client has a reader task, which reads its lines with a
// time-out and copies each into the other clients' outboxes, and a writer
// task, which sends its own outbox's lines in order. A client silent for
// the idle time is told so and dropped; a line longer than 4 KiB ends that
// client alone; a client whose outbox stays full for a second, as one
// that stops reading leaves it, is dropped, while its sender waits. On a
// signal, every client gets what is queued for it, then the end of its
// stream, within a second; then the server ends with status 0.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <brantle/address.hpp>
#include <brantle/async_listener.hpp>
#include <brantle/async_stream.hpp>
#include <brantle/buffered_stream.hpp>
#include <brantle/channel.hpp>
#include <brantle/event_loop.hpp>
#include <brantle/listener.hpp>
#include <brantle/signals.hpp>
#include <brantle/task.hpp>

namespace {

using namespace std::chrono_literals;
using brantle::Task;

constexpr std::size_t max_line = 4096;  // bytes, the newline included
constexpr std::size_t backlog = 256;    // lines queued for one client at most
constexpr auto drain_time = 1s;         // for what is queued, once a client ends
constexpr auto catch_up_time = 1s;      // for a client whose outbox is full

// [client]
// One connection's outbox of lines, and the event that ends it: set by its
// reader's end, by a failed send, by a full outbox and by the server's stop.
struct Client {
  brantle::Channel<std::string> outbox;
  brantle::Event ended;
  bool dropped = false;  // no time to drain its outbox: it does not read
};

// The clients' registry: each session is in it from its start to its end.
struct Server {
  brantle::EventLoop* loop;
  std::chrono::seconds idle;
  std::vector<Client*> clients;
  bool stopping = false;

  // A copy of `line` to every client but `from`; the clients whose outbox
  // is full go in `full`, for the reader to wait on.
  void fan_out(const Client& from, std::string_view line, std::vector<Client*>& full) {
    full.clear();
    for (Client* to : clients) {
      if (to != &from && !to->dropped && !to->outbox.try_send(std::string(line) + '\n')) {
        full.push_back(to);
      }
    }
  }
  // Whether `client` is still one of the server's: its session may have
  // ended while a reader waited on its outbox.
  [[nodiscard]] bool has(const Client* client) const {
    return std::ranges::find(clients, client) != clients.end();
  }
  void stop() {
    stopping = true;
    for (Client* client : clients) {
      client->ended.set();
    }
  }
};
// [client]

// [reader]
// Reads lines until the client goes quiet, ends, errs or sends one too
// long; tells it why when it is not the end, then ends its connection.
// The session outlives it and cancels it when it ends first.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
Task<> read_lines(Server& server, Client& client, brantle::AsyncStream& stream) {
  brantle::BufferedReader reader(stream, max_line);
  std::vector<Client*> full;
  for (;;) {
    auto line = co_await reader.read_line(max_line, server.idle);
    if (!line) {
      if (line.error() == std::errc::timed_out) {
        std::ignore = client.outbox.try_send("idle for " + std::to_string(server.idle.count()) +
                                             " s: goodbye\n");
      } else if (line.error() == std::errc::message_size) {
        std::ignore = client.outbox.try_send("line longer than 4096 bytes: goodbye\n");
      }
      break;
    }
    // A client behind gets a while to catch up, its sender waiting; one
    // that does not read in that time is dropped.
    server.fan_out(client, *line, full);
    for (Client* to : full) {
      auto sent = co_await to->outbox.send(std::string(*line) + '\n', catch_up_time);
      if (!sent && sent.error() == std::errc::timed_out && server.has(to)) {
        to->dropped = true;
        to->ended.set();
      }
    }
  }
  client.ended.set();
  co_return {};
}
// [reader]

// [writer]
// Sends the outbox's lines in order until it is closed and empty: the
// lines queued by the time it sends go in one send.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
Task<> write_lines(Client& client, brantle::AsyncStream& stream) {
  std::string batch;
  for (;;) {
    auto next = co_await client.outbox.recv();
    std::optional<std::string> line = next ? std::move(*next) : std::nullopt;
    if (!line) {
      co_return {};  // closed, and all of it sent
    }
    batch = std::move(*line);
    for (;;) {
      auto more = client.outbox.try_recv();
      line = more ? std::move(*more) : std::nullopt;
      if (!line) {
        break;
      }
      batch += *line;
    }
    if (!co_await stream.send_all(std::as_bytes(std::span(batch)))) {
      client.dropped = true;
      client.ended.set();
      co_return {};
    }
  }
}
// [writer]

// [session]
// A client's two tasks, from its accept to the end of its stream; one
// accepted as the server stops ends at once.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
Task<> session(Server& server, brantle::AsyncStream stream) {
  auto outbox = brantle::Channel<std::string>::create(*server.loop, backlog);
  Client client{.outbox = std::move(*outbox), .ended = brantle::Event(*server.loop)};
  server.clients.push_back(&client);
  if (server.stopping) {
    client.ended.set();
  }
  auto reader = server.loop->spawn(read_lines(server, client, stream));
  auto writer = server.loop->spawn(write_lines(client, stream));
  static_cast<void>(co_await client.ended.wait());
  reader.cancel();
  std::erase(server.clients, &client);
  if (!client.dropped) {
    client.outbox.close();  // the writer sends what is queued, then ends
    static_cast<void>(co_await writer.wait_for(drain_time));
  }
  writer.cancel();
  std::ignore = stream.stream().shutdown(brantle::Shutdown::write);
  co_return {};
}
// [session]

// Accepts until cancelled; out of descriptors, it waits a little.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
Task<> accept_clients(Server& server, brantle::AsyncListener listener) {
  for (;;) {
    auto accepted = co_await listener.accept();
    if (accepted) {
      server.loop->spawn(session(server, std::move(accepted->stream)));
    } else if (accepted.error() != std::errc::connection_aborted) {
      std::cerr << "chat_server: " << accepted.error().str() << '\n';
      static_cast<void>(co_await server.loop->sleep_for(100ms));
    }
  }
}

// [stop]
// The first SIGTERM or SIGINT stops accepting and ends every session; the
// loop's run ends with the last of them.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
Task<> stop_on_signal(Server& server, brantle::SignalSet& signals,
                      brantle::TaskHandle<> accepting) {
  if (auto signal = co_await signals.next(); !signal) {
    std::cerr << "chat_server: " << signal.error().str() << '\n';
  }
  accepting.cancel();
  server.stop();
  co_return {};
}
// [stop]

std::optional<std::uint16_t> number_of(std::string_view text) {
  std::uint16_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return number;
}

int fail(const brantle::IError& error) {
  std::cerr << "chat_server: " << error.str() << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto port = argc >= 2 ? number_of(argv[1]) : std::nullopt;
  const auto idle = argc >= 3 ? number_of(argv[2]) : std::optional<std::uint16_t>(10);
  if (!port || !idle || *idle == 0 || argc > 3) {
    std::cerr << "usage: chat_server PORT [IDLE_SECONDS]\n";
    return 2;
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
  auto listener = brantle::Listener::bind(*brantle::Address::from_ip("127.0.0.1", *port));
  if (!listener) {
    return fail(listener.error());
  }
  const auto bound = listener->local_addr();
  auto served = loop->adopt(std::move(*listener));
  if (!bound || !served) {
    return fail(bound ? served.error() : bound.error());
  }
  Server server{
      .loop = &*loop, .idle = std::chrono::seconds(*idle), .clients = {}, .stopping = false};
  std::cout << "Chatting on " << *bound << std::endl;
  auto accepting = loop->spawn(accept_clients(server, std::move(*served)));
  loop->spawn(stop_on_signal(server, *signals, std::move(accepting)));
  if (auto ran = loop->run(); !ran) {
    return fail(ran.error());
  }
  return 0;
}
