// SPDX-License-Identifier: MIT
// The engine under the TLS streams, driven as a completion engine would
// drive it: over memory, with no socket, each side's transport a fixed
// buffer that a step either fills or finds empty ("not now").
#include "tls_session.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "allocation_count.hpp"
#include "text_bytes.hpp"
#include "tls_server.hpp"

namespace brantle::detail {
namespace {

// OpenSSL's own allocations, counted: they go past operator new. Set before
// anything of OpenSSL runs, as CRYPTO_set_mem_functions requires.
std::atomic<long> openssl_allocations{0};
void* counted_malloc(std::size_t size, const char* /*file*/, int /*line*/) {
  openssl_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size);  // NOLINT(cppcoreguidelines-no-malloc): OpenSSL frees with free
}
void* counted_realloc(void* memory, std::size_t size, const char* /*file*/, int /*line*/) {
  openssl_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(memory, size);  // NOLINT(cppcoreguidelines-no-malloc)
}
void counted_free(void* memory, const char* /*file*/, int /*line*/) {
  std::free(memory);  // NOLINT(cppcoreguidelines-no-malloc)
}
const bool counting = CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free) == 1;

// One direction of ciphertext: what was written and not yet read.
struct Pipe {
  std::array<std::byte, std::size_t{64} * 1024> bytes{};
  std::size_t begin = 0;
  std::size_t end = 0;
};

// A session's transport over two pipes, copying as a completion driver does.
struct MemoryEnd {
  Pipe* in = nullptr;
  Pipe* out = nullptr;
  TlsTransport transport;

  MemoryEnd(Pipe& incoming, Pipe& outgoing) : in(&incoming), out(&outgoing) {
    transport.context = this;
    transport.read = [](void* context, std::span<std::byte> into) noexcept -> ssize_t {
      Pipe& pipe = *static_cast<MemoryEnd*>(context)->in;
      if (pipe.begin == pipe.end) {
        errno = EAGAIN;
        return -1;
      }
      const std::size_t moved = std::min(into.size(), pipe.end - pipe.begin);
      std::memcpy(into.data(), &pipe.bytes.at(pipe.begin), moved);
      pipe.begin += moved;
      if (pipe.begin == pipe.end) {
        pipe.begin = pipe.end = 0;
      }
      return static_cast<ssize_t>(moved);
    };
    transport.write = [](void* context, std::span<const std::byte> from) noexcept -> ssize_t {
      Pipe& pipe = *static_cast<MemoryEnd*>(context)->out;
      const std::size_t room = pipe.bytes.size() - pipe.end;
      if (room == 0) {
        errno = EAGAIN;
        return -1;
      }
      const std::size_t moved = std::min(from.size(), room);
      std::memcpy(&pipe.bytes.at(pipe.end), from.data(), moved);
      pipe.end += moved;
      return static_cast<ssize_t>(moved);
    };
  }
};

class TlsSessionOverMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(counting) << "OpenSSL allocated before the counters were set";
    auto made_client = TlsSession::client(testing::test_client_context(), "localhost",
                                          "localhost:memory", client_end.transport);
    auto made_server = TlsSession::server(testing::test_server_context(), server_end.transport);
    ASSERT_TRUE(made_client) << made_client.error().str();
    ASSERT_TRUE(made_server) << made_server.error().str();
    client = std::move(*made_client);
    server = std::move(*made_server);
  }

  // Steps both handshakes in turn until both are done; each step that
  // cannot go on says it wants to read, as its pipe is empty.
  void handshake() {
    TlsStatus at_client = TlsStatus::want_read;
    TlsStatus at_server = TlsStatus::want_read;
    for (int turn = 0; turn < 20 && (at_client != TlsStatus::done || at_server != TlsStatus::done);
         ++turn) {
      if (at_client != TlsStatus::done) {
        at_client = client.handshake();
      }
      if (at_server != TlsStatus::done) {
        at_server = server.handshake();
      }
      ASSERT_NE(at_client, TlsStatus::failed) << client.error("client", "").str();
      ASSERT_NE(at_server, TlsStatus::failed) << server.error("server", "").str();
      ASSERT_NE(at_client, TlsStatus::want_write);
      ASSERT_NE(at_server, TlsStatus::want_write);
    }
    ASSERT_EQ(at_client, TlsStatus::done);
    ASSERT_EQ(at_server, TlsStatus::done);
  }

  // `text` from `from` to `to`, whole.
  static std::string carried(TlsSession& from, TlsSession& to, std::span<const std::byte> text) {
    std::size_t put = 0;
    if (from.write(text, put) != TlsStatus::done || put != text.size()) {
      return "(the write did not finish)";
    }
    std::array<std::byte, 256> got{};
    std::size_t count = 0;
    // The first read may take the TLS 1.3 tickets alone, and then wants more.
    for (int tries = 0; tries < 4; ++tries) {
      if (to.read(got, count) == TlsStatus::done) {
        return testing::text_of(std::span(got).first(count));
      }
    }
    return "(nothing read)";
  }

  Pipe to_server;
  Pipe to_client;
  MemoryEnd client_end{to_client, to_server};
  MemoryEnd server_end{to_server, to_client};
  TlsSession client;
  TlsSession server;
};

