// SPDX-License-Identifier: MIT
// Connecting to a host by name, or to a list of addresses, within one
// deadline: the options of `Stream::connect` and the error that says how
// every address fared.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "brantle/address.hpp"
#include "brantle/error.hpp"
#include "brantle/timeout.hpp"

namespace brantle {

/// \addtogroup resolution
/// @{

/// How `Stream::connect` to a host or a list of addresses races them.
struct ConnectOptions {
  /// The deadline over the whole call, resolving included; `std::nullopt`
  /// leaves each attempt to the system's SYN retries (about two minutes).
  Timeout timeout = std::nullopt;
  /// How long an attempt has to itself before the next address is tried
  /// beside it; zero starts every address at once, and the largest duration
  /// tries the next only once one has failed.
  std::chrono::milliseconds stagger{250};
};

/// One address that was tried, and why it did not connect.
struct FailedAttempt {
  /// The address tried.
  Address address;
  /// What the attempt ended with: the system's error, or ETIMEDOUT for one
  /// still in flight when the deadline came.
  MessageError error;
};

/// Why `Stream::connect` to a host or a list of addresses gave no stream.
///
/// Its code and message are `summary()`'s, which names the call and, for a
/// host, the host ("Stream.connect example.org:443: ..."): the resolver's
/// error, or for
/// `all_failed` the first address's code and for `timed_out` ETIMEDOUT, with
/// a message naming up to eight of the addresses tried and the error of
/// each. `attempts()` holds every address tried, in the order tried.
class ConnectError final : public IError {
 public:
  /// What stopped the call.
  enum class Reason : std::uint8_t {
    resolver,    ///< the host or service did not resolve
    no_address,  ///< there was no address to try
    all_failed,  ///< every address failed before the deadline
    timed_out,   ///< the deadline came first
    other,       ///< a bad option, a signal, or a failure of the call itself
  };

  /// An error of `reason`, told by `summary`, after `attempts`.
  ConnectError(Reason reason, MessageError summary, std::vector<FailedAttempt> attempts = {})
      : summary_(std::move(summary)), attempts_(std::move(attempts)), reason_(reason) {}

  /// The summary's code.
  [[nodiscard]] std::int32_t code() const noexcept override { return summary_.code(); }
  /// The summary's message.
  [[nodiscard]] std::string msg() const override { return summary_.msg(); }

  /// What stopped the call.
  [[nodiscard]] Reason reason() const noexcept { return reason_; }
  /// The addresses tried and their errors, in the order they were started;
  /// an address not started before the deadline is not among them.
  [[nodiscard]] std::span<const FailedAttempt> attempts() const noexcept { return attempts_; }
  /// Code and message as one `MessageError`, to pass on as a `Result`'s error.
  [[nodiscard]] const MessageError& summary() const noexcept { return summary_; }

 private:
  MessageError summary_;
  std::vector<FailedAttempt> attempts_;
  Reason reason_;
};

/// @}

}  // namespace brantle
