// SPDX-License-Identifier: MIT
// Stream::connect to a host or a list of addresses: one thread and one poll
// over every attempt in flight, as RFC 8305 races the addresses.
#include "brantle/connect.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "brantle/resolve.hpp"
#include "brantle/stream.hpp"
#include "deadline.hpp"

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
  OwnedSocket socket;
  int error = 0;
  bool connected = false;
};

// Starts a non-blocking connect to `address`: the attempt holds the socket
// while the connect is in flight or once it has connected at once (as a
// local socket does), else the errno it failed with.
Attempt start(const Address* address) {
  Attempt attempt{.address = address, .socket = {}, .error = 0, .connected = false};
  const int descriptor = ::socket(address->family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (descriptor == -1) {
    attempt.error = errno;
    return attempt;
  }
  attempt.socket = OwnedSocket(Socket(descriptor));
  const SocketAddr view = address->view();
  if (::connect(descriptor, reinterpret_cast<const sockaddr*>(view.ptr()), view.size()) == 0) {
    attempt.connected = true;
    return attempt;
  }
  if (errno == EINPROGRESS) {
    return attempt;
  }
  attempt.error = errno;
  attempt.socket.reset();
  return attempt;
}

// The outcome of a finished connect: 0 when it connected, else its errno.
int outcome(int descriptor) noexcept {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) == -1) {
    return errno;
  }
  return error;
}

// Leaves blocking mode, as Stream::connect's streams are.
int make_blocking(int descriptor) noexcept {
  // fcntl's interface is variadic.
  // NOLINTBEGIN(cppcoreguidelines-pro-type-vararg)
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags == -1 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    return errno;
  }
  // NOLINTEND(cppcoreguidelines-pro-type-vararg)
  return 0;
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

ConnectError all_failed(const std::vector<Attempt>& attempts) {
  auto failed = failed_attempts(attempts, false);
  const std::int32_t code = failed.front().error.code();
  MessageError summary(listing("Stream.connect: no address connected", failed), code);
  return {Reason::all_failed, std::move(summary), std::move(failed)};
}

ConnectError timed_out(const std::vector<Attempt>& attempts, std::chrono::milliseconds timeout) {
  auto failed = failed_attempts(attempts, true);
  MessageError summary(listing("Stream.connect: no address connected within " +
                                   std::to_string(timeout.count()) + " ms",
                               failed),
                       ETIMEDOUT);
  return {Reason::timed_out, std::move(summary), std::move(failed)};
}

ConnectError failed_call(int error, const std::vector<Attempt>& attempts) {
  std::string text = "Stream.connect: " + system_error(error).msg();
  return {Reason::other, MessageError(std::move(text), error), failed_attempts(attempts, false)};
}

ConnectError refused_option(MessageError error) { return {Reason::other, std::move(error)}; }

// The stream of the attempt that connected, blocking again.
std::expected<Stream, ConnectError> won(Attempt& winner, const std::vector<Attempt>& attempts) {
  if (const int failed = make_blocking(winner.socket.get().descriptor()); failed != 0) {
    return std::unexpected(failed_call(failed, attempts));
  }
  return Stream(std::move(winner.socket));
}

// The race itself. `attempts_` fills as addresses are started, and whatever
// it still holds open is closed when the race goes.
class Race {
 public:
  Race(std::span<const Address> addresses, Deadline deadline, ConnectOptions options)
      : order_(interleaved(addresses)), deadline_(deadline), options_(options) {
    attempts_.reserve(order_.size());
  }

  std::expected<Stream, ConnectError> run() {
    for (;;) {
      const int left = deadline_.remaining_milliseconds();
      if (left == 0) {
        return std::unexpected(timed_out(attempts_, options_.timeout));
      }
      if (Attempt* connected = start_due(); connected != nullptr) {
        return won(*connected, attempts_);
      }
      if (in_flight_ == 0) {
        return std::unexpected(all_failed(attempts_));
      }
      if (!wait(left)) {
        return std::unexpected(failed_call(errno, attempts_));
      }
      if (Attempt* connected = collect(); connected != nullptr) {
        return won(*connected, attempts_);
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
        next_start_ = Clock::now() + options_.stagger;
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
        polled_.push_back(
            {.fd = attempt.socket.get().descriptor(), .events = POLLOUT, .revents = 0});
      }
    }
    const int until_next =
        attempts_.size() < order_.size() ? Deadline::at(next_start_).remaining_milliseconds() : -1;
    return ::poll(polled_.data(), polled_.size(), shorter_wait(left, until_next)) != -1;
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
      attempt.error = outcome(polled.fd);
      if (attempt.error == 0) {
        return &attempt;
      }
      attempt.socket.reset();
      --in_flight_;
      next_start_ = Clock::now();  // a failure hands its turn on at once
    }
    return nullptr;
  }

  std::vector<const Address*> order_;
  std::vector<Attempt> attempts_;
  std::vector<pollfd> polled_;
  std::size_t in_flight_ = 0;
  Clock::time_point next_start_ = Clock::now();
  Deadline deadline_;
  ConnectOptions options_;
};

std::expected<Stream, ConnectError> race(std::span<const Address> addresses, Deadline deadline,
                                         ConnectOptions options) {
  if (addresses.empty()) {
    return std::unexpected(
        ConnectError(Reason::no_address, MessageError("Stream.connect: no address to connect to")));
  }
  return Race(addresses, deadline, options).run();
}

}  // namespace

std::expected<Stream, ConnectError> Stream::connect(std::span<const Address> addresses,
                                                    ConnectOptions options) {
  if (options.timeout.count() < 0) {
    return std::unexpected(refused_option(detail::negative_timeout("Stream.connect")));
  }
  if (options.stagger.count() < 0) {
    return std::unexpected(
        refused_option(MessageError("Stream.connect: negative stagger", EINVAL)));
  }
  return race(addresses, Deadline::after(options.timeout), options);
}

std::expected<Stream, ConnectError> Stream::connect(std::string_view host, std::string_view service,
                                                    ConnectOptions options) {
  if (options.timeout.count() < 0 || options.stagger.count() < 0) {
    return connect(std::span<const Address>(), options);  // refuses them
  }
  const Deadline deadline = Deadline::after(options.timeout);
  const auto entries = addr_info({.host = std::string(host),
                                  .service = std::string(service),
                                  .family = af_unspec,
                                  .sock_type = sock_stream,
                                  .protocol = 0,
                                  .flags = 0});
  if (!entries) {
    return std::unexpected(ConnectError(Reason::resolver, entries.error()));
  }
  std::vector<Address> addresses;
  addresses.reserve(entries->size());
  for (const AddrInfo& entry : *entries) {
    auto address = Address::from(entry.addr);
    if (!address) {
      return std::unexpected(ConnectError(Reason::resolver, std::move(address.error())));
    }
    addresses.push_back(*address);
  }
  return race(addresses, deadline, options);
}

}  // namespace brantle
