// SPDX-License-Identifier: MIT
// Probes of descriptors, read with the system's own calls so that a check
// never trusts the code under test.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace brantle::testing {

/// Whether `fd` is open in this process.
[[nodiscard]] bool is_open(int fd);

/// Whether `fd` has FD_CLOEXEC set.
[[nodiscard]] bool has_cloexec(int fd);

/// Whether the open file behind `fd` is in non-blocking mode (O_NONBLOCK).
[[nodiscard]] bool is_nonblocking(int fd);

/// The number the next descriptor would take: Linux hands out the lowest
/// free one, so a call that leaked a descriptor moves it.
[[nodiscard]] int next_free_descriptor();

/// The number the descriptor after that would take, with the first still
/// open: the next free one above it, wherever the process has gaps.
[[nodiscard]] int second_free_descriptor();

/// How many descriptors the process has open: a call that leaked one, at
/// any number, raises it.
[[nodiscard]] int open_descriptor_count();

/// How many descriptors of this process lead to `target`, as /proc names
/// the file ("anon_inode:[pidfd]"), whatever their numbers.
[[nodiscard]] int open_descriptors_to(std::string_view target);

/// The lowest number not open in another process `pid`, read from /proc:
/// the descriptor its next accept would get.
[[nodiscard]] int lowest_free_descriptor(pid_t pid);

/// The file behind descriptor `fd` of process `pid`, as /proc names it;
/// empty when there is none.
[[nodiscard]] std::string descriptor_target(pid_t pid, int fd);

/// The access mode (O_RDONLY, O_WRONLY or O_RDWR) of descriptor `fd` of
/// process `pid`, from /proc; nothing when it cannot be read.
[[nodiscard]] std::optional<int> access_mode(pid_t pid, int fd);

}  // namespace brantle::testing
