// SPDX-License-Identifier: MIT
// TlsError: why a TLS context, handshake or transfer failed, with a code a
// caller can compare beside the system's errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "brantle/error.hpp"

namespace brantle {

/// \addtogroup tls
/// @{

/// What kind of TLS failure an error is, to compare with
/// `error == TlsErrc::verification_failed`.
enum class TlsErrc : std::uint8_t {
  system,               ///< a socket call failed, ETIMEDOUT included: `code()` holds the errno
  verification_failed,  ///< the peer's certificate did not verify (chain, name, dates)
  handshake_failure,    ///< no common ground (version, cipher, ALPN), or the peer sent an alert
  protocol_error,       ///< the peer sent what is not TLS, or TLS out of order
  truncated,            ///< the peer closed the connection without close_notify
  end_of_stream,        ///< a whole-message receive met the peer's close_notify first
  configuration,        ///< a context could not be made: a file, a key, a name, an option
};

/// Why a TLS operation failed.
///
/// The message names the call and the peer and gives OpenSSL's reason, and
/// for a certificate that did not verify the verifier's own:
/// "TlsStream.handshake localhost:443: certificate verify failed:
/// certificate has expired". No key, password or session secret is ever
/// part of it. `code()` is the errno for `TlsErrc::system` (ETIMEDOUT when
/// time ran out) and 0 otherwise, so that it compares with `std::errc` as
/// every other error of the library does.
class TlsError final : public IError {
 public:
  /// An error of `kind`, told by `message`, with `errnum` for a system one.
  TlsError(TlsErrc kind, std::string message, std::int32_t errnum = 0, std::int64_t verify = 0)
      : message_(std::move(message)), verify_(verify), errnum_(errnum), kind_(kind) {}
  /// A system error passed on: its message and errno, kind `system`.
  // NOLINTNEXTLINE(google-explicit-constructor): passes a socket error on as a TLS one
  TlsError(const IError& cause) : TlsError(TlsErrc::system, cause.msg(), cause.code()) {}

  /// The errno of a system error, else 0.
  [[nodiscard]] std::int32_t code() const noexcept override { return errnum_; }
  /// The text, naming the call and the peer.
  [[nodiscard]] std::string msg() const override { return message_; }

  /// What kind of failure it is.
  [[nodiscard]] TlsErrc kind() const noexcept { return kind_; }
  /// The certificate verifier's result (an X509_V_ERR_* value) for
  /// `verification_failed`, else 0 (X509_V_OK).
  [[nodiscard]] std::int64_t verify_result() const noexcept { return verify_; }

  /// Whether the error is of `kind`.
  friend bool operator==(const TlsError& error, TlsErrc kind) noexcept {
    return error.kind_ == kind;
  }

 private:
  std::string message_;
  std::int64_t verify_;
  std::int32_t errnum_;
  TlsErrc kind_;
};

/// Why a whole-message TLS transfer stopped, and how far it got.
class TlsTransferError final : public IError {
 public:
  /// A transfer that moved `transferred` bytes before `cause` stopped it.
  TlsTransferError(TlsError cause, std::size_t transferred)
      : cause_(std::move(cause)), transferred_(transferred) {}

  /// The cause's code.
  [[nodiscard]] std::int32_t code() const noexcept override { return cause_.code(); }
  /// The cause's message.
  [[nodiscard]] std::string msg() const override { return cause_.msg(); }

  /// The bytes sent or received before the transfer stopped.
  [[nodiscard]] std::size_t transferred() const noexcept { return transferred_; }
  /// Whether the peer ended the stream cleanly before the message was whole.
  [[nodiscard]] bool end_of_stream() const noexcept { return cause_ == TlsErrc::end_of_stream; }
  /// What stopped the transfer.
  [[nodiscard]] const TlsError& cause() const noexcept { return cause_; }

  /// Whether the cause is of `kind`.
  friend bool operator==(const TlsTransferError& error, TlsErrc kind) noexcept {
    return error.cause_ == kind;
  }

 private:
  TlsError cause_;
  std::size_t transferred_;
};

/// The result of a TLS operation: its value, or the error that stopped it.
template <typename T>
using TlsResult = std::expected<T, TlsError>;

/// @}

}  // namespace brantle
