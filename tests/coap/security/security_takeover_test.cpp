// Who may take a session. Anyone can send a datagram from a peer's address, so a hello from the
// address of a live session replaces it only under the key that session was made with: forged
// hellos from a node's address leave the device's session with its node working (the device's
// side is the client), forged hellos from an owner's address leave the owner's session with the
// device working (the device's side is the server). The peer itself may start over under its own
// key, and once a session has ended (its expiry, a 4.01 from its peer) any key may say hello.
#include <algorithm>

#include "coap/endpoint/coap_peerlog.h"
#include "coap/sec_test_support.h"
#include "coap/security/coap_hkdf.h"

using coaptest::RawPeer;
using namespace sectest;

namespace {

constexpr const char* kRefusedKind = "SecLayer_OnReceive: hello for a live session";

// A party that exists only as datagrams fed into an endpoint.
using Party = DatagramPeer;

// What an endpoint's session with `peer` looks like at this moment.
struct SessionView {
  bool present = false;
  uint32_t state = 0;
  uint8_t serverRole = 0;
  const AeadCtx* aead = nullptr;
};

SessionView sessionWith(SecureEndpoint& ep, const SockAddr& peer) {
  return ep.locked([&](struct Coap* c) {
    MessagePtr probe(CoAPMessage(COAP_TYPE_CON, 0, 0, 0));
    CoAPMessage_SetSockAddr(probe.get(), &peer);
    SessionView v;
    if (const SecSession* s = SecLayer_FindSession(c, ep.fd(), probe.get())) {
      v = SessionView{true, s->state, s->serverRole, s->aead};
    }
    return v;
  });
}

bool dropSessionWith(SecureEndpoint& ep, const SockAddr& peer) {
  return ep.locked([&](struct Coap* c) {
    MessagePtr probe(CoAPMessage(COAP_TYPE_CON, 0, 0, 0));
    CoAPMessage_SetSockAddr(probe.get(), &peer);
    CoapErr err;
    return SecLayer_DropSession(c, ep.fd(), probe.get(), &err) == 0;
  });
}

// The device sends a sealed GET "/l" to its node and waits for the handler's call.
uint8_t askNode(SecureEndpoint& device, const SockAddr& node, Calls* calls) {
  const size_t before = calls->count();
  MessagePtr r = secureRequest(COAP_CODE_GET, "coap://h/l", node, calls);
  EXPECT_EQ(0, device.send(r.get()));
  if (!calls->waitFor(before + 1)) return 0;
  MessagePtr reply = calls->response(before);
  return reply ? reply->code : 0;
}

// The device's side is the server: an owner said hello, a forger at the owner's address and port
// says hello under keys of its own, again and again.
TEST(SecurityTakeover, ForgedHellosLeaveAnOwnersSessionAlone) {
  Seen seen;
  SecureEndpoint device;
  device.addResource("/echo", COAP_METHOD_GET, &seen);
  // On the discard port of an address no test listens on: the replies reach nobody.
  const SockAddr ownerAddress = ipv4At(0x7f000501u, 9);
  Party owner(device.coap()->publicKey);
  Party forger(device.coap()->publicKey);
  feed(device, ownerAddress, owner.hello(1));
  ASSERT_EQ(1u, device.stats().sessionsCreated);
  const SessionView before = sessionWith(device, ownerAddress);

  const uint64_t leftOutBefore = PeerLog_LeftOut(Coap_PeerLog(), kRefusedKind);
  testing::internal::CaptureStderr();
  for (uint16_t i = 0; i < 20; ++i) feed(device, ownerAddress, forger.hello(100 + i));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1u, device.stats().sessionsCreated);
  EXPECT_EQ(before.aead, sessionWith(device, ownerAddress).aead);
  // A second's window of the limiter may end within the burst on a loaded machine.
  EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_GE(PeerLog_LeftOut(Coap_PeerLog(), kRefusedKind) - leftOutBefore, 18u);
  if (!log.empty()) {
    EXPECT_NE(std::string::npos, log.find("127.0.5.1:9")) << log;
  }

