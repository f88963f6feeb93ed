// The endpoint's life cycle and its receive side: datagram size limit, unparsable datagrams,
// waiting and not waiting, the dual-stack server socket, error records and layer tables.

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>

#include "coap/endpoint/coap.h"
#include "coap/endpoint_test_support.h"

namespace {

using coaptest::MessagePtr;
using coaptest::RawPeer;
using coaptest::TestEndpoint;

// Shared between a test and the `count` handler: how many times the handler ran, and the payload
// length of the last request it saw.
struct Seen {
  int calls = 0;
  size_t payloadLength = 0;
};

// Resource handler that records each call and answers 2.04. Returning 0 lets the pre-built
// response go out, which the size test then receives.
int count(struct Coap*, int, struct CoAPMessage* request, struct CoAPMessage* response, void* arg) {
  auto* s = static_cast<Seen*>(arg);
  ++s->calls;
  s->payloadLength = request->payloadLength;
  CoAPMessage_SetCode(response, COAP_CODE_CHANGED);
  return 0;
}

// A POST to "/p" whose datagram is exactly `size` bytes long.
std::vector<uint8_t> postOfSize(size_t size) {
  MessagePtr m = coaptest::request(COAP_TYPE_CON, COAP_CODE_POST, "/p");
  // Takes the wire size of the request without a payload and adds one byte for the payload marker.
  // For "/p" that is 4 + 8 + 2 + 1 = 15, so a size of 1500 gives a body of 1485 bytes. `size` must
  // be at least this head, or the subtraction wraps.
  const size_t head = coaptest::wire(m.get()).size() + 1;  // header, token, option, 0xFF
  std::vector<uint8_t> body(size - head, 'x');
  CoAPMessage_SetPayload(m.get(), body.data(), body.size());
  auto bytes = coaptest::wire(m.get());
  EXPECT_EQ(bytes.size(), size);
  return bytes;
}

TEST(EndpointRecv, DatagramsLongerThan1500BytesAreNotProcessed) {
  TestEndpoint ep;
  Seen seen;
  ASSERT_EQ(Coap_AddRes(ep.coap(), "/p", COAP_METHOD_POST, count, &seen), 0);
  RawPeer peer;
  struct Case {
    size_t size;
    bool processed;
  };
  // The cases sit on both sides of the 1500-byte limit and alternate refused and accepted sizes.
  // This shows a refused datagram leaves the next one unaffected.
  for (const Case c : {Case{1501, false}, Case{1500, true}, Case{9000, false}, Case{1499, true}}) {
    SCOPED_TRACE(c.size);
    const int before = seen.calls;
    peer.sendBytes(postOfSize(c.size), ep.address());
    // Coap_TryRecv never waits, so the test first waits for the datagram to be readable.
    ASSERT_EQ(platform::udpWaitReadable(ep.fd(), 1000), 1);
    // errno is cleared so that the EMSGSIZE check can only come from this call.
    errno = 0;
    const int rc = Coap_TryRecv(ep.coap(), ep.fd());
    if (c.processed) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(seen.calls, before + 1);
      // header 4, token 8, Uri-Path "p" 2, payload marker 1
      EXPECT_EQ(seen.payloadLength, c.size - 15);
      EXPECT_NE(peer.receive(), nullptr);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, EMSGSIZE);
      EXPECT_EQ(seen.calls, before);
      EXPECT_EQ(peer.receive(100), nullptr) << "no reply to a datagram that was cut";
    }
  }
}

TEST(EndpointRecv, UnparsableDatagramIsDroppedWithoutReply) {
  TestEndpoint ep;
  RawPeer peer;
  // Each of these datagrams fails with EBADMSG and gets no reply.
  const std::vector<std::vector<uint8_t>> bad = {
      {0x40, 0x01, 0x12},              // shorter than a header
      {0x80, 0x01, 0x12, 0x34},        // version 2
      {0x40, 0x01, 0x12, 0x34, 0xff},  // payload marker without payload
  };
  for (const auto& datagram : bad) {
    peer.sendBytes(datagram, ep.address());
    ASSERT_EQ(platform::udpWaitReadable(ep.fd(), 1000), 1);
    EXPECT_EQ(Coap_TryRecv(ep.coap(), ep.fd()), -1);
    EXPECT_EQ(errno, EBADMSG);
  }
  // An empty datagram is refused too.
  peer.sendBytes({}, ep.address());
  ASSERT_EQ(platform::udpWaitReadable(ep.fd(), 1000), 1);
  // errno is not checked for the empty datagram, only the refusal and the absence of a reply.
  EXPECT_EQ(Coap_TryRecv(ep.coap(), ep.fd()), -1);
  EXPECT_EQ(peer.receive(100), nullptr);
}

