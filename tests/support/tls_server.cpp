// SPDX-License-Identifier: MIT
#include "tls_server.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "tls_certificates.hpp"

namespace brantle::testing {

// Binding happens on the caller's thread, so a failure throws here and port() is valid once this
// returns. The thread starts last because it uses `listener_` through `this`, which is also why
// the object cannot move and its destructor joins.
TlsServerThread::TlsServerThread(TlsContext context, Serve serve, int connections,
                                 const std::string& ip, std::chrono::milliseconds handshake) {
  auto bound = Listener::bind(Address::from_ip(ip, 0).value());
  if (!bound) {
    throw std::runtime_error(bound.error().str());
  }
  listener_ = std::move(*bound);
  port_ = listener_.local_addr().value().port();
  thread_ = std::thread(
      [this, context = std::move(context), serve = std::move(serve), connections, handshake] {
        // Connections are taken strictly in turn: `serve` must return before the next accept
        // begins.
        for (int served = 0; served < connections; ++served) {
          auto accepted = listener_.accept(std::chrono::seconds(10));
          if (!accepted) {
            ADD_FAILURE() << "the test server accepted no connection: " << accepted.error().str();
            // Stops at the first accept that fails, so join() does not wait ten more seconds for
            // each connection still expected.
            return;
          }
          // A failed handshake is passed on too and counts as one of `connections`.
          serve(tls_accept(context, std::move(*accepted), handshake));
        }
      });
}

::testing::AssertionResult ends_cleanly(TlsStream& stream) {
  std::array<std::byte, 64> buffer{};
  auto got = stream.recv(buffer, std::chrono::seconds(5));
  if (!got) {
    return ::testing::AssertionFailure() << got.error().str();
  }
  // Even one byte still unread is a failure, and the stream is then left unclosed.
  if (*got != 0) {
    return ::testing::AssertionFailure() << *got << " bytes in place of the end";
  }
  return closes(stream);
}

::testing::AssertionResult closes(TlsStream& stream) {
  auto closed = stream.close();
  if (!closed) {
    return ::testing::AssertionFailure() << closed.error().str();
  }
  return ::testing::AssertionSuccess();
}

TlsContext test_server_context(TlsServerOptions options) {
  const TlsCertificates& made = tls_certificates();
  // An identity with an empty chain stands for "none given" and is replaced by the server's files;
  // one that has a chain is kept.
  if (options.identity.chain().empty()) {
    options.identity = TlsIdentity::from_files(made.server.certificate, made.server.key);
  }
  auto context = TlsContext::server(options);
  if (!context) {
    throw std::runtime_error(context.error().str());
  }
  return *context;
}

TlsContext test_client_context(TlsClientOptions options) {
  // The system's trust is replaced by the tests' CA even when a caller asked for it by name; any
  // other kind is kept.
  if (options.trust.kind == TlsTrust::Kind::system) {
    options.trust = TlsTrust::ca_file(tls_certificates().ca);
  }
  auto context = TlsContext::client(options);
  // A context that cannot be made throws, so the dereference below is reached only with a value.
  if (!context) {
    throw std::runtime_error(context.error().str());
  }
  return *context;
}

}  // namespace brantle::testing
