// CoAPMessage: creation, ids and tokens, header fields, peer, payload, handlers, clone, compare.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "coap/message_test_util.h"
#include "coap/wire/coap_codec.h"
#include "coap/wire/coap_message.h"

namespace {

using coaptest::MessagePtr;
using coaptest::peer;

// 0x12345 is stored as its low 16 bits, 0x2345. A fresh message has no token, options, payload,
// peer family, handler or flags, and COAP_NEW_RANDOM_TOKEN gives an 8-byte token.
TEST(MessageTest, NewMessageCarriesOnlyTypeCodeIdAndToken) {
  MessagePtr m(CoAPMessage(COAP_TYPE_NON, COAP_CODE_POST, 0x12345, 0));
  ASSERT_TRUE(m);
  EXPECT_EQ(CoAPMessage_GetType(m.get()), COAP_TYPE_NON);
  EXPECT_EQ(CoAPMessage_GetCode(m.get()), COAP_CODE_POST);
  EXPECT_EQ(CoAPMessage_GetMessageId(m.get()), 0x2345) << "low 16 bits of msgId";
  EXPECT_EQ(m->tokenLength, 0);
  EXPECT_EQ(m->options.head, nullptr);
  EXPECT_EQ(m->payload, nullptr);
  EXPECT_EQ(m->peer.ss_family, 0);
  EXPECT_EQ(m->handler, nullptr);
  EXPECT_EQ(m->flags, 0u);

  MessagePtr t(CoAPMessage(COAP_TYPE_CON, COAP_CODE_GET, 1, COAP_NEW_RANDOM_TOKEN));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tokenLength, 8);
}

// An id of -1 takes the next value of a shared counter. The uint16_t cast keeps the step of 1
// valid even if a and b straddle the wrap.
TEST(MessageTest, IdsFromTheCounterAreConsecutiveAndWrap) {
  MessagePtr a(CoAPMessage(0, 1, -1, 0));
  MessagePtr b(CoAPMessage(0, 1, -1, 0));
  EXPECT_EQ(static_cast<uint16_t>(b->messageId - a->messageId), 1);

  // Walk the counter to 65535 and take two more ids.
  while (CoAPMessage_NextMessageId() != 65534) {
  }
  // The loop above draws ids until 65534 is returned, so the next two messages get 65535 and then
  // 0.
  MessagePtr last(CoAPMessage(0, 1, -1, 0));
  MessagePtr wrapped(CoAPMessage(0, 1, -1, 0));
  EXPECT_EQ(last->messageId, 65535);
  EXPECT_EQ(wrapped->messageId, 0);

  CoAPMessage_SeedMessageId();
  uint16_t seeded = CoAPMessage_NextMessageId();
  EXPECT_LT(seeded, 65535) << "seed is drawn from 0..65534";
}

