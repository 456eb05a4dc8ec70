// SPDX-License-Identifier: MIT
// A TCP client for tests, on raw system calls so that it does not depend on
// the library under test.
#pragma once

#include <cstdint>
#include <string_view>

#include "loopback.hpp"

namespace brantle::testing {

/// One client connection to a loopback port.
class Peer {
 public:
  /// Connects to 127.0.0.1 or ::1 on `port`, from `local_port` when it is
  /// not 0. Throws std::system_error when the connection cannot be made,
  /// which fails the test.
  Peer(Loopback family, std::uint16_t port, std::uint16_t local_port = 0);
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  Peer(Peer&& other) noexcept;
  Peer& operator=(Peer&&) = delete;
  ~Peer();

  /// The client's own port, as the server sees it.
  [[nodiscard]] std::uint16_t local_port() const;

  /// Sends all of `bytes`; throws std::system_error when the send fails.
  void send(std::string_view bytes) const;

  /// Shuts down the sending side: the server's receive then sees the end.
  void shutdown_send() const;

  /// True once the server has closed its side (reads to the end, dropping data).
  [[nodiscard]] bool wait_for_close(int timeout_ms = 10'000) const;

  /// Closes with a reset instead of an orderly shutdown.
  void reset();

  /// Closes in the ordinary way.
  void close();

  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace brantle::testing
