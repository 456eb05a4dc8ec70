// SPDX-License-Identifier: MIT
// What the blocking race over many addresses and the loop's awaited one
// share: the order they try the addresses in, the checks of their options,
// resolving a host, and the errors that list how each address fared. Both
// keep an attempt's error as an errno until the race is over, so a race
// that connects builds no error value.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brantle/address.hpp"
#include "brantle/connect.hpp"
#include "brantle/constants.hpp"
#include "brantle/error.hpp"
#include "brantle/resolve.hpp"

namespace brantle::detail {

/// The order in which the addresses are tried: the first address's family
/// and the others taken in turn, each keeping the order given.
[[nodiscard]] std::vector<const Address*> interleaved(std::span<const Address> addresses);

/// A refused time-out or stagger, named by `operation`, or none.
[[nodiscard]] std::optional<ConnectError> refused_options(std::string_view operation,
                                                          const ConnectOptions& options);

/// "<operation> example.org:443", an IPv6 literal in brackets: what every
/// error of a connect by name begins with.
[[nodiscard]] std::string race_heading(std::string_view operation, std::string_view host,
                                       std::string_view service);

/// What a connect by name asks the resolver: the addresses of `sock_type`
/// (stream by default) and `family` (any by default) for `host` and
/// `service`.
[[nodiscard]] AddrInfoRequest name_request(std::string_view host, std::string_view service,
                                           std::int32_t sock_type = sock_stream,
                                           std::int32_t family = af_unspec);

/// The addresses of the resolver's `entries`, in its order; its error, or
/// an entry's that is no address, named by `heading`.
[[nodiscard]] std::expected<std::vector<Address>, ConnectError> addresses_of(
    const std::string& heading, const Result<std::vector<AddrInfo>>& entries);

/// `addresses_of` `name_request`'s answer, blocking for as long as the
/// resolver does.
[[nodiscard]] std::expected<std::vector<Address>, ConnectError> resolved(
    const std::string& heading, std::string_view host, std::string_view service,
    std::int32_t sock_type = sock_stream, std::int32_t family = af_unspec);

/// "<heading>: no address to connect to".
[[nodiscard]] ConnectError no_address(const std::string& heading);

/// The attempts as the error lists them: each with the errno it ended
/// with, and those still in flight (errno 0) timed out, or left out where
/// the race did not end by the deadline. An attempt is anything with an
/// `address` pointer and an `error` errno.
template <typename Attempts>
[[nodiscard]] std::vector<FailedAttempt> failed_attempts(const Attempts& attempts,
                                                         bool in_flight_timed_out) {
  std::vector<FailedAttempt> failed;
  failed.reserve(std::size(attempts));
  for (const auto& attempt : attempts) {
    if (attempt.error != 0) {
      failed.push_back({*attempt.address, system_error(attempt.error)});
    } else if (in_flight_timed_out) {
      failed.push_back({*attempt.address, system_error(ETIMEDOUT)});
    }
  }
  return failed;
}

/// Every address failed: the first one's code, and a message naming each
/// ("<heading>: no address connected: A: error; B: error"), `outcome` in
/// place of "no address connected" where that is not what failed.
[[nodiscard]] ConnectError all_failed(const std::string& heading, std::vector<FailedAttempt> failed,
                                      std::string_view outcome = "no address connected");

/// The deadline `timeout` away came first: ETIMEDOUT, and the same listing.
[[nodiscard]] ConnectError timed_out(const std::string& heading, std::vector<FailedAttempt> failed,
                                     std::chrono::milliseconds timeout);

/// The race's own wait failed with `error`.
[[nodiscard]] ConnectError failed_call(const std::string& heading, int error,
                                       std::vector<FailedAttempt> failed);

}  // namespace brantle::detail
