// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <numeric>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "brantle/socket.hpp"
#include "brantle/socket_addr.hpp"

namespace brantle {
namespace {

using Bytes = std::vector<std::byte>;

// Filler for storage before a test writes into it. No payload written to such storage has this
// value, so a byte that still reads 0xEE was left alone.
constexpr std::byte untouched{0xEE};
const std::string overflow = "SocketAddr.write: data overflow";
const std::string nil = "SocketAddr.write: SocketAddr is nil";

// Bytes first, first + 1, ...: every byte says where it came from.
Bytes run(std::size_t count, int first) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The cast keeps the low eight bits, so a long run wraps: in run(1000, 1) index 254 holds 255
    // and index 255 holds 0.
    bytes[i] = static_cast<std::byte>(first + static_cast<int>(i));
  }
  return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// Either the count a write returns or the message of its error.
using Outcome = std::variant<std::int32_t, std::string>;

// Turns a result into a plain value, so that one EXPECT_EQ covers both success and failure. On
// failure it also checks the error's code and full text, which leaves the callers just the message
// to state.
Outcome outcome_of(const Result<std::int32_t>& result) {
  if (result) {
    return *result;
  }
  // A write error carries no system code: the code is 0 and the full text is the message alone,
  // without a "; code: N" ending.
  EXPECT_EQ(result.error().code(), 0);
  EXPECT_EQ(result.error().str(), result.error().msg());
  return result.error().msg();
}

// One write of a sequence. The position is counted from the start of the record, not from this
// step: after 10 and then 6 bytes it is 16.
struct Step {
  Bytes bytes;
  Outcome outcome;
  std::int32_t pos_after;
};

struct WriteCase {
  // Doubles as the last part of the test's name, so it must be unique in the suite and hold no
  // spaces or punctuation.
  std::string name;
  // May be less than the 16 bytes of storage, which shows which of the two limits a write.
  std::uint32_t length;
  std::vector<Step> steps;
  // What the 16-byte storage holds at the end.
  Bytes storage_after;
};

// GoogleTest finds this overload through the argument's namespace. Without it a failure would
// print the case as raw bytes.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class Write : public ::testing::TestWithParam<WriteCase> {};

// The steps share one record, so each starts at the position the step before it left. The storage
// is compared after the last step, which also catches bytes changed by a refused write.
TEST_P(Write, FollowsEachStep) {
  Bytes storage(16, untouched);
  auto addr = SocketAddr::from_ptr(storage.data(), GetParam().length);
  ASSERT_TRUE(addr.has_value());
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    EXPECT_EQ(outcome_of(addr->write(step.bytes)), step.outcome) << "step " << i;
    EXPECT_EQ(addr->write_pos(), step.pos_after) << "step " << i;
  }
  EXPECT_EQ(storage, GetParam().storage_after);
  EXPECT_EQ(addr->size(), GetParam().length);
}

// A write fits when position plus count is at most the length; otherwise nothing is copied and the
// position stays. At 14 of 16, three bytes would reach 17 and are refused. At 3 of 4, two bytes
// are refused, yet a single byte afterwards still fits.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Write,
    ::testing::Values(
        WriteCase{"FullThenOverflowThenEmpty",
                  16,
                  {{run(16, 1), 16, 16}, {run(1, 99), overflow, 16}, {{}, 0, 16}},
                  run(16, 1)},
        WriteCase{"TenThenSix",
                  16,
                  {{run(10, 1), 10, 10}, {run(6, 50), 6, 16}},
                  concat({run(10, 1), run(6, 50)})},
        WriteCase{"OverflowAtFourteenTouchesNothing",
                  16,
                  {{run(14, 1), 14, 14}, {run(3, 80), overflow, 14}},
                  concat({run(14, 1), Bytes(2, untouched)})},
        WriteCase{"LastByteAtFifteen",
                  16,
                  {{run(15, 1), 15, 15}, {run(1, 77), 1, 16}},
                  concat({run(15, 1), run(1, 77)})},
        WriteCase{"BoundIsTheLengthNotTheStorage",
                  4,
                  {{run(3, 1), 3, 3}, {run(2, 9), overflow, 3}, {run(1, 9), 1, 4}},
                  concat({run(3, 1), run(1, 9), Bytes(12, untouched)})},
        WriteCase{"OversizedFirstWrite", 16, {{run(17, 1), overflow, 0}}, Bytes(16, untouched)},
        WriteCase{
            "ZeroLengthRecord", 0, {{{}, 0, 0}, {run(1, 1), overflow, 0}}, Bytes(16, untouched)}),
    [](const auto& test) { return test.param.name; });

TEST(Write, EmptyWriteChangesNothingAtEveryPosition) {
  for (std::int32_t pos = 0; pos <= 16; ++pos) {
    Bytes storage(16, untouched);
    auto addr = SocketAddr::from_ptr(storage.data(), 16);
    ASSERT_TRUE(addr.has_value());
    // Brings a fresh record to the position under test, from 0 up to 16, where the record is full.
    ASSERT_TRUE(addr->write(run(static_cast<std::size_t>(pos), 1)).has_value());
    const Bytes before = storage;
    const auto written = addr->write({});
    ASSERT_TRUE(written.has_value()) << "at " << pos;
    EXPECT_EQ(*written, 0);
    EXPECT_EQ(addr->write_pos(), pos);
    EXPECT_EQ(storage, before);
  }
}

