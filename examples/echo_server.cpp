// SPDX-License-Identifier: MIT
// An echo server on 127.0.0.1 PORT (0: one the system picks): one thread,
// one poll set, every connection's bytes sent back as they come.
//
// Each connection has a fixed buffer. While part of its echo is unsent the
// server stops reading from it and waits until it is writable, so a peer
// that reads slowly, or never, fills its own side and nothing here grows.
// A peer that ends its sending side gets the rest of its echo and then the
// end of the stream; any error ends that connection alone.
//
// It holds up to 4,096 connections; it raises its open-file limit to make
// room for them when the system allows (else: `ulimit -n`).
#include <sys/resource.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <brantle/address.hpp>
#include <brantle/listener.hpp>
#include <brantle/poll_set.hpp>
#include <brantle/stream.hpp>

namespace {

constexpr std::size_t max_connections = 4096;
constexpr std::size_t buffer_size = 4096;
// The listener's token; a connection's token is its slot.
constexpr std::uint64_t listener_token = max_connections;

using brantle::PollEvents;

struct Connection {
  brantle::Stream stream;
  // The received bytes not yet echoed: buffer[sent, received).
  std::size_t sent = 0;
  std::size_t received = 0;
  // Watched for room to send, not for bytes to read.
  bool sending = false;
};

class EchoServer {
 public:
  EchoServer(brantle::Listener listener, brantle::PollSet set)
      : listener_(std::move(listener)),
        set_(std::move(set)),
        slots_(max_connections),
        // Left unset: a slot's buffer is paged in when a connection first uses it.
        buffers_(std::make_unique_for_overwrite<std::byte[]>(max_connections * buffer_size)) {
    free_.reserve(max_connections);
    for (std::size_t slot = max_connections; slot > 0; --slot) {
      free_.push_back(slot - 1);
    }
  }

  // Runs until the poll set itself fails; connections come and go.
  int run() {
    if (auto added = set_.add(listener_, PollEvents::readable, listener_token); !added) {
      return fail(added.error());
    }
    // Left unset: the kernel fills what a wait reports.
    std::array<brantle::PollEvent, 256> events;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    for (;;) {
      // While accepting is paused for want of descriptors, look again now and then.
      const brantle::Timeout timeout =
          accepting_ ? std::nullopt : brantle::Timeout(std::chrono::milliseconds(100));
      const auto ready = set_.wait(events, timeout);
      if (!ready) {
        if (ready.error() == std::errc::interrupted) {
          continue;
        }
        return fail(ready.error());
      }
      if (!accepting_) {
        resume_accepting();
      }
      for (const brantle::PollEvent& event : std::span(events).first(*ready)) {
        if (event.token() == listener_token) {
          accept_all();
        } else {
          serve(event.token(), event);
        }
      }
    }
  }

 private:
  // Every error names what failed.
  static int fail(const brantle::MessageError& error) {
    std::cerr << "echo_server: " << error.str() << '\n';
    return 1;
  }

  void accept_all() {
    // A bounded batch, so a flood of connects cannot starve the others.
    for (int batch = 0; batch < 64; ++batch) {
      if (free_.empty()) {
        pause_accepting();
        return;
      }
      auto accepted = listener_.accept();
      if (!accepted) {
        const auto& error = accepted.error();
        if (error == std::errc::resource_unavailable_try_again) {
          return;  // nobody else is waiting
        }
        if (error == std::errc::too_many_files_open ||
            error == std::errc::too_many_files_open_in_system ||
            error == std::errc::no_buffer_space || error == std::errc::not_enough_memory) {
          pause_accepting();
          return;
        }
        continue;  // that one connection's trouble, such as ECONNABORTED
      }
      const std::size_t slot = free_.back();
      Connection& connection = slots_[slot];
      connection.stream = std::move(accepted->stream);
      connection.sent = connection.received = 0;
      connection.sending = false;
      if (!connection.stream.set_nonblocking(true) ||
          !set_.add(connection.stream, PollEvents::readable, slot)) {
        connection.stream = brantle::Stream();
        continue;
      }
      free_.pop_back();
    }
  }

