// SPDX-License-Identifier: MIT
// OwnedFd: the owner of one open descriptor of any kind (a file, a pipe, a
// socket), such as one that arrived with a message; it closes it when it
// goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "brantle/error.hpp"
#include "brantle/owned_socket.hpp"

namespace brantle {

/// \addtogroup owning
/// @{

/// Owns one open descriptor of any kind and closes it on destruction.
///
/// Move-only and as small as the descriptor, in `OwnedSocket`'s
/// vocabulary; nothing allocates but an error's message. A socket that came
/// with a message becomes a stream with `Stream(std::move(fd).into_socket())`.
class OwnedFd {
 public:
  /// An owner of nothing (descriptor -1).
  constexpr OwnedFd() noexcept = default;

  /// Takes ownership of `descriptor`.
  constexpr explicit OwnedFd(std::int32_t descriptor) noexcept : descriptor_(descriptor) {}

  /// Takes the descriptor over; `other` then owns nothing.
  OwnedFd(OwnedFd&& other) noexcept : descriptor_(other.release()) {}

  /// Closes what this owner held, then takes `other`'s descriptor over.
  OwnedFd& operator=(OwnedFd&& other) noexcept;

  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  /// Closes the descriptor, if any, dropping a failure (`close()` reports one).
  ~OwnedFd() { reset(); }

  /// The descriptor, -1 for none; this value still owns it.
  [[nodiscard]] constexpr std::int32_t descriptor() const noexcept { return descriptor_; }

  /// Whether a descriptor is owned.
  constexpr explicit operator bool() const noexcept { return descriptor_ >= 0; }

  /// Gives the descriptor up without closing it; this value then owns nothing.
  [[nodiscard]] std::int32_t release() noexcept {
    const std::int32_t given = descriptor_;
    descriptor_ = -1;
    return given;
  }

  /// Closes what this owner held (dropping a failure) and owns `descriptor`.
  void reset(std::int32_t descriptor = -1) noexcept;

  /// Closes now (close(2)) and says how that went; nothing is owned
  /// afterwards either way. EBADF when nothing was owned.
  [[nodiscard]] Result<void> close();

  /// Reads once into `buffer` (read(2)); gives the number of bytes stored,
  /// 0 at the end of a file.
  [[nodiscard]] Result<std::int32_t> read(std::span<std::byte> buffer) const;

  /// The descriptor as an owned socket; this value then owns nothing.
  [[nodiscard]] OwnedSocket into_socket() && noexcept { return OwnedSocket(Socket(release())); }

 private:
  std::int32_t descriptor_ = -1;
};

static_assert(sizeof(OwnedFd) == sizeof(std::int32_t), "as small as a descriptor");

/// @}

}  // namespace brantle
