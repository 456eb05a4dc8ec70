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
#include <string>
#include <utility>
#include <vector>

#include "brantle/stream.hpp"
#include "connect_race.hpp"
#include "connecting.hpp"
#include "deadline.hpp"
#include "sys.hpp"

namespace brantle {

using detail::Deadline;

namespace {

using Clock = std::chrono::steady_clock;
using detail::all_failed;
using detail::failed_attempts;
using detail::failed_call;
using detail::interleaved;
using detail::timed_out;

constexpr const char* operation = "Stream.connect";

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

// The stream of the attempt that connected, blocking again.
std::expected<Stream, ConnectError> won(const std::string& heading, Attempt& winner,
                                        const std::vector<Attempt>& attempts) {
  if (const int failed = detail::make_blocking(winner.socket.descriptor()); failed != 0) {
    return std::unexpected(failed_call(heading, failed, failed_attempts(attempts, false)));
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
        return std::unexpected(
            timed_out(heading_, failed_attempts(attempts_, true),
                      options_.timeout.value_or(std::chrono::milliseconds::zero())));
      }
      if (Attempt* connected = start_due(); connected != nullptr) {
        return won(heading_, *connected, attempts_);
      }
      if (in_flight_ == 0) {
        return std::unexpected(all_failed(heading_, failed_attempts(attempts_, false)));
      }
      if (!wait(left)) {
        return std::unexpected(failed_call(heading_, errno, failed_attempts(attempts_, false)));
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
    return std::unexpected(detail::no_address(heading));
  }
  return Race(std::move(heading), addresses, deadline, options).run();
}

}  // namespace

std::expected<Stream, ConnectError> Stream::connect(std::span<const Address> addresses,
                                                    ConnectOptions options) {
  if (auto refused = detail::refused_options(operation, options)) {
    return std::unexpected(std::move(*refused));
  }
  return race(operation, addresses, Deadline::of(options.timeout), options);
}

std::expected<Stream, ConnectError> Stream::connect(std::string_view host, std::string_view service,
                                                    ConnectOptions options) {
  if (auto refused = detail::refused_options(operation, options)) {
    return std::unexpected(std::move(*refused));
  }
  const Deadline deadline = Deadline::of(options.timeout);
  std::string heading = detail::race_heading(operation, host, service);
  auto addresses = detail::resolved(heading, host, service);
  if (!addresses) {
    return std::unexpected(std::move(addresses.error()));
  }
  return race(std::move(heading), *addresses, deadline, options);
}

}  // namespace brantle
