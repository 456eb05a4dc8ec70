// SPDX-License-Identifier: MIT
// A local (af_unix) stream socket pair: a server binds a path and listens,
// a client connects and sends one message, the server receives it.
//   usage: local_pair [PATH]     (default: a socket in a new temporary directory)
#include <array>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <brantle/listener.hpp>

namespace {

// Every error names what failed, and where.
int fail(const brantle::IError& error) {
  std::cerr << error.str() << '\n';
  return 1;
}

// Binding creates the socket file; it stays after the socket closes, so it
// is removed on the way out, with the directory made for it.
class SocketFile {
 public:
  explicit SocketFile(std::filesystem::path path, bool own_directory)
      : path_(std::move(path)), own_directory_(own_directory) {}
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;
  SocketFile(SocketFile&&) = delete;
  SocketFile& operator=(SocketFile&&) = delete;
  ~SocketFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    if (own_directory_) std::filesystem::remove(path_.parent_path(), ignored);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool own_directory_;
};

SocketFile socket_file(int argc, char** argv) {
  if (argc > 1) return SocketFile(argv[1], false);
  std::string directory = (std::filesystem::temp_directory_path() / "brantle-XXXXXX").string();
  if (::mkdtemp(directory.data()) == nullptr) return SocketFile("local_pair.sock", false);
  return SocketFile(std::filesystem::path(directory) / "local_pair.sock", true);
}

}  // namespace

int main(int argc, char** argv) {
  const SocketFile file = socket_file(argc, argv);
  const auto address = brantle::Address::from_path(file.path().string());
  if (!address) return fail(address.error());

  const auto server = brantle::Listener::bind(*address, {.backlog = 1});
  if (!server) return fail(server.error());
  std::cout << "Listening on " << *address << '\n';

  // The backlog holds the connection, so one thread can play both ends.
  const auto client = brantle::Stream::connect(*address);
  if (!client) return fail(client.error());
  const std::string_view message = "hello";
  const auto sent = client->send(std::as_bytes(std::span(message)));
  if (!sent) return fail(sent.error());
  std::cout << "Client sent " << *sent << " bytes\n";

  const auto connection = server->accept();
  if (!connection) return fail(connection.error());
  std::array<std::byte, 64> buffer{};
  const auto got = connection->stream.recv(buffer);
  if (!got) return fail(got.error());
  const std::string_view text(reinterpret_cast<const char*>(buffer.data()),
                              static_cast<std::size_t>(*got));
  std::cout << "Server received " << *got << " bytes: " << text << '\n';
  return 0;
}
