// SPDX-License-Identifier: MIT
// A TLS server for tests: a loopback listener on port 0 and a thread that
// accepts a given number of connections in turn, hands each one's
// handshake outcome to the test's own function, and ends by itself.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "brantle/listener.hpp"
#include "brantle/tls_context.hpp"
#include "brantle/tls_stream.hpp"

namespace brantle::testing {

/// A server thread over a loopback listener.
class TlsServerThread {
 public:
  /// What the server does with each accepted connection's handshake.
  using Serve = std::function<void(TlsResult<TlsStream>)>;

  /// Listens on `ip` port 0 and serves `connections` connections, each
  /// handshake given `handshake` and each accept ten seconds at most.
  TlsServerThread(TlsContext context, Serve serve, int connections = 1,
                  const std::string& ip = "127.0.0.1",
                  std::chrono::milliseconds handshake = std::chrono::seconds(5));
  TlsServerThread(const TlsServerThread&) = delete;
  TlsServerThread& operator=(const TlsServerThread&) = delete;
  TlsServerThread(TlsServerThread&&) = delete;
  TlsServerThread& operator=(TlsServerThread&&) = delete;
  /// Waits for the thread.
  ~TlsServerThread() { join(); }

  /// The port it listens on.
  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  /// The port as a service text.
  [[nodiscard]] std::string service() const { return std::to_string(port_); }
  /// Waits until every connection has been served.
  void join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  Listener listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

/// Whether the peer's close_notify comes next (`recv` gives 0 within five
/// seconds) and `close()` then succeeds.
[[nodiscard]] ::testing::AssertionResult ends_cleanly(TlsStream& stream);

/// Whether `close()` succeeds, with its error if not.
[[nodiscard]] ::testing::AssertionResult closes(TlsStream& stream);

/// The tests' server context: `server` from tls_certificates(), ALPN and
/// certificates per name as given.
[[nodiscard]] TlsContext test_server_context(TlsServerOptions options = {
                                                 .identity = TlsIdentity::from_files({}, {})});

/// The tests' client context, trusting the tests' CA unless `options` say otherwise.
[[nodiscard]] TlsContext test_client_context(TlsClientOptions options = {});

}  // namespace brantle::testing