  // The owner's keys still open; the forger's do not.
  feed(device, ownerAddress, owner.sealedGet("/echo", 2, ownerAddress));
  EXPECT_EQ(1, seen.count());
  feed(device, ownerAddress, forger.sealedGet("/echo", 3, ownerAddress));
  EXPECT_EQ(1, seen.count());

  // The owner starting over under its own key is a new session, and it serves.
  feed(device, ownerAddress, owner.hello(4));
  EXPECT_EQ(2u, device.stats().sessionsCreated);
  feed(device, ownerAddress, owner.sealedGet("/echo", 5, ownerAddress));
  EXPECT_EQ(2, seen.count());

  // Once the session has expired, another key may say hello.
  device.expireSessionsAndTransfers();
  EXPECT_FALSE(sessionWith(device, ownerAddress).present);
  feed(device, ownerAddress, forger.hello(6));
  EXPECT_EQ(3u, device.stats().sessionsCreated);
  feed(device, ownerAddress, forger.sealedGet("/echo", 7, ownerAddress));
  EXPECT_EQ(3, seen.count());
}

// The device's side is the client: it said hello to its node, and a forger sends hellos with the
// node's address and port to the device, under a key of its own and under the node's. The node
// itself may still start over, and send requests to the device; a 4.01 from the node ends the
// session, and then another key may say hello.
TEST(SecurityTakeover, ForgedHellosFromTheNodesAddressLeaveTheDevicesSessionAlone) {
  Calls calls, nodeCalls;
  Seen atNode, atDevice;
  SecureEndpoint device, node;
  node.addResource("/l", COAP_METHOD_GET, &atNode);
  device.addResource("/sync", COAP_METHOD_POST, &atDevice);
  device.startPump();
  node.startPump();
  const SockAddr nodeAddress = node.address();
  ASSERT_EQ(COAP_CODE_CONTENT, askNode(device, nodeAddress, &calls));
  const SessionView before = sessionWith(device, nodeAddress);
  ASSERT_TRUE(before.present);
  ASSERT_EQ(0, before.serverRole);

  Party forger(device.coap()->publicKey);
  for (uint16_t i = 0; i < 5; ++i) feed(device, nodeAddress, forger.hello(200 + i));
  const SessionView after = sessionWith(device, nodeAddress);
  EXPECT_EQ(before.aead, after.aead);
  EXPECT_EQ(0, after.serverRole);
  EXPECT_EQ(COAP_CODE_CONTENT, askNode(device, nodeAddress, &calls));
  EXPECT_EQ(1u, node.stats().sessionsCreated);  // no new handshake was needed
  EXPECT_EQ(2, atNode.count());

  // The node's public key is no secret (it answers anyone's hello with it): hellos under it do
  // not turn the device's session round either.
  for (uint16_t i = 0; i < 5; ++i) {
    MessagePtr h(CoAPMessage(COAP_TYPE_CON, COAP_CODE_GET, 210 + i, COAP_NEW_RANDOM_TOKEN));
    CoAPMessage_AddOptionUint(h.get(), COAP_OPTION_HANDSHAKE_TYPE, SEC_HELLO);
    CoAPMessage_SetPayload(h.get(), node.coap()->publicKey, 32);
    feed(device, nodeAddress, coaptest::wire(h.get()));
  }
  EXPECT_EQ(before.aead, sessionWith(device, nodeAddress).aead);
  EXPECT_EQ(COAP_CODE_CONTENT, askNode(device, nodeAddress, &calls));
  EXPECT_EQ(1u, node.stats().sessionsCreated);
  EXPECT_EQ(3, atNode.count());

  // The node lost its session (a restart) and sends a request to the device: its hello, under
  // its unchanged key, is answered, its request opens, and from then on the device seals as the
  // side that answered the hello; both directions work.
  ASSERT_TRUE(dropSessionWith(node, device.address()));
  MessagePtr sync =
      secureRequest(COAP_CODE_POST, "coap://h/sync", device.address(), &nodeCalls, {'{', '}'});
  ASSERT_EQ(0, node.send(sync.get()));
  ASSERT_TRUE(nodeCalls.waitFor(1));
  EXPECT_EQ(COAP_CODE_CHANGED, nodeCalls.response(0)->code);
  EXPECT_EQ(1, atDevice.count());
  EXPECT_NE(before.aead, sessionWith(device, nodeAddress).aead);
  EXPECT_EQ(COAP_CODE_CONTENT, askNode(device, nodeAddress, &calls));

  // The node holds keys the device's messages do not open under (it took a stranger's hello
  // after losing its session): its 4.01 Session-Expired ends the device's session, after which
  // a hello under another key is taken.
  ASSERT_TRUE(dropSessionWith(node, device.address()));
  Party stranger(node.coap()->publicKey);
  feed(node, device.address(), stranger.hello(300));
  EXPECT_EQ(COAP_CODE_UNAUTHORIZED, askNode(device, nodeAddress, &calls));
  EXPECT_FALSE(sessionWith(device, nodeAddress).present);
  const uint32_t created = device.stats().sessionsCreated;
  feed(device, nodeAddress, forger.hello(301));
  EXPECT_EQ(created + 1, device.stats().sessionsCreated);
  EXPECT_EQ(1, sessionWith(device, nodeAddress).serverRole);
}

