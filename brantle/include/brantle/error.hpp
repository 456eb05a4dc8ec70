// Error values: what every fallible brantle operation returns in place of
// its result, their text form, and the two rules that turn a failed system
// or resolver call into one.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace brantle {

/// The role every error value plays: a numeric code and a message.
class IError {
 public:
  virtual ~IError() = default;

  /// The numeric code: an errno value (positive), a resolver status
  /// (negative) or 0 for errors made by the library itself.
  [[nodiscard]] virtual std::int32_t code() const noexcept = 0;

  /// The message, a copy that belongs to the caller.
  [[nodiscard]] virtual std::string msg() const = 0;

  /// Text form: the message, followed by "; code: " and the code when the
  /// code is positive. Resolver statuses are negative, so they show no code.
  [[nodiscard]] std::string str() const;

 protected:
  IError() = default;
  IError(const IError&) = default;
  IError(IError&&) = default;
  IError& operator=(const IError&) = default;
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

/// The common concrete error value: a message and a code.
class MessageError final : public IError {
 public:
  /// An error with a message alone has code 0.
  explicit MessageError(std::string msg, std::int32_t code = 0)
      : msg_(std::move(msg)), code_(code) {}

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

/// The result of a fallible operation: its value, or the error that stopped it.
template <typename T>
using Result = std::expected<T, MessageError>;

/// System error capture: the system's text for `errnum` (empty when it has
/// none), with `errnum` as the code.
[[nodiscard]] MessageError system_error(int errnum);

/// System error capture of the calling thread's current errno. Call it
/// straight after the failed call, before anything else can change errno.
[[nodiscard]] MessageError last_system_error();

/// Resolver error capture for a non-zero getaddrinfo or getnameinfo status:
/// EAI_SYSTEM defers to errno, which it reads first; any other status gives
/// the resolver's text with the status itself as the code.
[[nodiscard]] MessageError resolver_error(int status);

}  // namespace brantle
