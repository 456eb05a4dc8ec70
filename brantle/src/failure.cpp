// SPDX-License-Identifier: MIT
#include "failure.hpp"

#include <cerrno>
#include <string>

#include "brantle/constants.hpp"
#include "sys.hpp"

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

MessageError operation_error(std::string_view operation, int errnum) {
  return prefixed(operation, nullptr, system_error(errnum).msg(), errnum);
}

MessageError operation_error(std::string_view operation, const Address& address, int errnum) {
  return prefixed(operation, &address, system_error(errnum).msg(), errnum);
}

MessageError named(std::string_view operation, const MessageError& cause) {
  return prefixed(operation, nullptr, cause.msg(), cause.code());
}

MessageError named(std::string_view operation, const Address& address, const MessageError& cause) {
  return prefixed(operation, &address, cause.msg(), cause.code());
}

int waiting_errno(int errnum, std::int32_t descriptor, std::int32_t flags) noexcept {
  if ((errnum == EAGAIN || errnum == EWOULDBLOCK) && (flags & msg_dontwait) == 0 &&
      sys::is_blocking(descriptor)) {
    return ETIMEDOUT;
  }
  return errnum;
}

}  // namespace brantle::detail
