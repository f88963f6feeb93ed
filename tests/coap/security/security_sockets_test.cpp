// One session per socket. A peer tells our sockets apart by their ports and keeps a session with
// each: when it ends or replaces its session with one of our ports (a hello from that port, forged
// or not), only that socket's session here may suffer, and that socket's next exchange makes a
// new one. Here a device talks to one node from two client sockets of one endpoint, as the agent's
// alive loop and node client do; the node keeps one session per device port.
#include <functional>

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

  // The session on `sock` with `node`, NULL when there is none: called with the lock held.
  static SecSession* sessionWith(struct Coap* c, int sock, const SockAddr& node) {
    MessagePtr probe(CoAPMessage(COAP_TYPE_CON, 0, 0, 0));
    CoAPMessage_SetSockAddr(probe.get(), &node);
    return SecLayer_FindSession(c, sock, probe.get());
  }

  // Which keys the session on `sock` with `node` holds (a number no other keys of the endpoint
  // ever had), 0 when it has none.
  uint32_t keysWith(int sock, const SockAddr& node) {
    return ep.locked([&](struct Coap* c) -> uint32_t {
      const SecSession* s = sessionWith(c, sock, node);
      return s != nullptr && s->state == SEC_STATE_ESTABLISHED ? s->keySerial : 0;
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
  ASSERT_NE(0u, n.device.keysWith(n.first, n.nodeAddress));
  ASSERT_NE(0u, n.device.keysWith(n.second, n.nodeAddress));
  ASSERT_NE(n.device.keysWith(n.first, n.nodeAddress), n.device.keysWith(n.second, n.nodeAddress));
}

TEST(SecuritySockets, SessionExpiredOnOneSocketLeavesTheOthersSession) {
  Network n;
  openBoth(n);
  const uint32_t firstKeys = n.device.keysWith(n.first, n.nodeAddress);
  const SockAddr secondPort = n.device.second.address();
  n.node.locked([&](struct Coap* c) {
    replaceSession(c, n.node.fd(), secondPort);
    return 0;
  });

  // The node cannot open what the second socket seals: 4.01 Session-Expired, and that socket's
  // session goes. The first socket's stays as it was.
  EXPECT_EQ(COAP_CODE_UNAUTHORIZED, n.device.exchange(n.second, "coap://h/echo", n.nodeAddress));
  EXPECT_EQ(0u, n.device.keysWith(n.second, n.nodeAddress));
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
  const uint32_t firstKeys = n.device.keysWith(n.first, n.nodeAddress);

  EXPECT_EQ(0, n.device.exchange(n.second, "coap://h/swap", n.nodeAddress));
  EXPECT_EQ(1, n.node.locked([&](struct Coap*) { return n.swap.calls; }));
  EXPECT_EQ(0u, n.device.keysWith(n.second, n.nodeAddress));
  EXPECT_EQ(firstKeys, n.device.keysWith(n.first, n.nodeAddress));
  EXPECT_EQ(0u, n.device.ep.locked([](struct Coap* c) { return RetransQueue_Count(c); }));

  EXPECT_EQ(COAP_CODE_CONTENT, n.device.exchange(n.second, "coap://h/echo", n.nodeAddress));
  EXPECT_EQ(3u, n.node.stats().sessionsCreated);
  EXPECT_EQ(COAP_CODE_CONTENT, n.device.exchange(n.first, "coap://h/echo", n.nodeAddress));
  EXPECT_EQ(3u, n.node.stats().sessionsCreated);
  EXPECT_EQ(firstKeys, n.device.keysWith(n.first, n.nodeAddress));
}

// A message that names `peer`, to find or drop the session with it.
MessagePtr probeOf(const SockAddr& peer) {
  MessagePtr probe(CoAPMessage(COAP_TYPE_CON, 0, 0, 0));
  CoAPMessage_SetSockAddr(probe.get(), &peer);
  return probe;
}

// A hello with `key` to the device's socket `sock`, as if from `from`. Called with the lock held.
void helloTo(struct Coap* device, int sock, const SockAddr& from, const uint8_t key[32]) {
  MessagePtr h(CoAPMessage(COAP_TYPE_CON, COAP_CODE_GET, -1, COAP_NEW_RANDOM_TOKEN));
  ASSERT_EQ(0, CoAPMessage_AddOptionUint(h.get(), COAP_OPTION_HANDSHAKE_TYPE, SEC_HELLO));
  ASSERT_EQ(0, CoAPMessage_SetPayload(h.get(), key, 32));
  const std::vector<uint8_t> bytes = coaptest::wire(h.get());
  Coap_RecvDatagram(device, sock, bytes.data(), bytes.size(), &from);
}

// The node's signals come from the address and port the device's client socket talks to, and
// reach the device's server socket, which rarely holds a session with that port. A stranger who
// forges that source must not get a session there under its own key (the node's own hello would
// then be refused as another key than the session's): while the device's session with the node on
// its client socket lives, a hello from the node's address and port counts only under the node's
// key, on any socket. That holds too while that session has been ended by the node (a hello forged
// at the node from the device's port has the node replace its session, and the device's next
// request draws Session-Expired) and while the device's new hello waits for its reply: the device
// still knows the node's key.
TEST(SecuritySockets, HelloFromTheNodesPortCountsOnlyUnderTheNodesKey) {
  Network n;
  const int server = n.first;  // plays the device's server socket here
  const int client = n.second;
  n.device.ep.locked([&](struct Coap* c) { return Coap_SetServerSocket(c, server); });
  ASSERT_EQ(COAP_CODE_CONTENT, n.device.exchange(client, "coap://h/echo", n.nodeAddress));
  uint8_t nodeKey[32];
  n.node.locked([&](struct Coap* c) { return std::memcpy(nodeKey, c->publicKey, 32); });
  uint8_t strangerSecret[32], strangerKey[32];
  randombytes_buf(strangerSecret, sizeof strangerSecret);
  ASSERT_EQ(0, PublicKeyGen(strangerSecret, strangerKey));
  const SockAddr clientPort = n.device.second.address();
  Calls waiting;
  MessagePtr pending;

  struct Stage {
    const char* name;
    uint32_t clientState;  // of the device's session with the node on its client socket
    std::function<void()> reach;
  };
  const Stage stages[] = {
      {"the client session established", SEC_STATE_ESTABLISHED, [] {}},
      {"the client session ended by the node", SEC_STATE_NEW,
       [&] {
         n.node.locked([&](struct Coap* c) {
           replaceSession(c, n.node.fd(), clientPort);
           return 0;
         });
         EXPECT_EQ(COAP_CODE_UNAUTHORIZED,
                   n.device.exchange(client, "coap://h/echo", n.nodeAddress));
       }},
      {"the client session waiting for its hello reply", SEC_STATE_HELLO_SENT,
       [&] {
         pending = secureRequest(COAP_CODE_GET, "coap://h/echo", n.nodeAddress, &waiting);
         EXPECT_EQ(0, n.device.ep.locked(
                          [&](struct Coap* c) { return Coap_Send(c, client, pending.get()); }));
       }},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.name);
    stage.reach();
    n.device.ep.locked([&](struct Coap* c) {
      const SecSession* s = Device::sessionWith(c, client, n.nodeAddress);
      EXPECT_NE(nullptr, s);
      if (s != nullptr) {
        EXPECT_EQ(stage.clientState, s->state);
      }
      helloTo(c, server, n.nodeAddress, strangerKey);
      return 0;
    });
    EXPECT_EQ(nullptr, n.device.ep.locked([&](struct Coap* c) {
      return Device::sessionWith(c, server, n.nodeAddress);
    })) << "a stranger's hello from the node's port made a session";

    n.device.ep.locked([&](struct Coap* c) {
      helloTo(c, server, n.nodeAddress, nodeKey);
      const SecSession* s = Device::sessionWith(c, server, n.nodeAddress);
      EXPECT_NE(nullptr, s) << "the node's own hello was refused";
      if (s != nullptr) {
        EXPECT_EQ(SEC_STATE_ESTABLISHED, s->state);
        EXPECT_EQ(1, s->serverRole);
        EXPECT_EQ(0, std::memcmp(s->peerPublic, nodeKey, 32));
      }
      // The node's session on the server socket goes, as by its expiry, for the next stage.
      SecLayer_DropSession(c, server, probeOf(n.nodeAddress).get(), nullptr);
      return 0;
    });
  }
  // The client socket's waiting request completes after its new handshake.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (waiting.count() == 0 && std::chrono::steady_clock::now() < end) {
    if (platform::udpWaitReadable(client, 100) == 1) {
      n.device.ep.locked([&](struct Coap* c) { return Coap_TryRecv(c, client); });
    }
  }
  ASSERT_EQ(1u, waiting.count());
  MessagePtr reply = waiting.response(0);
  ASSERT_NE(nullptr, reply);
  EXPECT_EQ(COAP_CODE_CONTENT, reply->code);
  EXPECT_EQ(COAP_CODE_CONTENT, n.device.exchange(client, "coap://h/echo", n.nodeAddress));
}

