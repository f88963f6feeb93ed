// Parsing datagrams: golden accepts, the reject table, every prefix of a valid datagram, and the
// running option number that would wrap.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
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

TEST(CodecParseTest, MinimalGetHasNothingButTheHeader) {
  const Bytes datagram = {
      0x40,        // ver 1, CON, TKL 0
      0x01,        // 0.01 GET
      0x12, 0x34,  // message id
  };
  MessagePtr m = parse(datagram);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, COAP_TYPE_CON);
  EXPECT_EQ(m->code, COAP_CODE_GET);
  EXPECT_EQ(m->messageId, 0x1234);
  EXPECT_EQ(m->tokenLength, 0);
  EXPECT_EQ(m->options.head, nullptr);
  EXPECT_EQ(m->payload, nullptr);
  EXPECT_EQ(m->peer.ss_family, 0) << "the parser sets no peer";
}

TEST(CodecParseTest, AcceptTable) {
  struct Case {
    const char* name;
    Bytes datagram;
    uint8_t type;
    uint8_t code;
    const char* token;    // printable form of the token bytes, "" for none
    const char* options;  // optionSummary
    const char* payload;  // "" for none
  };
  const Case cases[] = {
      {"token, option, payload",
       {0x52,             // ver 1, NON, TKL 2
        0x45,             // 2.05
        0x00, 0x07,       // id 7
        'a', 'b',         // token
        0xb1, 'x',        // delta 11 Uri-Path, len 1
        0xff, 'o', 'k'},  // marker, payload
       COAP_TYPE_NON,
       0x45,
       "ab",
       "11=x",
       "ok"},
      {"option 13 via one-byte delta extension",
       {0x60, 0x00, 0x00, 0x01,  // ACK 0.00 id 1
        0xd1, 0x00, 'v'},        // delta 13+0, len 1
       COAP_TYPE_ACK,
       0,
       "",
       "13=v",
       ""},
      {"option 269 via two-byte delta extension, empty value",
       {0x70, 0x00, 0x00, 0x01,  // RST
        0xe0, 0x00, 0x00},       // delta 269+0, len 0
       COAP_TYPE_RST,
       0,
       "",
       "269",
       ""},
      {"two Content-Format: the second wins",
       {0x40, 0x01, 0x00, 0x01, 0xc1, 0x00,  // delta 12 Content-Format, 1 byte 0x00
        0x01, 0x32},                         // delta 0 Content-Format, 1 byte 50
       COAP_TYPE_CON,
       1,
       "",
       "12=2",
       ""},
      {"two Uri-Path: both, in order",
       {0x40, 0x01, 0x00, 0x01, 0xb1, 'a',  // Uri-Path a
        0x01, 'b'},                         // Uri-Path b
       COAP_TYPE_CON,
       1,
       "",
       "11=a 11=b",
       ""},
      {"empty message may carry token, options and payload",
       {0x41, 0x00, 0x00, 0x01, 't', 0x51, 'e', 0xff, 'p'},
       COAP_TYPE_CON,
       0,
       "t",
       "5=e",
       "p"},
      {"unknown critical option is stored",
       {0x40, 0x01, 0x00, 0x01, 0x90},  // delta 9 (odd: critical, unassigned), len 0
       COAP_TYPE_CON,
       1,
       "",
       "9",
       ""},
      {"Block2 through a one-byte extension",
       {0x40, 0x01, 0x00, 0x01, 0xd1, 0x0a,
        0x16},  // delta 13+10 = 23 Block2, len 1: block 1, szx 6
       COAP_TYPE_CON,
       1,
       "",
       "23=<16>",
       ""},
      {"eight-byte token exactly fills the datagram",
       {0x48, 0x01, 0x00, 0x01, '1', '2', '3', '4', '5', '6', '7', '8'},
       COAP_TYPE_CON,
       1,
       "12345678",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessagePtr m = parse(c.datagram);
    ASSERT_TRUE(m) << "errno " << errno;
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->code, c.code);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m->token), m->tokenLength), c.token);
    EXPECT_EQ(optionSummary(m.get()), c.options);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m->payload), m->payloadLength), c.payload);
  }
}

