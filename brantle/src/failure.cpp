// SPDX-License-Identifier: MIT
// The errors that name an address. Kept apart from those that do not, so
// that a program of the handle layer alone links no address text.
#include "failure.hpp"

#include <string>

namespace brantle::detail {

namespace {

MessageError prefixed(std::string_view operation, const Address* address, std::string_view text,
                      std::int32_t code) {
  std::string message(operation);
  if (address != nullptr) {
    message += ' ';
    message += address->to_string();
  }
  message += ": ";
  message += text;
  return MessageError(std::move(message), code);
}

}  // namespace

MessageError operation_error(std::string_view operation, const Address& address, int errnum) {
  return prefixed(operation, &address, system_error(errnum).msg(), errnum);
}

MessageError named(std::string_view operation, const MessageError& cause) {
  return prefixed(operation, nullptr, cause.msg(), cause.code());
}

MessageError named(std::string_view operation, const Address& address, const MessageError& cause) {
  return prefixed(operation, &address, cause.msg(), cause.code());
}

}  // namespace brantle::detail
