// Options: the replacement rule, unsigned and block encodings, reading, copying and the names.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coap/message_test_util.h"
#include "coap/wire/coap_message.h"

namespace {

using coaptest::MessagePtr;
using coaptest::optionSummary;

MessagePtr fresh() { return MessagePtr(CoAPMessage(COAP_TYPE_CON, COAP_CODE_GET, 1, 0)); }

// Each case is judged by the summary, which lists records in list order as number=value. So a case
// fixes both which values survive and where they sit. A single-valued number added again loses its
// earlier record and the new one goes to the end, as in case three, where 12 moves behind 11.
TEST(OptionTest, ReplacementRuleTable) {
  // Each case adds options in order and states the list that must result.
  struct Add {
    uint32_t number;
    const char* value;
  };
  struct Case {
    const char* name;
    std::vector<Add> adds;
    const char* want;
  };
  // Case four adds each of the seven numbers the table treats as repeatable twice, and every pair
  // survives in insertion order, even 8's values l then k, so nothing sorts values. The cases with
  // 3004, 2111 and 65000 show that private and unnamed numbers follow the single-valued rule.
  const Case cases[] = {
      {"single-valued keeps the newest", {{12, "\x00"}, {12, "2"}}, "12=2"},
      {"repeatable keeps order", {{11, "a"}, {11, "b"}}, "11=a 11=b"},
      {"replacement moves to the tail", {{12, "1"}, {11, "a"}, {12, "3"}}, "11=a 12=3"},
      {"all seven repeatables",
       {{1, "m"},
        {1, "n"},
        {4, "e"},
        {4, "f"},
        {8, "l"},
        {8, "k"},
        {15, "q"},
        {15, "r"},
        {20, "s"},
        {20, "t"},
        {3036, "c"},
        {3036, "d"}},
       "1=m 1=n 4=e 4=f 8=l 8=k 15=q 15=r 20=s 20=t 3036=c 3036=d"},
      {"private single-valued",
       {{3004, "x"}, {3004, "y"}, {2111, "1"}, {2111, "2"}},
       "3004=y 2111=2"},
      {"unknown numbers are single-valued", {{65000, "a"}, {65000, "b"}}, "65000=b"},
  };
  // All cases share the same assertions, so SCOPED_TRACE labels any failure with the case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessagePtr m = fresh();
    for (const Add& a : c.adds) {
      // ASSERT ends the case at the first refused add, so the summary check never reports a
      // half-built list.
      ASSERT_EQ(CoAPMessage_AddOptionString(m.get(), a.number, a.value), 0);
    }
    EXPECT_EQ(optionSummary(m.get()), c.want);
  }
}

TEST(OptionTest, ContentFormatZeroThenFiftyLeavesOneByteFifty) {
  // Content-Format is single-valued, so the second add must replace the zero value rather than
  // follow it. 50 fits in one byte.
  MessagePtr m = fresh();
  ASSERT_EQ(CoAPMessage_AddOptionUint(m.get(), COAP_OPTION_CONTENT_FORMAT, 0), 0);
  ASSERT_EQ(CoAPMessage_AddOptionUint(m.get(), COAP_OPTION_CONTENT_FORMAT, 50), 0);
  size_t length = 0;
  const uint8_t* value = CoAPMessage_GetOption(m.get(), COAP_OPTION_CONTENT_FORMAT, &length);
  ASSERT_NE(value, nullptr);
  ASSERT_EQ(length, 1u);
  EXPECT_EQ(value[0], 50);
  // Head equal to tail means the list holds exactly one record.
  EXPECT_EQ(m->options.head, m->options.tail) << "exactly one option";
}