TEST(EndpointRecv, ReceivingWithoutADatagramFailsWithEagain) {
  TestEndpoint ep;
  // Never waits, whatever the socket's mode: the call to make under the CoAP mutex.
  EXPECT_EQ(Coap_TryRecv(ep.coap(), ep.fd()), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  // Waits as long as the socket's receive time-out.
  ASSERT_EQ(platform::udpSetReceiveTimeout(ep.fd(), 30), 0);
  // Unlike Coap_TryRecv, Coap_Recv blocks until the socket's receive time-out runs out and then
  // fails with EAGAIN or EWOULDBLOCK.
  EXPECT_EQ(Coap_Recv(ep.coap(), ep.fd()), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  EXPECT_EQ(Coap_Recv(nullptr, ep.fd()), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(EndpointRecv, DualStackSocketServesIPv4AndIPv6PeersEachWithItsOwnReply) {
  // One AF_INET6 socket. `address(AF_INET)` and `address(AF_INET6)` give two ways to reach it, and
  // pump counts both datagrams.
  TestEndpoint ep(AF_INET6);
  Seen seen;
  ASSERT_EQ(Coap_AddRes(ep.coap(), "/p", COAP_METHOD_POST, count, &seen), 0);
  RawPeer v4(AF_INET), v6(AF_INET6);
  MessagePtr r4 = coaptest::request(COAP_TYPE_CON, COAP_CODE_POST, "/p");
  MessagePtr r6 = coaptest::request(COAP_TYPE_CON, COAP_CODE_POST, "/p");
  v4.send(r4.get(), ep.address(AF_INET));
  v6.send(r6.get(), ep.address(AF_INET6));
  EXPECT_EQ(ep.pump(50), 2);
  MessagePtr a4 = v4.receive();
  MessagePtr a6 = v6.receive();
  ASSERT_NE(a4, nullptr);
  ASSERT_NE(a6, nullptr);
  EXPECT_EQ(a4->messageId, r4->messageId);
  EXPECT_EQ(a6->messageId, r6->messageId);
  EXPECT_EQ(a4->code, COAP_CODE_CHANGED);
  EXPECT_EQ(seen.calls, 2);
}

TEST(EndpointRecv, DatagramReadElsewhereRunsThroughTheSameLayers) {
  TestEndpoint ep;
  Seen seen;
  ASSERT_EQ(Coap_AddRes(ep.coap(), "/p", COAP_METHOD_POST, count, &seen), 0);
  RawPeer peer;
  const auto bytes = postOfSize(40);
  const SockAddr from = peer.address();
  // The bytes go through the same layers as a received datagram, and the handler's reply is sent
  // to `from`. A zero-filled address has no family and is refused with EINVAL.
  EXPECT_EQ(Coap_RecvDatagram(ep.coap(), ep.fd(), bytes.data(), bytes.size(), &from), 0);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_NE(peer.receive(), nullptr) << "the reply goes to the given sender";
  SockAddr none{};
  EXPECT_EQ(Coap_RecvDatagram(ep.coap(), ep.fd(), bytes.data(), bytes.size(), &none), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(EndpointRecv, CreationTakesA32ByteSecretAndDerivesItsPublicKey) {
  uint8_t secret[32];
  for (int i = 0; i < 32; ++i) secret[i] = static_cast<uint8_t>(i * 7 + 1);
  // Only a secret of exactly 32 bytes is accepted; 31 or 33 bytes return null.
  EXPECT_EQ(Coap(secret, 31, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(Coap(secret, 33, 0), nullptr);

  coaptest::CoapPtr fixed(Coap(secret, sizeof secret, COAP_ALLOW_CLEAR));
  ASSERT_NE(fixed, nullptr);
  // The given secret is stored as is. The public key is its Curve25519 base-point product,
  // computed here with libsodium for comparison.
  EXPECT_EQ(std::memcmp(fixed->secret, secret, 32), 0);
  uint8_t expected[32];
  ASSERT_EQ(crypto_scalarmult_curve25519_base(expected, secret), 0);
  EXPECT_EQ(std::memcmp(fixed->publicKey, expected, 32), 0);

  // Without a key each endpoint draws its own.
  coaptest::CoapPtr r1(Coap(nullptr, 0, COAP_ALLOW_CLEAR)), r2(Coap(nullptr, 0, COAP_ALLOW_CLEAR));
  EXPECT_NE(std::memcmp(r1->secret, r2->secret, 32), 0);
  EXPECT_NE(std::memcmp(r1->publicKey, r2->publicKey, 32), 0);
  EXPECT_NE(r1->cache, nullptr) << "the cache layer started";

  // Free and Tick accept null. GetStats refuses null with EINVAL.
  Coap_Free(nullptr);
  Coap_Tick(nullptr);
  CoapStats stats{};
  EXPECT_EQ(Coap_GetStats(nullptr, &stats), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(Coap_GetStats(r1.get(), &stats), 0);
  // A new endpoint starts with no cache entries, sessions or transfers.
  EXPECT_EQ(stats.cacheEntries + stats.sessions + stats.transfers, 0u);
}

TEST(EndpointRecv, SendChecksItsArguments) {
  TestEndpoint ep;
  MessagePtr m = coaptest::request(COAP_TYPE_NON, COAP_CODE_GET, "/x");
  // The checks come in this order: a null endpoint or message gives EINVAL, a message with no peer
  // gives ENODATA, and a bad socket gives EBADF.
  EXPECT_EQ(Coap_Send(nullptr, ep.fd(), m.get()), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(Coap_Send(ep.coap(), ep.fd(), nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(Coap_Send(ep.coap(), ep.fd(), m.get()), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(Coap_SendRaw(ep.coap(), ep.fd(), m.get()), -1);
  EXPECT_EQ(errno, ENODATA);
  const SockAddr to = coaptest::loopback(AF_INET, 9);
  CoAPMessage_SetSockAddr(m.get(), &to);
  EXPECT_EQ(Coap_SendRaw(ep.coap(), -1, m.get()), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(EndpointRecv, ErrorRecordFormatsItsText) {
  struct Case {
    const char* tag;
    int err;
    const char* format;
    std::string where;
    std::string text;
  };
  const std::string longTag(60, 't');
  const Case cases[] = {
      {"ReqLayer_OnReceive", EBADF, "Coap_Send:", "ReqLayer_OnReceive",
       std::string("Coap_Send: ") + std::strerror(EBADF)},
      {"x", ENOMEM, "no colon %d", "x", "no colon 12"},
      {longTag.c_str(), 0, "ok", std::string(49, 't'), "ok"},
      {nullptr, 0, "", "", ""},  // an empty format changes nothing
  };
  for (const Case& c : cases) {
    CoapErr err;
    // Init leaves `code` at -1 until a Set with a non-empty format. errno and the code get the
    // same value, so the appended error text is the same whichever one Set reads.
    CoapErr_Init(&err, c.tag);
    EXPECT_EQ(err.code, -1);
    errno = c.err;
    // A format ending in ':' gets ": " and the error text appended. Any other format is expanded
    // with the varargs, so "no colon %d" with 12 gives "no colon 12". The `where` field keeps at
    // most 49 bytes of the tag, and a null tag gives an empty one.
    CoapErr_Set(&err, c.err, c.format, 12);
    EXPECT_EQ(err.where, c.where);
    EXPECT_EQ(err.text, c.text);
    EXPECT_EQ(err.code, c.format[0] ? c.err : -1);
  }
  CoapErr err;
  CoapErr_Init(&err, "t");
  CoapErr_Set(&err, 1, "%s", std::string(300, 'z').c_str());
  // The formatted text is cut to 99 characters. A null record or a null format is accepted without
  // effect.
  EXPECT_EQ(std::strlen(err.text), 99u);
  CoapErr_Init(nullptr, "t");
  CoapErr_Set(nullptr, 1, "x");
  CoapErr_Set(&err, 1, nullptr);
}

TEST(EndpointRecv, LayerTablesRunInProtocolOrder) {
  std::string recv, send;
  for (size_t i = 0; i < Coap_RecvLayerCount; ++i)
    recv += std::string(Coap_RecvLayers[i].name) + " ";
  for (size_t i = 0; i < Coap_SendLayerCount; ++i)
    send += std::string(Coap_SendLayers[i].name) + " ";
  // The table order is checked by name. The receive chain holds "log" twice, before "sec" and
  // after it. Both runners refuse a null endpoint with COAP_LAYER_ERROR.
  EXPECT_EQ(recv, "log cac sec log bl1 bl2 req res ");
  EXPECT_EQ(send, "bl1 bl2 log sec ");
  CoapErr err;
  EXPECT_EQ(Coap_RunRecvLayers(nullptr, 0, nullptr, 0, &err), COAP_LAYER_ERROR);
  EXPECT_EQ(Coap_RunSendLayers(nullptr, 0, nullptr, 0, &err), COAP_LAYER_ERROR);
}

TEST(EndpointRecv, LayerErrorIsLoggedAndTheDatagramStillCounts) {
  TestEndpoint ep;  // an IPv4 socket: the 4.04 to an IPv6 sender cannot go out
  MessagePtr req = coaptest::request(COAP_TYPE_CON, COAP_CODE_GET, "/nowhere");
  const auto bytes = coaptest::wire(req.get());
  const SockAddr from = coaptest::loopback(AF_INET6, 5683);
  testing::internal::CaptureStderr();
  // The 4.04 to an IPv6 sender fails to send on the IPv4 socket. The failure is written to stderr
  // as "[ERROR] [where] text" ending in a newline, while Coap_RecvDatagram still returns 0.
  const int rc = Coap_RecvDatagram(ep.coap(), ep.fd(), bytes.data(), bytes.size(), &from);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(log.rfind("[ERROR] [ReqLayer_OnReceive] Coap_Send: ", 0), 0u) << log;
  EXPECT_EQ(log.back(), '\n');
}

}  // namespace
