// SPDX-License-Identifier: MIT
// The pieces of the race over many addresses that do not wait: the order,
// the options, the resolver and the errors.
#include "connect_race.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "brantle/resolve.hpp"
#include "deadline.hpp"
#include "failure.hpp"

namespace brantle::detail {

namespace {

using Reason = ConnectError::Reason;

// The most addresses a message names; `attempts()` keeps them all.
constexpr std::size_t named_in_message = 8;

std::string address_text(const Address& address) { return address.to_string(); }

// "<heading>: A: error; B: error", naming at most `named_in_message`.
std::string listing(std::string heading, const std::vector<FailedAttempt>& failed) {
  // Takes the heading by value so the text grows in place. An empty `failed` returns the heading
  // alone, with no colon after it.
  std::string text = std::move(heading);
  for (std::size_t i = 0; i < failed.size() && i < named_in_message; ++i) {
    text += i == 0 ? ": " : "; ";
    text += address_text(failed[i].address);
    text += ": ";
    text += failed[i].error.msg();
  }
  // Ten failures give eight named addresses followed by "; and 2 more"; exactly eight give no such
  // tail.
  if (failed.size() > named_in_message) {
    text += "; and " + std::to_string(failed.size() - named_in_message) + " more";
  }
  return text;
}

ConnectError refused_option(MessageError error) { return {Reason::other, std::move(error)}; }

}  // namespace

// The result points into `addresses`, so the caller's storage must outlive the order and must not
// be reallocated while a race uses it. An empty span gives an empty order: `front()` is only
// reached inside the loop, where there is at least one address.
std::vector<const Address*> interleaved(std::span<const Address> addresses) {
  std::vector<const Address*> first_family;
  std::vector<const Address*> other_families;
  for (const Address& address : addresses) {
    (address.family() == addresses.front().family() ? first_family : other_families)
        .push_back(&address);
  }
  std::vector<const Address*> order;
  order.reserve(addresses.size());
  // Runs to the longer list's length, so once one list is used up the rest of the other follows in
  // its own order. IPv6 A, B, C and IPv4 D come out as A, D, B, C.
  for (std::size_t i = 0; i < std::max(first_family.size(), other_families.size()); ++i) {
    if (i < first_family.size()) {
      order.push_back(first_family[i]);
    }
    if (i < other_families.size()) {
      order.push_back(other_families[i]);
    }
  }
  return order;
}

std::optional<ConnectError> refused_options(std::string_view operation,
                                            const ConnectOptions& options) {
  // Only negative values are refused: an unset time-out and a zero one both pass, as does a zero
  // stagger below.
  if (options.timeout && options.timeout->count() < 0) {
    return refused_option(negative_timeout(operation));
  }
  if (options.stagger.count() < 0) {
    return refused_option(MessageError(std::string(operation) + ": negative stagger", EINVAL));
  }
  return std::nullopt;
}

std::string race_heading(std::string_view operation, std::string_view host,
                         std::string_view service) {
  // A colon in the host is taken as the mark of an IPv6 literal, and the brackets keep it apart
  // from the service: "::1" and "443" end the heading with "[::1]:443".
  const bool bracketed = host.find(':') != std::string_view::npos;
  std::string heading(operation);
  heading += " ";
  heading += bracketed ? "[" : "";
  heading += host;
  heading += bracketed ? "]:" : ":";
  heading += service;
  return heading;
}

AddrInfoRequest name_request(std::string_view host, std::string_view service,
                             std::int32_t sock_type, std::int32_t family) {
  return {.host = std::string(host),
          .service = std::string(service),
          .family = family,
          .sock_type = sock_type,
          .protocol = 0,
          .flags = 0};
}

std::expected<std::vector<Address>, ConnectError> addresses_of(
    const std::string& heading, const Result<std::vector<AddrInfo>>& entries) {
  if (!entries) {
    return std::unexpected(ConnectError(Reason::resolver, named(heading, entries.error())));
  }
  std::vector<Address> addresses;
  addresses.reserve(entries->size());
  for (const AddrInfo& entry : *entries) {
    auto address = Address::from(entry.addr);
    if (!address) {
      return std::unexpected(ConnectError(Reason::resolver, named(heading, address.error())));
    }
    addresses.push_back(*address);
  }
  return addresses;
}

std::expected<std::vector<Address>, ConnectError> resolved(const std::string& heading,
                                                           std::string_view host,
                                                           std::string_view service,
                                                           std::int32_t sock_type,
                                                           std::int32_t family) {
  return addresses_of(heading, addr_info(name_request(host, service, sock_type, family)));
}

ConnectError no_address(const std::string& heading) {
  return {Reason::no_address, MessageError(heading + ": no address to connect to")};
}

ConnectError all_failed(const std::string& heading, std::vector<FailedAttempt> failed,
                        std::string_view outcome) {
  const std::int32_t code = failed.front().error.code();
  MessageError summary(listing(heading + ": " + std::string(outcome), failed), code);
  return {Reason::all_failed, std::move(summary), std::move(failed)};
}

// `timeout` serves only the message; the deadline itself is kept by the caller. `failed` may be
// empty here, as when resolving the host used up the time before any attempt started, and the
// message then names no address.
ConnectError timed_out(const std::string& heading, std::vector<FailedAttempt> failed,
                       std::chrono::milliseconds timeout) {
  MessageError summary(
      listing(heading + ": no address connected within " + std::to_string(timeout.count()) + " ms",
              failed),
      ETIMEDOUT);
  return {Reason::timed_out, std::move(summary), std::move(failed)};
}

ConnectError failed_call(const std::string& heading, int error, std::vector<FailedAttempt> failed) {
  // The message gives only the error of the call that failed; the attempts' own errors travel in
  // the list beside it.
  std::string text = heading + ": " + system_error(error).msg();
  return {Reason::other, MessageError(std::move(text), error), std::move(failed)};
}

}  // namespace brantle::detail
