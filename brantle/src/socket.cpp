// SPDX-License-Identifier: MIT
#include "brantle/socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include "deadline.hpp"
#include "failure.hpp"
#include "sys.hpp"

namespace brantle {

// Turns the descriptor-level calls of `detail::sys` into Results: a status of -1 becomes the last
// system error, and success becomes a value or an empty Result. Calls that yield an address hand
// the system a buffer and then keep the length it reported; accept holds its buffer on the heap,
// so the address view in its result stays valid when the result moves. Time-outs travel as timeval
// through the generic option calls, and the non-blocking switch reads the status flags before it
// writes them. Helpers that read errno have to run directly after the failed call, as a later call
// may overwrite it.
static_assert(Accepted::storage_size == sizeof(sockaddr_storage));

namespace {

// Failure of every socket call is exactly a return of -1; errno is read
// before anything else runs.
Result<void> void_or_error(int status) {
  if (status == -1) {
    return std::unexpected(last_system_error());
  }
  return {};
}

// The system reports the full length of an address it had to cut short; a
// record must never claim more bytes than its storage holds.
std::uint32_t clamped(socklen_t length) noexcept {
  // With a 128-byte sockaddr_storage, a reported 200 becomes 128 and a reported 16 stays 16.
  return std::min<std::uint32_t>(length, sizeof(sockaddr_storage));
}

// What one accept produced, before it is wrapped. The descriptor is a bare int, so dropping this
// struct frees the block but leaves the connection open.
struct TakenConnection {
  int descriptor;
  std::unique_ptr<std::byte[]> storage;
  std::uint32_t length;
};

// One accept call, `accept_call(peer, &length)`, into a zeroed block, so
// bytes the system leaves unwritten read as zero.
template <typename AcceptCall>
Result<TakenConnection> take_connection(AcceptCall accept_call) {
  // Allocated before the accept, so that running out of memory cannot lose a connection already
  // taken.
  auto storage = std::make_unique<std::byte[]>(Accepted::storage_size);
  // Goes in as the room available and comes back as the length of the peer's address.
  socklen_t length = Accepted::storage_size;
  const int descriptor = accept_call(storage.get(), &length);
  if (descriptor == -1) {
    return std::unexpected(last_system_error());
  }
  return TakenConnection{
      .descriptor = descriptor, .storage = std::move(storage), .length = clamped(length)};
}

// Expects a non-negative time, which `set_timeout` ensures. The cast drops the fraction, so the
// rest lies in 0 to 999999 as a timeval requires: 2300000 microseconds become 2 seconds and
// 300000.
timeval to_timeval(std::chrono::microseconds timeout) noexcept {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  return timeval{.tv_sec = static_cast<time_t>(seconds.count()),
                 .tv_usec = static_cast<suseconds_t>((timeout - seconds).count())};
}

// The kernel keeps time-outs in ticks and may report one a little above what
// was set, or one set by another program beyond what a duration holds:
// saturate rather than overflow.
std::chrono::microseconds from_timeval(const timeval& value) noexcept {
  constexpr auto largest = std::chrono::microseconds::max();
  constexpr auto largest_seconds = std::chrono::duration_cast<std::chrono::seconds>(largest);
  // Equality saturates too, because the largest duration ends partway through its last second:
  // with 64-bit microseconds that is second 9223372036854 plus 775807, and a larger tv_usec would
  // overflow the sum below.
  if (value.tv_sec >= largest_seconds.count()) {
    return largest;
  }
  return std::chrono::seconds(value.tv_sec) + std::chrono::microseconds(value.tv_usec);
}

// Refuses a negative time before anything reaches the socket. Zero passes, and to the system it
// means no time-out.
Result<void> set_timeout(Socket socket, std::int32_t name, std::chrono::microseconds timeout,
                         const char* operation) {
  if (timeout < std::chrono::microseconds::zero()) {
    return std::unexpected(detail::negative_timeout(operation));
  }
  return socket.set_option(sol_socket, name, to_timeval(timeout));
}

Result<std::chrono::microseconds> timeout_of(Socket socket, std::int32_t name) {
  const auto value = socket.get_option<timeval>(sol_socket, name);
  if (!value) {
    return std::unexpected(value.error());
  }
  return from_timeval(*value);
}

}  // namespace

// `addr` is a view into the heap block, and moving the unique_ptr leaves that block where it is,
// so the view stays good. `addr` has to be initialised before `storage_`, as `storage.get()` is
// null after the move. The unchecked dereference rests on `from_ptr` refusing only null, and
// `take_connection` hands over a real block.
Accepted::Accepted(Socket connection, std::unique_ptr<std::byte[]> storage, std::uint32_t length)
    : socket(connection),
      addr(*SocketAddr::from_ptr(storage.get(), length)),
      storage_(std::move(storage)) {}

Result<Socket> Socket::create(std::int32_t family, std::int32_t sock_type, std::int32_t protocol) {
  const int descriptor = detail::sys::open_socket(family, sock_type, protocol);
  if (descriptor == -1) {
    return std::unexpected(last_system_error());
  }
  return Socket(descriptor);
}

Result<std::array<Socket, 2>> Socket::create_pair(std::int32_t family, std::int32_t sock_type,
                                                  std::int32_t protocol) {
  std::array<int, 2> descriptors{-1, -1};
  if (detail::sys::open_pair(family, sock_type, protocol, descriptors) == -1) {
    return std::unexpected(last_system_error());
  }
  return std::array{Socket(descriptors[0]), Socket(descriptors[1])};
}

Result<void> Socket::bind(SocketAddr addr) const {
  return void_or_error(detail::sys::bind(descriptor_, addr));
}

Result<void> Socket::listen(std::int32_t backlog) const {
  return void_or_error(detail::sys::listen(descriptor_, backlog));
}

Result<Accepted> Socket::accept() const {
  auto taken = take_connection([this](void* peer, socklen_t* length) {
    return detail::sys::accept(descriptor_, peer, length);
  });
  if (!taken) {
    return std::unexpected(std::move(taken.error()));
  }
  // The block goes along with the connection because the address in the result points into it.
  return Accepted(Socket(taken->descriptor), std::move(taken->storage), taken->length);
}

// Differs from the plain accept only in that `flags` go into the accept call itself, with no
// second call to set them afterwards.
Result<Accepted> Socket::accept(std::int32_t flags) const {
  auto taken = take_connection([this, flags](void* peer, socklen_t* length) {
    return detail::sys::accept(descriptor_, peer, length, flags);
  });
  if (!taken) {
    return std::unexpected(std::move(taken.error()));
  }
  return Accepted(Socket(taken->descriptor), std::move(taken->storage), taken->length);
}

Result<void> Socket::connect(SocketAddr addr) const {
  return void_or_error(detail::sys::connect(descriptor_, addr));
}

Result<void> Socket::shutdown(std::int32_t how) const {
  return void_or_error(detail::sys::shutdown(descriptor_, how));
}

// Builds the Result first and lets the system write straight into the Address inside it, so there
// is no second buffer to copy. The size is set only on success; on failure the unfilled Address is
// replaced by the error.
Result<Address> Socket::address_of(End end) const {
  Result<Address> named(std::in_place, detail::AddressAccess::unfilled());
  socklen_t length = Address::capacity;
  void* const storage = detail::AddressAccess::storage(*named);
  const int status = end == End::local ? detail::sys::local_name(descriptor_, storage, &length)
                                       : detail::sys::peer_name(descriptor_, storage, &length);
  if (status == -1) {
    named = std::unexpected(last_system_error());
  } else {
    detail::AddressAccess::set_size(*named, length);
  }
  return named;
}

Result<Address> Socket::local_addr() const { return address_of(End::local); }

Result<Address> Socket::peer_addr() const { return address_of(End::peer); }

Result<void> Socket::set_option_raw(std::int32_t level, std::int32_t name, const void* value,
                                    std::uint32_t length) const {
  return void_or_error(detail::sys::set_option(descriptor_, level, name, value, length));
}

// `length` works both ways: the caller sets it to the room at `value`, and the system overwrites
// it with the bytes it wrote.
Result<void> Socket::get_option_raw(std::int32_t level, std::int32_t name, void* value,
                                    std::uint32_t* length) const {
  return void_or_error(detail::sys::get_option(descriptor_, level, name, value, length));
}

MessageError Socket::option_size_error(std::uint32_t given, std::size_t wanted) {
  return MessageError("Socket.get_option: the system gave " + std::to_string(given) +
                      " bytes for a value of " + std::to_string(wanted));
}

// A zero time-out clears the limit, so a blocking receive then waits as long as it takes.
Result<void> Socket::set_read_timeout(std::chrono::microseconds timeout) const {
  return set_timeout(*this, so_rcvtimeo, timeout, "Socket.set_read_timeout");
}

Result<void> Socket::set_write_timeout(std::chrono::microseconds timeout) const {
  return set_timeout(*this, so_sndtimeo, timeout, "Socket.set_write_timeout");
}

Result<std::chrono::microseconds> Socket::read_timeout() const {
  return timeout_of(*this, so_rcvtimeo);
}

Result<std::chrono::microseconds> Socket::write_timeout() const {
  return timeout_of(*this, so_sndtimeo);
}

namespace detail {

Result<std::int32_t> failed_count() { return std::unexpected(last_system_error()); }

// Overwrites a Result the caller already holds. The error is built before the assignment, so errno
// is read before the old value is destroyed.
void fail_datagram(Result<Datagram>& received) { received = std::unexpected(last_system_error()); }

// errno is read while the arguments are evaluated, before `operation_error` builds its message and
// could disturb it.
Result<std::int32_t> failed_count(const char* operation, std::int32_t descriptor,
                                  std::int32_t flags) {
  return std::unexpected(operation_error(operation, waiting_errno(errno, descriptor, flags)));
}

void fail_datagram(Result<Datagram>& received, const char* operation, std::int32_t descriptor,
                   std::int32_t flags) {
  received = std::unexpected(operation_error(operation, waiting_errno(errno, descriptor, flags)));
}

}  // namespace detail

// Leaves `descriptor_` as it was. The system may give the same number to the next descriptor
// opened, so neither this Socket nor a copy of it may be used afterwards.
Result<void> Socket::close() const { return void_or_error(detail::sys::close(descriptor_)); }

namespace {

Result<int> status_flags(std::int32_t descriptor) {
  const int flags = detail::sys::status_flags(descriptor);
  if (flags == -1) {
    return std::unexpected(last_system_error());
  }
  return flags;
}

Result<void> set_status_flags(std::int32_t descriptor, int flags) {
  return void_or_error(detail::sys::set_status_flags(descriptor, flags));
}

}  // namespace

// Reads, changes and writes back the flags, so the others keep their values. Status flags belong
// to the open file description, so duplicates of the descriptor change mode with it.
Result<void> Socket::set_nonblocking(bool nonblocking) const {
  const auto flags = status_flags(descriptor_);
  if (!flags) {
    return std::unexpected(flags.error());
  }
  // Where O_NONBLOCK is 2048, flags of 2 become 2050 when switched on, and 2050 becomes 2 when
  // switched off.
  const int wanted = nonblocking ? *flags | O_NONBLOCK : *flags & ~O_NONBLOCK;
  // Already in the wanted mode, so the second system call is spared.
  if (wanted == *flags) {
    return {};
  }
  return set_status_flags(descriptor_, wanted);
}

Result<bool> Socket::is_nonblocking() const {
  const auto flags = status_flags(descriptor_);
  if (!flags) {
    return std::unexpected(flags.error());
  }
  return (*flags & O_NONBLOCK) != 0;
}

}  // namespace brantle