TEST(CodecParseTest, RejectTable) {
  struct Case {
    const char* name;
    Bytes datagram;
  };
  const Case cases[] = {
      {"three bytes", {0x40, 0x01, 0x00}},
      {"marker without payload", {0x40, 0x01, 0x12, 0x34, 0xff}},
      {"version 2", {0x80, 0x01, 0x00, 0x01}},
      {"version 0", {0x00, 0x01, 0x00, 0x01}},
      {"TKL 9", {0x49, 0x01, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"TKL 15", {0x4f, 0x01, 0x00, 0x01}},
      {"TKL 8 with 7 token bytes", {0x48, 0x01, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7}},
      {"delta nibble 15", {0x40, 0x01, 0x00, 0x01, 0xf0}},
      {"length nibble 15", {0x40, 0x01, 0x00, 0x01, 0x0f}},
      {"delta 13 without extension", {0x40, 0x01, 0x00, 0x01, 0xd0}},
      {"delta 14 with one extension byte", {0x40, 0x01, 0x00, 0x01, 0xe0, 0x00}},
      {"length 13 without extension", {0x40, 0x01, 0x00, 0x01, 0x1d}},
      {"length 14 with one extension byte", {0x40, 0x01, 0x00, 0x01, 0x1e, 0x00}},
      {"value longer than the rest", {0x40, 0x01, 0x00, 0x01, 0xb3, 'a', 'b'}},
      {"extended length beyond the rest", {0x40, 0x01, 0x00, 0x01, 0xbd, 0x00, 'a'}},
      {"marker after option, nothing after", {0x40, 0x01, 0x00, 0x01, 0xb1, 'a', 0xff}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    MessagePtr m = parse(c.datagram);
    EXPECT_FALSE(m);
    EXPECT_EQ(errno, EBADMSG);
  }
  const uint8_t one = 0x40;
  errno = 0;
  EXPECT_EQ(CoAPMessage_Parse(&one, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(CoAPMessage_Parse(nullptr, 4), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

// A datagram with a token, options that use every extension form and a payload.
Bytes richDatagram() {
  MessagePtr m(CoAPMessage(COAP_TYPE_CON, COAP_CODE_PUT, 0xbeef, 0));
  const uint8_t token[] = {0xde, 0xad, 0xbe, 0xef, 0x01};
  CoAPMessage_SetToken(m.get(), token, sizeof(token));
  CoAPMessage_AddOptionString(m.get(), COAP_OPTION_URI_PATH, "device");
  CoAPMessage_AddOptionString(m.get(), COAP_OPTION_URI_PATH, "seqno");
  CoAPMessage_AddOptionUint(m.get(), COAP_OPTION_CONTENT_FORMAT, 50);
  CoAPMessage_AddBlockOption(m.get(), COAP_OPTION_BLOCK1, {3, 6, 1});
  CoAPMessage_AddOptionEmpty(m.get(), COAP_OPTION_SIZE1);
  CoAPMessage_AddOptionString(m.get(), COAP_OPTION_URI_SCHEME, std::string(20, 'x').c_str());
  CoAPMessage_AddOptionString(m.get(), 60000, std::string(300, 'y').c_str());
  CoAPMessage_SetPayloadString(m.get(), "payload!");
  return serialize(m.get());
}

TEST(CodecParseTest, EveryPrefixFailsCleanlyOrIsItselfAValidDatagram) {
  const Bytes full = richDatagram();
  ASSERT_FALSE(full.empty());
  // The prefixes that are complete datagrams: the end of the token, the end of each option, and
  // every cut inside the payload that keeps at least one payload byte.
  std::set<size_t> complete;
  {
    MessagePtr m = parse(full);
    ASSERT_TRUE(m);
    size_t pos = 4 + m->tokenLength;
    complete.insert(pos);
    uint32_t previous = 0;
    for (const CoAPOptionRecord* r = m->options.head; r; r = r->next) {
      uint32_t delta = r->number - previous;
      auto ext = [](uint32_t v) { return v < 13 ? 0u : v < 269 ? 1u : 2u; };
      pos += 1 + ext(delta) + ext(r->length) + r->length;
      complete.insert(pos);
      previous = r->number;
    }
    for (size_t p = pos + 2; p <= full.size(); ++p) complete.insert(p);
  }
  for (size_t length = 1; length < full.size(); ++length) {
    SCOPED_TRACE(length);
    Bytes prefix(full.begin(), full.begin() + static_cast<long>(length));
    errno = 0;
    MessagePtr m = parse(prefix);
    if (complete.count(length)) {
      ASSERT_TRUE(m);
      EXPECT_EQ(serialize(m.get()), prefix) << "a valid prefix re-encodes to the same bytes";
    } else {
      EXPECT_FALSE(m);
      EXPECT_EQ(errno, EBADMSG);
    }
  }
}

TEST(CodecParseTest, RunningOptionNumberThatWouldWrapIsRejected) {
  // Options of delta 65804 (nibble 14, extension 0xffff) until the number passes 2^32 - 1.
  Bytes datagram = {0x40, 0x01, 0x00, 0x01};
  const uint64_t step = 65804;
  const uint64_t fit = 0xffffffffULL / step;  // options whose running number still fits
  for (uint64_t i = 0; i < fit; ++i) {
    datagram.insert(datagram.end(), {0xe0, 0xff, 0xff});
  }
  {
    MessagePtr m = parse(datagram);
    ASSERT_TRUE(m) << "the last number " << fit * step << " still fits in 32 bits";
    EXPECT_EQ(m->options.tail->number, fit * step);
  }
  datagram.insert(datagram.end(), {0xe0, 0xff, 0xff});
  errno = 0;
  EXPECT_FALSE(parse(datagram));
  EXPECT_EQ(errno, EBADMSG);
}

// A datagram with `uriPaths` Uri-Path options "p0", "p1", ..., two Content-Format options (the
// second replaces the first) and a payload.
Bytes datagramWithPaths(size_t uriPaths) {
  Bytes d = {0x42, 0x02, 0x00, 0x07, 0xaa, 0xbb};  // CON POST, token aabb
  d.insert(d.end(), {0x31, 'h'});                  // Uri-Host (3)
  for (size_t i = 0; i < uriPaths; ++i) {
    const std::string text = "p" + std::to_string(i);
    d.push_back(static_cast<uint8_t>((i == 0 ? 8 : 0) << 4 | text.size()));  // 3 + 8 = 11
    d.insert(d.end(), text.begin(), text.end());
  }
  d.insert(d.end(), {0x11, 0x00, 0x01, 0x05});  // Content-Format 0, then 5 in its place
  d.insert(d.end(), {0xff, 'b', 'o', 'd', 'y'});
  return d;
}

// A parsed message's options share its allocation; the layers still remove, replace and move
// them between messages (the block layer swaps whole lists). Under the sanitizers any
// bookkeeping fault here is a use after free, a double free or a leak; the reference count
// shows it in every build.
TEST(CodecParseTest, ParsedOptionsAreRemovedReplacedAndMovedLikeAnyOther) {
  for (size_t paths : {size_t{2}, size_t{30}}) {  // the options fit the parser's stack, or not
    SCOPED_TRACE(std::to_string(paths) + " Uri-Path options");
    const Bytes datagram = datagramWithPaths(paths);
    const size_t linked = 1 + paths + 1;  // the replaced Content-Format is not in the list

    // Parsed: the replacement rule held and each linked record holds a reference.
    MessagePtr m = parse(datagram);
    ASSERT_TRUE(m);
    EXPECT_EQ(1 + linked, m->storageRefs);
    std::string expected = "3=h";
    for (size_t i = 0; i < paths; ++i) expected += " 11=p" + std::to_string(i);
    EXPECT_EQ(expected + " 12=<05>", optionSummary(m.get()));

    // Removing and replacing parsed records.
    ASSERT_EQ(0, CoAPMessage_RemoveOption(m.get(), COAP_OPTION_URI_PATH));
    ASSERT_EQ(0, CoAPMessage_AddOptionUint(m.get(), COAP_OPTION_CONTENT_FORMAT, 7));
    EXPECT_EQ(1u + 1u, m->storageRefs) << "only Uri-Host is left of the parsed records";
    EXPECT_EQ("3=h 12=<07>", optionSummary(m.get()));

    // The parsed message's list moves to another message, which outlives it.
    MessagePtr again = parse(datagram);
    MessagePtr other(CoAPMessage(COAP_TYPE_ACK, COAP_CODE_CHANGED, 1, 0));
    CoAPMessage_AddOptionString(other.get(), COAP_OPTION_LOCATION_PATH, "loc");
    std::swap(again->options, other->options);
    again.reset();
    EXPECT_EQ(expected + " 12=<05>", optionSummary(other.get()));
    other->code = COAP_CODE_CONTENT;
    Bytes out = serialize(other.get());
    ASSERT_FALSE(out.empty());
    MessagePtr back = parse(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(optionSummary(other.get()), optionSummary(back.get()));
    ASSERT_EQ(0, CoAPMessage_RemoveOption(other.get(), COAP_OPTION_URI_PATH));
    EXPECT_EQ("3=h 12=<05>", optionSummary(other.get()));
    other.reset();

    // And the other way round: a parsed message outlives the one that took its records.
    MessagePtr third = parse(datagram);
    MessagePtr taker(CoAPMessage(COAP_TYPE_CON, COAP_CODE_GET, 2, 0));
    std::swap(third->options, taker->options);
    EXPECT_EQ(nullptr, third->options.head);
    taker.reset();
    EXPECT_EQ(1u, third->storageRefs) << "the records went with the message that took them";
    size_t length = 0;
    EXPECT_EQ(0, std::memcmp("body", CoAPMessage_GetPayload(third.get(), &length, 0), 4));
  }
}

}  // namespace
