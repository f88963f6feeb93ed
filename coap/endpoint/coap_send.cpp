// The two ways out of the endpoint that the layers call: Coap_Send, through the whole send chain,
// and Coap_SendRaw, straight to the wire.
//
// The layers sit below the endpoint, yet their replies, handshakes, blocks and retransmissions
// go out through the send chain, which runs those same layers. So Coap_Send reaches the chain
// only through the send path that Coap() installs in the record (Coap::sendPath), and this file
// calls nothing above the wire and the socket.

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "coap/endpoint/coap.h"
#include "coap/support/coap_require.h"
#include "coap/wire/coap_codec.h"
#include "platform/udp_socket.h"

int Coap_Send(struct Coap* coap, int sock, struct CoAPMessage* msg) {
  COAP_REQUIRE(coap != nullptr && msg != nullptr, -1);
  SockAddr peer;
  if (CoAPMessage_GetSockAddr(msg, &peer) < 0) return -1;
  return coap->sendPath(coap, sock, msg);
}

int Coap_SendRaw(struct Coap* coap, int sock, struct CoAPMessage* msg) {
  COAP_REQUIRE(coap != nullptr && msg != nullptr, -1);
  SockAddr peer;
  if (CoAPMessage_GetSockAddr(msg, &peer) < 0) return -1;
  size_t length = 0;
  uint8_t* datagram = CoAPMessage_Serialize(msg, &length);
  if (datagram == nullptr) return -1;
  const int rc = platform::udpSendTo(sock, datagram, length, peer);
  const int saved = errno;
  std::free(datagram);
  errno = saved;
  return rc;
}
