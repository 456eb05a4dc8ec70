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

// poll's wait until `until`, rounded up so that the wait does not end early.
int milliseconds_until(Clock::time_point until) noexcept {
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) {
    return 0;
  }
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// The shorter of two poll waits, -1 being none.
int shorter_wait(int left, int right) noexcept {
  if (left < 0) {
    return right;
  }
  return right < 0 ? left : std::min(left, right);
}

std::string address_text(const Address& address) { return address.str(); }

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

// The race itself: `attempts` fills as addresses are started, and whatever
// it still holds open is closed when it goes.
std::expected<Stream, ConnectError> race(std::span<const Address> addresses, Deadline deadline,
                                         ConnectOptions options) {
  if (addresses.empty()) {
    return std::unexpected(
        ConnectError(Reason::no_address, MessageError("Stream.connect: no address to connect to")));
  }
  const std::vector<const Address*> order = interleaved(addresses);
  std::vector<Attempt> attempts;
  attempts.reserve(order.size());
  std::vector<pollfd> polled;
  std::vector<std::size_t> polled_attempt;
  std::size_t in_flight = 0;
  Clock::time_point next_start = Clock::now();
  for (;;) {
    const int left = deadline.remaining_milliseconds();
    if (left == 0) {
      return std::unexpected(timed_out(attempts, options.timeout));
    }
    // The next address starts when its turn has come, or at once when
    // nothing is in flight.
    while (attempts.size() < order.size() && (in_flight == 0 || Clock::now() >= next_start)) {
      attempts.push_back(start(order[attempts.size()]));
      Attempt& started = attempts.back();
      if (started.error != 0) {
        continue;
      }
      if (started.connected) {
        return won(started, attempts);
      }
      ++in_flight;
      next_start = Clock::now() + options.stagger;
    }
    if (in_flight == 0) {
      return std::unexpected(all_failed(attempts));
    }
    polled.clear();
    polled_attempt.clear();
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      if (attempts[i].socket) {
        polled.push_back(
            {.fd = attempts[i].socket.get().descriptor(), .events = POLLOUT, .revents = 0});
        polled_attempt.push_back(i);
      }
    }
    int wait = left;
    if (attempts.size() < order.size()) {
      wait = shorter_wait(wait, milliseconds_until(next_start));
    }
    if (::poll(polled.data(), polled.size(), wait) == -1) {
      return std::unexpected(failed_call(errno, attempts));
    }
    // The earliest started of those finished wins: it is the one preferred.
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].revents == 0) {
        continue;
      }
      Attempt& finished = attempts[polled_attempt[i]];
      finished.error = outcome(polled[i].fd);
      if (finished.error == 0) {
        return won(finished, attempts);
      }
      finished.socket.reset();
      --in_flight;
      next_start = Clock::now();  // a failure hands its turn on at once
    }
  }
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
