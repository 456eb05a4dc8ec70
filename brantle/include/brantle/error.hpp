// SPDX-License-Identifier: MIT
// Error values: what every fallible brantle operation returns in place of
// its result, their text form, and the two rules that turn a failed system
// or resolver call into one.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace brantle {

/// \addtogroup errors
/// @{

/// The role every error value plays: a numeric code and a message.
class IError {
 public:
  virtual ~IError() = default;

  /// The numeric code: an errno value (positive), a resolver status
  /// (negative) or 0. The library's own errors have 0, or the errno value
  /// of their cause (EINVAL for a negative time-out), to compare alike.
  [[nodiscard]] virtual std::int32_t code() const noexcept = 0;

  /// The message, a copy that belongs to the caller.
  [[nodiscard]] virtual std::string msg() const = 0;

  /// Text form: the message, followed by "; code: " and the code when the
  /// code is positive. Resolver statuses are negative, so they show no code.
  [[nodiscard]] std::string str() const;

  /// The code as a standard error code: a positive one in the system
  /// category, a negative one in `resolver_category()`, none for 0.
  [[nodiscard]] std::error_code error_code() const noexcept;

  /// Whether the code stands for `condition`: `error == std::errc::timed_out`.
  friend bool operator==(const IError& error, std::errc condition) noexcept {
    return error.error_code() == condition;
  }

 protected:
  // Made, copied and moved only as part of a derived type, hence protected.
  /// Made as part of a derived type.
  IError() = default;
  /// Copied as part of a derived type.
  IError(const IError&) = default;
  /// Moved as part of a derived type.
  IError(IError&&) = default;
  /// Copy-assigned as part of a derived type.
  IError& operator=(const IError&) = default;
  /// Move-assigned as part of a derived type.
  IError& operator=(IError&&) = default;
};

/// Empty base of specific error types: empty message, code 0.
class Error : public IError {
 public:
  /// Always 0.
  [[nodiscard]] std::int32_t code() const noexcept override { return 0; }
  /// Always the empty text.
  [[nodiscard]] std::string msg() const override { return {}; }
};

/// The common concrete error value: a message and a code, and the error of
/// `Result` and of `Task` by default.
///
/// Every other error converts to one without a word, its message and code
/// kept and the rest (a transfer's count, a connect's attempts) left
/// behind, so that a task passes on whatever error it met:
///
///     TransferResult sent = co_await stream.send_all(bytes);
///     if (!sent) {
///       co_return std::unexpected(sent.error());  // in a Task<>
///     }
class MessageError final : public IError {
 public:
  /// An error with a message alone has code 0.
  explicit MessageError(std::string msg, std::int32_t code = 0)
      : msg_(std::move(msg)), code_(code) {}

  /// The message and code of `error`, any other error.
  // NOLINTNEXTLINE(google-explicit-constructor): passes any error on as a Result's
  MessageError(const IError& error) : msg_(error.msg()), code_(error.code()) {}

  /// The code it was made with.
  [[nodiscard]] std::int32_t code() const noexcept override { return code_; }
  /// A copy of the message it was made with.
  [[nodiscard]] std::string msg() const override { return msg_; }

 private:
  std::string msg_;
  std::int32_t code_;
};

/// A network interface, looked up by index or by name, does not exist.
class NetworkInterfaceNotFound final : public Error {
 public:
  /// The interface that was looked for, by `index` (0 for none) or by `name`.
  NetworkInterfaceNotFound(std::uint32_t index, std::string name)
      : index_(index), name_(std::move(name)) {}

  /// The interface index that was looked for; 0 when it was looked up by name.
  [[nodiscard]] std::uint32_t index() const noexcept { return index_; }
  /// The interface name that was looked for.
  [[nodiscard]] const std::string& name() const noexcept { return name_; }

  /// Names the index when it is not 0, else the name.
  [[nodiscard]] std::string msg() const override;

 private:
  std::uint32_t index_;
  std::string name_;
};

/// The resolver's statuses (EAI_*), to compare with an error's code:
/// `error.error_code() == ResolverErrc::no_name`.
// The statuses are the same 32-bit values as the codes they compare with.
// NOLINTNEXTLINE(performance-enum-size)
enum class ResolverErrc : std::int32_t {
  bad_flags = -1,       ///< EAI_BADFLAGS
  no_name = -2,         ///< EAI_NONAME
  again = -3,           ///< EAI_AGAIN
  fail = -4,            ///< EAI_FAIL
  no_data = -5,         ///< EAI_NODATA
  family = -6,          ///< EAI_FAMILY
  socket_type = -7,     ///< EAI_SOCKTYPE
  service = -8,         ///< EAI_SERVICE
  address_family = -9,  ///< EAI_ADDRFAMILY
  memory = -10,         ///< EAI_MEMORY
  system = -11,         ///< EAI_SYSTEM
  overflow = -12,       ///< EAI_OVERFLOW
};

/// The category of resolver statuses, named "brantle.resolver": its
/// messages are the resolver's texts (gai_strerror).
[[nodiscard]] const std::error_category& resolver_category() noexcept;

/// A resolver status as a standard error code.
[[nodiscard]] std::error_code make_error_code(ResolverErrc status) noexcept;

/// The result of a fallible operation: its value, or the error that stopped it.
template <typename T>
using Result = std::expected<T, MessageError>;

/// System error capture: the system's text for `errnum`, with it as the code.
[[nodiscard]] MessageError system_error(int errnum);

/// System error capture of the calling thread's current errno. Call it
/// straight after the failed call, before anything else can change errno.
[[nodiscard]] MessageError last_system_error();

/// Resolver error capture for a non-zero getaddrinfo or getnameinfo status:
/// EAI_SYSTEM defers to errno, which it reads first; any other status gives
/// the resolver's text with the status itself as the code.
[[nodiscard]] MessageError resolver_error(int status);

/// @}

}  // namespace brantle

// Doxygen cannot place a specialisation inside std, so it skips this one.
/// @cond
/// Lets a ResolverErrc compare with a std::error_code.
template <>
struct std::is_error_code_enum<brantle::ResolverErrc> : std::true_type {};
/// @endcond
