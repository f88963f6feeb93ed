// Serialising: golden bytes at the delta and length boundaries, sort order, refusals, and seeded
// random round trips that must re-encode byte for byte.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "coap/message_test_util.h"
#include "coap/wire/coap_codec.h"

namespace {

using coaptest::Bytes;
using coaptest::MessagePtr;
using coaptest::optionSummary;
using coaptest::parse;
using coaptest::serialize;

// Builds a confirmable GET with no token. Its serialised header is 40 01 followed by the id in
// big-endian order, so id 1 gives 40 01 00 01, the prefix every golden case below starts with.
MessagePtr getRequest(uint16_t id) {
  return MessagePtr(CoAPMessage(COAP_TYPE_CON, COAP_CODE_GET, id, 0));
}

// Takes head by value so that a brace-initialised header can be extended in place and returned,
// leaving the caller's vectors untouched.
Bytes concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The option is the only one, so its delta equals its number. Up to 12 fits the nibble, 13 to 268
// uses nibble 13 plus one byte of delta-13, and 269 to 65804 uses nibble 14 plus two big-endian
// bytes of delta-269; 65805 has no encoding.
TEST(CodecSerializeTest, OptionDeltaBoundaries) {
  // One empty option of the given number after the header 40 01 00 01.
  struct Case {
    uint32_t number;
    Bytes option;  // expected option bytes; empty: EBADMSG
  };
  const Case cases[] = {
      {12, {0xc0}},                 // nibble 12, no extension
      {13, {0xd0, 0x00}},           // nibble 13, ext 13-13
      {268, {0xd0, 0xff}},          // nibble 13, ext 268-13
      {269, {0xe0, 0x00, 0x00}},    // nibble 14, ext 269-269
      {65804, {0xe0, 0xff, 0xff}},  // nibble 14, ext 65804-269
      {65805, {}},                  // beyond nibble 14
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    MessagePtr m = getRequest(1);
    // Adding succeeds even for 65805; the refusal only comes when serialising.
    ASSERT_EQ(CoAPMessage_AddOptionEmpty(m.get(), c.number), 0);
    // Cleared first so the EBADMSG check sees what this serialize call set, not a leftover from an
    // earlier case.
    errno = 0;
    Bytes got = serialize(m.get());
    if (c.option.empty()) {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(errno, EBADMSG);
      continue;
    }
    EXPECT_EQ(got, concat({0x40, 0x01, 0x00, 0x01}, c.option));
    MessagePtr back = parse(got);
    ASSERT_TRUE(back);
    // With a single option the list head is the one just parsed, so this checks that the extension
    // decodes back to the same number.
    EXPECT_EQ(back->options.head->number, c.number);
  }
}

// Deltas are measured from the option before. The second option at 131608 is delta 65804 again and
// still fits, while a third at 197413 sits 65805 above it and makes the whole message
// unserialisable, although every number was accepted when added.
TEST(CodecSerializeTest, DeltaIsMeasuredFromThePreviousOption) {
  MessagePtr m = getRequest(1);
  CoAPMessage_AddOptionEmpty(m.get(), 65804);
  CoAPMessage_AddOptionEmpty(m.get(), 65804 + 65804);  // delta 65804 again: fine
  Bytes got = serialize(m.get());
  EXPECT_EQ(got, (Bytes{0x40, 0x01, 0x00, 0x01, 0xe0, 0xff, 0xff,  // 65804
                        0xe0, 0xff, 0xff}));                       // +65804
  CoAPMessage_AddOptionEmpty(m.get(), 65804 + 65804 + 65805);      // delta 65805: refused
  errno = 0;
  EXPECT_TRUE(serialize(m.get()).empty());
  EXPECT_EQ(errno, EBADMSG);
}

// Uri-Host is option 3, so the high nibble of the first byte stays 3 and only the length nibble
// changes. Lengths follow the same 12, 13-plus-one-byte, 14-plus-two-bytes scheme as deltas; for
// example 268 gives 3d ff because 268-13 is 255.
TEST(CodecSerializeTest, OptionLengthBoundaries) {
  // Option Uri-Host (3) with a value of the given length of 'v' bytes.
  struct Case {
    size_t length;
    Bytes head;  // option byte and length extension; empty: EBADMSG
  };
  const Case cases[] = {
      {0, {0x30}},                  // delta 3, length 0: empty values are legal
      {12, {0x3c}},                 // length nibble 12
      {13, {0x3d, 0x00}},           // nibble 13, ext 13-13
      {268, {0x3d, 0xff}},          // nibble 13, ext 268-13
      {269, {0x3e, 0x00, 0x00}},    // nibble 14, ext 269-269
      {65804, {0x3e, 0xff, 0xff}},  // nibble 14, ext 65804-269
      {65805, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    MessagePtr m = getRequest(1);
    // The 65805 case builds a 65805-byte value; the add call accepts it and only serialisation
    // refuses it.
    std::string value(c.length, 'v');
    ASSERT_EQ(
        CoAPMessage_AddOptionOpaque(m.get(), COAP_OPTION_URI_HOST,
                                    reinterpret_cast<const uint8_t*>(value.data()), value.size()),
        0);
    errno = 0;
    Bytes got = serialize(m.get());
    if (c.head.empty()) {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(errno, EBADMSG);
      continue;
    }
    // Expected bytes are the header, the option byte with its extension, then the raw value, with
    // no 0xff marker because there is no payload.
    Bytes want = concat({0x40, 0x01, 0x00, 0x01}, c.head);
    want.insert(want.end(), value.begin(), value.end());
    EXPECT_EQ(got, want);
    MessagePtr back = parse(got);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->options.head->length, c.length);
  }
}

// Serialising sorts the options by number, keeps options of equal number in insertion order, and
// rewrites the message's own list in that order. The summary and the links are therefore checked
// on m after the call, not on a parsed copy.
TEST(CodecSerializeTest, SortsOptionsStablyAndKeepsTheSortedList) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, const char*>> adds;
    const char* sortedList;
    Bytes options;
  };
  const Case cases[] = {
      {"query before path",
       {{15, "a"}, {11, "x"}, {11, "y"}},
       "11=x 11=y 15=a",
       {0xb1, 'x',    // delta 11 Uri-Path x
        0x01, 'y',    // delta 0 Uri-Path y
        0x41, 'a'}},  // delta 4 Uri-Query a
      {"same numbers keep insertion order among others",
       {{60, "s"}, {11, "b"}, {3036, "c1"}, {11, "a"}, {3036, "c0"}, {1, "m"}},
       "1=m 11=b 11=a 60=s 3036=c1 3036=c0",
       {0x11, 'm',                   // delta 1 If-Match
        0xa1, 'b',                   // delta 10 Uri-Path b
        0x01, 'a',                   // delta 0 Uri-Path a
        0xd1, 0x24, 's',             // delta 13+36 = 49 -> 60 Size1
        0xe2, 0x0a, 0x93, 'c', '1',  // delta 269+2707 = 2976 -> 3036 Cookie, len 2
        0x02, 'c', '0'}},            // delta 0 Cookie
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessagePtr m = getRequest(1);
    for (const auto& [number, value] : c.adds) {
      ASSERT_EQ(CoAPMessage_AddOptionString(m.get(), number, value), 0);
    }
    Bytes got = serialize(m.get());
    EXPECT_EQ(got, concat({0x40, 0x01, 0x00, 0x01}, c.options));
    EXPECT_EQ(optionSummary(m.get()), c.sortedList) << "the message keeps the sorted order";
    // prev links and tail must follow the new order too.
    const CoAPOptionRecord* back = m->options.tail;
    // reversed walks prev from the tail; forward walks next from the head but prepends each
    // number. Both strings thus list the numbers last to first, and they differ if any prev link
    // or the tail was left over from the unsorted order.
    std::string reversed;
    for (; back != nullptr; back = back->prev) reversed += std::to_string(back->number) + " ";
    std::string forward;
    for (const CoAPOptionRecord* r = m->options.head; r; r = r->next) {
      forward = std::to_string(r->number) + " " + forward;
    }
    EXPECT_EQ(reversed, forward);
  }
}