// Values use the fewest big-endian bytes. For example, 65536 is 0x010000, so it takes three bytes
// 01 00 00, while 0 takes none and is stored with a null value pointer.
TEST(OptionTest, UnsignedEncodingBoundaries) {
  struct Case {
    uint32_t value;
    std::vector<uint8_t> bytes;  // minimal big-endian form
  };
  const Case cases[] = {
      {0, {}},
      {1, {0x01}},
      {255, {0xff}},
      {256, {0x01, 0x00}},
      {65535, {0xff, 0xff}},
      {65536, {0x01, 0x00, 0x00}},
      {16777215, {0xff, 0xff, 0xff}},
      {16777216, {0x01, 0x00, 0x00, 0x00}},
      {0xffffffff, {0xff, 0xff, 0xff, 0xff}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    MessagePtr m = fresh();
    // Each case uses a new message, so the head is the record just added.
    ASSERT_EQ(CoAPMessage_AddOptionUint(m.get(), COAP_OPTION_MAX_AGE, c.value), 0);
    const CoAPOptionRecord* r = m->options.head;
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->length, c.bytes.size());
    if (r->length > 0) {
      EXPECT_EQ(std::memcmp(r->value, c.bytes.data(), r->length), 0);
    } else {
      EXPECT_EQ(r->value, nullptr);
    }
    // Seeded with a value no case uses, so a read that leaves it untouched cannot pass.
    uint32_t back = 12345;
    ASSERT_EQ(CoAPMessage_GetOptionUint(m.get(), COAP_OPTION_MAX_AGE, &back), 0);
    EXPECT_EQ(back, c.value);
  }
}

// Errors come back as a return value plus errno: ENOENT when the number is absent, ENODATA when it
// is present but empty, and EBADMSG when a value is too long to decode. errno is cleared before
// each call so a stale code cannot satisfy a check.
TEST(OptionTest, ReadingAbsentEmptyAndOverlongValues) {
  MessagePtr m = fresh();
  uint32_t value = 0;
  CoAPBlockValue block{};
  size_t length = 0;

  errno = 0;
  EXPECT_EQ(CoAPMessage_GetOption(m.get(), COAP_OPTION_ETAG, &length), nullptr);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(CoAPMessage_GetOptionUint(m.get(), COAP_OPTION_ETAG, &value), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(CoAPMessage_GetOptionString(m.get(), COAP_OPTION_ETAG, nullptr), nullptr);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(CoAPMessage_RemoveOption(m.get(), COAP_OPTION_ETAG), -1);
  EXPECT_EQ(errno, ENOENT);

  ASSERT_EQ(CoAPMessage_AddOptionEmpty(m.get(), COAP_OPTION_IF_NONE_MATCH), 0);
  errno = 0;
  EXPECT_EQ(CoAPMessage_GetOption(m.get(), COAP_OPTION_IF_NONE_MATCH, &length), nullptr);
  EXPECT_EQ(errno, ENODATA);
  errno = 0;
  EXPECT_EQ(CoAPMessage_GetOptionString(m.get(), COAP_OPTION_IF_NONE_MATCH, nullptr), nullptr);
  EXPECT_EQ(errno, ENODATA);
  // Unlike GetOption, the unsigned reader takes a zero-length value as the number 0, which matches
  // how 0 is encoded.
  ASSERT_EQ(CoAPMessage_GetOptionUint(m.get(), COAP_OPTION_IF_NONE_MATCH, &value), 0);
  EXPECT_EQ(value, 0u) << "an empty value reads as 0";

  const uint8_t five[] = {1, 2, 3, 4, 5};
  // Five bytes is one more than a 32-bit value can hold, so both the block reader and the unsigned
  // reader refuse it.
  ASSERT_EQ(CoAPMessage_AddOptionOpaque(m.get(), COAP_OPTION_BLOCK2, five, 5), 0);
  errno = 0;
  EXPECT_EQ(CoAPMessage_GetBlockOption(m.get(), COAP_OPTION_BLOCK2, &block), -1);
  EXPECT_EQ(errno, EBADMSG);
  errno = 0;
  EXPECT_EQ(CoAPMessage_GetOptionUint(m.get(), COAP_OPTION_BLOCK2, &value), -1);
  EXPECT_EQ(errno, EBADMSG);

  // A null value pointer is refused when the length is nonzero, and the string form refuses null
  // outright.
  EXPECT_EQ(CoAPMessage_AddOptionOpaque(m.get(), 1, nullptr, 3), -1) << "NULL bytes, length 3";
  EXPECT_EQ(CoAPMessage_AddOptionString(m.get(), 1, nullptr), -1);
}

TEST(OptionTest, GetOptionStringStopsAtTheFirstNul) {
  MessagePtr m = fresh();
  const uint8_t value[] = {'a', 'b', 0, 'c'};
  // All four bytes are stored, but the string reader copies only up to the first zero byte and
  // reports that length, 2, not 4. The caller frees the returned text with free.
  ASSERT_EQ(CoAPMessage_AddOptionOpaque(m.get(), COAP_OPTION_URI_HOST, value, 4), 0);
  size_t length = 0;
  char* text = CoAPMessage_GetOptionString(m.get(), COAP_OPTION_URI_HOST, &length);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "ab");
  EXPECT_EQ(length, 2u);
  std::free(text);
}

