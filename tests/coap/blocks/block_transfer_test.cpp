// Block transfers between two secured endpoints over loopback, through the loss relay: bodies
// arrive byte for byte and every handler runs once, also when datagrams are lost, repeated and
// reordered; what the blocks look like on the wire; transfers that stall; and the bounds a
// receiver keeps against a peer that sends what it likes.
#include "coap/sec_test_support.h"

using coaptest::RawPeer;
using namespace sectest;
using testsupport::LossRelay;
using testsupport::LossRelayConfig;
using testsupport::RelayDirection;

namespace {

LossRelayConfig lossy(uint64_t seed, double drop, double dup, double reorder) {
  LossRelayConfig c;
  c.seed = seed;
  c.dropRate = drop;
  c.duplicateRate = dup;
  c.reorderRate = reorder;
  return c;
}

// Members are destroyed in reverse: the threads stop before what they use goes.
struct Transfer {
  Calls calls;
  Seen seenB;
  Capture capture;
  SecureEndpoint a, b;
  LossRelay relay;
  explicit Transfer(LossRelayConfig config) : relay(b.address(), config) {
    b.addResource("/data", COAP_METHOD_GET | COAP_METHOD_POST, &seenB);
  }
  void start() {
    a.startPump();
    b.startPump();
  }
  SockAddr bAddress() const { return toSockAddr(relay.address()); }
};

TEST(BlockTransfer, UploadOf100KiBThroughALossyRelay) {
  Transfer t(lossy(11, 0.03, 0.02, 0.05));
  t.start();
  const auto upload = body(100 * 1024, 1);
  MessagePtr req = secureRequest(COAP_CODE_POST, "coap://h/data", t.bAddress(), &t.calls, upload);
  ASSERT_EQ(0, t.a.send(req.get()));
  ASSERT_TRUE(t.calls.waitFor(1, std::chrono::seconds(90)));
  EXPECT_EQ(0, t.calls.status(0));
  EXPECT_EQ(COAP_CODE_CHANGED, t.calls.response(0)->code);
  {
    std::lock_guard<std::mutex> lock(t.seenB.mutex);
    ASSERT_EQ(1, t.seenB.calls);
    EXPECT_TRUE(t.seenB.bodies[0] == upload);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(1u, t.calls.count());
  const auto counters = t.relay.counters();
  EXPECT_GT(counters.dropped, 0u);
  EXPECT_GT(counters.duplicated, 0u);
  EXPECT_GT(counters.reordered, 0u);
}

TEST(BlockTransfer, DownloadOf1MiBThroughALossyRelay) {
  Transfer t(lossy(23, 0.01, 0.01, 0.02));
  t.seenB.reply = body(1024 * 1024, 2);
  t.start();
  MessagePtr req = secureRequest(COAP_CODE_GET, "coap://h/data", t.bAddress(), &t.calls);
  ASSERT_EQ(0, t.a.send(req.get()));
  ASSERT_TRUE(t.calls.waitFor(1, std::chrono::seconds(120)));
  EXPECT_EQ(0, t.calls.status(0));
  MessagePtr reply = t.calls.response(0);
  ASSERT_NE(nullptr, reply);
  EXPECT_EQ(COAP_CODE_CONTENT, reply->code);
  ASSERT_EQ(t.seenB.reply.size(), reply->payloadLength);
  EXPECT_EQ(0, std::memcmp(t.seenB.reply.data(), reply->payload, reply->payloadLength));
  EXPECT_FALSE(hasOption(reply.get(), COAP_OPTION_BLOCK2));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(1u, t.calls.count());
  EXPECT_EQ(1, t.seenB.count());
}

TEST(BlockTransfer, LongRequestWithALongResponse) {
  Transfer t(LossRelayConfig{});
  t.seenB.reply = body(3000, 3);
  t.start();
  const auto upload = body(5000, 4);
  MessagePtr req = secureRequest(COAP_CODE_POST, "coap://h/data", t.bAddress(), &t.calls, upload);
  ASSERT_EQ(0, t.a.send(req.get()));
  ASSERT_TRUE(t.calls.waitFor(1));
  MessagePtr reply = t.calls.response(0);
  ASSERT_NE(nullptr, reply);
  EXPECT_EQ(COAP_CODE_CHANGED, reply->code);
  EXPECT_EQ(t.seenB.reply,
            std::vector<uint8_t>(reply->payload, reply->payload + reply->payloadLength));
  EXPECT_TRUE(t.seenB.bodies.at(0) == upload);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(1u, t.calls.count());
}

TEST(BlockTransfer, BlocksOnTheWire) {
  Transfer t(LossRelayConfig{});
  t.capture.attach(t.relay);
  t.start();
  // 1024 bytes still travel as one message.
  MessagePtr small =
      secureRequest(COAP_CODE_POST, "coap://h/data", t.bAddress(), &t.calls, body(1024));
  ASSERT_EQ(0, t.a.send(small.get()));
  ASSERT_TRUE(t.calls.waitFor(1));
  MessagePtr big =
      secureRequest(COAP_CODE_POST, "coap://h/data", t.bAddress(), &t.calls, body(1025));
  ASSERT_EQ(0, t.a.send(big.get()));
  ASSERT_TRUE(t.calls.waitFor(2));

  std::vector<MessagePtr> blocks;
  for (auto& m : t.capture.messages(RelayDirection::kToTarget)) {
    if (m->code == COAP_CODE_POST && m->tokenLength > 0 &&
        coaptest::tokenOf(m.get()) == coaptest::tokenOf(small.get())) {
      EXPECT_FALSE(hasOption(m.get(), COAP_OPTION_BLOCK1));
      EXPECT_EQ(1024u + 12u, m->payloadLength);
    }
    if (coaptest::tokenOf(m.get()) == coaptest::tokenOf(big.get())) blocks.push_back(std::move(m));
  }
  ASSERT_EQ(2u, blocks.size());
  CoAPBlockValue b0{}, b1{};
  ASSERT_EQ(0, CoAPMessage_GetBlockOption(blocks[0].get(), COAP_OPTION_BLOCK1, &b0));
  ASSERT_EQ(0, CoAPMessage_GetBlockOption(blocks[1].get(), COAP_OPTION_BLOCK1, &b1));
  EXPECT_EQ(0u, b0.num);
  EXPECT_EQ(1, b0.more);
  EXPECT_EQ(6u, b0.szx);
  EXPECT_EQ(1u, b1.num);
  EXPECT_EQ(0, b1.more);
  EXPECT_EQ(big->messageId, blocks[0]->messageId);  // the first block takes the request's id
  EXPECT_NE(big->messageId, blocks[1]->messageId);
  EXPECT_EQ(1024u + 12u, blocks[0]->payloadLength);  // each block sealed on its own
  EXPECT_EQ(1u + 12u, blocks[1]->payloadLength);
  EXPECT_EQ(70u, optionUint(blocks[0].get(), COAP_OPTION_SELECTIVE_REPEAT_WINDOW_SIZE));
  EXPECT_FALSE(hasOption(blocks[0].get(), COAP_OPTION_URI_PATH));

  int acks = 0, finals = 0;
  for (auto& m : t.capture.messages(RelayDirection::kToClient)) {
    if (coaptest::tokenOf(m.get()) != coaptest::tokenOf(big.get())) continue;
    if (m->code == COAP_CODE_CONTINUE) {
      ++acks;  // the acknowledgement of block 0: clear, empty, Block1 {0, 0, 6}
      EXPECT_EQ(COAP_TYPE_ACK, m->type);
      EXPECT_EQ(0u, m->payloadLength);
      EXPECT_FALSE(hasOption(m.get(), COAP_OPTION_URI_SCHEME));
      EXPECT_EQ(0x06u, optionUint(m.get(), COAP_OPTION_BLOCK1));
    } else if (m->code == COAP_CODE_CHANGED) {
      ++finals;  // the response rides on the last block's acknowledgement, sealed
      EXPECT_EQ(1u, optionUint(m.get(), COAP_OPTION_URI_SCHEME));
    }
  }
  EXPECT_EQ(1, acks);
  EXPECT_EQ(1, finals);
}

TEST(BlockTransfer, ALostAnnouncementCostsNoRetransmission) {
  Transfer t(LossRelayConfig{});
  t.seenB.reply = body(8 * 1024, 6);
  bool dropped = false;
  t.capture.attach(t.relay, [&](RelayDirection d, std::vector<uint8_t>& bytes) {
    MessagePtr m(CoAPMessage_Parse(bytes.data(), bytes.size()));
    if (!dropped && d == RelayDirection::kToClient && m && m->type == COAP_TYPE_ACK &&
        m->code == COAP_CODE_EMPTY &&
        hasOption(m.get(), COAP_OPTION_SELECTIVE_REPEAT_WINDOW_SIZE)) {
      dropped = true;
      return false;
    }
    return true;
  });
  t.start();
  MessagePtr req = secureRequest(COAP_CODE_GET, "coap://h/data", t.bAddress(), &t.calls);
  ASSERT_EQ(0, t.a.send(req.get()));
  // The blocks announce the transfer themselves: done well before the request's first
  // retransmission (1 s).
  ASSERT_TRUE(t.calls.waitFor(1, std::chrono::milliseconds(800)));
  EXPECT_TRUE(dropped);
  MessagePtr reply = t.calls.response(0);
  EXPECT_EQ(t.seenB.reply,
            std::vector<uint8_t>(reply->payload, reply->payload + reply->payloadLength));
}

TEST(BlockTransfer, ALostResponseToAnUploadIsSentAgain) {
  Transfer t(LossRelayConfig{});
  t.seenB.reply = {'o', 'k'};
  bool dropped = false;
  t.capture.attach(t.relay, [&](RelayDirection d, std::vector<uint8_t>& bytes) {
    MessagePtr m(CoAPMessage_Parse(bytes.data(), bytes.size()));
    if (!dropped && d == RelayDirection::kToClient && m && m->code == COAP_CODE_CHANGED) {
      dropped = true;
      return false;
    }
    return true;
  });
  t.start();
  MessagePtr req =
      secureRequest(COAP_CODE_POST, "coap://h/data", t.bAddress(), &t.calls, body(100 * 1024, 8));
  ASSERT_EQ(0, t.a.send(req.get()));
  // B's reply cache is full of block acknowledgements by then, so the response was not kept
  // there: the transfer sends it again when the completing block comes back.
  ASSERT_TRUE(t.calls.waitFor(1, std::chrono::seconds(10)));
  EXPECT_TRUE(dropped);
  EXPECT_EQ(0, t.calls.status(0));
  EXPECT_EQ(COAP_CODE_CHANGED, t.calls.response(0)->code);
  EXPECT_EQ("ok", text(t.calls.response(0).get()));
  EXPECT_GT(t.b.stats().cacheFull, 0u);
  EXPECT_EQ(1, t.seenB.count());
}

TEST(BlockTransfer, AResponseThatStopsComingFailsTheRequestOnce) {
  Transfer t(LossRelayConfig{});
  t.seenB.reply = body(20 * 1024, 5);
  // After the announcement, no block of the response gets through.
  t.capture.attach(t.relay, [](RelayDirection d, std::vector<uint8_t>& bytes) {
    MessagePtr m(CoAPMessage_Parse(bytes.data(), bytes.size()));
    return !(d == RelayDirection::kToClient && m && m->type == COAP_TYPE_CON &&
             hasOption(m.get(), COAP_OPTION_BLOCK2));
  });
  t.start();
  MessagePtr req = secureRequest(COAP_CODE_GET, "coap://h/data", t.bAddress(), &t.calls);
  ASSERT_EQ(0, t.a.send(req.get()));
  // The announcement sets the transfer up and takes the request off the retransmission queue.
  for (int i = 0; i < 100 && t.a.stats().transfers == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(1u, t.a.stats().transfers);
  t.a.fastForwardRetransmissions(7);
  t.a.expireSessionsAndTransfers(false, false, true);  // the sealed request's copy goes after 3 s
  EXPECT_EQ(0u, t.calls.count());
  t.a.expireSessionsAndTransfers(false, true, false);
  ASSERT_TRUE(t.calls.waitFor(1, std::chrono::seconds(2)));
  EXPECT_EQ(1, t.calls.status(0));
  EXPECT_EQ(1u, t.a.stats().transfersExpired);
  t.a.expireSessionsAndTransfers(true, true);
  t.a.fastForwardRetransmissions(7);
  EXPECT_EQ(1u, t.calls.count());
}

TEST(BlockTransfer, AnUploadThatGetsNoAnswerFailsOnce) {
  Transfer t(LossRelayConfig{});
  // Once the session is up, nothing comes back.
  t.capture.attach(t.relay, [](RelayDirection d, std::vector<uint8_t>& bytes) {
    MessagePtr m(CoAPMessage_Parse(bytes.data(), bytes.size()));
    return !(d == RelayDirection::kToClient && m &&
             optionUint(m.get(), COAP_OPTION_HANDSHAKE_TYPE, 0) == 0);
  });
  t.start();
  MessagePtr req =
      secureRequest(COAP_CODE_POST, "coap://h/data", t.bAddress(), &t.calls, body(10 * 1024));
  ASSERT_EQ(0, t.a.send(req.get()));
  for (int i = 0; i < 100 && t.a.locked([](struct Coap* c) { return RetransQueue_Count(c); }) < 10;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Ten blocks, each carrying the request's handler, run out of tries: one call.
  t.a.fastForwardRetransmissions(8);
  ASSERT_TRUE(t.calls.waitFor(1, std::chrono::seconds(2)));
  EXPECT_EQ(1, t.calls.status(0));
  t.a.expireSessionsAndTransfers();
  t.a.fastForwardRetransmissions(8);
  EXPECT_EQ(1u, t.calls.count());
  EXPECT_EQ(0u, t.a.stats().transfers);
}

TEST(BlockTransfer, APoolOfTwentyUnfinishedTransfersRefusesTheNextBeforeSendingIt) {
  Calls calls;
  SecureEndpoint a(COAP_ALLOW_CLEAR);
  RawPeer silent;
  const auto payload = body(2048);
  for (int i = 0; i < 20; ++i) {
    MessagePtr req = coaptest::request(COAP_TYPE_CON, COAP_CODE_POST, "/up");
    const SockAddr to = silent.address();
    CoAPMessage_SetSockAddr(req.get(), &to);
    CoAPMessage_SetPayload(req.get(), payload.data(), payload.size());
    CoAPMessage_SetHandler(req.get(), Calls::handler, &calls);
    ASSERT_EQ(0, a.send(req.get()));
  }
  while (silent.receive(50)) {
  }
  EXPECT_EQ(20u, a.stats().transfers);
  MessagePtr extra = coaptest::request(COAP_TYPE_CON, COAP_CODE_POST, "/up");
  const SockAddr to = silent.address();
  CoAPMessage_SetSockAddr(extra.get(), &to);
  CoAPMessage_SetPayload(extra.get(), payload.data(), payload.size());
  CoAPMessage_SetHandler(extra.get(), Calls::handler, &calls);
  errno = 0;
  EXPECT_EQ(-1, a.send(extra.get()));
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ(nullptr, silent.receive(100));
  a.fastForwardRetransmissions(8);
  EXPECT_EQ(20u, calls.count());  // the twenty that were sent fail once each; the refused one never
}

// A peer that sends Block1 blocks as it likes (plain CoAP, on an endpoint that allows it).
struct HostileUpload {
  Seen seen;
  SecureEndpoint b{COAP_ALLOW_CLEAR};
  RawPeer peer;
  std::vector<uint8_t> token{1, 2, 3, 4};
  HostileUpload() {
    b.addResource("/up", COAP_METHOD_POST, &seen);
    b.startPump();
  }
  // Sends block num and answers the reply, or NULL when none came.
  MessagePtr block(uint32_t num, bool more, size_t size, uint32_t window = 70, uint32_t size1 = 0) {
    MessagePtr m(CoAPMessage(COAP_TYPE_CON, COAP_CODE_POST, -1, 0));
    if (size1 != 0) CoAPMessage_AddOptionUint(m.get(), COAP_OPTION_SIZE1, size1);
    CoAPMessage_SetToken(m.get(), token.data(), token.size());
    CoAPMessage_SetUriPath(m.get(), "/up");
    CoAPMessage_AddBlockOption(m.get(), COAP_OPTION_BLOCK1,
                               CoAPBlockValue{num, 6, static_cast<uint8_t>(more)});
    CoAPMessage_AddOptionUint(m.get(), COAP_OPTION_SELECTIVE_REPEAT_WINDOW_SIZE, window);
    const auto data = body(size, num);
    CoAPMessage_SetPayload(m.get(), data.data(), data.size());
    peer.send(m.get(), b.address());
    return peer.receive(150);
  }
};

TEST(BlockTransfer, AReceiverKeepsItsBoundsAgainstAHostileSender) {
  HostileUpload h;
  struct Step {
    const char* name;
    uint32_t num;
    bool more;
    size_t size;
    uint32_t window;
    bool acked;
  };
  const Step steps[] = {
      {"first_block_announcing_a_huge_window", 0, true, 1024, 4000000000u, true},
      {"beyond_the_window", 100, true, 1024, 70, false},
      {"a_block_ahead_of_the_base", 2, true, 1024, 70, true},
      // Held already, under a new message id (so not from the reply cache): acknowledged again.
      {"the_same_block_again", 2, true, 1024, 70, true},
      {"last_block", 5, false, 10, 70, true},
      {"past_the_last_block", 6, true, 1024, 70, false},
      {"a_second_last_block", 4, false, 10, 70, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    MessagePtr ack = h.block(s.num, s.more, s.size, s.window);
    if (s.acked) {
      ASSERT_NE(nullptr, ack);
      EXPECT_EQ(COAP_CODE_CONTINUE, ack->code);
    } else {
      EXPECT_EQ(nullptr, ack);
    }
  }
  // Blocks 1, 3 and 4 complete the body: exactly blocks 0..5 are joined, once.
  for (uint32_t n : {1u, 3u, 4u}) h.block(n, true, 1024);
  for (int i = 0; i < 50 && h.seen.count() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(1, h.seen.count());
  std::vector<uint8_t> expected;
  for (uint32_t n = 0; n <= 5; ++n) {
    const auto part = body(n == 5 ? 10 : 1024, n);
    expected.insert(expected.end(), part.begin(), part.end());
  }
  std::lock_guard<std::mutex> lock(h.seen.mutex);
  EXPECT_TRUE(h.seen.bodies[0] == expected);
}

// An upload that reaches past 256 KiB, or announces with Size1 that it will, is answered 4.13 with
// Size1 = 262144 at once, in the exchange of the block that showed it, and from then on every
// block of it gets the same answer; the resource never sees it.
TEST(BlockTransfer, AnUploadPastTheLimitIsAnswered413WithSize1) {
  struct Case {
    const char* name;
    std::vector<uint32_t> before;  // blocks taken first
    uint32_t num;                  // the block that shows the upload is too large
    uint32_t size1;
  };
  const Case cases[] = {
      {"block_256_ends_past_256_KiB", {0, 1}, 256, 0},
      {"size1_announces_more", {}, 0, 300 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileUpload h;
    for (uint32_t n : c.before) ASSERT_NE(nullptr, h.block(n, true, 1024, 600));
    MessagePtr refusal = h.block(c.num, true, 1024, 600, c.size1);
    ASSERT_NE(nullptr, refusal);
    EXPECT_EQ(COAP_CODE_REQUEST_ENTITY_TOO_LARGE, refusal->code);
    EXPECT_EQ(262144u, optionUint(refusal.get(), COAP_OPTION_SIZE1));
    for (uint32_t late : {2u, 3u}) {
      MessagePtr again = h.block(late, late == 3, 1024, 600);
      ASSERT_NE(nullptr, again);
      EXPECT_EQ(COAP_CODE_REQUEST_ENTITY_TOO_LARGE, again->code);
    }
    EXPECT_EQ(0, h.seen.count());
  }
}

// The same seen from our own client: a body over the limit ends with one call of its handler
// carrying the 4.13, instead of blocks retransmitted until they run out.
TEST(BlockTransfer, AClientSendingTooMuchHearsOf413Once) {
  Transfer t(lossy(5, 0, 0, 0));
  t.start();
  const auto upload = body(300 * 1024, 3);
  MessagePtr req = secureRequest(COAP_CODE_POST, "coap://h/data", t.bAddress(), &t.calls, upload);
  ASSERT_EQ(0, t.a.send(req.get()));
  ASSERT_TRUE(t.calls.waitFor(1, std::chrono::seconds(4)));
  EXPECT_EQ(0, t.calls.status(0));
  MessagePtr reply = t.calls.response(0);
  ASSERT_NE(nullptr, reply);
  EXPECT_EQ(COAP_CODE_REQUEST_ENTITY_TOO_LARGE, reply->code);
  EXPECT_EQ(262144u, optionUint(reply.get(), COAP_OPTION_SIZE1));
  EXPECT_EQ(0, t.seenB.count());
  t.a.fastForwardRetransmissions(8);
  EXPECT_EQ(1u, t.calls.count());
}

}  // namespace
