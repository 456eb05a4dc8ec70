// SPDX-License-Identifier: MIT
// Descriptor exhaustion for real: the listener runs under a descriptor
// limit, with no fault shim, so accept meets EMFILE from the kernel itself.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "descriptors.hpp"
#include "listener_fixture.hpp"

namespace brantle::testing {
namespace {

class Exhaustion : public ListenerTest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtimes need descriptors of their own (UBSan's vptr
    // check, LeakSanitizer at exit), so they fail first; the plain build
    // runs these.
    GTEST_SKIP() << "no descriptor left for the sanitizer runtime";
#endif
    ListenerTest::SetUp();
    if (!IsSkipped()) {
      // Measured on a listener without a limit, since inherited descriptors
      // vary with the way the tests are run.
      start_up_descriptors_ = static_cast<rlim_t>(lowest_free_descriptor(start_listening()->pid()));
    }
  }
  rlim_t start_up_descriptors_ = 0;
};

// The kernel takes the new connection's descriptor before it waits for a
// peer, so the first accept fails at once, with no peer needed.
TEST_F(Exhaustion, AcceptWithoutAFreeDescriptorEndsTheProcess) {
  auto listener = start_listening({.max_open_files = start_up_descriptors_});
  EXPECT_EQ(listener->wait_for_exit(), 1);
  EXPECT_EQ(listener->err(), "ACCEPT: Too many open files; code: 24\n");
  EXPECT_EQ(listener->out(), announcement);
}

// One descriptor more is enough for ever: each connection's descriptor is
// closed before the next accept, so none accumulate.
TEST_F(Exhaustion, OneSpareDescriptorServesPeerAfterPeer) {
  auto listener = start_listening({.max_open_files = start_up_descriptors_ + 1});
  std::string expected;
  for (int i = 0; i < 5; ++i) {
    const Loopback family = i % 2 == 0 ? Loopback::ipv6 : Loopback::ipv4;
    Peer peer(family, listener_port);
    peer.send("peer " + std::to_string(i));
    ASSERT_TRUE(peer.wait_for_close()) << listener->err();
    expected += peer_line(peer, family) + data_line(6, "peer " + std::to_string(i));
  }
  ASSERT_TRUE(listener->wait_for_err_lines(10)) << listener->err();
  EXPECT_EQ(listener->err(), expected);
  EXPECT_EQ(listener->wait_for_exit(std::chrono::milliseconds(100)), std::nullopt);
}

}  // namespace
}  // namespace brantle::testing
