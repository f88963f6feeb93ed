// Diagnostic text forms of messages and codes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "coap/message_test_util.h"
#include "coap/wire/coap_codec.h"

namespace {

using coaptest::MessagePtr;

// Renders into a ByteBuffer whose length counts the trailing NUL; the std::string constructor
// copies up to that first NUL.
std::string textOf(const struct CoAPMessage* m) {
  ByteBuffer* b = ByteBuffer_New();
  EXPECT_EQ(CoAPMessage_ToText(m, b), 0);
  EXPECT_GT(b->length, 0u);
  EXPECT_EQ(b->data[b->length - 1], 0) << "the text is NUL-terminated";
  std::string text(reinterpret_cast<char*>(b->data));
  ByteBuffer_Free(b);
  return text;
}

// A token with non-printable bytes is shown as hex, each byte followed by a space. A zero-length
// option value prints as "empty", and a printable payload is quoted.
TEST(CodecTextTest, AckContentWithBinaryTokenEmptyOptionAndPayload) {
  MessagePtr m(CoAPMessage(COAP_TYPE_ACK, COAP_CODE_CONTENT, 7, 0));
  const uint8_t token[] = {0x01, 0x02};
  CoAPMessage_SetToken(m.get(), token, 2);
  CoAPMessage_AddOptionUint(m.get(), COAP_OPTION_CONTENT_FORMAT, 0);
  CoAPMessage_SetPayloadString(m.get(), "ok");
  EXPECT_EQ(textOf(m.get()),
            "ACK 2.05 (Content) [id7]\n"
            "Token: 01 02 \n"
            "Option Content-Format: empty\n"
            "Payload: \"ok\"\n");
}

TEST(CodecTextTest, PrintableTokenUnnamedOptionAndBinaryPayload) {
  // Code 0xc0 is class 6 detail 00, which has no name, so no parenthesised name follows. Option
  // 9999 has no name either and is shown by its number in hex, 0x270f.
  MessagePtr m(CoAPMessage(COAP_TYPE_CON, 0xc0, 65535, 0));
  const uint8_t token[] = {'t', 'k'};
  CoAPMessage_SetToken(m.get(), token, 2);
  CoAPMessage_AddOptionString(m.get(), COAP_OPTION_URI_PATH, "info");
  const uint8_t raw[] = {0x00, 0xff};
  CoAPMessage_AddOptionOpaque(m.get(), 9999, raw, 2);
  CoAPMessage_SetPayload(m.get(), raw, 2);
  EXPECT_EQ(textOf(m.get()),
            "CON 6.00 [id65535]\n"
            "Token: \"tk\"\n"
            "Option Uri-Path: \"info\"\n"
            "Option 0x270f: 00 ff \n"
            "Payload: 00 ff \n");

  // open_memstream collects what Print writes. fclose flushes and sets out and size, and the
  // stream must hold the same text as ToText, without the NUL.
  char* out = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&out, &size);
  EXPECT_EQ(CoAPMessage_Print(m.get(), stream), 0);
  std::fclose(stream);
  EXPECT_EQ(std::string(out, size), textOf(m.get()));
  std::free(out);

  ByteBuffer* b = ByteBuffer_New();
  errno = 0;
  EXPECT_EQ(CoAPMessage_ToText(nullptr, b), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(CoAPMessage_ToText(m.get(), nullptr), -1);
  ByteBuffer_Free(b);
}

// Mode 0 gives class.detail, mode 1 gives the name and falls back to class.detail when there is
// none, and mode 2 gives both. For example, 0x5f is 2*32+31, so class 2 detail 31.
TEST(CodecTextTest, CodeTexts) {
  struct Case {
    uint32_t code;
    int mode;
    const char* text;
  };
  const Case cases[] = {
      {0x5f, 2, "2.31 (Continue)"},
      {0x42, 0, "2.02"},
      {0xc0, 1, "6.00"},
      {0xc0, 2, "6.00"},
      {0x84, 0, "4.04"},
      {0x84, 1, "Not Found"},
      {0x45, 2, "2.05 (Content)"},
      {0x00, 2, "0.00 (Empty)"},
      {0xff, 2, "7.31"},
  };
  char buffer[50];
  for (const Case& c : cases) {
    EXPECT_STREQ(CoAPMessage_CodeText(c.code, buffer, sizeof(buffer), c.mode), c.text)
        << c.code << " mode " << c.mode;
  }
  char small[6];
  // A 6-byte buffer keeps five characters plus the NUL, so "2.05 (Content)" is cut to "2.05 ".
  EXPECT_STREQ(CoAPMessage_CodeText(0x45, small, sizeof(small), 2), "2.05 ") << "cut to size - 1";
  errno = 0;
  EXPECT_EQ(CoAPMessage_CodeText(0x45, nullptr, 5, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // A zero size is refused too, returning NULL.
  EXPECT_EQ(CoAPMessage_CodeText(0x45, buffer, 0, 0), nullptr);

  MessagePtr m(CoAPMessage(COAP_TYPE_ACK, COAP_CODE_NOT_FOUND, 1, 0));
  // GetCodeText gives the mode-2 form of the message's code, and NULL for a NULL message.
  EXPECT_STREQ(CoAPMessage_GetCodeText(m.get(), buffer, sizeof(buffer)), "4.04 (Not Found)");
  EXPECT_EQ(CoAPMessage_GetCodeText(nullptr, buffer, sizeof(buffer)), nullptr);
}

}  // namespace
