// SPDX-License-Identifier: MIT
// Sequences of SocketAddr::write, directly and through the Writer role,
// against a model kept apart: after every step the result, the bytes and
// write_pos must match it, and 0 <= write_pos <= size must hold.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "brantle/socket_addr.hpp"
#include "require.hpp"

namespace {

using fuzz::require;

constexpr std::size_t max_length = 512;

// What a write ought to do: all bytes or none, bounded by the length.
struct Model {
  std::vector<std::uint8_t> bytes;
  std::size_t pos = 0;

  // The count taken, or -1 for the overflow error.
  std::int64_t write(const std::vector<std::uint8_t>& chunk) {
    if (pos + chunk.size() > bytes.size()) {
      return -1;
    }
    std::ranges::copy(chunk, bytes.begin() + static_cast<std::ptrdiff_t>(pos));
    pos += chunk.size();
    return static_cast<std::int64_t>(chunk.size());
  }
};

void require_matches(const brantle::Result<std::int32_t>& result, std::int64_t expected) {
  if (expected < 0) {
    require(!result.has_value(), "an overflowing write fails");
    require(result.error().msg() == "SocketAddr.write: data overflow" && result.error().code() == 0,
            "overflow error text and code");
    return;
  }
  require(result.has_value() && *result == expected, "a fitting write returns its count");
}

void run_nil_record(FuzzedDataProvider& input) {
  brantle::SocketAddr nil;
  const std::vector<std::uint8_t> chunk =
      input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegral<std::uint8_t>());
  const auto result = nil.write(std::as_bytes(std::span(chunk)));
  require(!result.has_value() && result.error().msg() == "SocketAddr.write: SocketAddr is nil" &&
              result.error().code() == 0,
          "a record without storage fails every write with the nil error");
  require(nil.write_pos() == 0 && nil.size() == 0, "the nil record stays unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  if (input.ConsumeBool()) {
    run_nil_record(input);
    return 0;
  }
  const auto length = input.ConsumeIntegralInRange<std::size_t>(0, max_length);
  // Exactly `length` bytes, so ASan stops any write past the record.
  const auto block = std::make_unique<std::uint8_t[]>(length);
  Model model{.bytes = std::vector<std::uint8_t>(length, 0), .pos = 0};
  auto addr = *brantle::SocketAddr::from_ptr(block.get(), static_cast<std::uint32_t>(length));
  brantle::SocketAddrWriter writer(addr);

  while (input.remaining_bytes() > 0) {
    const bool through_role = input.ConsumeBool();
    const auto chunk_size = input.ConsumeIntegralInRange<std::size_t>(0, max_length + 16);
    const std::vector<std::uint8_t> chunk = input.ConsumeBytes<std::uint8_t>(chunk_size);
    const std::span<const std::byte> bytes = std::as_bytes(std::span(chunk));

    const auto result =
        through_role ? static_cast<brantle::Writer&>(writer).write(bytes) : addr.write(bytes);
    require_matches(result, model.write(chunk));
    require(addr.write_pos() >= 0 && static_cast<std::size_t>(addr.write_pos()) <= addr.size(),
            "0 <= write_pos <= size");
    require(static_cast<std::size_t>(addr.write_pos()) == model.pos, "write_pos follows the model");
    require(length == 0 || std::memcmp(block.get(), model.bytes.data(), length) == 0,
            "bytes follow the model");
  }
  return 0;
}
