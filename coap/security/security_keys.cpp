// Who a message's peer is, to the security layer: the binary session key and the share it counts
// against, their keyed hash, the key text, and the keys a handshake derives from our secret and the
// peer's public key. Bottom of the layer: calls nothing in its other files.
#include <arpa/inet.h>
#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "coap/security/coap_hkdf.h"
#include "coap/security/coap_security.h"
#include "coap/security/security_internal.h"
#include "coap/support/coap_require.h"

using sec::optionUint;

namespace sec {

// The session key of msg's peer on sock; false with err filled (its callers then answer
// COAP_LAYER_ERROR).
bool peerKey(int sock, const struct CoAPMessage* msg, SecPeerKey* key, SecKeyInfo* info,
             CoapErr* err) {
  if (SecLayer_PeerKey(msg, sock, key, info) == 0) return true;
  CoapErr_Set(err, errno, "KeyGen:");
  return false;
}

}  // namespace sec

int PeerKeyText(const struct CoAPMessage* msg, char* host, size_t hostSize, unsigned* port) {
  SockAddr peer;
  if (msg == nullptr || host == nullptr || port == nullptr ||
      CoAPMessage_GetSockAddr(msg, &peer) != 0) {
    return -1;
  }
  // One peer, one key: an IPv4 peer seen through a dual-stack socket (::ffff:a.b.c.d) and the
  // same peer addressed as IPv4 are the same.
  SockAddr_ToIPv4(&peer, &peer);
  if (SockAddr_ToText(&peer, host, static_cast<int>(hostSize)) == nullptr) return -1;
  *port = SockAddr_GetPort(&peer);
  return 0;
}

bool SecLayer_AddressKey(const SockAddr* peer, SecAddressKey* out) {
  if (peer == nullptr || out == nullptr) return false;
  *out = SecAddressKey{};
  SockAddr v4;
  if (SockAddr_ToIPv4(peer, &v4)) {
    // One IPv4 address, however it was seen: its IPv4-mapped form.
    out->bytes[10] = 0xff;
    out->bytes[11] = 0xff;
    std::memcpy(out->bytes + 12, &reinterpret_cast<const sockaddr_in*>(&v4)->sin_addr, 4);
    return true;
  }
  if (peer->ss_family != AF_INET6) return false;
  // A host is given at least a /64: counting single IPv6 addresses would give one host billions.
  std::memcpy(out->bytes, &reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr, 8);
  return true;
}

int SecLayer_PeerKey(const struct CoAPMessage* msg, int sock, SecPeerKey* out, SecKeyInfo* info) {
  COAP_REQUIRE(msg != nullptr && out != nullptr, -1);
  *out = SecPeerKey{};
  out->socket = sock;
  const SockAddr* peer = &msg->peer;
  SockAddr v4;
  if (SockAddr_ToIPv4(peer, &v4)) {
    out->address[10] = 0xff;
    out->address[11] = 0xff;
    std::memcpy(out->address + 12, &reinterpret_cast<const sockaddr_in*>(&v4)->sin_addr, 4);
  } else if (peer->ss_family == AF_INET6) {
    std::memcpy(out->address, &reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr, 16);
  } else {
    errno = EINVAL;
    return -1;
  }
  out->port = SockAddr_GetPort(peer);
  uint32_t id = 0;
  if (optionUint(msg, COAP_OPTION_PROXY_SECURITY_ID, &id)) {
    out->proxySecurityId = id;
    out->hasProxySecurityId = 1;
  }
  if (info != nullptr) {
    info->proxySecurityId = out->proxySecurityId;
    info->hasProxySecurityId = out->hasProxySecurityId;
  }
  return 0;
}

size_t SecKeyHash::operator()(const SecPeerKey& k) const {
  uint64_t h = 0;
  crypto_shorthash(reinterpret_cast<uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&k), sizeof k,
                   seed);
  return static_cast<size_t>(h);
}

size_t SecKeyHash::operator()(const SecAddressKey& k) const {
  uint64_t h = 0;
  crypto_shorthash(reinterpret_cast<uint8_t*>(&h), k.bytes, sizeof k.bytes, seed);
  return static_cast<size_t>(h);
}

bool SecKeyEqual::operator()(const SecPeerKey& a, const SecPeerKey& b) const {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool SecKeyEqual::operator()(const SecAddressKey& a, const SecAddressKey& b) const {
  return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

int KeyGen(const struct CoAPMessage* msg, char out[SEC_KEY_TEXT_SIZE], SecKeyInfo* info) {
  COAP_REQUIRE(msg != nullptr && out != nullptr, -1);
  char host[INET6_ADDRSTRLEN];
  unsigned port = 0;
  if (PeerKeyText(msg, host, sizeof host, &port) != 0) return -1;
  uint32_t id = 0;
  const bool hasId = optionUint(msg, COAP_OPTION_PROXY_SECURITY_ID, &id);
  if (hasId) {
    std::snprintf(out, SEC_KEY_TEXT_SIZE, "%s:%u_%u", host, port, id);
  } else {
    std::snprintf(out, SEC_KEY_TEXT_SIZE, "%s:%u", host, port);
  }
  if (info != nullptr) {
    info->proxySecurityId = hasId ? id : 0;
    info->hasProxySecurityId = hasId ? 1 : 0;
  }
  return 0;
}

AeadCtx* SecLayer_DeriveKeys(const uint8_t secret[32], const uint8_t peerPublic[32], bool client,
                             CoapErr* err) {
  uint8_t shared[X25519_KEY_LEN];
  if (SharedKeyGen(secret, peerPublic, shared) != 0) {
    CoapErr_Set(err, errno, "SharedKeyGen");
    return nullptr;
  }
  uint8_t okm[SEC_OKM_LEN];
  if (Hkdf(shared, sizeof shared, okm) != 0) {
    CoapErr_Set(err, errno, "Hkdf");
    return nullptr;
  }
  const uint8_t* k1 = okm;
  const uint8_t* k2 = okm + 16;
  const uint8_t* iv1 = okm + 32;
  const uint8_t* iv2 = okm + 36;
  // Client to server travels under k2/iv2, server to client under k1/iv1.
  AeadCtx* ctx =
      client ? aead(k1, 16, k2, 16, iv1, 4, iv2, 4) : aead(k2, 16, k1, 16, iv2, 4, iv1, 4);
  if (ctx == nullptr) CoapErr_Set(err, errno, "aead:");
  return ctx;
}