TEST(OptionTest, BlockValuesEncodeAndDecode) {
  struct Case {
    CoAPBlockValue block;
    std::vector<uint8_t> bytes;  // num << 4 | more << 3 | szx, minimal big-endian
  };
  // Fields are given as num, szx, more. Worked example for the fourth case: 15 << 4 is 240, more
  // adds 8 and szx adds 2, so 250 is 0xfa. Block 16 gives 256 | 6, the two bytes 01 06.
  const Case cases[] = {
      {{0, 0, 0}, {}},               // the empty value
      {{0, 6, 1}, {0x0e}},           // block 0, more, 1024 bytes
      {{1, 6, 0}, {0x16}},           // block 1, last, 1024 bytes
      {{15, 2, 1}, {0xfa}},          // largest one-byte value
      {{16, 6, 0}, {0x01, 0x06}},    // first two-byte value
      {{4095, 7, 1}, {0xff, 0xff}},  // largest two-byte value
      {{4096, 0, 0}, {0x01, 0x00, 0x00}},
      {{0xfffff, 6, 1}, {0xff, 0xff, 0xfe}},  // RFC 7959's largest block number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block.num);
    MessagePtr m = fresh();
    // A Block1 of 77 is added first, so every case also checks that the block add replaces the
    // earlier record of the same number.
    ASSERT_EQ(CoAPMessage_AddOptionUint(m.get(), COAP_OPTION_BLOCK1, 77), 0);
    ASSERT_EQ(CoAPMessage_AddBlockOption(m.get(), COAP_OPTION_BLOCK1, c.block), 0);
    ASSERT_EQ(m->options.head, m->options.tail) << "earlier Block1 removed";
    const CoAPOptionRecord* r = m->options.head;
    ASSERT_EQ(r->length, c.bytes.size());
    if (r->length > 0) {
      EXPECT_EQ(std::memcmp(r->value, c.bytes.data(), r->length), 0);
    }
    // Seeded with 99s so that any field the reader fails to write shows as a mismatch.
    CoAPBlockValue back{99, 99, 99};
    ASSERT_EQ(CoAPMessage_GetBlockOption(m.get(), COAP_OPTION_BLOCK1, &back), 0);
    EXPECT_EQ(back.num, c.block.num);
    EXPECT_EQ(back.szx, c.block.szx);
    EXPECT_EQ(back.more, c.block.more);
  }
  MessagePtr m = fresh();
  // szx must fit three bits and more must be 0 or 1. A num of 0x10000000 shifted left by four
  // would need more than 32 bits. All three are refused.
  EXPECT_EQ(CoAPMessage_AddBlockOption(m.get(), COAP_OPTION_BLOCK2, {0, 8, 0}), -1) << "szx 8";
  EXPECT_EQ(CoAPMessage_AddBlockOption(m.get(), COAP_OPTION_BLOCK2, {0, 0, 2}), -1) << "more 2";
  EXPECT_EQ(CoAPMessage_AddBlockOption(m.get(), COAP_OPTION_BLOCK2, {0x10000000, 0, 0}), -1);
}