// The agent's server socket and its client sockets (the alive loop's, the node client's), once the
// server socket is named: a client socket takes no hello from a peer the device talks to as a
// client, from that socket or another, under any key. Anyone learns the node's key by saying hello
// to it, and a hello taken there would have the device seal its next request to the node as the
// node's server, which the node cannot open: its 4.01 would end that session, and the next forged
// hello get in again. A hello under the node's key to a live session the device started there is
// not taken either and changes nothing (a node that started over reaches the device on its server
// socket, or at the device's next exchange); the node's other ports are served on a client socket,
// and the server socket keeps its rule for the node's address (the node's key only).
TEST(SecuritySockets, ClientSocketTakesNoHelloFromAPeerItTalksToAsClient) {
  Network n;
  ExtraSocket third;
  const int server = n.first;
  const int alive = n.second;  // the client sockets: the alive loop's and the node client's
  const int poll = third.fd();
  n.device.ep.locked([&](struct Coap* c) { return Coap_SetServerSocket(c, server); });
  ASSERT_EQ(COAP_CODE_CONTENT, n.device.exchange(alive, "coap://h/echo", n.nodeAddress));
  ASSERT_EQ(COAP_CODE_CONTENT, n.device.exchange(poll, "coap://h/echo", n.nodeAddress));
  uint8_t nodeKey[32];
  n.node.locked([&](struct Coap* c) { return std::memcpy(nodeKey, c->publicKey, 32); });
  const auto helloFromNode = [&](int sock) {
    n.device.ep.locked([&](struct Coap* c) {
      helloTo(c, sock, n.nodeAddress, nodeKey);
      return 0;
    });
  };
  // The session on `sock` with `from`: -1 none, else its role (1: the peer started it) and
  // whether it has keys.
  struct Held {
    int serverRole;
    bool established;
  };
  const auto held = [&](int sock, const SockAddr& from) {
    return n.device.ep.locked([&](struct Coap* c) -> Held {
      const SecSession* s = Device::sessionWith(c, sock, from);
      if (s == nullptr) return Held{-1, false};
      return Held{s->serverRole, s->state == SEC_STATE_ESTABLISHED};
    });
  };

  // A live session the device started goes on with its keys.
  const uint32_t aliveKeys = n.device.keysWith(alive, n.nodeAddress);
  helloFromNode(alive);
  EXPECT_EQ(aliveKeys, n.device.keysWith(alive, n.nodeAddress));
  EXPECT_EQ(0, held(alive, n.nodeAddress).serverRole);

  // The node takes a forged hello from the alive socket's port: its next request draws 4.01
  // Session-Expired. Hellos under the node's key then, with and without the socket's ended session
  // (as after its expiry, while the other client socket still talks to the node), make no session.
  n.node.locked([&](struct Coap* c) {
    replaceSession(c, n.node.fd(), n.device.second.address());
    return 0;
  });
  ASSERT_EQ(COAP_CODE_UNAUTHORIZED, n.device.exchange(alive, "coap://h/echo", n.nodeAddress));
  for (int i = 0; i < 3; ++i) helloFromNode(alive);
  const Held ended = held(alive, n.nodeAddress);
  EXPECT_EQ(0, ended.serverRole) << "a hello made the client socket the node's server";
  EXPECT_FALSE(ended.established);
  n.device.ep.locked([&](struct Coap* c) {
    MessagePtr probe(CoAPMessage(COAP_TYPE_CON, 0, 0, 0));
    CoAPMessage_SetSockAddr(probe.get(), &n.nodeAddress);
    return SecLayer_DropSession(c, alive, probe.get(), nullptr);
  });
  helloFromNode(alive);
  EXPECT_EQ(-1, held(alive, n.nodeAddress).serverRole)
      << "the node's key, known from the other client socket, let a hello in";

  // The alive socket says hello itself and is served again; the other client socket is untouched.
  const uint32_t created = n.node.stats().sessionsCreated;
  EXPECT_EQ(COAP_CODE_CONTENT, n.device.exchange(alive, "coap://h/echo", n.nodeAddress));
  EXPECT_EQ(created + 1, n.node.stats().sessionsCreated);
  EXPECT_EQ(0, held(alive, n.nodeAddress).serverRole);
  EXPECT_EQ(COAP_CODE_CONTENT, n.device.exchange(poll, "coap://h/echo", n.nodeAddress));

  // A peer the device does not talk to as a client (a node's request to the observed address from
  // a port of its own) is served on a client socket; the server socket takes the node's own hello.
  uint8_t strangerSecret[32], strangerKey[32];
  randombytes_buf(strangerSecret, sizeof strangerSecret);
  ASSERT_EQ(0, PublicKeyGen(strangerSecret, strangerKey));
  SockAddr otherPort = n.nodeAddress;
  auto* otherIn = reinterpret_cast<sockaddr_in*>(&otherPort);
  otherIn->sin_port = htons(static_cast<uint16_t>(
      ntohs(otherIn->sin_port) == 65535 ? 1024 : ntohs(otherIn->sin_port) + 1));
  n.device.ep.locked([&](struct Coap* c) {
    helloTo(c, alive, otherPort, strangerKey);
    return 0;
  });
  const Held stranger = held(alive, otherPort);
  EXPECT_EQ(1, stranger.serverRole);
  EXPECT_TRUE(stranger.established);
  helloFromNode(server);
  const Held atServer = held(server, n.nodeAddress);
  EXPECT_EQ(1, atServer.serverRole);
  EXPECT_TRUE(atServer.established);
}

