// SPDX-License-Identifier: MIT
// Tries to connect to localhost port 1081, giving the whole attempt, every
// address of the name included, two seconds instead of the system's minutes
// of retries, and tells a refusal from a time-out by the error's reason. It
// says how it went:
//   "Connected to localhost port 1081"                    exit status 0
//   "Nobody is listening on localhost port 1081"          exit status 1
//   "No answer from localhost port 1081 within 2 seconds" exit status 1
// Any other failure goes to standard error with exit status 2.
//   usage: connect_timeout
#include <algorithm>
#include <chrono>
#include <iostream>
#include <system_error>

#include <brantle/stream.hpp>

namespace {

constexpr std::chrono::seconds patience{2};

bool refused(const brantle::FailedAttempt& attempt) {
  return attempt.error == std::errc::connection_refused;
}

bool unanswered(const brantle::FailedAttempt& attempt) {
  return attempt.error == std::errc::timed_out;
}

}  // namespace

int main() {
  using Reason = brantle::ConnectError::Reason;
  const auto connected = brantle::Stream::connect("localhost", "1081", {.timeout = patience});
  if (connected) {
    std::cout << "Connected to localhost port 1081\n";
    return 0;
  }
  const brantle::ConnectError& error = connected.error();
  // Silence says more than a refusal: something there drops the attempts.
  if (error.reason() == Reason::timed_out || std::ranges::any_of(error.attempts(), unanswered)) {
    std::cout << "No answer from localhost port 1081 within " << patience.count() << " seconds\n";
    return 1;
  }
  if (error.reason() == Reason::all_failed && std::ranges::all_of(error.attempts(), refused)) {
    std::cout << "Nobody is listening on localhost port 1081\n";
    return 1;
  }
  std::cerr << error.str() << '\n';
  return 2;
}