TEST(OptionTest, GetOptionsCopyOptionAndForEach) {
  MessagePtr m = fresh();
  // Content-Format sits between the two Uri-Path records, so lookups must skip a record of another
  // number and still keep a before b.
  CoAPMessage_AddOptionString(m.get(), COAP_OPTION_URI_PATH, "a");
  CoAPMessage_AddOptionUint(m.get(), COAP_OPTION_CONTENT_FORMAT, 50);
  CoAPMessage_AddOptionString(m.get(), COAP_OPTION_URI_PATH, "b");

  // GetOptions links the records of one number into list in order and in both directions. They are
  // released with CoAPOptionList_Free, which must leave head and tail null.
  CoAPOptionList list{};
  ASSERT_EQ(CoAPMessage_GetOptions(m.get(), COAP_OPTION_URI_PATH, &list), 0);
  ASSERT_NE(list.head, nullptr);
  EXPECT_EQ(list.head->value[0], 'a');
  ASSERT_NE(list.head->next, nullptr);
  EXPECT_EQ(list.head->next->value[0], 'b');
  EXPECT_EQ(list.tail, list.head->next);
  EXPECT_EQ(list.tail->prev, list.head);
  errno = 0;
  EXPECT_EQ(CoAPMessage_GetOptions(m.get(), COAP_OPTION_ETAG, &list), -1);
  EXPECT_EQ(errno, ENOENT);
  CoAPOptionList_Free(&list);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);

  MessagePtr dest = fresh();
  ASSERT_EQ(CoAPMessage_CopyOption(dest.get(), m.get(), COAP_OPTION_URI_PATH), 0);
  EXPECT_EQ(optionSummary(dest.get()), "11=a") << "only the first of a repeated number";
  ASSERT_EQ(CoAPMessage_CopyOption(dest.get(), m.get(), COAP_OPTION_CONTENT_FORMAT), 0);
  errno = 0;
  EXPECT_EQ(CoAPMessage_CopyOption(dest.get(), m.get(), COAP_OPTION_ETAG), -1);
  EXPECT_EQ(errno, ENOENT);
  // Content-Format 50 is one byte whose character is '2', which is how the summary shows it.
  EXPECT_EQ(optionSummary(dest.get()), "11=a 12=2");

  struct Visit {
    std::string seen;
    int stopAt;
  };
  // The visitor returns 1 to go on and 0 to stop. ForEachOption returns 1 when it reached the end
  // and 0 when a visitor stopped it, and it flags the final record through isLast.
  auto visitor = [](uint32_t number, const uint8_t*, uint32_t length, bool isLast, void* arg) {
    auto* v = static_cast<Visit*>(arg);
    v->seen += std::to_string(number) + ":" + std::to_string(length) + (isLast ? "L " : " ");
    // With stopAt 1, the first entry already makes seen longer than one character, so only the
    // first record is visited. stopAt 1000 is never reached.
    return v->seen.size() >= static_cast<size_t>(v->stopAt) ? 0 : 1;
  };
  Visit all{"", 1000};
  EXPECT_EQ(CoAPMessage_ForEachOption(m.get(), visitor, &all), 1);
  EXPECT_EQ(all.seen, "11:1 12:1 11:1L ");
  Visit stop{"", 1};
  EXPECT_EQ(CoAPMessage_ForEachOption(m.get(), visitor, &stop), 0);
  EXPECT_EQ(stop.seen, "11:1 ");
  MessagePtr empty = fresh();
  Visit none{"", 1};
  // On a message without options the visitor is never called, and the walk still counts as
  // finished.
  EXPECT_EQ(CoAPMessage_ForEachOption(empty.get(), visitor, &none), 1);
  EXPECT_EQ(none.seen, "");

  // Both Uri-Path records, a and b, go, leaving only Content-Format.
  ASSERT_EQ(CoAPMessage_RemoveOption(m.get(), COAP_OPTION_URI_PATH), 0);
  EXPECT_EQ(optionSummary(m.get()), "12=2");
}

TEST(OptionTest, StandaloneRecords) {
  const uint8_t v[] = {9, 8};
  // The record keeps its own value buffer, so r->value differs from the caller's array. Clone
  // yields a second record with the same number, length and bytes.
  CoAPOptionRecord* r = CoAPOption_New(3001, v, 2);
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r->value, v);
  CoAPOptionRecord* c = CoAPOption_Clone(r);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->number, 3001u);
  EXPECT_EQ(c->length, 2u);
  EXPECT_EQ(std::memcmp(c->value, v, 2), 0);
  CoAPOption_Free(r);
  CoAPOption_Free(c);
  // Free accepts null.
  CoAPOption_Free(nullptr);
  // As with the message adders, a null value is refused unless the length is 0, in which case the
  // record has no value pointer.
  EXPECT_EQ(CoAPOption_New(1, nullptr, 1), nullptr);
  CoAPOptionRecord* e = CoAPOption_New(1, nullptr, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->value, nullptr);
  CoAPOption_Free(e);
}

