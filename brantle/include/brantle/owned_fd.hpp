// SPDX-License-Identifier: MIT
// OwnedFd: the one owner of an open descriptor of any kind (a socket, a
// file, a pipe, an epoll instance), which it closes when it goes. Every
// owning type of the library holds one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "brantle/error.hpp"
#include "brantle/socket.hpp"

namespace brantle {

/// \addtogroup owning
/// @{

/// Owns one open descriptor and closes it on destruction.
///
/// Move-only and as small as the descriptor (std::unique_ptr's vocabulary:
/// `release`, `reset`); nothing allocates but an error's message. `Stream`,
/// `Listener`, `DatagramSocket` and `PollSet` each hold one, and a socket
/// that came with a message becomes a stream with `Stream(std::move(fd))`.
class OwnedFd {
 public:
  /// An owner of nothing (descriptor -1).
  constexpr OwnedFd() noexcept = default;

  /// Takes ownership of `descriptor`.
  constexpr explicit OwnedFd(std::int32_t descriptor) noexcept : descriptor_(descriptor) {}

  /// Takes the descriptor over; `other` then owns nothing.
  constexpr OwnedFd(OwnedFd&& other) noexcept : descriptor_(other.release()) {}

  /// Closes what this owner held, then takes `other`'s descriptor over.
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }

  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  /// Closes the descriptor, if any, dropping a failure (`close()` reports one).
  ~OwnedFd() {
    if (descriptor_ >= 0) {
      close_quietly(descriptor_);
    }
  }

  /// The descriptor, -1 for none; this value still owns it.
  [[nodiscard]] constexpr std::int32_t descriptor() const noexcept { return descriptor_; }

  /// The plain handle of the socket owned here, for a call of the handle
  /// layer; it must not be used once this owner has closed it.
  [[nodiscard]] constexpr Socket socket() const noexcept { return Socket(descriptor_); }

  /// Whether a descriptor is owned.
  constexpr explicit operator bool() const noexcept { return descriptor_ >= 0; }

  /// Gives the descriptor up without closing it; this value then owns nothing.
  [[nodiscard]] constexpr std::int32_t release() noexcept {
    const std::int32_t given = descriptor_;
    descriptor_ = -1;
    return given;
  }

  /// Closes what this owner held (dropping a failure) and owns `descriptor`
  /// instead; given the descriptor it already owns, it changes nothing.
  void reset(std::int32_t descriptor = -1) noexcept {
    if (descriptor != descriptor_) {
      const std::int32_t held = descriptor_;
      descriptor_ = descriptor;
      if (held >= 0) {
        close_quietly(held);
      }
    }
  }

  /// Closes now (close(2)) and says how that went; nothing is owned
  /// afterwards either way, as Linux releases the descriptor even when
  /// close fails. EBADF when nothing was owned.
  [[nodiscard]] Result<void> close();

  /// Reads once into `buffer` (read(2)); gives the number of bytes stored,
  /// 0 at the end of a file.
  [[nodiscard]] Result<std::int32_t> read(std::span<std::byte> buffer) const;

 private:
  // close(2) with its failure dropped; no error value, so the destructor
  // and reset stay free of allocation.
  static void close_quietly(std::int32_t descriptor) noexcept {
    static_cast<void>(detail::close_call(descriptor));
  }

  std::int32_t descriptor_ = -1;
};

static_assert(sizeof(OwnedFd) == sizeof(std::int32_t), "as small as a descriptor");

/// @}

}  // namespace brantle
