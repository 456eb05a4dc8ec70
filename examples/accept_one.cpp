// Accepts one TCP connection on 127.0.0.1 and prints the peer's numeric
// address and port, then closes both sockets.
//   usage: accept_one [PORT]     (default 0: a free port the system picks)
#include <sys/socket.h>

#include <iostream>
#include <string>
#include <string_view>

#include <brantle/name_info.hpp>
#include <brantle/resolve.hpp>
#include <brantle/socket.hpp>

namespace {

int fail(std::string_view operation, const brantle::IError& error) {
  std::cerr << operation << ": " << error.str() << '\n';
  return 1;
}

// brantle wraps no getsockname; the descriptor serves the calls it lacks.
std::string local_address(brantle::Socket socket) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(socket.descriptor(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return brantle::last_system_error().str();
  }
  const auto addr = brantle::SocketAddr::from_ptr(&storage, length);
  return addr ? addr->str() : addr.error().str();
}

}  // namespace

int main(int argc, char** argv) {
  const auto entries = brantle::addr_info({
      .host = "127.0.0.1",  // loopback only: nothing outside this machine can connect
      .service = argc > 1 ? argv[1] : "0",
      .family = brantle::af_inet,
      .sock_type = brantle::sock_stream,
      .protocol = 0,
      .flags = 0,
  });
  if (!entries) return fail("addr_info", entries.error());
  if (entries->empty()) return fail("addr_info", brantle::MessageError("no address"));
  const brantle::AddrInfo& entry = entries->front();

  const auto listening = brantle::Socket::create(entry.family, entry.sock_type, entry.protocol);
  if (!listening) return fail("socket", listening.error());
  if (const auto bound = listening->bind(entry.addr); !bound) return fail("bind", bound.error());
  if (const auto listened = listening->listen(1); !listened)
    return fail("listen", listened.error());
  // Flushed at once, so that whoever reads the port can connect.
  std::cout << "Listening on " << local_address(*listening) << std::endl;

  const auto accepted = listening->accept();
  if (!accepted) return fail("accept", accepted.error());
  const auto names =
      brantle::name_info(accepted->addr, brantle::ni_numerichost | brantle::ni_numericserv);
  if (!names) return fail("name_info", names.error());
  std::cout << "Peer " << names->host << " port " << names->service << '\n';

  // Nothing closes a brantle::Socket but close().
  if (const auto closed = accepted->socket.close(); !closed) return fail("close", closed.error());
  if (const auto closed = listening->close(); !closed) return fail("close", closed.error());
  return 0;
}
