/*
 * Resolves a host and service into datagram socket addresses with getaddrinfo. Each usable entry
 * is copied out, so the system list can be freed before returning. On failure the result carries
 * getaddrinfo's code and message and no addresses.
 */
#include "platform/name_resolution.h"

#include <netdb.h>

#include <cstring>

namespace platform {

Resolution resolveDatagram(const std::string& host, const std::string& service, int family,
                           bool passive) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  Resolution found;
  // An empty string is passed as null. With no host, passive asks for wildcard addresses and
  // otherwise for loopback ones.
  found.code = ::getaddrinfo(host.empty() ? nullptr : host.c_str(),
                             service.empty() ? nullptr : service.c_str(), &hints, &list);
  if (found.code != 0) {
    found.error = ::gai_strerror(found.code);
    return found;
  }
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addr == nullptr ||
        ai->ai_addrlen > static_cast<socklen_t>(sizeof(sockaddr_storage))) {
      continue;
    }
    ResolvedAddress entry;
    std::memcpy(&entry.address, ai->ai_addr, ai->ai_addrlen);
    entry.length = ai->ai_addrlen;
    found.addresses.push_back(entry);
  }
  ::freeaddrinfo(list);
  return found;
}

}  // namespace platform
