// SPDX-License-Identifier: MIT
// Views that outlive what they view, for clang++-19 with -Werror
// -Wdangling -Wdangling-gsl -Wreturn-stack-address (tests/CMakeLists.txt).
// The safe_ forms are always compiled and must stay free of warnings; each
// other form is compiled on its own, by defining its name in capitals:
// every caught_ form must be refused with the warning the test names, and
// every unseen_ form dangles all the same but compiles, since the warning
// cannot see it. An unseen_ form that starts being refused moves to
// caught_, and the header docs follow.
#include <span>
#include <string>

#include "brantle/address.hpp"
#include "brantle/resolve.hpp"
#include "brantle/socket.hpp"
#include "brantle/socket_addr.hpp"

namespace brantle {

#ifdef CAUGHT_VIEW_OF_TEMPORARY
SocketAddr caught_view_of_temporary() {
  SocketAddr view = Address().view();
  return view;
}
#endif

#ifdef CAUGHT_CONST_VIEW_OF_TEMPORARY
SocketAddr caught_const_view_of_temporary() {
  const SocketAddr view = static_cast<const Address&&>(Address()).view();
  return view;
}
#endif

#ifdef CAUGHT_VIEW_ASSIGNED_FROM_TEMPORARY
SocketAddr caught_view_assigned_from_temporary() {
  SocketAddr view;
  view = Address().view();
  return view;
}
#endif

#ifdef CAUGHT_MEMBER_INITIALISED_FROM_TEMPORARY
struct CaughtHolder {
  SocketAddr view = Address().view();
};
SocketAddr caught_member_initialised_from_temporary() { return CaughtHolder().view; }
#endif

#ifdef CAUGHT_VIEW_OF_LOCAL_RETURNED
SocketAddr caught_view_of_local_returned() {
  const Address local = *Address::from_ip("127.0.0.1", 1);
  return local.view();
}
#endif

#ifdef CAUGHT_VIEW_OF_PARAMETER_RETURNED
SocketAddr caught_view_of_parameter_returned(Address copy) { return copy.view(); }
#endif

SocketAddr safe_view_of_kept_address(Address& kept) {
  kept = *Address::parse("127.0.0.1:1");
  SocketAddr view = kept.view();
  return view;
}

SocketAddr safe_view_of_reference_returned(const Address& kept) { return kept.view(); }

std::string safe_view_used_within_expression() {
  return Address::parse("127.0.0.1:1")->view().str();
}

Result<Address> safe_accepted_peer_kept(Socket listening) {
  const Result<Accepted> accepted = listening.accept();
  return Address::from(accepted->addr);
}

#ifdef UNSEEN_VIEW_OF_EXPECTED_TEMPORARY
SocketAddr unseen_view_of_expected_temporary() {
  SocketAddr view = Address::parse("127.0.0.1:1")->view();
  return view;
}
#endif

#ifdef UNSEEN_VIEW_OF_EXPECTED_VALUE
SocketAddr unseen_view_of_expected_value() {
  SocketAddr view = Address::parse("127.0.0.1:1").value().view();
  return view;
}
#endif

#ifdef UNSEEN_RESOLVED_ENTRY_FIELD
SocketAddr unseen_resolved_entry_field(const AddrInfoRequest& request) {
  SocketAddr addr = addr_info(request)->front().addr;
  return addr;
}
#endif

#ifdef UNSEEN_ACCEPTED_FIELD
SocketAddr unseen_accepted_field(Socket listening) {
  SocketAddr addr = listening.accept()->addr;
  return addr;
}
#endif

#ifdef UNSEEN_DATAGRAM_SENDER
SocketAddr unseen_datagram_sender(Socket socket, std::span<std::byte> buffer) {
  SocketAddr from = socket.recv_from(buffer, 0)->from.view();
  return from;
}
#endif

#ifdef UNSEEN_VIEW_FROM_INNER_SCOPE
SocketAddr unseen_view_from_inner_scope() {
  SocketAddr view;
  {
    const Address inner;
    view = inner.view();
  }
  return view;
}
#endif

#ifdef UNSEEN_AGGREGATE_FIELD
struct UnseenHolder {
  SocketAddr view;
};
UnseenHolder unseen_aggregate_field() { return UnseenHolder{Address().view()}; }
#endif

}  // namespace brantle