// Content-Format 0 is added as an unsigned integer, and zero is written with no value bytes,
// giving option byte c0. The 0xff marker appears only when a payload follows.
TEST(CodecSerializeTest, HeaderTokenAndPayloadLayout) {
  MessagePtr m(CoAPMessage(COAP_TYPE_ACK, COAP_CODE_CONTENT, 0xa1b2, 0));
  const uint8_t token[] = {0x01, 0x02, 0x03};
  CoAPMessage_SetToken(m.get(), token, 3);
  CoAPMessage_AddOptionUint(m.get(), COAP_OPTION_CONTENT_FORMAT, 0);  // empty value
  CoAPMessage_SetPayloadString(m.get(), "hi");
  EXPECT_EQ(serialize(m.get()), (Bytes{
                                    0x63,              // ver 1, ACK, TKL 3
                                    0x45,              // 2.05
                                    0xa1, 0xb2,        // id
                                    0x01, 0x02, 0x03,  // token
                                    0xc0,              // delta 12 Content-Format, len 0
                                    0xff, 'h', 'i',    // marker, payload
                                }));
  // SetPayload with NULL and zero removes the payload, leaving 4 header bytes, 3 token bytes and
  // the one option byte: 8 in all.
  CoAPMessage_SetPayload(m.get(), nullptr, 0);
  Bytes noPayload = serialize(m.get());
  ASSERT_FALSE(noPayload.empty());
  EXPECT_NE(noPayload.back(), 0xff) << "no marker without payload";
  EXPECT_EQ(noPayload.size(), 8u);
}

