// One session per socket. A peer tells our sockets apart by their ports and keeps a session with
// each: when it ends or replaces its session with one of our ports (a hello from that port, forged
// or not), only that socket's session here may suffer, and that socket's next exchange makes a
// new one. Here a device talks to one node from two client sockets of one endpoint, as the agent's
// alive loop and node client do; the node keeps one session per device port.
#include "coap/sec_test_support.h"
#include "platform/udp_socket.h"

using namespace sectest;

namespace {

// A second client socket on the device's endpoint, bound to loopback.
class ExtraSocket {
 public:
  ExtraSocket() : fd_(platform::udpOpen(AF_INET)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(0, platform::udpBind(fd_, coaptest::loopback(AF_INET, 0)));
  }
  ~ExtraSocket() { platform::udpClose(fd_); }
  ExtraSocket(const ExtraSocket&) = delete;
  ExtraSocket& operator=(const ExtraSocket&) = delete;
  int fd() const { return fd_; }
  SockAddr address() const { return coaptest::loopback(AF_INET, coaptest::localPort(fd_)); }

 private:
  int fd_;
};

// The device's side: its endpoint is driven from the test's thread, and never ticked, so no
// request is retransmitted or given up on: whatever ends an exchange here is a datagram.
struct Device {
  SecureEndpoint ep;
  ExtraSocket second;

  // Sends a sealed GET of `uri` to `node` from `sock` and receives on that socket until the
  // request's handler has been called (or 20 s pass without it). The reply's code, 0 for a call
  // without reply, -1 for no call at all.
  int exchange(int sock, const char* uri, const SockAddr& node) {
    Calls calls;
    MessagePtr r = secureRequest(COAP_CODE_GET, uri, node, &calls);
    const int sent = ep.locked([&](struct Coap* c) { return Coap_Send(c, sock, r.get()); });
    EXPECT_EQ(0, sent);
    if (sent != 0) return -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (calls.count() == 0 && std::chrono::steady_clock::now() < end) {
      if (platform::udpWaitReadable(sock, 100) == 1) {
        ep.locked([&](struct Coap* c) { return Coap_TryRecv(c, sock); });
      }
    }
    if (calls.count() == 0) return -1;
    MessagePtr reply = calls.response(0);
    return reply ? reply->code : 0;
  }

  // The session on `sock` with `node`: its keys, NULL when there is none.
  const AeadCtx* keysWith(int sock, const SockAddr& node) {
    return ep.locked([&](struct Coap* c) -> const AeadCtx* {
      MessagePtr probe(CoAPMessage(COAP_TYPE_CON, 0, 0, 0));
      CoAPMessage_SetSockAddr(probe.get(), &node);
      const SecSession* s = SecLayer_FindSession(c, sock, probe.get());
      return s != nullptr && s->state == SEC_STATE_ESTABLISHED ? s->aead : nullptr;
    });
  }
};

// What a node does on a hello from one of the device's ports: its session with that port gets
// keys the device does not know. Called with the node's lock held.
void replaceSession(struct Coap* node, int nodeSock, const SockAddr& devicePort) {
  MessagePtr probe(CoAPMessage(COAP_TYPE_CON, 0, 0, 0));
  CoAPMessage_SetSockAddr(probe.get(), &devicePort);
  SecSession* s = SecLayer_FindSession(node, nodeSock, probe.get());
  ASSERT_NE(nullptr, s);
  uint8_t stranger[32], strangerPublic[32];
  randombytes_buf(stranger, sizeof stranger);
  ASSERT_EQ(0, PublicKeyGen(stranger, strangerPublic));
  AeadCtx* fresh = SecLayer_DeriveKeys(node->secret, strangerPublic, false, nullptr);
  ASSERT_NE(nullptr, fresh);
  Aead_Free(s->aead);
  s->aead = fresh;
}

// "/swap": answers 2.05, after the node replaced its session with the requester's port (a hello
// from that port arrived while the request was being served): the reply is sealed under keys the
// device does not have.
struct SwapArg {
  int nodeSock;
  int calls = 0;
};
int swapResource(struct Coap* coap, int, struct CoAPMessage* request, struct CoAPMessage* response,
                 void* arg) {
  auto* swap = static_cast<SwapArg*>(arg);
  ++swap->calls;
  replaceSession(coap, swap->nodeSock, request->peer);
  CoAPMessage_SetCode(response, COAP_CODE_CONTENT);
  return 0;
}

struct Network {
  Seen seen;
  SwapArg swap;
  SecureEndpoint node;
  Device device;
  SockAddr nodeAddress;
  int first = -1;  // the device's two sockets
  int second = -1;

