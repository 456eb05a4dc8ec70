// SPDX-License-Identifier: MIT
// The fatal stop: a report on standard error, a backtrace, exit status 1.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "brantle/error.hpp"

namespace listener {

/// Reports `reason` with the build, process and thread and a backtrace on
/// standard error, then ends the process with status 1.
[[noreturn]] void fatal_stop(std::string_view reason) noexcept;

/// Makes every allocation that fails a fatal stop with the reason "out of
/// memory", before anything is thrown: throwing std::bad_alloc would itself
/// want memory, and nothing could report it.
void stop_when_out_of_memory() noexcept;

/// The reason given when a needed result is an error.
[[nodiscard]] std::string result_not_set(const brantle::IError& error);

/// The result's value; a fatal stop when it holds an error instead.
template <typename T>
T value_or_fatal(brantle::Result<T> result) {
  if (!result) {
    fatal_stop(result_not_set(result.error()));
  }
  if constexpr (!std::is_void_v<T>) {
    return std::move(*result);
  }
}

}  // namespace listener