TEST(Write, DefaultRecordFailsEveryWriteWithTheNilError) {
  SocketAddr addr;
  // The count of 0 matters: an empty write succeeds on a full record but still fails on a nil one.
  for (const std::size_t count : {0U, 1U, 16U, 1000U}) {
    const auto written = addr.write(run(count, 1));
    ASSERT_FALSE(written.has_value()) << count << " bytes";
    EXPECT_EQ(written.error().msg(), nil);
    EXPECT_EQ(written.error().code(), 0);
    EXPECT_EQ(written.error().str(), nil);
    EXPECT_EQ(addr.write_pos(), 0);
  }
}

TEST(Write, FillsAnAddressThatThenReadsBack) {
  Bytes storage(16);
  auto addr = SocketAddr::from_ptr(storage.data(), 16);
  ASSERT_TRUE(addr.has_value());
  // Two bytes of family, then the port with its high byte first, 4 * 256 + 57 = 1081, then the
  // four address bytes. The last eight elements are zero-initialised.
  const std::array<std::byte, 16> ipv4{std::byte{2},   std::byte{0}, std::byte{4}, std::byte{57},
                                       std::byte{127}, std::byte{0}, std::byte{0}, std::byte{1}};
  ASSERT_EQ(addr->write(ipv4), 16);
  // The family is kept in the machine's own byte order, so the bytes 2, 0 read as 2 on a
  // little-endian machine alone.
  if constexpr (std::endian::native == std::endian::little) {
    EXPECT_EQ(addr->family(), af_inet);
    EXPECT_EQ(addr->str(), "127.0.0.1:1081");
  }
}

TEST(Write, CopiesShareBytesButKeepTheirOwnPosition) {
  Bytes storage(16, untouched);
  auto addr = SocketAddr::from_ptr(storage.data(), 16);
  ASSERT_TRUE(addr.has_value());
  const SocketAddr before = *addr;
  ASSERT_EQ(addr->write(run(4, 1)), 4);
  const SocketAddr after = *addr;
  ASSERT_EQ(addr->write(run(2, 10)), 2);

  EXPECT_EQ(before.write_pos(), 0);
  EXPECT_EQ(after.write_pos(), 4);
  EXPECT_EQ(addr->write_pos(), 6);
  // The storage now starts 1, 2, 3, 4, 10, 11. The copy taken at position 0 sees the 11 at index
  // 5.
  EXPECT_EQ(std::to_integer<int>(before.ptr()[5]), 11);

  // This copy starts at position 4, so its byte replaces the 10 at index 4 and moves no other
  // record's position.
  SocketAddr copy = after;
  ASSERT_EQ(copy.write(run(1, 42)), 1);
  EXPECT_EQ(std::to_integer<int>(storage[4]), 42);
  EXPECT_EQ(after.write_pos(), 4);
}

// Generic code that knows only the Writer role.
Result<std::int32_t> copy_in_chunks(Writer& sink, std::span<const std::byte> bytes,
                                    std::size_t chunk) {
  std::int32_t total = 0;
  while (!bytes.empty()) {
    // The last piece may be shorter, since first() must not be asked for more than is left. The
    // chunk must be above zero, or the loop would never advance.
    const auto piece = bytes.first(std::min(chunk, bytes.size()));
    const auto taken = sink.write(piece);
    if (!taken) {
      return taken;
    }
    total += *taken;
    // Advances by the size offered, not by the count returned, which relies on a write taking the
    // whole piece or failing.
    bytes = bytes.subspan(piece.size());
  }
  return total;
}

TEST(Writer, FillsASocketAddrThroughTheRole) {
  Bytes storage(16, untouched);
  auto addr = SocketAddr::from_ptr(storage.data(), 16);
  ASSERT_TRUE(addr.has_value());
  SocketAddrWriter writer(*addr);
  const Bytes payload = run(16, 1);
  // Goes through as pieces of 5, 5, 5 and 1.
  EXPECT_EQ(copy_in_chunks(writer, payload, 5), 16);
  EXPECT_EQ(storage, payload);
  EXPECT_EQ(addr->write_pos(), 16);
  const auto more = copy_in_chunks(writer, run(1, 1), 5);
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().msg(), overflow);
}

TEST(Writer, GivesTheSameResultAsTheDirectCall) {
  // The position runs 5, 5, 14, then stays at 14 because three more would make 17, then reaches
  // 16.
  const std::vector<Bytes> writes{run(5, 1), {}, run(9, 20), run(3, 40), run(2, 60)};
  Bytes direct_storage(16, untouched);
  Bytes role_storage(16, untouched);
  auto direct = SocketAddr::from_ptr(direct_storage.data(), 16);
  auto through_role = SocketAddr::from_ptr(role_storage.data(), 16);
  ASSERT_TRUE(direct.has_value() && through_role.has_value());
  SocketAddrWriter writer(*through_role);
  Writer& sink = writer;
  for (const Bytes& bytes : writes) {
    EXPECT_EQ(outcome_of(sink.write(bytes)), outcome_of(direct->write(bytes)));
    EXPECT_EQ(through_role->write_pos(), direct->write_pos());
  }
  EXPECT_EQ(role_storage, direct_storage);

  SocketAddr nothing;
  SocketAddrWriter nil_writer(nothing);
  EXPECT_EQ(outcome_of(nil_writer.write({})), Outcome(nil));
}

}  // namespace
}  // namespace brantle
