// SPDX-License-Identifier: MIT
// Passing a descriptor: the read end of a pipe goes over a local stream
// pair and arrives as an OwnedFd, which reads what was written into the
// pipe. Between processes it is the same, one end of the pair in each
// (examples/pass_descriptor.cpp).
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <iostream>
#include <iterator>
#include <span>
#include <string_view>
#include <utility>

#include <brantle/brantle.hpp>

namespace {

int fail(const brantle::IError& error) {
  std::cerr << error.str() << '\n';
  return 1;
}

}  // namespace

int main() {
  using namespace brantle;
  std::array<int, 2> pipe_ends{};
  if (::pipe2(pipe_ends.data(), O_CLOEXEC) != 0) {
    std::cerr << "pipe2 failed\n";
    return 1;
  }
  const OwnedFd pipe_out(pipe_ends[0]);
  const OwnedFd pipe_in(pipe_ends[1]);
  const std::string_view text = "through the pipe";
  if (::write(pipe_in.descriptor(), text.data(), text.size()) != std::ssize(text)) {
    std::cerr << "write to the pipe failed\n";
    return 1;
  }
  const auto ends = Stream::pair();
  if (!ends) return fail(ends.error());
  const auto& [here, there] = *ends;

  // [pass]
  // One byte carries the descriptor; the sender keeps its own.
  const std::array<BorrowedFd, 1> lent{pipe_out};
  const std::string_view note = "f";
  if (const auto sent = here.send_descriptors(std::as_bytes(std::span(note)), lent); !sent)
    return fail(sent.error());
  std::array<std::byte, 1> byte{};
  auto got = there.recv_descriptors(byte, 1);  // owned on arrival, close-on-exec
  if (!got) return fail(got.error());
  if (got->descriptors().empty()) return 1;  // the byte came without it
  const OwnedFd passed = std::move(got->descriptors()[0]);
  // [pass]

  std::array<std::byte, 64> buffer{};
  const auto read = passed.read(buffer);
  if (!read) return fail(read.error());
  std::cout << "Read " << *read << " bytes through the passed descriptor: "
            << std::string_view(reinterpret_cast<const char*>(buffer.data()),
                                static_cast<std::size_t>(*read))
            << '\n';
}
