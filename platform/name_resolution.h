// Name resolution: the one place that asks the system's resolver (getaddrinfo) for addresses.
//
// Everything above platform/ that needs an address for a name, a port or the wildcard address of
// a server asks here, so no other layer includes <netdb.h>.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

namespace platform {

struct ResolvedAddress {
  sockaddr_storage address{};  // ss_family set, port set when a service was given
  socklen_t length = 0;        // the bytes of `address` in use
};

// What one lookup found: the addresses in the resolver's order, or why there are none.
struct Resolution {
  std::vector<ResolvedAddress> addresses;
  int code = 0;       // the resolver's code: 0 when it answered (the list may still be empty)
  std::string error;  // the resolver's text for a non-zero code (gai_strerror), else empty
};

// The datagram-socket addresses of `host` and `service` (a port as decimal text, or empty for no
// port) in `family` (AF_UNSPEC, AF_INET or AF_INET6). An empty host with `passive` set asks for
// the wildcard address a server binds to; an empty host without it, for the loopback address.
// Addresses longer than a sockaddr_storage are left out.
Resolution resolveDatagram(const std::string& host, const std::string& service, int family,
                           bool passive);

}  // namespace platform
