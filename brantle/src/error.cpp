// SPDX-License-Identifier: MIT
#include "brantle/error.hpp"

#include <netdb.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "brantle/constants.hpp"
#include "failure.hpp"
#include "sys.hpp"

namespace brantle {

// Statuses are cast to and from these enumerators without a table, so each value must equal the
// one in netdb.h. `IError::error_code` also relies on them being negative.
static_assert(static_cast<int>(ResolverErrc::bad_flags) == EAI_BADFLAGS);
static_assert(static_cast<int>(ResolverErrc::no_name) == EAI_NONAME);
static_assert(static_cast<int>(ResolverErrc::again) == EAI_AGAIN);
static_assert(static_cast<int>(ResolverErrc::fail) == EAI_FAIL);
static_assert(static_cast<int>(ResolverErrc::no_data) == EAI_NODATA);
static_assert(static_cast<int>(ResolverErrc::family) == EAI_FAMILY);
static_assert(static_cast<int>(ResolverErrc::socket_type) == EAI_SOCKTYPE);
static_assert(static_cast<int>(ResolverErrc::service) == EAI_SERVICE);
static_assert(static_cast<int>(ResolverErrc::address_family) == EAI_ADDRFAMILY);
static_assert(static_cast<int>(ResolverErrc::memory) == EAI_MEMORY);
static_assert(static_cast<int>(ResolverErrc::system) == EAI_SYSTEM);
static_assert(static_cast<int>(ResolverErrc::overflow) == EAI_OVERFLOW);

namespace {

// Resolver statuses are not errno values, so they get a category of their
// own: a status never compares equal to an errno of the same magnitude.
class ResolverCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "brantle.resolver"; }

  [[nodiscard]] std::string message(int status) const override {
    // Checked for null because building a std::string from a null pointer is undefined.
    const char* text = ::gai_strerror(status);
    return text != nullptr ? std::string(text) : std::string();
  }
};

// Error categories compare by address, so the one instance is shared by all codes. `constinit` has
// it ready before any dynamic initialization, so other static objects can use it.
constinit const ResolverCategory resolver_category_instance;

}  // namespace

// Only a positive code, an errno, is appended, as in "No such file or directory; code: 2". A
// resolver status is negative and is left out, as is 0.
std::string IError::str() const {
  std::string text = msg();
  if (const std::int32_t value = code(); value > 0) {
    text += "; code: ";
    text += std::to_string(value);
  }
  return text;
}

std::string NetworkInterfaceNotFound::msg() const {
  // The system numbers interfaces from 1, so an index of 0 marks a search by name.
  if (index_ != 0) {
    return "network interface with index " + std::to_string(index_) + " not found";
  }
  return "network interface named `" + name_ + "` not found";
}

// The sign picks the category: 2 becomes a system code that can be compared with std::errc, -2 a
// resolver status, and 0 an empty code that tests as no error.
std::error_code IError::error_code() const noexcept {
  const std::int32_t value = code();
  if (value > 0) {
    return {value, std::system_category()};
  }
  if (value < 0) {
    return {value, resolver_category()};
  }
  return {};
}

const std::error_category& resolver_category() noexcept { return resolver_category_instance; }

// Uses the same category as `IError::error_code`, so a caught error's code compares equal to the
// enumerator's.
std::error_code make_error_code(ResolverErrc status) noexcept {
  return {static_cast<int>(status), resolver_category()};
}

MessageError system_error(int errnum) {
  // The GNU strerror_r is thread-safe and gives the same untranslated text
  // as strerror in the default locale.
  std::array<char, 256> buffer{};
  // The GNU form may return a string of its own and leave `buffer` untouched, so the returned
  // pointer is the one to read.
  const char* text = ::strerror_r(errnum, buffer.data(), buffer.size());
  return MessageError(text != nullptr ? std::string(text) : std::string(), errnum);
}

// Call it right after the failure, before anything else can change errno.
MessageError last_system_error() { return system_error(errno); }

namespace detail {

// `errnum` is passed by value, so allocating the message cannot disturb it. The text reads like
// "DatagramSocket.recv: Connection refused", and the code stays the plain errno.
MessageError operation_error(std::string_view operation, int errnum) {
  std::string message(operation);
  message += ": ";
  message += system_error(errnum).msg();
  return MessageError(std::move(message), errnum);
}

// A blocking socket gives EAGAIN when its SO_RCVTIMEO or SO_SNDTIMEO runs out, which becomes
// ETIMEDOUT. With `msg_dontwait`, or on a non-blocking socket, EAGAIN means only that the call
// would block and is kept. The socket's mode is queried last, once the cheaper tests have passed.
int waiting_errno(int errnum, std::int32_t descriptor, std::int32_t flags) noexcept {
  if ((errnum == EAGAIN || errnum == EWOULDBLOCK) && (flags & msg_dontwait) == 0 &&
      sys::is_blocking(descriptor)) {
    return ETIMEDOUT;
  }
  return errnum;
}

}  // namespace detail

MessageError resolver_error(int status) {
  // Saved first, since EAI_SYSTEM means the real cause is in errno. Other statuses keep their
  // negative value as the code.
  const int errnum = errno;
  if (status == EAI_SYSTEM) {
    return system_error(errnum);
  }
  const char* text = ::gai_strerror(status);
  return MessageError(text != nullptr ? std::string(text) : std::string(), status);
}

}  // namespace brantle
