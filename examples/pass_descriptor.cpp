// SPDX-License-Identifier: MIT
// Descriptor passing: a parent process opens a file and hands it to a
// child over a local stream pair. The file's name is gone by then, so the
// child reads it through the descriptor it received alone, and prints what
// it read.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <brantle/stream.hpp>

namespace {

// Every error names what failed, and where.
int fail(const brantle::IError& error) {
  std::cerr << error.str() << '\n';
  return 1;
}

// A new file with `text` in it, open for reading and already unlinked.
brantle::OwnedFd open_new_file(std::string_view text) {
  std::string path = (std::filesystem::temp_directory_path() / "pass_descriptor-XXXXXX").string();
  const brantle::OwnedFd made(::mkstemp(path.data()));
  if (!made) return {};
  std::ofstream(path) << text;
  // open(2) is variadic for the mode, which only O_CREAT takes.
  brantle::OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));  // NOLINT(*-vararg)
  std::filesystem::remove(path);
  return file;
}

int child(const brantle::Stream& from_parent) {
  std::array<std::byte, 1> note{};
  auto got = from_parent.recv_descriptors(note, 1);
  if (!got) return fail(got.error());
  if (got->descriptors().empty()) {
    std::cerr << "recv_descriptors: no descriptor came\n";
    return 1;
  }
  const brantle::OwnedFd file = std::move(got->descriptors()[0]);
  std::string text;
  std::array<std::byte, 256> buffer{};
  for (;;) {
    const auto read = file.read(buffer);
    if (!read) return fail(read.error());
    if (*read == 0) break;
    text.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(*read));
  }
  std::cout << "Child read " << text.size() << " bytes: " << text << std::flush;
  return 0;
}

}  // namespace

int main() {
  const brantle::OwnedFd file = open_new_file("the parent opened this file\n");
  if (!file) {
    std::cerr << "cannot make a temporary file\n";
    return 1;
  }
  const auto ends = brantle::Stream::pair();
  if (!ends) return fail(ends.error());
  const auto& [to_child, from_parent] = *ends;

  const pid_t pid = ::fork();
  if (pid == -1) {
    std::cerr << "fork failed\n";
    return 1;
  }
  if (pid == 0) return child(from_parent);

  // One byte carries the descriptor; the parent keeps its own.
  const std::array<brantle::BorrowedFd, 1> passed{file};
  const std::string_view note = "f";
  const auto sent = to_child.send_descriptors(std::as_bytes(std::span(note)), passed);
  if (!sent) return fail(sent.error());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    std::cerr << "the child did not end by itself\n";
    return 1;
  }
  std::cout << "Child exited with status " << WEXITSTATUS(status) << '\n';
  return WEXITSTATUS(status);
}
