// Socket-address helpers: text forms, ports, comparisons and the IPv4 / IPv4-in-IPv6 forms of a
// peer.
#include "coap/support/sock_addr.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "coap/support/coap_require.h"

namespace {

const sockaddr_in* v4(const SockAddr* a) { return reinterpret_cast<const sockaddr_in*>(a); }
sockaddr_in* v4(SockAddr* a) { return reinterpret_cast<sockaddr_in*>(a); }
const sockaddr_in6* v6(const SockAddr* a) { return reinterpret_cast<const sockaddr_in6*>(a); }
sockaddr_in6* v6(SockAddr* a) { return reinterpret_cast<sockaddr_in6*>(a); }

const uint8_t* v6bytes(const SockAddr* a) { return v6(a)->sin6_addr.s6_addr; }

// The first 12 bytes are zero in both the IPv4-compatible form and in :: and ::1.
bool isV6Prefix12Zero(const SockAddr* a) {
  static const uint8_t zeros[12] = {};
  return std::memcmp(v6bytes(a), zeros, 12) == 0;
}

}  // namespace

char* SockAddr_ToText(const SockAddr* addr, char* buffer, int size) {
  COAP_REQUIRE(buffer != nullptr && size > 0, nullptr);
  const char* r;
  if (addr->ss_family == AF_INET) {
    // Dotted decimal by hand: the peers of the hot paths are IPv4 (or IPv4-mapped), and
    // inet_ntop formats through the printf machinery.
    const auto* b = reinterpret_cast<const uint8_t*>(&v4(addr)->sin_addr);
    char text[16];
    size_t n = 0;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) text[n++] = '.';
      const unsigned v = b[i];
      if (v >= 100) text[n++] = static_cast<char>('0' + v / 100);
      if (v >= 10) text[n++] = static_cast<char>('0' + v / 10 % 10);
      text[n++] = static_cast<char>('0' + v % 10);
    }
    if (n + 1 > static_cast<size_t>(size)) {
      errno = ENOSPC;
      return nullptr;
    }
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return buffer;
  } else {
    // Any family other than AF_INET, unset ones included, is read as IPv6 here.
    r = inet_ntop(AF_INET6, &v6(addr)->sin6_addr, buffer, static_cast<socklen_t>(size));
  }
  return r == nullptr ? nullptr : buffer;
}

bool SockAddr_FromText(const char* text, SockAddr* addr) {
  if (text == nullptr) return false;
  if (addr->ss_family == AF_INET) return inet_pton(AF_INET, text, &v4(addr)->sin_addr) == 1;
  if (addr->ss_family == AF_INET6) return inet_pton(AF_INET6, text, &v6(addr)->sin6_addr) == 1;
  return false;
}

uint16_t SockAddr_GetPort(const SockAddr* addr) {
  if (addr->ss_family == AF_INET) return ntohs(v4(addr)->sin_port);
  if (addr->ss_family == AF_INET6) return ntohs(v6(addr)->sin6_port);
  return 0;
}

void SockAddr_SetPort(SockAddr* addr, uint16_t port) {
  if (addr->ss_family == AF_INET) v4(addr)->sin_port = htons(port);
  if (addr->ss_family == AF_INET6) v6(addr)->sin6_port = htons(port);
}

bool SockAddr_AddrEqual(const SockAddr* a, const SockAddr* b) {
  if (a->ss_family != b->ss_family) return false;
  if (a->ss_family == AF_INET) return v4(a)->sin_addr.s_addr == v4(b)->sin_addr.s_addr;
  // All 16 address bytes are compared. sin6_flowinfo and sin6_scope_id are never compared.
  if (a->ss_family == AF_INET6) return std::memcmp(v6bytes(a), v6bytes(b), 16) == 0;
  // Two unset addresses (messages without peer) name the same nothing.
  return a->ss_family == AF_UNSPEC;
}

bool SockAddr_Equal(const SockAddr* a, const SockAddr* b) {
  // GetPort answers 0 for families without a port, so two unset addresses compare equal.
  return SockAddr_AddrEqual(a, b) && SockAddr_GetPort(a) == SockAddr_GetPort(b);
}

