// SPDX-License-Identifier: MIT
// SocketAddr: a view of one system socket address (IPv4, IPv6 or local),
// its text form, and the byte sink that fills it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "brantle/error.hpp"
#include "brantle/lifetime.hpp"

namespace brantle {

/// \addtogroup addresses
/// @{

/// A view of the bytes of one system socket address and their length.
///
/// The record does not own its bytes: copies share them, and whoever makes
/// a record keeps them alive while any copy is in use. No read goes past
/// `size()`. An `Address` keeps an address longer than its maker.
class BRANTLE_POINTER SocketAddr {
 public:
  /// A default record: no storage, length 0.
  constexpr SocketAddr() noexcept = default;

  /// A record over `len` bytes at `ptr`, with nothing written yet. Fails
  /// with "SocketAddr.from_ptr: cannot accept nil ptr" (code 0) when `ptr`
  /// is null; any length, 0 included, is kept as given.
  [[nodiscard]] static Result<SocketAddr> from_ptr(void* ptr, std::uint32_t len);

  /// The family field in host byte order; 0 when the record has no storage
  /// or is too short to hold the field.
  [[nodiscard]] std::int32_t family() const noexcept;

  /// The first byte of the address, as given to `from_ptr`.
  [[nodiscard]] std::byte* ptr() const noexcept { return storage_; }

  /// The number of address bytes, the length handed to the system.
  [[nodiscard]] std::uint32_t size() const noexcept { return length_; }

  /// How many bytes `write` has stored so far.
  [[nodiscard]] std::int32_t write_pos() const noexcept { return write_pos_; }

  /// Text form: "a.b.c.d:port" for IPv4, "[xxxx:...:xxxx]:port" with eight
  /// full lowercase groups for IPv6, the path for a local address, and
  /// "SocketAddr(0x<storage address>)" for any other family or for a record
  /// too short for its family's form.
  [[nodiscard]] std::string str() const;

  /// Stores `bytes` at the write position and moves it on: all of them or
  /// none. Fails with "SocketAddr.write: SocketAddr is nil" when there is no
  /// storage, then with "SocketAddr.write: data overflow" when the bytes do
  /// not fit below `size()`; both have code 0 and change nothing. Returns
  /// the number of bytes taken.
  [[nodiscard]] Result<std::int32_t> write(std::span<const std::byte> bytes);

 private:
  // An Address lends its own storage, which is never null.
  friend class Address;

  constexpr SocketAddr(std::byte* storage, std::uint32_t length) noexcept
      : storage_(storage), length_(length) {}

  std::byte* storage_ = nullptr;
  std::uint32_t length_ = 0;
  std::int32_t write_pos_ = 0;
};

/// The byte-sink role: takes bytes and answers how many it took, or an error.
class Writer {
 public:
  virtual ~Writer() = default;

  /// Takes `bytes`; returns how many were taken, or why none could be.
  [[nodiscard]] virtual Result<std::int32_t> write(std::span<const std::byte> bytes) = 0;

 protected:
  // Made, copied and moved only as part of a derived type, hence protected.
  /// Made as part of a derived type.
  Writer() = default;
  /// Copied as part of a derived type.
  Writer(const Writer&) = default;
  /// Moved as part of a derived type.
  Writer(Writer&&) = default;
  /// Copy-assigned as part of a derived type.
  Writer& operator=(const Writer&) = default;
  /// Move-assigned as part of a derived type.
  Writer& operator=(Writer&&) = default;
};

/// Lets a SocketAddr play the Writer role.
///
/// An adapter, not a base class, so SocketAddr stays a three-field record
/// without a vtable; the record must outlive it.
class SocketAddrWriter final : public Writer {
 public:
  /// An adapter that writes into `addr`.
  explicit SocketAddrWriter(SocketAddr& addr) noexcept : addr_(&addr) {}

  /// Same result, and same effect on the record, as `SocketAddr::write`.
  [[nodiscard]] Result<std::int32_t> write(std::span<const std::byte> bytes) override {
    return addr_->write(bytes);
  }

 private:
  SocketAddr* addr_;
};

/// @}

}  // namespace brantle
