// Hostile datagrams into an endpoint with the security and block layers on, from a peer that has
// an established session. An input is a sequence of records, each
//   mode (1 byte) | length (2 bytes, big-endian) | that many bytes
// fed in order into a fresh endpoint (so that one input can build up and tear down block
// transfers, and inputs do not depend on each other):
//   even mode: the bytes are the datagram, as they come (parser, refusals, handshake messages);
//   odd mode:  the bytes are parsed as a CoAP message, which is then sealed under the peer's
//              session keys, so that whatever options it carries (Block1, Block2, 3001, 3002,
//              Cookie, ...) get past the security layer into the block layers and dispatch;
//   mode 0xfe makes the endpoint send a sealed GET to the peer (message id 0x4242, token
//   a1 a2 a3 a4), so that what follows can answer it, in blocks too;
//   mode 0xff ticks the endpoint.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>

#include "coap/endpoint/coap.h"
#include "coap/security/coap_aead.h"
#include "coap/security/coap_hkdf.h"
#include "coap/security/coap_security.h"
#include "coap/wire/coap_codec.h"
#include "platform/udp_socket.h"

namespace {

const uint8_t kEndpointSecret[32] = {1, 2, 3};
const uint8_t kPeerSecret[32] = {7};

int answer(struct Coap*, int, struct CoAPMessage* request, struct CoAPMessage* response, void*) {
  CoAPMessage_SetCode(response, COAP_CODE_CONTENT);
  if (request->payloadLength > 0) {
    CoAPMessage_SetPayload(response, request->payload, request->payloadLength);
  }
  return 0;
}

// A socket for the endpoint's replies, which go to the peer 127.0.0.2 on the discard port and so
// reach nobody. Opened once; it holds no memory that a leak check would see.
int replySocket() {
  static const int fd = [] {
    const int s = platform::udpOpen(AF_INET);
    platform::udpBindWildcard(s, AF_INET, 0);
    return s;
  }();
  return fd;
}

SockAddr peerAddress() {
  SockAddr peer{};
  auto* in = reinterpret_cast<sockaddr_in*>(&peer);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(0x7f000002u);
  in->sin_port = htons(9);
  return peer;
}

void feed(struct Coap* coap, const SockAddr& peer, struct CoAPMessage* m) {
  size_t n = 0;
  uint8_t* bytes = CoAPMessage_Serialize(m, &n);
  if (bytes == nullptr) return;
  Coap_RecvDatagram(coap, replySocket(), bytes, n, &peer);
  std::free(bytes);
}

// The peer's hello; the endpoint answers it and holds the session from then on.
void handshake(struct Coap* coap, const SockAddr& peer) {
  uint8_t pub[32];
  PublicKeyGen(kPeerSecret, pub);
  struct CoAPMessage* hello = CoAPMessage(COAP_TYPE_CON, COAP_CODE_GET, 1, 0);
  CoAPMessage_AddOptionUint(hello, COAP_OPTION_HANDSHAKE_TYPE, 1);
  CoAPMessage_SetPayload(hello, pub, 32);
  feed(coap, peer, hello);
  CoAPMessage_Free(hello);
}

// Seals payload, URI and Cookies the way the peer's security layer would, and feeds the result.
void sealAndFeed(struct Coap* coap, const SockAddr& peer, AeadCtx* keys, struct CoAPMessage* m) {
  CoAPMessage_SetSecure(m, true);
  CoAPMessage_SetSockAddr(m, &peer);
  struct CoAPMessage* sealed = CoAPMessage_Clone(m, 0);
  if (sealed == nullptr) return;
  CoapErr err;
  if (SecLayer_SealPayload(keys, m, sealed, &err) == 0 &&
      SecLayer_SealUri(keys, m, sealed, &err) == 0 &&
      SecLayer_SealCookies(keys, m, sealed, &err) == 0) {
    feed(coap, peer, sealed);
  }
  CoAPMessage_Free(sealed);
}

// A request of the endpoint's own, with an id and token that inputs can answer.
void request(struct Coap* coap, const SockAddr& peer) {
  static const uint8_t token[] = {0xa1, 0xa2, 0xa3, 0xa4};
  struct CoAPMessage* get = CoAPMessage(COAP_TYPE_CON, COAP_CODE_GET, 0x4242, 0);
  CoAPMessage_SetToken(get, token, sizeof token);
  CoAPMessage_AddOptionString(get, COAP_OPTION_URI_PATH, "x");
  CoAPMessage_SetSecure(get, true);
  CoAPMessage_SetSockAddr(get, &peer);
  Coap_Send(coap, replySocket(), get);
  CoAPMessage_Free(get);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  struct Coap* coap = Coap(kEndpointSecret, sizeof kEndpointSecret, 0);
  if (coap == nullptr) return 0;
  Coap_AddRes(coap, "/r", COAP_METHOD_GET | COAP_METHOD_POST, answer, nullptr);
  const SockAddr peer = peerAddress();
  handshake(coap, peer);
  CoapErr err;
  AeadCtx* keys = SecLayer_DeriveKeys(kPeerSecret, coap->publicKey, true, &err);

  size_t at = 0;
  while (size - at >= 3) {
    const uint8_t mode = data[at];
    const size_t length = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    if (length > size - at) break;
    const uint8_t* record = data + at;
    at += length;
    if (mode == 0xff) {
      Coap_Tick(coap);
    } else if (mode == 0xfe) {
      request(coap, peer);
    } else if ((mode & 1) == 0) {
      Coap_RecvDatagram(coap, replySocket(), record, length, &peer);
    } else if (struct CoAPMessage* m = CoAPMessage_Parse(record, length)) {
      sealAndFeed(coap, peer, keys, m);
      CoAPMessage_Free(m);
    }
  }
  Aead_Free(keys);
  Coap_Free(coap);
  return 0;
}
