#include <array>
#include <iostream>
#include <span>
#include <string_view>

#include <brantle/owned_socket.hpp>

int fail(const brantle::IError& error) {
  std::cerr << error.str() << '\n';
  return 1;
}

int main() {
  using namespace brantle;
  const auto any_port = Address::parse("127.0.0.1:0");
  if (!any_port) return fail(any_port.error());
  auto server = OwnedSocket::create(af_inet, sock_stream, 0);  // closed on every return
  if (!server) return fail(server.error());
  if (auto ok = (*server)->bind(any_port->view()); !ok) return fail(ok.error());
  if (auto ok = (*server)->listen(1); !ok) return fail(ok.error());
  const auto bound = (*server)->local_addr();  // the port the system picked
  if (!bound) return fail(bound.error());

  auto client = OwnedSocket::create(af_inet, sock_stream, 0);
  if (!client) return fail(client.error());
  if (auto ok = (*client)->connect(bound->view()); !ok) return fail(ok.error());
  const std::string_view hello = "hello";
  auto sent = (*client)->send(std::as_bytes(std::span(hello)), msg_nosignal);
  if (!sent) return fail(sent.error());

  auto accepted = (*server)->accept();
  if (!accepted) return fail(accepted.error());
  const OwnedSocket connection(accepted->socket);
  std::array<std::byte, 16> buffer{};
  auto got = connection->recv(buffer, 0);
  if (!got) return fail(got.error());
  std::cout << "Received " << *got << " bytes from " << accepted->addr.str() << '\n';
}
