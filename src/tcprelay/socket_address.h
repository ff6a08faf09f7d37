#pragma once

// A UDP peer as the sockets of each platform take it (sockaddr_in) and back. Defined once per
// platform beside its sockets (relay_socket_<platform>.cpp), whose system headers give the type;
// the batched datagram calls share them.

#include "tcprelay/relay_socket.h"

struct sockaddr_in;

namespace quelmaris::tcprelay {

sockaddr_in toSockaddr(const UDPAddress& address);
UDPAddress fromSockaddr(const sockaddr_in& address);

}  // namespace quelmaris::tcprelay