// 64000 consecutive counter values are distinct modulo 65536, so a duplicate can only come from
// two threads reading the same counter value.
TEST(MessageTest, IdsTakenOnManyThreadsAreAllDistinct) {
  // 8 threads x 8000 ids stays below 65536, so any duplicate is a lost update.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 8000;
  std::vector<std::vector<uint16_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kPerThread; ++n) {
        // Each thread frees its message at once and keeps only the id.
        struct CoAPMessage* m = CoAPMessage(0, 1, -1, 0);
        ids[i].push_back(m->messageId);
        CoAPMessage_Free(m);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint16_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

// GenToken fills the buffer with bytes that are never 255. Lengths 0 and 9 are refused, and so is
// a NULL buffer.
TEST(MessageTest, TokensAreRandomBytesBelow255) {
  uint8_t buffer[8];
  std::set<std::vector<uint8_t>> seen;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(CoAPMessage_GenToken(buffer, 8), 0);
    for (uint8_t byte : buffer) ASSERT_NE(byte, 255);
    seen.insert(std::vector<uint8_t>(buffer, buffer + 8));
  }
  EXPECT_EQ(seen.size(), 2000u) << "64-bit tokens should not repeat";
  for (size_t bad : {size_t{0}, size_t{9}}) {
    errno = 0;
    EXPECT_EQ(CoAPMessage_GenToken(buffer, bad), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(CoAPMessage_GenToken(nullptr, 4), -1);
}

// SetToken refuses lengths above 8, NULL bytes with a length, and bytes with length 0, while NULL
// with 0 clears the token. GetToken takes the buffer capacity in *length and returns the token
// length there, and the capacity must be at least 8 whatever the token's size.
TEST(MessageTest, TokenSetGetCopy) {
  MessagePtr m(CoAPMessage(0, 1, 1, 0));
  const uint8_t token[] = {1, 2, 3};
  EXPECT_EQ(CoAPMessage_SetToken(m.get(), token, 9), -1);
  EXPECT_EQ(CoAPMessage_SetToken(m.get(), nullptr, 3), -1);
  EXPECT_EQ(CoAPMessage_SetToken(m.get(), token, 0), -1) << "bytes without length";

  uint8_t out[8];
  size_t length = 8;
  errno = 0;
  EXPECT_EQ(CoAPMessage_GetToken(m.get(), out, &length), -1);
  // With no token, GetToken fails with ENODATA and also sets *length to 0.
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(length, 0u);

  ASSERT_EQ(CoAPMessage_SetToken(m.get(), token, 3), 0);
  length = 7;
  errno = 0;
  EXPECT_EQ(CoAPMessage_GetToken(m.get(), out, &length), -1) << "buffer below 8";
  EXPECT_EQ(errno, EINVAL);
  length = 8;
  ASSERT_EQ(CoAPMessage_GetToken(m.get(), out, &length), 0);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(std::memcmp(out, token, 3), 0);

  MessagePtr copy(CoAPMessage(0, 1, 1, 0));
  ASSERT_EQ(CoAPMessage_CopyToken(copy.get(), m.get()), 0);
  EXPECT_EQ(copy->tokenLength, 3);
  MessagePtr none(CoAPMessage(0, 1, 1, 0));
  errno = 0;
  // Copying from a tokenless message still returns 0, but it sets ENODATA and clears the
  // destination's token.
  EXPECT_EQ(CoAPMessage_CopyToken(copy.get(), none.get()), 0);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(copy->tokenLength, 0);

  ASSERT_EQ(CoAPMessage_SetToken(m.get(), nullptr, 0), 0);
  EXPECT_EQ(m->tokenLength, 0);
}

// Without a peer, GetSockAddr and IsMulticast both report ENODATA, and a zeroed SockAddr with
// family 0 is refused.
TEST(MessageTest, PeerAddressAndMulticast) {
  MessagePtr m(CoAPMessage(0, 1, 1, 0));
  SockAddr out;
  errno = 0;
  EXPECT_EQ(CoAPMessage_GetSockAddr(m.get(), &out), -1);
  EXPECT_EQ(errno, ENODATA);
  errno = 0;
  EXPECT_FALSE(CoAPMessage_IsMulticast(m.get()));
  EXPECT_EQ(errno, ENODATA);

  SockAddr unset;
  std::memset(&unset, 0, sizeof(unset));
  EXPECT_EQ(CoAPMessage_SetSockAddr(m.get(), &unset), -1);

  struct Case {
    const char* address;
    bool multicast;
  };
  // The two IPv4 addresses just outside 224 to 239 report false, and both IPv6 forms, plain
  // multicast and IPv4-mapped, report false as well.
  const Case cases[] = {{"224.0.0.1", true},        {"239.255.255.250", true},
                        {"223.255.255.255", false}, {"240.0.0.1", false},
                        {"ff02::1", false},         {"::ffff:224.0.0.1", false}};
  for (const Case& c : cases) {
    SockAddr a = peer(c.address, 5683);
    ASSERT_EQ(CoAPMessage_SetSockAddr(m.get(), &a), 0);
    EXPECT_EQ(CoAPMessage_IsMulticast(m.get()), c.multicast) << c.address;
    ASSERT_EQ(CoAPMessage_GetSockAddr(m.get(), &out), 0);
    // GetSockAddr returns the stored address byte for byte as it was set.
    EXPECT_EQ(std::memcmp(&out, &a, sizeof(a)), 0);
  }
  MessagePtr other(CoAPMessage(0, 1, 1, 0));
  ASSERT_EQ(CoAPMessage_CopySockAddr(other.get(), m.get()), 0);
  EXPECT_EQ(std::memcmp(&other->peer, &m->peer, sizeof(SockAddr)), 0);
}

// On a message without payload, GetPayload returns NULL with ENODATA and leaves *length as it was.
TEST(MessageTest, PayloadSetRemoveAndRefusals) {
  MessagePtr m(CoAPMessage(0, 1, 1, 0));
  size_t length = 77;
  errno = 0;
  EXPECT_EQ(CoAPMessage_GetPayload(m.get(), &length, 0), nullptr);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(length, 77u);

  ASSERT_EQ(CoAPMessage_SetPayloadString(m.get(), "hello"), 0);
  const uint8_t bytes[] = {'x'};
  struct Refusal {
    const char* name;
    int rc;
  };
  // The array is initialised in order, so each refused call runs after "hello" was set and must
  // leave it in place.
  const Refusal refusals[] = {
      {"empty text", CoAPMessage_SetPayloadString(m.get(), "")},
      {"NULL text", CoAPMessage_SetPayloadString(m.get(), nullptr)},
      {"bytes without length", CoAPMessage_SetPayload(m.get(), bytes, 0)},
      {"length without bytes", CoAPMessage_SetPayload(m.get(), nullptr, 3)},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(r.rc, -1) << r.name;
  uint8_t* own = CoAPMessage_GetPayload(m.get(), &length, 0);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(std::memcmp(own, "hello", 5), 0) << "refusals keep the old payload";

  // COAP_PAYLOAD_COPY returns a separate buffer that the caller frees with std::free, and
  // COAP_PAYLOAD_TERMINATE appends a NUL that length does not count.
  auto* copy = reinterpret_cast<char*>(
      CoAPMessage_GetPayload(m.get(), &length, COAP_PAYLOAD_COPY | COAP_PAYLOAD_TERMINATE));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(reinterpret_cast<uint8_t*>(copy), own);
  EXPECT_STREQ(copy, "hello");
  EXPECT_EQ(length, 5u) << "length without the NUL";
  std::free(copy);

  // NULL with 0 removes the payload; GetPayload then returns NULL and accepts a NULL length
  // pointer.
  ASSERT_EQ(CoAPMessage_SetPayload(m.get(), nullptr, 0), 0);
  EXPECT_EQ(CoAPMessage_GetPayload(m.get(), nullptr, 0), nullptr);
  EXPECT_EQ(m->payloadLength, 0u);
}

// No-op callbacks; only their addresses are compared.
void handlerA(Coap*, int, int, struct CoAPMessage*, void*) {}
int lossA(Coap*, struct CoAPMessage*, CoapErr*) { return 0; }

TEST(MessageTest, HandlersFlagsAndNullArguments) {
  MessagePtr m(CoAPMessage(0, 1, 1, 0));
  int arg = 0;
  ASSERT_EQ(CoAPMessage_SetHandler(m.get(), handlerA, &arg), 0);
  CoapResponseHandler h = nullptr;
  void* a = nullptr;
  ASSERT_EQ(CoAPMessage_GetHandler(m.get(), &h, &a), 0);
  EXPECT_EQ(h, handlerA);
  EXPECT_EQ(a, &arg);
  // Both out-pointers may be NULL.
  EXPECT_EQ(CoAPMessage_GetHandler(m.get(), nullptr, nullptr), 0);
  MessagePtr other(CoAPMessage(0, 1, 1, 0));
  // CopyHandler carries the handler argument along with the handler.
  ASSERT_EQ(CoAPMessage_CopyHandler(other.get(), m.get()), 0);
  EXPECT_EQ(other->handler, handlerA);
  EXPECT_EQ(other->handlerArg, &arg);

  ASSERT_EQ(CoAPMessage_SetLossCallback(m.get(), lossA), 0);
  CoapLossCallback l = nullptr;
  ASSERT_EQ(CoAPMessage_GetLossCallback(m.get(), &l), 0);
  EXPECT_EQ(l, lossA);

  EXPECT_FALSE(CoAPMessage_TestFlag(m.get(), COAP_FLAG_INTERNAL));
  ASSERT_EQ(CoAPMessage_SetFlag(m.get(), COAP_FLAG_INTERNAL), 0);
  // Flags are bit numbers into a 32-bit word: 0x80000002 is bit 31 from this call plus bit 1 from
  // COAP_FLAG_INTERNAL, and bit 32 is refused.
  ASSERT_EQ(CoAPMessage_SetFlag(m.get(), 31), 0);
  EXPECT_TRUE(CoAPMessage_TestFlag(m.get(), COAP_FLAG_INTERNAL));
  EXPECT_FALSE(CoAPMessage_TestFlag(m.get(), COAP_FLAG_SEALED));
  EXPECT_EQ(m->flags, 0x80000002u);
  ASSERT_EQ(CoAPMessage_ClearFlag(m.get(), COAP_FLAG_INTERNAL), 0);
  EXPECT_EQ(m->flags, 0x80000000u);
  EXPECT_EQ(CoAPMessage_SetFlag(m.get(), 32), -1);

  // Every accessor refuses a NULL message with EINVAL.
  struct Check {
    const char* name;
    bool failed;
  };
  // Each entry calls its function when the array is built. Compare gets a NULL first message, and
  // ForEachOption gets a real message with a NULL callback.
  const Check checks[] = {
      {"GetType", CoAPMessage_GetType(nullptr) == -1},
      {"SetType", CoAPMessage_SetType(nullptr, 0) == -1},
      {"GetTypeName", CoAPMessage_GetTypeName(nullptr) == nullptr},
      {"GetCode", CoAPMessage_GetCode(nullptr) == -1},
      {"SetCode", CoAPMessage_SetCode(nullptr, 0) == -1},
      {"GetMessageId", CoAPMessage_GetMessageId(nullptr) == -1},
      {"SetMessageId", CoAPMessage_SetMessageId(nullptr, 0) == -1},
      {"SetHandler", CoAPMessage_SetHandler(nullptr, nullptr, nullptr) == -1},
      {"SetPayload", CoAPMessage_SetPayload(nullptr, nullptr, 0) == -1},
      {"Clone", CoAPMessage_Clone(nullptr, 0) == nullptr},
      {"Compare", CoAPMessage_Compare(nullptr, m.get(), 3) == -1},
      {"AddOptionEmpty", CoAPMessage_AddOptionEmpty(nullptr, 5) == -1},
      {"ForEachOption", CoAPMessage_ForEachOption(m.get(), nullptr, nullptr) == -1},
  };
  for (const Check& c : checks) EXPECT_TRUE(c.failed) << c.name;
  // Freeing NULL must be a no-op.
  CoAPMessage_Free(nullptr);
}

// The names follow the type values 0 to 3 in order.
TEST(MessageTest, TypeNames) {
  const char* names[] = {"CON", "NON", "ACK", "RST"};
  for (uint8_t type = 0; type < 4; ++type) {
    MessagePtr m(CoAPMessage(type, 0, 0, 0));
    EXPECT_STREQ(CoAPMessage_GetTypeName(m.get()), names[type]);
  }
}

// Every case copies type, code, id, token, peer, flags and options in list order, which is
// insertion order here since m was never serialised. The payload, the handler with its argument,
// and the loss callback are copied only when their own flag is given.
TEST(MessageTest, CloneCopiesWhatItsFlagsAsk) {
  MessagePtr m(CoAPMessage(COAP_TYPE_CON, COAP_CODE_PUT, 99, COAP_NEW_RANDOM_TOKEN));
  SockAddr a = peer("192.0.2.1", 5683);
  CoAPMessage_SetSockAddr(m.get(), &a);
  CoAPMessage_AddOptionString(m.get(), COAP_OPTION_URI_QUERY, "q");
  CoAPMessage_AddOptionString(m.get(), COAP_OPTION_URI_PATH, "a");
  CoAPMessage_AddOptionString(m.get(), COAP_OPTION_URI_PATH, "b");
  CoAPMessage_SetPayloadString(m.get(), "body");
  int arg = 0;
  CoAPMessage_SetHandler(m.get(), handlerA, &arg);
  CoAPMessage_SetLossCallback(m.get(), lossA);
  CoAPMessage_SetFlag(m.get(), COAP_FLAG_SEALED);

  struct Case {
    unsigned flags;
    bool payload, handler, loss;
  };
  const Case cases[] = {
      {0, false, false, false},
      {COAP_CLONE_PAYLOAD, true, false, false},
      {COAP_CLONE_HANDLER, false, true, false},
      {COAP_CLONE_LOSS_CALLBACK, false, false, true},
      {COAP_CLONE_PAYLOAD | COAP_CLONE_HANDLER | COAP_CLONE_LOSS_CALLBACK, true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    MessagePtr copy(CoAPMessage_Clone(m.get(), c.flags));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->type, m->type);
    EXPECT_EQ(copy->code, m->code);
    EXPECT_EQ(copy->messageId, 99);
    EXPECT_EQ(copy->tokenLength, 8);
    EXPECT_EQ(std::memcmp(copy->token, m->token, 8), 0);
    EXPECT_EQ(std::memcmp(&copy->peer, &m->peer, sizeof(SockAddr)), 0);
    EXPECT_EQ(copy->flags, m->flags);
    EXPECT_EQ(coaptest::optionSummary(copy.get()), "15=q 11=a 11=b") << "list order kept";
    EXPECT_EQ(copy->payloadLength != 0, c.payload);
    EXPECT_EQ(copy->handler != nullptr, c.handler);
    EXPECT_EQ(copy->handlerArg != nullptr, c.handler);
    EXPECT_EQ(copy->lossCallback != nullptr, c.loss);
    if (c.payload) {
      // The cloned payload lives at a different address from the source's.
      EXPECT_NE(copy->payload, m->payload) << "a private copy";
    }
  }

  MessagePtr bare(CoAPMessage(0, 1, 1, 0));
  errno = 0;
  // Asking for a payload the source lacks still yields a clone, with errno set to ENODATA.
  MessagePtr copy(CoAPMessage_Clone(bare.get(), COAP_CLONE_PAYLOAD));
  ASSERT_TRUE(copy) << "a missing payload does not fail the clone";
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(copy->payload, nullptr);
}

// Compare returns 1 on a match and 0 on a mismatch. With the ID and TOKEN flags, each requested
// field must agree, and tokens of different length never match.
TEST(MessageTest, CompareByIdTokenOrByPeerAndBytes) {
  MessagePtr a(CoAPMessage(0, 1, 10, 0));
  MessagePtr b(CoAPMessage(0, 1, 10, 0));
  const uint8_t t1[] = {1, 2};
  const uint8_t t2[] = {1, 3};
  CoAPMessage_SetToken(a.get(), t1, 2);
  CoAPMessage_SetToken(b.get(), t1, 2);
  EXPECT_EQ(CoAPMessage_Compare(a.get(), b.get(), COAP_COMPARE_ID | COAP_COMPARE_TOKEN), 1);
  CoAPMessage_SetToken(b.get(), t2, 2);
  EXPECT_EQ(CoAPMessage_Compare(a.get(), b.get(), COAP_COMPARE_ID), 1);
  EXPECT_EQ(CoAPMessage_Compare(a.get(), b.get(), COAP_COMPARE_TOKEN), 0);
  CoAPMessage_SetToken(b.get(), t1, 1);
  EXPECT_EQ(CoAPMessage_Compare(a.get(), b.get(), COAP_COMPARE_TOKEN), 0) << "length differs";
  CoAPMessage_SetToken(b.get(), t1, 2);
  CoAPMessage_SetMessageId(b.get(), 11);
  // In mode 3, a differing id gives 0.
  EXPECT_EQ(CoAPMessage_Compare(a.get(), b.get(), 3), 0);
  CoAPMessage_SetMessageId(b.get(), 10);

  // Mode 0: same peer and the same datagram, although options were added in another order.
  SockAddr p = peer("10.0.0.1", 5683);
  // Mode 0 compares peers and serialised bytes. Serialising sorts both option lists, so the same
  // options added in a different order compare equal.
  CoAPMessage_SetSockAddr(a.get(), &p);
  CoAPMessage_SetSockAddr(b.get(), &p);
  CoAPMessage_AddOptionString(a.get(), COAP_OPTION_URI_QUERY, "q");
  CoAPMessage_AddOptionString(a.get(), COAP_OPTION_URI_PATH, "x");
  CoAPMessage_AddOptionString(b.get(), COAP_OPTION_URI_PATH, "x");
  CoAPMessage_AddOptionString(b.get(), COAP_OPTION_URI_QUERY, "q");
  EXPECT_EQ(CoAPMessage_Compare(a.get(), b.get(), 0), 1);
  CoAPMessage_SetPayloadString(b.get(), "p");
  // A payload on b alone changes the datagram, so the messages no longer match.
  EXPECT_EQ(CoAPMessage_Compare(a.get(), b.get(), 0), 0);
  CoAPMessage_SetPayload(b.get(), nullptr, 0);
  SockAddr q = peer("10.0.0.1", 5684);
  CoAPMessage_SetSockAddr(b.get(), &q);
  EXPECT_EQ(CoAPMessage_Compare(a.get(), b.get(), 0), 0) << "peer port differs";
  CoAPMessage_SetSockAddr(b.get(), &p);
  b->type = 4;
  EXPECT_EQ(CoAPMessage_Compare(a.get(), b.get(), 0), -1) << "b cannot be serialised";
}

}  // namespace
