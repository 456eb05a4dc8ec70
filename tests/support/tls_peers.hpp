// SPDX-License-Identifier: MIT
// TLS peers that are not ours, for the tests against them: a program run
// on pipes with bounded waits, the line openssl s_server announces its port
// with, and Python ssl peers as scripts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace brantle::testing {

/// A program run with its standard input and output (and error) on pipes
/// of ours, killed if it is still there when this goes.
class Program {
 public:
  /// Starts `arguments[0]`, found on PATH; throws if it cannot.
  explicit Program(const std::vector<std::string>& arguments);
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  Program(Program&&) = delete;
  Program& operator=(Program&&) = delete;
  ~Program();

  /// Writes `text` to its input; a short write fails the test where the
  /// answer does not come.
  void write(std::string_view text) const;
  /// Closes its input, its end of file.
  void close_input();

  /// Reads until `pattern` matches what it printed, or `limit` passes;
  /// the first group of the match, or the whole match, or empty.
  std::string wait_for(const std::regex& pattern,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));

  /// The exit status once it ends by itself within `limit` (128 + the
  /// signal for one that killed it); -1 if it did not end.
  int exit_status(std::chrono::milliseconds limit = std::chrono::seconds(10));

  /// All it printed so far.
  [[nodiscard]] const std::string& said() const noexcept { return said_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string said_;
};

/// What openssl s_server prints once it listens, the port its first group.
[[nodiscard]] const std::regex& s_server_accept_line();

/// Python's ssl module as a server, run as `python3 -c` with the
/// certificate and key files: it prints "PORT <port>" once it listens on
/// 127.0.0.1 port 0, takes one connection and verifies nothing of it,
/// sends "hi\n", sends back the first bytes it receives upper-cased, ends
/// with close_notify and prints "DONE".
inline constexpr const char* python_tls_server = R"(
import socket, ssl, sys
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
listener = socket.create_server(("127.0.0.1", 0))
print("PORT", listener.getsockname()[1], flush=True)
connection, _ = listener.accept()
with context.wrap_socket(connection, server_side=True) as tls:
    tls.sendall(b"hi\n")
    line = tls.recv(64)
    tls.sendall(line.upper())
    tls.unwrap()
print("DONE", flush=True)
)";

/// Python's ssl module as a client, run as `python3 -c` with the CA file
/// and a port on 127.0.0.1: it verifies the server as "localhost", prints
/// "VERSION <version>", sends "python\n", prints "GOT <answer>" and ends
/// with close_notify.
inline constexpr const char* python_tls_client = R"(
import socket, ssl, sys
context = ssl.create_default_context(cafile=sys.argv[1])
with socket.create_connection(("127.0.0.1", int(sys.argv[2]))) as connection:
    with context.wrap_socket(connection, server_hostname="localhost") as tls:
        print("VERSION", tls.version(), flush=True)
        tls.sendall(b"python\n")
        print("GOT", tls.recv(64).decode().strip(), flush=True)
        tls.unwrap()
)";

}  // namespace brantle::testing