// A client socket takes a hello only from the address of a node it talks to (the node's request to
// the device's observed address, from a port of its own): before it has talked to anyone there, a
// hello from that address makes no session. Once it has, a hello from another port there makes a
// session in which the device is the server; the socket's own first request to that port does not
// go under it: it says hello itself, and the peer opens it.
TEST(SecuritySockets, ClientSocketsRequestIsNeverSealedAsThePeersServer) {
  Network n;
  const int server = n.first;
  const int alive = n.second;
  n.device.ep.locked([&](struct Coap* c) { return Coap_SetServerSocket(c, server); });
  Seen seenOther;
  SecureEndpoint otherPort;  // the node's address, another port
  otherPort.addResource("/echo", COAP_METHOD_GET, &seenOther);
  otherPort.startPump();
  const SockAddr otherAddress = otherPort.address();
  uint8_t otherKey[32];
  otherPort.locked([&](struct Coap* c) { return std::memcpy(otherKey, c->publicKey, 32); });
  const auto roleAt = [&](const SockAddr& peer) {
    return n.device.ep.locked([&](struct Coap* c) {
      const SecSession* s = Device::sessionWith(c, alive, peer);
      return s == nullptr ? -1 : static_cast<int>(s->serverRole);
    });
  };
  const auto helloFromOtherPort = [&] {
    n.device.ep.locked([&](struct Coap* c) {
      helloTo(c, alive, otherAddress, otherKey);
      return 0;
    });
  };
  helloFromOtherPort();
  EXPECT_EQ(-1, roleAt(otherAddress)) << "a hello from an address the socket never talked to";

  EXPECT_EQ(COAP_CODE_CONTENT, n.device.exchange(alive, "coap://h/echo", n.nodeAddress));
  helloFromOtherPort();
  ASSERT_EQ(1, roleAt(otherAddress)) << "the node's request from another port found no session";

  EXPECT_EQ(COAP_CODE_CONTENT, n.device.exchange(alive, "coap://h/echo", otherAddress));
  EXPECT_EQ(1u, otherPort.stats().sessionsCreated) << "the device did not say hello itself";
  EXPECT_EQ(0, roleAt(otherAddress));
}

