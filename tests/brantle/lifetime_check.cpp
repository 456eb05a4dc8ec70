// Views that outlive what they view, compiled one form at a time by
// clang++-19 with -Werror -Wdangling -Wdangling-gsl -Wreturn-stack-address
// (tests/CMakeLists.txt picks the form with -D). CAUGHT_ forms must be
// refused with the named warning, SAFE_ forms must compile, and UNSEEN_
// forms dangle all the same but compile: the warning cannot see them. An
// UNSEEN_ form that starts being refused moves to CAUGHT_, and the header
// docs follow.
#include <span>
#include <string>

#include "brantle/address.hpp"
#include "brantle/resolve.hpp"
#include "brantle/socket.hpp"
#include "brantle/socket_addr.hpp"

namespace brantle {

#if defined(CAUGHT_VIEW_OF_TEMPORARY)
SocketAddr form() {
  SocketAddr view = Address().view();
  return view;
}
#elif defined(CAUGHT_CONST_VIEW_OF_TEMPORARY)
SocketAddr form() {
  const SocketAddr view = static_cast<const Address&&>(Address()).view();
  return view;
}
#elif defined(CAUGHT_VIEW_ASSIGNED_FROM_TEMPORARY)
SocketAddr form() {
  SocketAddr view;
  view = Address().view();
  return view;
}
#elif defined(CAUGHT_MEMBER_INITIALISED_FROM_TEMPORARY)
struct Holder {
  SocketAddr view = Address().view();
};
SocketAddr form() { return Holder().view; }
#elif defined(CAUGHT_VIEW_OF_LOCAL_RETURNED)
SocketAddr form() {
  const Address local = *Address::from_ip("127.0.0.1", 1);
  return local.view();
}
#elif defined(CAUGHT_VIEW_OF_PARAMETER_RETURNED)
SocketAddr form(Address copy) { return copy.view(); }

#elif defined(SAFE_VIEW_OF_KEPT_ADDRESS)
SocketAddr form(Address& kept) {
  kept = *Address::parse("127.0.0.1:1");
  SocketAddr view = kept.view();
  return view;
}
#elif defined(SAFE_VIEW_OF_REFERENCE_RETURNED)
SocketAddr form(const Address& kept) { return kept.view(); }
#elif defined(SAFE_VIEW_USED_WITHIN_EXPRESSION)
std::string form() { return Address::parse("127.0.0.1:1")->view().str(); }
#elif defined(SAFE_ACCEPTED_PEER_KEPT)
Result<Address> form(Socket listening) {
  const Result<Accepted> accepted = listening.accept();
  return Address::from(accepted->addr);
}

#elif defined(UNSEEN_VIEW_OF_EXPECTED_TEMPORARY)
SocketAddr form() {
  SocketAddr view = Address::parse("127.0.0.1:1")->view();
  return view;
}
#elif defined(UNSEEN_VIEW_OF_EXPECTED_VALUE)
SocketAddr form() {
  SocketAddr view = Address::parse("127.0.0.1:1").value().view();
  return view;
}
#elif defined(UNSEEN_RESOLVED_ENTRY_FIELD)
SocketAddr form(const AddrInfoRequest& request) {
  SocketAddr addr = addr_info(request)->front().addr;
  return addr;
}
#elif defined(UNSEEN_ACCEPTED_FIELD)
SocketAddr form(Socket listening) {
  SocketAddr addr = listening.accept()->addr;
  return addr;
}
#elif defined(UNSEEN_DATAGRAM_SENDER)
SocketAddr form(Socket socket, std::span<std::byte> buffer) {
  SocketAddr from = socket.recv_from(buffer, 0)->from.view();
  return from;
}
#elif defined(UNSEEN_VIEW_FROM_INNER_SCOPE)
SocketAddr form() {
  SocketAddr view;
  {
    const Address inner;
    view = inner.view();
  }
  return view;
}
#elif defined(UNSEEN_AGGREGATE_FIELD)
struct Holder {
  SocketAddr view;
};
Holder form() { return Holder{Address().view()}; }
#else
#error "no form chosen"
#endif

}  // namespace brantle