TEST(OptionTest, SecureAndProxySecurityId) {
  MessagePtr m = fresh();
  // The secure state lives in Uri-Scheme, 2111, read as an unsigned value. The starting true
  // proves IsSecure writes false when the option is absent.
  bool secure = true;
  ASSERT_EQ(CoAPMessage_IsSecure(m.get(), &secure), 0);
  EXPECT_FALSE(secure);
  ASSERT_EQ(CoAPMessage_SetSecure(m.get(), true), 0);
  // Calling twice must still leave one record, since 2111 is single-valued.
  ASSERT_EQ(CoAPMessage_SetSecure(m.get(), true), 0);
  EXPECT_EQ(optionSummary(m.get()), "2111=<01>");
  ASSERT_EQ(CoAPMessage_IsSecure(m.get(), &secure), 0);
  EXPECT_TRUE(secure);
  // Turning secure off removes the option entirely instead of storing 0.
  ASSERT_EQ(CoAPMessage_SetSecure(m.get(), false), 0);
  EXPECT_EQ(m->options.head, nullptr);
  ASSERT_EQ(CoAPMessage_SetSecure(m.get(), false), 0) << "off without the option is fine";

  CoAPMessage_AddOptionEmpty(m.get(), COAP_OPTION_URI_SCHEME);
  ASSERT_EQ(CoAPMessage_IsSecure(m.get(), &secure), 0);
  EXPECT_FALSE(secure) << "empty Uri-Scheme is 0";
  const uint8_t five[] = {0, 0, 0, 0, 1};
  // This replaces the empty Uri-Scheme, and five bytes cannot be read as a 32-bit value.
  CoAPMessage_AddOptionOpaque(m.get(), COAP_OPTION_URI_SCHEME, five, 5);
  errno = 0;
  EXPECT_EQ(CoAPMessage_IsSecure(m.get(), &secure), -1);
  EXPECT_EQ(errno, EBADMSG);

  ASSERT_EQ(CoAPMessage_SetProxySecurityId(m.get(), 7), 0);
  // 0x1234 replaces 7 in 3004 as the two minimal bytes 12 34. The five-byte Uri-Scheme added
  // earlier stays in front.
  ASSERT_EQ(CoAPMessage_SetProxySecurityId(m.get(), 0x1234), 0);
  uint32_t id = 0;
  ASSERT_EQ(CoAPMessage_GetProxySecurityId(m.get(), &id), 0);
  EXPECT_EQ(id, 0x1234u);
  EXPECT_EQ(optionSummary(m.get()), "2111=<0000000001> 3004=<1234>");
}

TEST(OptionTest, OptionAndCodeNames) {
  // OptionName writes into the caller's buffer and returns it. A number without a name comes out
  // as lowercase hex with a 0x prefix, such as 65535 as 0xffff.
  char buffer[64];
  struct Case {
    uint32_t number;
    const char* name;
  };
  const Case cases[] = {{1, "If-Match"},      {11, "Uri-Path"},           {60, "Size1"},
                        {2111, "Uri-Scheme"}, {3002, "Window-Changable"}, {4005, "Coaps-Uri"},
                        {2, "0x2"},           {65535, "0xffff"}};
  for (const Case& c : cases) {
    EXPECT_STREQ(CoAPMessage_OptionName(c.number, buffer, sizeof(buffer)), c.name);
  }
  char tiny[4];
  // A four-byte buffer holds three characters plus the terminator, so the name is cut to Sel.
  EXPECT_STREQ(CoAPMessage_OptionName(3001, tiny, sizeof(tiny)), "Sel") << "cut and terminated";
  // A null buffer or a zero size gives null.
  EXPECT_EQ(CoAPMessage_OptionName(1, nullptr, 4), nullptr);
  EXPECT_EQ(CoAPMessage_OptionName(1, buffer, 0), nullptr);

  // A code packs the class in its top three bits and the detail in the low five, so 0x45 is 2.05,
  // 0x84 is 4.04 and 0xa5 is 5.05. 0x87 has no name and gives null.
  EXPECT_STREQ(CoAPMessage_CodeName(0x45), "Content");
  EXPECT_STREQ(CoAPMessage_CodeName(0x84), "Not Found");
  EXPECT_STREQ(CoAPMessage_CodeName(0xa5), "Proxying not supported");
  EXPECT_EQ(CoAPMessage_CodeName(0x87), nullptr);
}

}  // namespace
