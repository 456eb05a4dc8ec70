// SPDX-License-Identifier: MIT
// name_info with numeric flags over arbitrary address bytes and lengths: it
// gives two texts or an error, never crashes and never reads past the
// address. ASan does not see reads made inside the C library, so the
// address ends right at an inaccessible page: any such read faults.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "brantle/name_info.hpp"
#include "brantle/socket.hpp"
#include "require.hpp"

namespace {

using fuzz::require;

constexpr std::int32_t numeric_lookup = brantle::ni_numerichost | brantle::ni_numericserv;

// Two pages, the second one inaccessible; an address of up to a page is
// placed so that its last byte is the last readable one.
class GuardedBlock {
 public:
  GuardedBlock() : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
    void* pages =
        ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    require(pages != MAP_FAILED, "guard pages mapped");
    base_ = static_cast<std::uint8_t*>(pages);
    require(::mprotect(base_ + page_, page_, PROT_NONE) == 0, "guard page protected");
  }
  [[nodiscard]] std::size_t capacity() const { return page_; }
  [[nodiscard]] std::uint8_t* place(const std::uint8_t* data, std::size_t size) {
    std::uint8_t* first = base_ + page_ - size;
    if (size != 0) {
      std::memcpy(first, data, size);
    }
    return first;
  }

 private:
  std::size_t page_ = 0;
  std::uint8_t* base_ = nullptr;
};

bool all_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static GuardedBlock guarded;
  if (size > guarded.capacity()) {
    return 0;
  }
  std::uint8_t* const bytes = guarded.place(data, size);
  const auto addr = *brantle::SocketAddr::from_ptr(bytes, static_cast<std::uint32_t>(size));
  const auto names = brantle::name_info(addr, numeric_lookup);
  if (names) {
    require(names->host.find('\0') == std::string::npos &&
                names->service.find('\0') == std::string::npos,
            "texts end before the first zero byte");
    const std::int32_t family = addr.family();
    if (family == brantle::af_inet || family == brantle::af_inet6) {
      require(!names->host.empty(), "a numeric host text is never empty");
      require(all_digits(names->service), "a numeric service text is decimal");
    }
  } else {
    require(!names.error().msg().empty(), "a lookup error has a message");
  }
  require(size == 0 || std::memcmp(bytes, data, size) == 0, "the lookup leaves the address alone");
  return 0;
}