// While the device waits for the reply to its own hello, a hello from that peer does not take
// the session: the reply brings the peer's key, and the waiting request goes out sealed under it.
TEST(SecurityTakeover, AHelloWhileOurOwnWaitsForItsReplyIsDropped) {
  Calls calls;
  SecureEndpoint device;
  device.startPump();
  RawPeer node;
  uint8_t nodeSecret[32], nodePublic[32];
  randombytes_buf(nodeSecret, sizeof nodeSecret);
  PublicKeyGen(nodeSecret, nodePublic);
  MessagePtr request = secureRequest(COAP_CODE_GET, "coap://h/l", node.address(), &calls);
  ASSERT_EQ(0, device.send(request.get()));
  MessagePtr hello = node.receive(5000);
  ASSERT_NE(nullptr, hello);
  ASSERT_EQ(SEC_HELLO, optionUint(hello.get(), COAP_OPTION_HANDSHAKE_TYPE));

  Party forger(device.coap()->publicKey);
  feed(device, node.address(), forger.hello(400));
  const SessionView waiting = sessionWith(device, node.address());
  EXPECT_EQ(static_cast<uint32_t>(SEC_STATE_HELLO_SENT), waiting.state);
  EXPECT_EQ(0, waiting.serverRole);
  EXPECT_EQ(1u, device.stats().sessionsCreated);

  MessagePtr reply(CoAPMessage(COAP_TYPE_ACK, COAP_CODE_CONTENT, hello->messageId, 0));
  CoAPMessage_CopyToken(reply.get(), hello.get());
  CoAPMessage_AddOptionUint(reply.get(), COAP_OPTION_HANDSHAKE_TYPE, SEC_HELLO_REPLY);
  CoAPMessage_SetPayload(reply.get(), nodePublic, sizeof nodePublic);
  node.send(reply.get(), device.address());
  // The first message after the reply that is not a hello again: the request, sealed.
  MessagePtr sealed;
  while ((sealed = node.receive(5000)) != nullptr &&
         optionUint(sealed.get(), COAP_OPTION_HANDSHAKE_TYPE) == SEC_HELLO) {
  }
  ASSERT_NE(nullptr, sealed) << "the waiting request never left";
  std::unique_ptr<AeadCtx, void (*)(AeadCtx*)> nodeKeys(
      SecLayer_DeriveKeys(nodeSecret, device.coap()->publicKey, false, nullptr), Aead_Free);
  ASSERT_EQ(0, SecLayer_OpenUri(nodeKeys.get(), sealed.get(), nullptr));
  EXPECT_EQ(coaptest::tokenOf(request.get()), coaptest::tokenOf(sealed.get()));
}

}  // namespace