// The type field has two bits, and token lengths above 8 are refused with EBADMSG. A NULL message
// gives NULL with EINVAL, the result buffer is released with std::free, and the length out-pointer
// is optional.
TEST(CodecSerializeTest, RefusesWhatTheHeaderCannotHold) {
  MessagePtr m = getRequest(1);
  // 4 does not fit the two-bit type field, which holds 0 to 3.
  m->type = 4;
  errno = 0;
  EXPECT_TRUE(serialize(m.get()).empty());
  EXPECT_EQ(errno, EBADMSG);
  m->type = COAP_TYPE_RST;
  m->tokenLength = 9;
  errno = 0;
  EXPECT_TRUE(serialize(m.get()).empty());
  EXPECT_EQ(errno, EBADMSG);
  errno = 0;
  EXPECT_EQ(CoAPMessage_Serialize(nullptr, nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // Back to a valid tokenless RST, which serialises to the 4-byte header alone.
  m->tokenLength = 0;
  size_t length = 0;
  uint8_t* bytes = CoAPMessage_Serialize(m.get(), nullptr);  // length pointer may be NULL
  ASSERT_NE(bytes, nullptr);
  std::free(bytes);
  bytes = CoAPMessage_Serialize(m.get(), &length);
  EXPECT_EQ(length, 4u);
  std::free(bytes);
}

// Seeded random messages: parse(serialize(m)) gives m back with sorted options, and serialising
// the parsed message gives the same bytes.
TEST(CodecSerializeTest, RandomRoundTripsAreByteIdentical) {
  // The fixed seed makes every round reproducible, and SCOPED_TRACE names the round that failed.
  std::mt19937 rng(7252);
  // Option numbers sit around the nibble and extension edges (12/13, 268 to 270), plus some large
  // ones, so the deltas between randomly chosen pairs land on both extension widths; the lengths
  // cross the same edges.
  const uint32_t interesting[] = {1,  3,   4,   11,  12,   13,   15,   23,   27,
                                  60, 268, 269, 270, 2111, 3036, 4005, 65000};
  const size_t lengths[] = {0, 1, 4, 12, 13, 14, 268, 269, 270, 1000};
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    // The type covers all four values, the code is any byte, and the id stays in 0..65535, so the
    // given id is used rather than the counter that -1 selects.
    MessagePtr m(CoAPMessage(static_cast<uint8_t>(rng() % 4), static_cast<uint8_t>(rng()),
                             static_cast<int>(rng() % 65536), 0));
    uint8_t token[8];
    size_t tokenLength = rng() % 9;
    for (auto& b : token) b = static_cast<uint8_t>(rng());
    // A zero-length token is passed as NULL because SetToken refuses bytes with length 0.
    CoAPMessage_SetToken(m.get(), tokenLength ? token : nullptr, tokenLength);
    int options = static_cast<int>(rng() % 12);
    for (int i = 0; i < options; ++i) {
      uint32_t number = interesting[rng() % std::size(interesting)];
      std::vector<uint8_t> value(lengths[rng() % std::size(lengths)]);
      for (auto& b : value) b = static_cast<uint8_t>(rng());
      ASSERT_EQ(CoAPMessage_AddOptionOpaque(m.get(), number, value.data(), value.size()), 0);
    }
    // A third of the rounds have no payload and the rest up to 1499 bytes, possibly also 0.
    // SetPayload is skipped for an empty payload since it refuses bytes with length 0.
    std::vector<uint8_t> payload(rng() % 3 == 0 ? 0 : rng() % 1500);
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    if (!payload.empty()) CoAPMessage_SetPayload(m.get(), payload.data(), payload.size());

    Bytes first = serialize(m.get());
    ASSERT_FALSE(first.empty());
    MessagePtr back = parse(first);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type, m->type);
    EXPECT_EQ(back->code, m->code);
    EXPECT_EQ(back->messageId, m->messageId);
    ASSERT_EQ(back->tokenLength, m->tokenLength);
    EXPECT_EQ(std::memcmp(back->token, m->token, m->tokenLength), 0);
    // The first serialise sorted m's list in place, so both summaries are compared in sorted
    // order.
    EXPECT_EQ(optionSummary(back.get()), optionSummary(m.get()));
    ASSERT_EQ(back->payloadLength, m->payloadLength);
    if (m->payloadLength) {
      EXPECT_EQ(std::memcmp(back->payload, m->payload, m->payloadLength), 0);
    }
    // Re-serialising the parsed message must give the same bytes, showing that parsing lost or
    // reordered nothing.
    EXPECT_EQ(serialize(back.get()), first);
  }
}

}  // namespace
