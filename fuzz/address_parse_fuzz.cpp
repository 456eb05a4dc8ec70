// SPDX-License-Identifier: MIT
// Address::parse, Address::from_ip and Address::from_path over arbitrary
// bytes, the input being a heap block of exactly its length with no
// terminator, so ASan stops any read past it. Whatever is accepted must
// come back unchanged through its own text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "brantle/address.hpp"
#include "brantle/constants.hpp"
#include "require.hpp"

namespace {

using brantle::Address;
using brantle::Result;
using fuzz::require;

// In the system's local address record the path comes after a two-byte family field, so every
// length and byte position below counts from here.
constexpr std::size_t path_offset = 2;

// Short, and free of control bytes and of bytes from 0x7f up.
void require_printable_message(const std::string& message, std::string_view prefix) {
  require(message.starts_with(prefix), "a refusal names the operation");
  // The bound depends on the prefix alone, so a message that quoted a long input whole would fail
  // here.
  require(message.size() <= prefix.size() + 200, "a refusal quotes a short part of its input");
  for (const char c : message) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first half; where it is
    // unsigned, they fail the second.
    require(c >= 0x20 && c < 0x7f, "a refusal is printable");
  }
}

// The IP text and the port rebuild the same address, and both text forms
// parse back to it.
void require_ip_round_trip(const Address& address) {
  require(address.family() == brantle::af_inet || address.family() == brantle::af_inet6,
          "an IP address has an IP family");
  require(address.size() == (address.family() == brantle::af_inet ? 16U : 28U),
          "an IP address has its family's system length");
  const Result<Address> rebuilt = Address::from_ip(address.ip(), address.port());
  require(rebuilt.has_value() && *rebuilt == address, "from_ip(ip(), port()) gives it back");
  const std::string text = address.view().str();
  require(text.ends_with(":" + std::to_string(address.port())), "str() ends with the port");
  const Result<Address> reparsed = Address::parse(text);
  require(reparsed.has_value() && *reparsed == address, "parse() of the fixed form gives it back");
  const Result<Address> from_text = Address::parse(address.to_string());
  require(from_text.has_value() && *from_text == address, "parse(to_string()) gives it back");
  require(address.to_string().size() <= text.size(), "to_string() is never the longer form");
}

// A refusal must carry code 0 and a short printable message; an accepted text must also survive
// the round trip through its parts and both text forms.
void check_parse(std::string_view text) {
  const Result<Address> parsed = Address::parse(text);
  if (!parsed) {
    require(parsed.error().code() == 0, "a refused text has code 0");
    require_printable_message(parsed.error().msg(), "Address.parse: ");
    return;
  }
  require_ip_round_trip(*parsed);
  require(text.find('\0') == std::string_view::npos, "an accepted text has no zero byte");
}

// The port is fixed, so only the IP text varies; the longer prefix means that each refusal has to
// give this one reason.
void check_from_ip(std::string_view text) {
  const Result<Address> made = Address::from_ip(text, 1081);
  if (!made) {
    require_printable_message(made.error().msg(), "Address.from_ip: not an IP address: ");
    return;
  }
  require(made->port() == 1081, "from_ip keeps the port");
  require_ip_round_trip(*made);
}

void check_from_path(std::string_view path) {
  const bool abstract = !path.empty() && path.front() == '\0';
  // An abstract name, marked by a leading zero byte, may fill the whole field and hold more zeros.
  // A pathname needs one byte left for its terminator and must hold no zero, which would cut it
  // short. So a path of exactly max_unix_path_len bytes fits only if it is abstract. The empty
  // path fits too.
  const bool fits = abstract ? path.size() <= brantle::max_unix_path_len
                             : path.size() < brantle::max_unix_path_len &&
                                   path.find('\0') == std::string_view::npos;
  const Result<Address> made = Address::from_path(path);
  // Comparing for equality catches both a path wrongly taken and one wrongly refused.
  require(made.has_value() == fits, "from_path takes exactly what fits the path field");
  if (!made) {
    require(made.error().msg().starts_with("Address.from_path: "), "refusal names the operation");
    return;
  }
  // "/a" gives 2 + 2 + 1 = 5 bytes, a zero byte and "a" give 2 + 2 + 0 = 4, and the empty path
  // gives 2, the family field alone.
  const std::size_t terminator = (abstract || path.empty()) ? 0 : 1;
  require(made->family() == brantle::af_unix && made->port() == 0 && made->ip().empty(),
          "a local address has no IP or port");
  require(made->size() == path_offset + path.size() + terminator,
          "the length counts the path, and a pathname's terminating zero");
  require(std::memcmp(made->view().ptr() + path_offset, path.data(), path.size()) == 0,
          "the path bytes are stored as given");
  // The empty path passes here as empty text; only to_string() turns it into "(unnamed)".
  require(abstract || made->view().str() == path, "a pathname comes back as its text");
  const std::string text = made->to_string();
  if (abstract) {
    require(text.starts_with("@"), "an abstract name is shown after '@'");
    for (const char c : text) {
      require(c >= 0x20 && c < 0x7f, "an abstract name is shown printable");
    }
  } else {
    require(text == (path.empty() ? "(unnamed)" : path), "a pathname's text is the path");
  }
}

}  // namespace

// The three checks share no state and each gets the same bytes, so their order is free. The view
// carries the length, as the input has no terminator, and a size of 0 is a valid case for all of
// them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_parse(text);
  check_from_ip(text);
  check_from_path(text);
  return 0;
}