// An ACK that does not open ends a request at once only when it answers a request of that very
// session: one this side started, with the id and token of a CON that socket sealed under the
// session's present keys, still waiting. Every other unreadable message leaves the sessions and
// the request as they were. The node is stopped once both sockets have their sessions, so only
// the datagrams fed here reach the device, which is never ticked.
TEST(SecuritySockets, UnreadableReplyEndsOnlyARequestOfThatSession) {
  enum Arrival { kRequestSocket, kOtherSocket };
  struct Case {
    const char* name;
    uint8_t type;
    int idDelta;
    bool wrongToken;
    Arrival arrival;
    bool ownersSession;   // the request goes out in a session the node started (a hello from it)
    bool earlierSession;  // the request's socket made a new session after the request went out
    bool ends;
  };
  const Case cases[] = {
      {"matching ACK", COAP_TYPE_ACK, 0, false, kRequestSocket, false, false, true},
      {"ACK with another id", COAP_TYPE_ACK, 1, false, kRequestSocket, false, false, false},
      {"ACK with another token", COAP_TYPE_ACK, 0, true, kRequestSocket, false, false, false},
      {"CON with the id and token", COAP_TYPE_CON, 0, false, kRequestSocket, false, false, false},
      {"NON with the id and token", COAP_TYPE_NON, 0, false, kRequestSocket, false, false, false},
      {"ACK on the other socket", COAP_TYPE_ACK, 0, false, kOtherSocket, false, false, false},
      {"ACK in a session the node started", COAP_TYPE_ACK, 0, false, kRequestSocket, true, false,
       false},
      {"late ACK of an earlier session", COAP_TYPE_ACK, 0, false, kRequestSocket, false, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Before the network: a request still waiting is ended, and its handler called, when the
    // device's endpoint is freed.
    Calls calls;
    Network n;
    openBoth(n);
    // The request goes out from the first socket when it is to sit in a session the node started
    // (that socket then plays the device's server socket), else from the second.
    const int requestSock = c.ownersSession ? n.first : n.second;
    const int otherSock = requestSock == n.first ? n.second : n.first;
    if (c.ownersSession) {
      uint8_t nodeKey[32];
      n.node.locked([&](struct Coap* node) { return std::memcpy(nodeKey, node->publicKey, 32); });
      n.device.ep.locked([&](struct Coap* d) {
        MessagePtr probe(CoAPMessage(COAP_TYPE_CON, 0, 0, 0));
        CoAPMessage_SetSockAddr(probe.get(), &n.nodeAddress);
        SecLayer_DropSession(d, requestSock, probe.get(), nullptr);
        helloTo(d, requestSock, n.nodeAddress, nodeKey);
        const SecSession* s = Device::sessionWith(d, requestSock, n.nodeAddress);
        EXPECT_TRUE(s != nullptr && s->serverRole == 1);
        return 0;
      });
    }
    n.node.stopPump();

    MessagePtr request = secureRequest(COAP_CODE_GET, "coap://h/echo", n.nodeAddress, &calls);
    uint16_t id = 0;
    std::vector<uint8_t> token;
    n.device.ep.locked([&](struct Coap* d) {
      EXPECT_EQ(0, Coap_Send(d, requestSock, request.get()));
      EXPECT_EQ(1u, RetransQueue_Count(d));
      const struct CoAPMessage* queued = d->retrans.tail->message;
      id = queued->messageId;
      token.assign(queued->token, queued->token + queued->tokenLength);
      return 0;
    });
    if (c.earlierSession) {
      // The node lost the request's session: the socket's next exchange made a new one, while the
      // request still waits. (The node, started again for it, also answers the request itself,
      // under the old keys: that answer cannot open under the new ones either.)
      n.device.ep.locked([&](struct Coap* d) {
        MessagePtr probe(CoAPMessage(COAP_TYPE_CON, 0, 0, 0));
        CoAPMessage_SetSockAddr(probe.get(), &n.nodeAddress);
        return SecLayer_DropSession(d, requestSock, probe.get(), nullptr);
      });
      n.node.startPump();
      ASSERT_EQ(COAP_CODE_CONTENT, n.device.exchange(requestSock, "coap://h/echo", n.nodeAddress));
      n.node.stopPump();
      ASSERT_EQ(1u, n.device.ep.locked([](struct Coap* d) { return RetransQueue_Count(d); }));
    }
    const uint32_t requestKeys = n.device.keysWith(requestSock, n.nodeAddress);
    const uint32_t otherKeys = n.device.keysWith(otherSock, n.nodeAddress);
    ASSERT_NE(0u, requestKeys);
    ASSERT_NE(0u, otherKeys);

    MessagePtr reply(
        CoAPMessage(c.type, COAP_CODE_CONTENT, static_cast<uint16_t>(id + c.idDelta), 0));
    if (c.wrongToken) token[0] ^= 0xff;
    ASSERT_EQ(0, CoAPMessage_SetToken(reply.get(), token.data(), token.size()));
    ASSERT_EQ(0, CoAPMessage_SetSecure(reply.get(), true));
    const std::vector<uint8_t> garbage = body(40, 11);  // no tag of any session's keys
    ASSERT_EQ(0, CoAPMessage_SetPayload(reply.get(), garbage.data(), garbage.size()));
    const std::vector<uint8_t> bytes = coaptest::wire(reply.get());
    const int arrivalSock = c.arrival == kRequestSocket ? requestSock : otherSock;
    n.device.ep.locked([&](struct Coap* d) {
      return Coap_RecvDatagram(d, arrivalSock, bytes.data(), bytes.size(), &n.nodeAddress);
    });

    const size_t queued = n.device.ep.locked([](struct Coap* d) { return RetransQueue_Count(d); });
    EXPECT_EQ(otherKeys, n.device.keysWith(otherSock, n.nodeAddress));
    if (c.ends) {
      EXPECT_EQ(0u, queued);
      EXPECT_EQ(0u, n.device.keysWith(requestSock, n.nodeAddress));
      ASSERT_EQ(1u, calls.count());
      EXPECT_EQ(nullptr, calls.response(0)) << "the request ends without a reply";
    } else {
      EXPECT_EQ(1u, queued);
      EXPECT_EQ(requestKeys, n.device.keysWith(requestSock, n.nodeAddress));
      EXPECT_EQ(0u, calls.count());
    }
  }
}

}  // namespace
