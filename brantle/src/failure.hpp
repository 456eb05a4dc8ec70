// SPDX-License-Identifier: MIT
// The owning layer's errors: what failed, where, and the system's own code,
// as in "Listener.bind [::1]:1081: Address already in use; code: 98".
#pragma once

#include <cstdint>
#include <string_view>

#include "brantle/address.hpp"
#include "brantle/error.hpp"

namespace brantle::detail {

/// "<operation>: <the system's text for errnum>", with `errnum` as the code.
[[nodiscard, gnu::cold]] MessageError operation_error(std::string_view operation, int errnum);

/// "<operation> <address>: <the system's text for errnum>".
[[nodiscard, gnu::cold]] MessageError operation_error(std::string_view operation,
                                                      const Address& address, int errnum);

/// "<operation>: <cause's message>", with the cause's code: a handle-layer
/// error given the owning layer's name.
[[nodiscard, gnu::cold]] MessageError named(std::string_view operation, const MessageError& cause);

/// As `named`, with the address.
[[nodiscard, gnu::cold]] MessageError named(std::string_view operation, const Address& address,
                                            const MessageError& cause);

/// The errno a call that was asked to wait failed with, as its caller
/// reports it: EAGAIN from a blocking socket, when `flags` hold no
/// MSG_DONTWAIT, is the socket's own time-out running out, so ETIMEDOUT.
[[nodiscard]] int waiting_errno(int errnum, std::int32_t descriptor, std::int32_t flags) noexcept;

}  // namespace brantle::detail