  // The listener leaves the set while no connection can be taken, since a
  // level-triggered listener with a waiting connection is reported at once.
  void pause_accepting() {
    if (accepting_ && set_.remove(listener_)) {
      accepting_ = false;
    }
  }
  void resume_accepting() {
    if (!free_.empty() && set_.add(listener_, PollEvents::readable, listener_token)) {
      accepting_ = true;
    }
  }

  void serve(std::uint64_t slot, const brantle::PollEvent& event) {
    Connection& connection = slots_[slot];
    const bool open =
        connection.sending ? send_pending(connection, slot) : receive(connection, slot);
    // An error or a hang-up that no receive or send saw ends it too.
    if (!open || ((event.error() || event.hang_up()) && !event.readable() && !event.writable())) {
      close(slot);
    }
  }

  // Reads what came and echoes it; false when the connection is over, as
  // at the end of its stream: all of its echo is out by then.
  std::span<std::byte, buffer_size> buffer_of(std::uint64_t slot) {
    return std::span<std::byte, buffer_size>(&buffers_[slot * buffer_size], buffer_size);
  }

  bool receive(Connection& connection, std::uint64_t slot) {
    const auto got = connection.stream.recv(buffer_of(slot));
    if (!got) [[unlikely]] {
      return would_block(got.error());
    }
    if (*got == 0) {
      return false;
    }
    connection.sent = 0;
    connection.received = static_cast<std::size_t>(*got);
    return send_pending(connection, slot);
  }

  // Sends what is pending. While some stays the connection is watched for
  // room to send instead of for bytes to read, and back once it is all out.
  bool send_pending(Connection& connection, std::uint64_t slot) {
    const auto pending =
        buffer_of(slot).subspan(connection.sent, connection.received - connection.sent);
    const auto sent = connection.stream.send(pending);
    if (!sent) [[unlikely]] {
      return would_block(sent.error()) && watch(connection, slot);
    }
    connection.sent += static_cast<std::size_t>(*sent);
    const bool unsent = connection.sent < connection.received;
    return unsent == connection.sending || watch(connection, slot);
  }

  // Whether a failed call only found nothing to do without waiting.
  static bool would_block(const brantle::MessageError& error) {
    return error == std::errc::resource_unavailable_try_again;
  }

  // Switches what the connection is watched for to what it now waits on:
  // room to send while some of its echo is unsent, else bytes to read. Out
  // of line, as the usual echo goes out whole and never comes here.
  [[gnu::noinline]] bool watch(Connection& connection, std::uint64_t slot) {
    const bool unsent = connection.sent < connection.received;
    connection.sending = unsent;
    return set_
        .modify(connection.stream, unsent ? PollEvents::writable : PollEvents::readable, slot)
        .has_value();
  }

  void close(std::uint64_t slot) {
    // Closing takes the stream out of the set.
    slots_[slot].stream = brantle::Stream();
    free_.push_back(slot);
  }

  brantle::Listener listener_;
  brantle::PollSet set_;
  std::vector<Connection> slots_;
  // One fixed buffer per slot, buffer_size bytes each.
  std::unique_ptr<std::byte[]> buffers_;
  std::vector<std::size_t> free_;
  bool accepting_ = true;
};

std::optional<std::uint16_t> port_of(std::string_view text) {
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return port;
}

// Room for every connection, the listener, the set and the standard streams.
void raise_open_file_limit() {
  rlimit limit{};
  constexpr rlim_t wanted = max_connections + 16;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max < wanted ? limit.rlim_max : wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto port = argc == 2 ? port_of(argv[1]) : std::nullopt;
  if (!port) {
    std::cerr << "usage: echo_server PORT\n";
    return 2;
  }
  raise_open_file_limit();
  const auto address = brantle::Address::from_ip("127.0.0.1", *port);
  brantle::ListenOptions options;
  options.backlog = 4096;  // a thousand clients may connect at once
  options.nonblocking = true;
  auto listener = brantle::Listener::bind(*address, options);
  if (!listener) {
    std::cerr << "echo_server: " << listener.error().str() << '\n';
    return 1;
  }
  auto set = brantle::PollSet::create();
  if (!set) {
    std::cerr << "echo_server: " << set.error().str() << '\n';
    return 1;
  }
  std::cout << "Echoing on " << *listener->local_addr() << std::endl;
  return EchoServer(std::move(*listener), std::move(*set)).run();
}