// A handshake and records both ways, with no socket at all.
TEST_F(TlsSessionOverMemory, HandshakesAndCarriesRecordsBothWays) {
  handshake();
  EXPECT_EQ(client.version(), "TLSv1.3");
  EXPECT_EQ(client.peer_subject(), "CN=localhost");
  EXPECT_EQ(carried(client, server, testing::bytes_of("ping")), "ping");
  EXPECT_EQ(carried(server, client, testing::bytes_of("pong")), "pong");
  std::array<std::byte, 8> buffer{};
  std::size_t got = 0;
  EXPECT_EQ(client.read(buffer, got), TlsStatus::want_read) << "nothing more was sent";
}

// Once the buffers are made, records each way allocate nothing of ours:
// the per-record path is the one a loop runs.
TEST_F(TlsSessionOverMemory, RecordsAllocateNothingOnceUnderWay) {
  handshake();
  ASSERT_EQ(carried(client, server, testing::bytes_of("warm")), "warm");
  ASSERT_EQ(carried(server, client, testing::bytes_of("warm")), "warm");
  const std::string message(200, 'm');
  std::array<std::byte, 256> buffer{};
  // No assertion inside the rounds: a failing one would allocate its text.
  int whole = 0;
  const long before_new = testing::allocations_so_far();
  const long before_openssl = openssl_allocations.load();
  for (int round = 0; round < 100; ++round) {
    std::size_t put = 0;
    std::size_t got = 0;
    const bool there = client.write(testing::bytes_of(message), put) == TlsStatus::done &&
                       server.read(buffer, got) == TlsStatus::done && got == message.size();
    const bool back = there && server.write(std::span(buffer).first(got), put) == TlsStatus::done &&
                      client.read(buffer, got) == TlsStatus::done && got == message.size();
    whole += back ? 1 : 0;
  }
  const long by_new = testing::allocations_so_far() - before_new;
  const long by_openssl = openssl_allocations.load() - before_openssl;
  EXPECT_EQ(whole, 100);
  EXPECT_EQ(by_new, 0);
  // OpenSSL 3.0's own record layer allocates as it likes, and as much for a
  // raw OpenSSL server: it is reported, not held against the driver.
  ::testing::Test::RecordProperty("openssl_allocations_per_record",
                                  std::to_string(static_cast<double>(by_openssl) / 400));
}

// close_notify from one side is `closed` at the other, and a step after
// a failure tells why.
TEST_F(TlsSessionOverMemory, CloseNotifyIsClosedAndGarbageFails) {
  handshake();
  ASSERT_EQ(client.shutdown(), TlsStatus::done);
  std::array<std::byte, 8> buffer{};
  std::size_t got = 0;
  EXPECT_EQ(server.read(buffer, got), TlsStatus::closed);
  EXPECT_TRUE(server.peer_closed());

  // A record that does not decrypt.
  const std::array<std::byte, 10> forged{std::byte{0x17}, std::byte{0x03}, std::byte{0x03},
                                         std::byte{0x00}, std::byte{0x05}};
  std::memcpy(&to_client.bytes.at(to_client.end), forged.data(), forged.size());
  to_client.end += forged.size();
  ASSERT_EQ(client.read(buffer, got), TlsStatus::failed);
  const TlsError error = client.error("TlsStream.recv", "memory");
  EXPECT_EQ(error, TlsErrc::protocol_error) << error.str();
  EXPECT_TRUE(error.msg().starts_with("TlsStream.recv memory: ")) << error.msg();
}

}  // namespace
}  // namespace brantle::detail
