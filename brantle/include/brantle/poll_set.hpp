// SPDX-License-Identifier: MIT
// PollSet: many sockets watched at once (epoll), each for the events its
// owner asks for and with a token of the owner's that comes back with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>

#include "brantle/error.hpp"
#include "brantle/owned_fd.hpp"
#include "brantle/readiness.hpp"
#include "brantle/socket.hpp"
#include "brantle/socket_base.hpp"
#include "brantle/timeout.hpp"

namespace brantle {

/// \addtogroup readiness
/// @{

/// What a socket in a `PollSet` is watched for, and how; joined with `|`,
/// as in `PollEvents::readable | PollEvents::edge_triggered`.
///
/// These are epoll's 32-bit flags, a type of their own so that poll(2)'s
/// 16-bit `poll_*` constants cannot be passed for them by mistake.
class PollEvents {
 public:
  /// Nothing asked for: errors and hang-ups are still reported.
  constexpr PollEvents() noexcept = default;

  /// A receive or an accept would not block (EPOLLIN).
  static const PollEvents readable;
  /// A send would not block (EPOLLOUT).
  static const PollEvents writable;
  /// The peer has shut down its sending side (EPOLLRDHUP).
  static const PollEvents peer_shut_down;
  /// Reported once per change instead of while it lasts (EPOLLET): read or
  /// write until EAGAIN before waiting again.
  static const PollEvents edge_triggered;
  /// Reported once, then not again until `modify` re-arms it (EPOLLONESHOT).
  static const PollEvents one_shot;

  /// epoll's bits.
  [[nodiscard]] constexpr std::uint32_t bits() const noexcept { return bits_; }
  /// Whether every flag of `other` is set here.
  [[nodiscard]] constexpr bool contains(PollEvents other) const noexcept {
    return (bits_ & other.bits_) == other.bits_;
  }

  /// Both sets' flags.
  friend constexpr PollEvents operator|(PollEvents left, PollEvents right) noexcept {
    return PollEvents(left.bits_ | right.bits_);
  }
  /// Adds `other`'s flags.
  constexpr PollEvents& operator|=(PollEvents other) noexcept {
    bits_ |= other.bits_;
    return *this;
  }
  /// Equal when the same flags are set.
  friend constexpr bool operator==(PollEvents, PollEvents) = default;

 private:
  constexpr explicit PollEvents(std::uint32_t bits) noexcept : bits_(bits) {}
  std::uint32_t bits_ = 0;
};

inline constexpr PollEvents PollEvents::readable{0x001};
inline constexpr PollEvents PollEvents::writable{0x004};
inline constexpr PollEvents PollEvents::peer_shut_down{0x2000};
inline constexpr PollEvents PollEvents::edge_triggered{1U << 31U};
inline constexpr PollEvents PollEvents::one_shot{1U << 30U};

// epoll_event is packed on x86-64, and a PollEvent is one: `wait` has the
// kernel write the caller's events in place.
#if defined(__x86_64__)
#define BRANTLE_POLL_EVENT_PACKED [[gnu::packed]]
#else
#define BRANTLE_POLL_EVENT_PACKED
#endif

/// One socket's report from `PollSet::wait`: the token it was added with and
/// what is ready.
///
/// Left unset when made, since the kernel writes it: read one only after a
/// wait has filled it.
class BRANTLE_POLL_EVENT_PACKED PollEvent {
 public:
  /// The token given to `add` or `modify`.
  [[nodiscard]] std::uint64_t token() const noexcept { return token_; }
  /// epoll's reported bits.
  [[nodiscard]] std::uint32_t bits() const noexcept { return events_; }

  /// Reading, or accepting, would not block (EPOLLIN).
  [[nodiscard]] bool readable() const noexcept {
    return (events_ & PollEvents::readable.bits()) != 0;
  }
  /// Sending would not block (EPOLLOUT).
  [[nodiscard]] bool writable() const noexcept {
    return (events_ & PollEvents::writable.bits()) != 0;
  }
  /// An error is pending, which `take_error` gives and clears (EPOLLERR),
  /// reported whether asked for or not.
  [[nodiscard]] bool error() const noexcept { return (events_ & error_bit) != 0; }
  /// Both directions are closed, as after a reset (EPOLLHUP), reported
  /// whether asked for or not.
  [[nodiscard]] bool hang_up() const noexcept { return (events_ & hang_up_bit) != 0; }
  /// The peer has shut down its sending side (EPOLLRDHUP), when asked for.
  [[nodiscard]] bool peer_shut_down() const noexcept {
    return (events_ & PollEvents::peer_shut_down.bits()) != 0;
  }

