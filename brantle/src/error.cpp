#include "brantle/error.hpp"

#include <netdb.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace brantle {

std::string IError::str() const {
  std::string text = msg();
  if (const std::int32_t value = code(); value > 0) {
    text += "; code: ";
    text += std::to_string(value);
  }
  return text;
}

std::string NetworkInterfaceNotFound::msg() const {
  if (index_ != 0) {
    return "network interface with index " + std::to_string(index_) + " not found";
  }
  return "network interface named `" + name_ + "` not found";
}

MessageError system_error(int errnum) {
  // The GNU strerror_r is thread-safe and gives the same untranslated text
  // as strerror in the default locale.
  std::array<char, 256> buffer{};
  const char* text = ::strerror_r(errnum, buffer.data(), buffer.size());
  return MessageError(text != nullptr ? std::string(text) : std::string(), errnum);
}

MessageError last_system_error() { return system_error(errno); }

MessageError resolver_error(int status) {
  const int errnum = errno;
  if (status == EAI_SYSTEM) {
    return system_error(errnum);
  }
  const char* text = ::gai_strerror(status);
  return MessageError(text != nullptr ? std::string(text) : std::string(), status);
}

}  // namespace brantle
