// Transfers under a flood: bodies that peers start and never finish, or finish by the thousand,
// may not take the room our replies need, nor grow the pool, nor lose an owner's reply.
#include "coap/sec_test_support.h"

using coaptest::RawPeer;
using namespace sectest;

namespace {

SockAddr at(uint32_t ipv4, uint16_t port) { return ipv4At(ipv4, port); }

// One Block1 block of a POST to path, in the clear, with its own token, fed into the endpoint as
// if it came from `from`.
void feedBlock(SecureEndpoint& ep, const SockAddr& from, uint32_t token, uint32_t num, bool more,
               const char* path = "/up") {
  MessagePtr m(
      CoAPMessage(COAP_TYPE_CON, COAP_CODE_POST, static_cast<int>((token * 7 + num) & 0xffff), 0));
  uint8_t t[4];
  std::memcpy(t, &token, sizeof t);
  CoAPMessage_SetToken(m.get(), t, sizeof t);
  CoAPMessage_SetUriPath(m.get(), path);
  CoAPMessage_AddBlockOption(m.get(), COAP_OPTION_BLOCK1,
                             CoAPBlockValue{num, 6, static_cast<uint8_t>(more)});
  CoAPMessage_AddOptionUint(m.get(), COAP_OPTION_SELECTIVE_REPEAT_WINDOW_SIZE, 70);
  const auto data = body(more ? 1024 : 100, token);
  CoAPMessage_SetPayload(m.get(), data.data(), data.size());
  const auto bytes = coaptest::wire(m.get());
  ep.locked([&](struct Coap* c) {
    return Coap_RecvDatagram(c, ep.fd(), bytes.data(), bytes.size(), &from);
  });
}

// A server whose "/big" answers more than a block; uploads go to "/up". Plain CoAP is let in so
// that a flood needs no handshakes; the owner still talks to it sealed.
struct Server {
  Calls ownerCalls;  // before the endpoints that may call it as they go
  Seen big, up;
  SecureEndpoint ep{COAP_ALLOW_CLEAR};
  Server() {
    big.reply = body(5000, 9);
    ep.addResource("/big", COAP_METHOD_GET, &big);
    ep.addResource("/up", COAP_METHOD_POST, &up);
  }
  uint32_t transfers() { return ep.stats().transfers; }
  // The owner's sealed GET "/big" with both endpoints running: the whole body comes back.
  void ownerGetsBig(SecureEndpoint& owner) {
    Calls& calls = ownerCalls;
    owner.startPump();
    ep.startPump();
    MessagePtr r = secureRequest(COAP_CODE_GET, "coap://h/big", ep.address(), &calls);
    ASSERT_EQ(0, owner.send(r.get()));
    ASSERT_TRUE(calls.waitFor(1));
    EXPECT_EQ(0, calls.status(0));
    MessagePtr reply = calls.response(0);
    ASSERT_NE(nullptr, reply);
    EXPECT_TRUE(std::vector<uint8_t>(reply->payload, reply->payload + reply->payloadLength) ==
                big.reply);
    owner.stopPump();
  }
};

// Uploads that are started and never finished, from one host's many ports and from many hosts:
// each address holds a few, all of them together no more than the uploads' room, and an owner's
// long reply still goes out.
TEST(TransferFloods, UnfinishedUploadsLeaveRoomForReplies) {
  Server server;
  SecureEndpoint owner;
  // One host, 50 ports, one unfinished upload each.
  for (uint32_t p = 0; p < 50; ++p) {
    feedBlock(server.ep, at(0x7f000300u, static_cast<uint16_t>(30000 + p)), 1000 + p, 0, true);
  }
  EXPECT_EQ(SW_POOL_UPLOADS_PER_PEER, server.transfers());
  // Forty hosts, one each: the uploads' room fills up.
  for (uint32_t h = 1; h <= 40; ++h) {
    feedBlock(server.ep, at(0x7f000300u + h, 30000), 2000 + h, 0, true);
  }
  EXPECT_EQ(SW_POOL_MAX_UNFINISHED, server.transfers());
  server.ownerGetsBig(owner);
}

// Our own room full (twenty long replies to a requester that never acknowledges a block): the
// owner's long reply is kept rather than lost, and the owner's retransmission of its request gets
// it once there is room, without the request being processed a second time.
TEST(TransferFloods, AReplyWithoutRoomWaitsForTheRetransmission) {
  Calls calls;
  Server server;
  SecureEndpoint owner;
  RawPeer silent;
  server.ep.startPump();
  for (int i = 0; i < 20; ++i) {
    MessagePtr q = coaptest::request(COAP_TYPE_CON, COAP_CODE_GET, "/big");
    silent.send(q.get(), server.ep.address());
  }
  for (int i = 0; i < 200 && server.transfers() < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(20u, server.transfers());
  EXPECT_EQ(20, server.big.count());

  owner.startPump();
  MessagePtr r = secureRequest(COAP_CODE_GET, "coap://h/big", server.ep.address(), &calls);
  ASSERT_EQ(0, owner.send(r.get()));
  for (int i = 0; i < 200 && server.ep.locked([](struct Coap* c) {
         return SlidingWindowPool_Parked(c->transferPool);
       }) == 0;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(21, server.big.count());
  // The silent requester's transfers run out; the parked reply, used last, is still there.
  server.ep.locked([](struct Coap* c) {
    for (ArqTransfer* t = c->transferPool->transfers; t != nullptr; t = t->next) {
      if (t->kind != ARQ_TRANSFER_PARKED) {
        Timespec_NowMonotonic(&t->deadline);
        Timespec_SubMs(&t->deadline, 1);
      }
    }
    Coap_Tick(c);
    return 0;
  });
  EXPECT_EQ(1u, server.ep.locked(
                    [](struct Coap* c) { return SlidingWindowPool_Parked(c->transferPool); }));
  ASSERT_TRUE(calls.waitFor(1));
  EXPECT_EQ(0, calls.status(0));
  MessagePtr reply = calls.response(0);
  ASSERT_NE(nullptr, reply);
  EXPECT_TRUE(std::vector<uint8_t>(reply->payload, reply->payload + reply->payloadLength) ==
              server.big.reply);
  EXPECT_EQ(21, server.big.count());
}

// Single-block uploads with fresh tokens, by the thousand: each finishes at once and is kept for
// late blocks, but only so many are kept, so the pool does not grow with the flood; an upload
// still in progress is never the one that makes way, and ordinary requests keep being answered.
TEST(TransferFloods, FinishedUploadsAreCapped) {
  Server server;
  SecureEndpoint owner;
  const SockAddr slow = at(0x7f000310u, 31000);
  feedBlock(server.ep, slow, 7, 0, true);  // an upload in progress throughout
  for (uint32_t i = 0; i < 3000; ++i) {
    feedBlock(server.ep, at(0x7f000320u + (i % 50), static_cast<uint16_t>(32000 + i % 7)),
              100000 + i, 0, false);
    if (i % 500 == 0) server.ep.locked([](struct Coap* c) { return Coap_Tick(c), 0; });
  }
  EXPECT_EQ(3000, server.up.count());
  EXPECT_LE(server.transfers(), SW_POOL_MAX_FINISHED + 1);
  // The upload in progress is still there and completes.
  feedBlock(server.ep, slow, 7, 1, false);
  EXPECT_EQ(3001, server.up.count());
  server.ownerGetsBig(owner);
}

}  // namespace