 private:
  friend class PollSet;
  // Reported only, never asked for (EPOLLERR, EPOLLHUP).
  static constexpr std::uint32_t error_bit = 0x008;
  static constexpr std::uint32_t hang_up_bit = 0x010;
  std::uint32_t events_;
  std::uint64_t token_;
};

#undef BRANTLE_POLL_EVENT_PACKED

/// An owned epoll instance: a set of sockets, each watched for its own
/// events and known by a 64-bit token of the caller's.
///
/// Close-on-exec and move-only; it holds its descriptor in an `OwnedFd`,
/// which closes it when the set goes. Each operation is one system call
/// (epoll_ctl, epoll_wait), allocates nothing when it succeeds, is not
/// retried after a signal and fails with the system's error, named by the
/// operation: EEXIST for a socket added twice, ENOENT for one never added. A
/// socket leaves the set by itself when its last descriptor closes.
class PollSet {
 public:
  /// Owns nothing; `create` makes a working set.
  PollSet() noexcept = default;

  /// A new, empty set (epoll_create1 with EPOLL_CLOEXEC).
  [[nodiscard]] static Result<PollSet> create();

  /// Whether a set is owned.
  [[nodiscard]] explicit operator bool() const noexcept { return static_cast<bool>(owned_); }

  /// Closes now and says how that went; nothing is owned afterwards. The
  /// sockets in it stay open.
  [[nodiscard]] Result<void> close();

  /// Watches `socket` for `events`; `wait` reports it with `token`.
  [[nodiscard]] Result<void> add(const SocketBase& socket, PollEvents events,
                                 std::uint64_t token) const {
    return add(socket.handle(), events, token);
  }
  /// Watches the handle `socket`, as the owning form does.
  [[nodiscard]] Result<void> add(Socket socket, PollEvents events, std::uint64_t token) const {
    return control(control_add, socket, events, token);
  }

  /// Replaces the events and token of a socket in the set, and re-arms a
  /// one-shot watch.
  [[nodiscard]] Result<void> modify(const SocketBase& socket, PollEvents events,
                                    std::uint64_t token) const {
    return modify(socket.handle(), events, token);
  }
  /// Replaces the events and token of the handle `socket`, as the owning
  /// form does.
  [[nodiscard]] Result<void> modify(Socket socket, PollEvents events, std::uint64_t token) const {
    return control(control_modify, socket, events, token);
  }

  /// Stops watching a socket.
  [[nodiscard]] Result<void> remove(const SocketBase& socket) const {
    return remove(socket.handle());
  }
  /// Stops watching the handle `socket`.
  [[nodiscard]] Result<void> remove(Socket socket) const {
    return control(control_remove, socket, PollEvents(), 0);
  }

  /// Waits until a socket in the set is ready, at most `timeout`; gives the
  /// number of events written to the start of `events`, 0 when the time ran
  /// out.
  ///
  /// `std::nullopt` waits without limit and zero looks without waiting, as
  /// every `Timeout` does; a negative one, or an empty `events`, fails with
  /// EINVAL before any call. Sockets left out because `events` was full are
  /// reported by the next wait.
  [[nodiscard]] Result<std::size_t> wait(std::span<PollEvent> events,
                                         Timeout timeout = std::nullopt) const {
    const int count = wait_raw(owned_.descriptor(), events, timeout);
    if (count < 0) [[unlikely]] {
      return std::unexpected(wait_error(events.size(), timeout));
    }
    return static_cast<std::size_t>(count);
  }

 private:
  // epoll_ctl's operations (EPOLL_CTL_ADD, EPOLL_CTL_DEL, EPOLL_CTL_MOD).
  static constexpr int control_add = 1;
  static constexpr int control_remove = 2;
  static constexpr int control_modify = 3;

  explicit PollSet(OwnedFd owned) noexcept : owned_(std::move(owned)) {}

  [[nodiscard]] Result<void> control(int operation, Socket socket, PollEvents events,
                                     std::uint64_t token) const {
    if (control_raw(owned_.descriptor(), operation, socket.descriptor(), events.bits(), token) != 0)
        [[unlikely]] {
      return std::unexpected(control_error(operation));
    }
    return {};
  }

  // The system calls themselves: -1 with errno set on failure, which the
  // refusals before the call set too, so the error is built from errno alone.
  [[nodiscard]] static int control_raw(int descriptor, int operation, int socket,
                                       std::uint32_t events, std::uint64_t token) noexcept;
  [[nodiscard]] static int wait_raw(int descriptor, std::span<PollEvent> events,
                                    const Timeout& timeout) noexcept;
  // Each reads errno before anything else.
  [[nodiscard, gnu::cold]] static MessageError control_error(int operation);
  [[nodiscard, gnu::cold]] static MessageError wait_error(std::size_t room, const Timeout& timeout);

  OwnedFd owned_;
};

/// @}

}  // namespace brantle