  Network() {
    swap.nodeSock = node.fd();
    node.addResource("/echo", COAP_METHOD_GET, &seen);
    node.locked([&](struct Coap* c) {
      return Coap_AddRes(c, "/swap", COAP_METHOD_GET, swapResource, &swap);
    });
    node.startPump();
    nodeAddress = node.address();
    first = device.ep.fd();
    second = device.second.fd();
  }
};

// Both sockets have their own session with the node: two handshakes, two sets of keys.
void openBoth(Network& n) {
  ASSERT_EQ(COAP_CODE_CONTENT, n.device.exchange(n.first, "coap://h/echo", n.nodeAddress));
  ASSERT_EQ(COAP_CODE_CONTENT, n.device.exchange(n.second, "coap://h/echo", n.nodeAddress));
  ASSERT_EQ(2u, n.node.stats().sessionsCreated);
  ASSERT_NE(nullptr, n.device.keysWith(n.first, n.nodeAddress));
  ASSERT_NE(nullptr, n.device.keysWith(n.second, n.nodeAddress));
  ASSERT_NE(n.device.keysWith(n.first, n.nodeAddress), n.device.keysWith(n.second, n.nodeAddress));
}

TEST(SecuritySockets, SessionExpiredOnOneSocketLeavesTheOthersSession) {
  Network n;
  openBoth(n);
  const AeadCtx* firstKeys = n.device.keysWith(n.first, n.nodeAddress);
  const SockAddr secondPort = n.device.second.address();
  n.node.locked([&](struct Coap* c) {
    replaceSession(c, n.node.fd(), secondPort);
    return 0;
  });

  // The node cannot open what the second socket seals: 4.01 Session-Expired, and that socket's
  // session goes. The first socket's stays as it was.
  EXPECT_EQ(COAP_CODE_UNAUTHORIZED, n.device.exchange(n.second, "coap://h/echo", n.nodeAddress));
  EXPECT_EQ(nullptr, n.device.keysWith(n.second, n.nodeAddress));
  EXPECT_EQ(firstKeys, n.device.keysWith(n.first, n.nodeAddress));
  EXPECT_EQ(COAP_CODE_CONTENT, n.device.exchange(n.first, "coap://h/echo", n.nodeAddress));
  EXPECT_EQ(2u, n.node.stats().sessionsCreated) << "the first socket needed no new hello";

  // The refused socket says hello before its next request, and is served.
  EXPECT_EQ(COAP_CODE_CONTENT, n.device.exchange(n.second, "coap://h/echo", n.nodeAddress));
  EXPECT_EQ(3u, n.node.stats().sessionsCreated);
  EXPECT_EQ(firstKeys, n.device.keysWith(n.first, n.nodeAddress));
  EXPECT_EQ(4, n.seen.count());
}

// The node replaced its session with the second socket's port while it served that socket's
// request: the reply comes sealed under keys the device does not have. The request ends on that
// reply (the device is never ticked here, so nothing else could end it), with no reply for its
// handler; that socket's session goes and its next exchange says hello; the first socket's
// session is untouched.
TEST(SecuritySockets, ReplyUnderAnotherSessionEndsTheRequestAndThatSocketsSession) {
  Network n;
  openBoth(n);
  const AeadCtx* firstKeys = n.device.keysWith(n.first, n.nodeAddress);

  EXPECT_EQ(0, n.device.exchange(n.second, "coap://h/swap", n.nodeAddress));
  EXPECT_EQ(1, n.node.locked([&](struct Coap*) { return n.swap.calls; }));
  EXPECT_EQ(nullptr, n.device.keysWith(n.second, n.nodeAddress));
  EXPECT_EQ(firstKeys, n.device.keysWith(n.first, n.nodeAddress));
  EXPECT_EQ(0u, n.device.ep.locked([](struct Coap* c) { return RetransQueue_Count(c); }));

  EXPECT_EQ(COAP_CODE_CONTENT, n.device.exchange(n.second, "coap://h/echo", n.nodeAddress));
  EXPECT_EQ(3u, n.node.stats().sessionsCreated);
  EXPECT_EQ(COAP_CODE_CONTENT, n.device.exchange(n.first, "coap://h/echo", n.nodeAddress));
  EXPECT_EQ(3u, n.node.stats().sessionsCreated);
  EXPECT_EQ(firstKeys, n.device.keysWith(n.first, n.nodeAddress));
}

}  // namespace
