// SPDX-License-Identifier: MIT
// The error text form over arbitrary messages and codes: the message alone
// for a code of 0 or below, else the message, "; code: " and the decimal;
// and the two capture rules keep any code they are given.
#include <fuzzer/FuzzedDataProvider.h>
#include <netdb.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "brantle/error.hpp"
#include "require.hpp"

namespace {

using fuzz::require;

void require_text_form(const brantle::IError& error) {
  const std::string message = error.msg();
  const std::string text = error.str();
  if (error.code() <= 0) {
    require(text == message, "no code shown for a code of 0 or below");
    return;
  }
  const std::string suffix = "; code: " + std::to_string(error.code());
  require(text.size() == message.size() + suffix.size() && text.starts_with(message) &&
              text.ends_with(suffix),
          "message, then \"; code: \" and the code");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto code = input.ConsumeIntegral<std::int32_t>();
  const std::string message = input.ConsumeRemainingBytesAsString();

  const brantle::MessageError error(message, code);
  require(error.msg() == message && error.code() == code, "message and code kept");
  require_text_form(error);

  const brantle::MessageError system = brantle::system_error(code);
  require(system.code() == code, "system error capture keeps the errno value");
  require_text_form(system);

  if (code != EAI_SYSTEM) {
    const brantle::MessageError resolver = brantle::resolver_error(code);
    require(resolver.code() == code, "resolver error capture keeps the status");
    require_text_form(resolver);
  }
  return 0;
}