bool SockAddr_SamePeer(const SockAddr* a, const SockAddr* b) {
  SockAddr na;
  SockAddr nb;
  const SockAddr* pa = SockAddr_ToIPv4(a, &na) ? &na : a;
  const SockAddr* pb = SockAddr_ToIPv4(b, &nb) ? &nb : b;
  return SockAddr_Equal(pa, pb);
}

bool SockAddr_IsAny(const SockAddr* addr) {
  if (addr->ss_family == AF_INET) return v4(addr)->sin_addr.s_addr == htonl(INADDR_ANY);
  // For any family other than AF_INET, including unset, this reads the IPv6 address bytes.
  static const uint8_t zeros[16] = {};
  return std::memcmp(v6bytes(addr), zeros, 16) == 0;
}

bool SockAddr_IsUnspecified(const SockAddr* addr) {
  return SockAddr_IsAny(addr) && SockAddr_GetPort(addr) == 0;
}

void SockAddr_Loopback(int family, SockAddr* addr) {
  std::memset(addr, 0, sizeof(*addr));
  if (family == AF_INET) {
    addr->ss_family = AF_INET;
    v4(addr)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    addr->ss_family = AF_INET6;
    v6(addr)->sin6_addr = in6addr_loopback;
  }
}

bool SockAddr_IsIPv4Mapped(const SockAddr* addr) {
  if (addr->ss_family != AF_INET6) return false;
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6bytes(addr), prefix, 12) == 0;
}

bool SockAddr_IsIPv4Compatible(const SockAddr* addr) {
  if (addr->ss_family != AF_INET6 || !isV6Prefix12Zero(addr)) return false;
  const uint8_t* last = v6bytes(addr) + 12;
  // The compatible form leaves out :: and ::1, because those are the IPv6 unspecified and loopback
  // addresses, not IPv4 peers.
  bool unspecified = last[0] == 0 && last[1] == 0 && last[2] == 0 && last[3] == 0;
  bool loopback = last[0] == 0 && last[1] == 0 && last[2] == 0 && last[3] == 1;
  return !unspecified && !loopback;
}

bool SockAddr_ToIPv4(const SockAddr* in, SockAddr* out) {
  if (in->ss_family == AF_INET) {
    if (in != out) std::memcpy(out, in, sizeof(SockAddr));
    return true;
  }
  if (!SockAddr_IsIPv4Mapped(in) && !SockAddr_IsIPv4Compatible(in)) return false;
  // The port and the last four bytes are saved before out is cleared, because out may be in
  // itself.
  uint16_t portNet = v6(in)->sin6_port;
  uint8_t last[4];
  std::memcpy(last, v6bytes(in) + 12, 4);
  std::memset(out, 0, sizeof(SockAddr));
  out->ss_family = AF_INET;
  v4(out)->sin_port = portNet;
  std::memcpy(&v4(out)->sin_addr, last, 4);
  return true;
}

namespace {

bool toIPv6Form(const SockAddr* in, SockAddr* out, bool mapped) {
  SockAddr plain;
  // The input first goes through a local IPv4 form. So it may already be mapped or compatible, in
  // and out may be the same object, and a mapped input can be turned into the compatible form.
  if (!SockAddr_ToIPv4(in, &plain)) return false;
  std::memset(out, 0, sizeof(SockAddr));
  out->ss_family = AF_INET6;
  v6(out)->sin6_port = v4(&plain)->sin_port;
  uint8_t* bytes = v6(out)->sin6_addr.s6_addr;
  if (mapped) {
    bytes[10] = 0xff;
    bytes[11] = 0xff;
  }
  std::memcpy(bytes + 12, &v4(&plain)->sin_addr, 4);
  return true;
}

}  // namespace

bool SockAddr_ToIPv4Mapped(const SockAddr* in, SockAddr* out) { return toIPv6Form(in, out, true); }
bool SockAddr_ToIPv4Compatible(const SockAddr* in, SockAddr* out) {
  return toIPv6Form(in, out, false);
}
