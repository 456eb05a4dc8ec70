// SPDX-License-Identifier: MIT
// Stream::connect to a host or a list of addresses: one thread and one poll
// over every attempt in flight, as RFC 8305 races the addresses.
#include "brantle/connect.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brantle/resolve.hpp"
#include "brantle/stream.hpp"
#include "connecting.hpp"
#include "deadline.hpp"
#include "failure.hpp"
#include "sys.hpp"

namespace brantle {

using detail::Deadline;

namespace {

using Clock = std::chrono::steady_clock;
using Reason = ConnectError::Reason;

// The most addresses a message names; `attempts()` keeps them all.
constexpr std::size_t named_in_message = 8;

// The order in which the addresses are tried: the first address's family
// and the others taken in turn, each keeping the order given.
std::vector<const Address*> interleaved(std::span<const Address> addresses) {
  std::vector<const Address*> first_family;
  std::vector<const Address*> other_families;
  for (const Address& address : addresses) {
    (address.family() == addresses.front().family() ? first_family : other_families)
        .push_back(&address);
  }
  std::vector<const Address*> order;
  order.reserve(addresses.size());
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

// One address's attempt: its socket while it is in flight, then the errno it
// ended with. Errors stay numbers until the race is over, so a race that
// connects builds no error value.
struct Attempt {
  const Address* address;
  OwnedFd socket;
  int error = 0;
  bool connected = false;
};

// Starts a non-blocking connect to `address`: the attempt holds the socket
// while the connect is in flight or once it has connected at once (as a
// local socket does), else the errno it failed with.
Attempt start(const Address* address) {
  Attempt attempt{.address = address, .socket = {}, .error = 0, .connected = false};
  switch (detail::start_connect(*address, attempt.socket)) {
    case detail::Started::connected:
      attempt.connected = true;
      break;
    case detail::Started::in_flight:
      break;
    case detail::Started::failed:
      attempt.error = errno;
      break;
  }
  return attempt;
}

// The shorter of two poll waits, -1 being none.
int shorter_wait(int left, int right) noexcept {
  if (left < 0) {
    return right;
  }
  return right < 0 ? left : std::min(left, right);
}

std::string address_text(const Address& address) { return address.to_string(); }

// The attempts as the error lists them: those still in flight timed out, or
// are left out where the race did not end by the deadline.
std::vector<FailedAttempt> failed_attempts(const std::vector<Attempt>& attempts,
                                           bool in_flight_timed_out) {
  std::vector<FailedAttempt> failed;
  failed.reserve(attempts.size());
  for (const Attempt& attempt : attempts) {
    if (attempt.error != 0) {
      failed.push_back({*attempt.address, system_error(attempt.error)});
    } else if (in_flight_timed_out) {
      failed.push_back({*attempt.address, system_error(ETIMEDOUT)});
    }
  }
  return failed;
}

// "<heading>: A: error; B: error", naming at most `named_in_message`.
std::string listing(std::string heading, const std::vector<FailedAttempt>& failed) {
  std::string text = std::move(heading);
  for (std::size_t i = 0; i < failed.size() && i < named_in_message; ++i) {
    text += i == 0 ? ": " : "; ";
    text += address_text(failed[i].address);
    text += ": ";
    text += failed[i].error.msg();
  }
  if (failed.size() > named_in_message) {
    text += "; and " + std::to_string(failed.size() - named_in_message) + " more";
  }
  return text;
}

ConnectError all_failed(const std::string& heading, const std::vector<Attempt>& attempts) {
  auto failed = failed_attempts(attempts, false);
  const std::int32_t code = failed.front().error.code();
  MessageError summary(listing(heading + ": no address connected", failed), code);
  return {Reason::all_failed, std::move(summary), std::move(failed)};
}

// Only a race with a time-out can time out.
ConnectError timed_out(const std::string& heading, const std::vector<Attempt>& attempts,
                       std::chrono::milliseconds timeout) {
  auto failed = failed_attempts(attempts, true);
  MessageError summary(
      listing(heading + ": no address connected within " + std::to_string(timeout.count()) + " ms",
              failed),
      ETIMEDOUT);
  return {Reason::timed_out, std::move(summary), std::move(failed)};
}

ConnectError failed_call(const std::string& heading, int error,
                         const std::vector<Attempt>& attempts) {
  std::string text = heading + ": " + system_error(error).msg();
  return {Reason::other, MessageError(std::move(text), error), failed_attempts(attempts, false)};
}

ConnectError refused_option(MessageError error) { return {Reason::other, std::move(error)}; }

// The stream of the attempt that connected, blocking again.
std::expected<Stream, ConnectError> won(const std::string& heading, Attempt& winner,
                                        const std::vector<Attempt>& attempts) {
  if (const int failed = detail::make_blocking(winner.socket.descriptor()); failed != 0) {
    return std::unexpected(failed_call(heading, failed, attempts));
  }
  return Stream(std::move(winner.socket));
}

// The race itself. `attempts_` fills as addresses are started, and whatever
// it still holds open is closed when the race goes.
class Race {
 public:
  Race(std::string heading, std::span<const Address> addresses, Deadline deadline,
       ConnectOptions options)
      : heading_(std::move(heading)),
        order_(interleaved(addresses)),
        deadline_(deadline),
        options_(options) {
    attempts_.reserve(order_.size());
  }

  std::expected<Stream, ConnectError> run() {
    for (;;) {
      const int left = deadline_.poll_milliseconds();
      if (left == 0) {
        return std::unexpected(timed_out(
            heading_, attempts_, options_.timeout.value_or(std::chrono::milliseconds::zero())));
      }
      if (Attempt* connected = start_due(); connected != nullptr) {
        return won(heading_, *connected, attempts_);
      }
      if (in_flight_ == 0) {
        return std::unexpected(all_failed(heading_, attempts_));
      }
      if (!wait(left)) {
        return std::unexpected(failed_call(heading_, errno, attempts_));
      }
      if (Attempt* connected = collect(); connected != nullptr) {
        return won(heading_, *connected, attempts_);
      }
    }
  }

 private:
  // Starts the next addresses whose turn has come, or one at once when
  // nothing is in flight; gives one that connected at once.
  Attempt* start_due() {
    while (attempts_.size() < order_.size() && (in_flight_ == 0 || Clock::now() >= next_start_)) {
      Attempt& started = attempts_.emplace_back(start(order_[attempts_.size()]));
      if (started.connected) {
        return &started;
      }
      if (started.error == 0) {
        ++in_flight_;
        next_start_ = Deadline::later(Clock::now(), options_.stagger);
      }
    }
    return nullptr;
  }

  // One poll over every attempt in flight, until one finishes, the next
  // start is due or `left` runs out; false when poll fails.
  bool wait(int left) {
    polled_.clear();
    for (const Attempt& attempt : attempts_) {
      if (attempt.socket) {
        polled_.push_back({.fd = attempt.socket.descriptor(), .events = POLLOUT, .revents = 0});
      }
    }
    const int until_next =
        attempts_.size() < order_.size() ? Deadline::at(next_start_).poll_milliseconds() : -1;
    return detail::sys::poll(polled_, shorter_wait(left, until_next)) != -1;
  }

  // Takes in the attempts that finished: gives the first that connected,
  // the earliest started and so the one preferred; closes those that failed.
  Attempt* collect() {
    std::size_t next_polled = 0;
    for (Attempt& attempt : attempts_) {
      if (!attempt.socket) {
        continue;
      }
      const pollfd& polled = polled_[next_polled++];
      if (polled.revents == 0) {
        continue;
      }
      attempt.error = detail::sys::pending_error(polled.fd);
      if (attempt.error == 0) {
        return &attempt;
      }
      attempt.socket.reset();
      --in_flight_;
      next_start_ = Clock::now();  // a failure hands its turn on at once
    }
    return nullptr;
  }

  std::string heading_;
  std::vector<const Address*> order_;
  std::vector<Attempt> attempts_;
  std::vector<pollfd> polled_;
  std::size_t in_flight_ = 0;
  Clock::time_point next_start_ = Clock::now();
  Deadline deadline_;
  ConnectOptions options_;
};

std::expected<Stream, ConnectError> race(std::string heading, std::span<const Address> addresses,
                                         Deadline deadline, ConnectOptions options) {
  if (addresses.empty()) {
    return std::unexpected(
        ConnectError(Reason::no_address, MessageError(heading + ": no address to connect to")));
  }
  return Race(std::move(heading), addresses, deadline, options).run();
}

// A refused time-out or stagger, or none.
std::optional<ConnectError> refused_options(const ConnectOptions& options) {
  if (options.timeout && options.timeout->count() < 0) {
    return refused_option(detail::negative_timeout("Stream.connect"));
  }
  if (options.stagger.count() < 0) {
    return refused_option(MessageError("Stream.connect: negative stagger", EINVAL));
  }
  return std::nullopt;
}

// "Stream.connect example.org:443", an IPv6 literal in brackets.
std::string heading_of(std::string_view host, std::string_view service) {
  const bool bracketed = host.find(':') != std::string_view::npos;
  std::string heading = "Stream.connect ";
  heading += bracketed ? "[" : "";
  heading += host;
  heading += bracketed ? "]:" : ":";
  heading += service;
  return heading;
}

}  // namespace

std::expected<Stream, ConnectError> Stream::connect(std::span<const Address> addresses,
                                                    ConnectOptions options) {
  if (auto refused = refused_options(options)) {
    return std::unexpected(std::move(*refused));
  }
  return race("Stream.connect", addresses, Deadline::of(options.timeout), options);
}

std::expected<Stream, ConnectError> Stream::connect(std::string_view host, std::string_view service,
                                                    ConnectOptions options) {
  if (auto refused = refused_options(options)) {
    return std::unexpected(std::move(*refused));
  }
  const Deadline deadline = Deadline::of(options.timeout);
  std::string heading = heading_of(host, service);
  const auto entries = addr_info({.host = std::string(host),
                                  .service = std::string(service),
                                  .family = af_unspec,
                                  .sock_type = sock_stream,
                                  .protocol = 0,
                                  .flags = 0});
  if (!entries) {
    return std::unexpected(ConnectError(Reason::resolver, detail::named(heading, entries.error())));
  }
  std::vector<Address> addresses;
  addresses.reserve(entries->size());
  for (const AddrInfo& entry : *entries) {
    auto address = Address::from(entry.addr);
    if (!address) {
      return std::unexpected(
          ConnectError(Reason::resolver, detail::named(heading, address.error())));
    }
    addresses.push_back(*address);
  }
  return race(std::move(heading), addresses, deadline, options);
}

}  // namespace brantle
