// Text helpers, the CoAP log and the byte buffer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "coap/support/byte_buffer.h"
#include "coap/support/coap_log.h"
#include "coap/support/text_util.h"

namespace {

// The output needs 2n + 1 bytes: three input bytes give six digits plus the NUL, so 7 bytes pass
// and 6 fail with ENOSPC.
TEST(UtilTest, HexEncodeNeedsRoomForDigitsAndNul) {
  const uint8_t bytes[] = {0x00, 0xab, 0x7f};
  char out[7];
  errno = 0;
  EXPECT_EQ(Util_HexEncode(bytes, 3, out, 6), nullptr);
  EXPECT_EQ(errno, ENOSPC);
  ASSERT_EQ(Util_HexEncode(bytes, 3, out, 7), out);
  EXPECT_STREQ(out, "00ab7f");
  errno = 0;
  // A zero count is refused with EINVAL rather than writing an empty string.
  EXPECT_EQ(Util_HexEncode(bytes, 0, out, 7), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(Util_HexEncode(nullptr, 3, out, 7), nullptr);
  EXPECT_EQ(Util_HexEncode(bytes, 3, nullptr, 7), nullptr);
  // A count whose 2n + 1 would wrap must not pass the size check.
  errno = 0;
  // Doubling SIZE_MAX / 2 + 1 wraps to 0, so the wrapped 2n + 1 would be 1 and pass a size of 7.
  // The call must still report ENOSPC.
  EXPECT_EQ(Util_HexEncode(bytes, SIZE_MAX / 2 + 1, out, 7), nullptr);
  EXPECT_EQ(errno, ENOSPC);
}

TEST(UtilTest, HexDigitsAndValues) {
  const char* digits = "0123456789abcdef";
  for (unsigned v = 0; v < 16; ++v) {
    // The digits are lowercase, while Util_HexValue also accepts uppercase letters.
    EXPECT_EQ(Util_HexDigit(v), digits[v]);
    EXPECT_EQ(Util_HexValue(digits[v]), static_cast<int>(v));
  }
  EXPECT_EQ(Util_HexValue('A'), 10);
  EXPECT_EQ(Util_HexValue('F'), 15);
}

TEST(UtilTest, PrintableCaseAndSearch) {
  const uint8_t printable[] = {' ', 'a', '~'};
  const uint8_t control[] = {'a', 0x7f};
  EXPECT_TRUE(Util_IsPrintable(printable, 3));
  EXPECT_FALSE(Util_IsPrintable(control, 2));
  // An empty range and a null pointer are both reported as not printable.
  EXPECT_FALSE(Util_IsPrintable(printable, 0));
  EXPECT_FALSE(Util_IsPrintable(nullptr, 3));

  char word[] = "MiXed-1";
  Util_StrToLower(word);
  EXPECT_STREQ(word, "mixed-1");
  Util_StrToUpper(word);
  EXPECT_STREQ(word, "MIXED-1");
  // A null string is accepted and changes nothing.
  Util_StrToLower(nullptr);

  // The literal holds 'a', 'b', NUL, 'c', so the 'c' at index 3 sits past the NUL.
  const char* t = "ab\0c";
  EXPECT_EQ(Util_StrNChr(t, 2, 'b'), t + 1);
  EXPECT_EQ(Util_StrNChr(t, 1, 'b'), nullptr) << "only the first n characters";
  EXPECT_EQ(Util_StrNChr(t, 4, 'c'), nullptr) << "never past the NUL";
  EXPECT_EQ(Util_StrNChr("", 4, 'a'), nullptr);
  EXPECT_EQ(Util_StrNChr("a", 0, 'a'), nullptr);
}

TEST(UtilTest, SizeAndRateTexts) {
  struct Case {
    uint64_t count;
    const char* size;
  };
  // Counts below 1024 print as whole bytes. From 1024 up they print with two decimals in binary
  // units, e.g. 1536 / 1024 = 1.50 KiB. TiB is the largest unit, so 2^40 * 2048 stays "2048.00
  // TiB".
  const Case cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {1048576, "1.00 MiB"},
      {1073741824ULL * 3, "3.00 GiB"},
      {1099511627776ULL, "1.00 TiB"},
      {1099511627776ULL * 2048, "2048.00 TiB"},
  };
  char out[32];
  for (const Case& c : cases) {
    EXPECT_STREQ(Util_SizeToText(c.count, out, sizeof(out)), c.size) << c.count;
  }
  EXPECT_STREQ(Util_RateToText(1536.0, out, sizeof(out)), "1.50 KiB/s");
  // Rates below 1024 print without decimals, like sizes.
  EXPECT_STREQ(Util_RateToText(12.0, out, sizeof(out)), "12 B/s");
  EXPECT_EQ(Util_SizeToText(1, nullptr, 10), nullptr);
  EXPECT_EQ(Util_SizeToText(1, out, 0), nullptr);
  char tiny[4];
  // With 4 bytes, "1.50 KiB" is cut to its first three characters plus the NUL.
  EXPECT_STREQ(Util_SizeToText(1536, tiny, sizeof(tiny)), "1.5") << "cut, still terminated";
}

// Captures what the CoAP log writes to standard error.
std::string captureStderr(void (*body)()) {
  // Uses googletest's internal stderr capture. Only one capture can be active at a time, hence the
  // per-call helper.
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}

TEST(CoapLogTest, LevelsNamesAndDebugGate) {
  // Levels 0 to 4 name INFO, WARNING, ERROR, CRITICAL and DEBUG; any other level prints "[?]".
  EXPECT_EQ(captureStderr([] { Coap_Log(2, "x=%d", 5); }), "[ERROR] x=5\n");
  EXPECT_EQ(captureStderr([] { Coap_Log(7, "odd"); }), "[?] odd\n");
  EXPECT_EQ(captureStderr([] { Coap_Log(0, "i"); }), "[INFO] i\n");
  EXPECT_EQ(captureStderr([] { Coap_Log(1, "w"); }), "[WARNING] w\n");
  EXPECT_EQ(captureStderr([] { Coap_Log(3, "c"); }), "[CRITICAL] c\n");
  EXPECT_EQ(captureStderr([] { Coap_Log(4, "d"); }), "[DEBUG] d\n");

  // The debug level is process-wide and starts at 0. It is set back to 0 at the end so other tests
  // see the same start.
  ASSERT_EQ(Coap_GetLogLevel(), 0u);
  // Coap_LogDebug(n) writes only when n is at most the level, and returns 1 if it wrote, else 0.
  EXPECT_EQ(captureStderr([] { EXPECT_EQ(Coap_LogDebug(1, "hidden"), 0); }), "");
  Coap_SetLogLevel(1);
  EXPECT_EQ(captureStderr([] { EXPECT_EQ(Coap_LogDebug(1, "shown %s", "now"), 1); }),
            "[DEBUG] shown now\n");
  EXPECT_EQ(captureStderr([] { EXPECT_EQ(Coap_LogDebug(2, "deeper"), 0); }), "");
  Coap_SetLogLevel(0);
}

// A peer's text in a message: the layer's lines are one line each, whatever the text holds
// (the full table of bytes is in tests/logline; here the writer is shown to use it).
TEST(CoapLogTest, OneLineInOneLineOut) {
  struct Case {
    const char* text;
    const char* line;
  };
  // Control bytes, DEL and the bytes in the fourth case become \xNN. Valid UTF-8 ("café") and a
  // literal backslash-x already in the text pass unchanged.
  const Case cases[] = {
      {"bad\n[ERROR] forged", "[ERROR] bad\\x0a[ERROR] forged\n"},
      {"cr\rlf", "[ERROR] cr\\x0dlf\n"},
      {"\x1b]0;title\x07", "[ERROR] \\x1b]0;title\\x07\n"},
      {"del\x7f c1\xc2\x85 bad\xff", "[ERROR] del\\x7f c1\\xc2\\x85 bad\\xff\n"},
      {"caf\xc3\xa9 \\x0a", "[ERROR] caf\xc3\xa9 \\x0a\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    Coap_Log(COAP_LOG_ERROR, "%s", c.text);
    Coap_LogDebug(0, "%s", c.text);
    // The expected debug line reuses the error line from its first ']'. For example, "[ERROR]
    // cr\x0dlf\n" yields "[DEBUG] cr\x0dlf\n".
    EXPECT_EQ(std::string(c.line) + "[DEBUG]" + (std::strchr(c.line, ']') + 1),
              testing::internal::GetCapturedStderr())
        << c.text;
  }
}

// The layer takes no lock for its lines: each must still reach standard error in one piece.
TEST(CoapLogTest, LinesOfSeveralThreadsStayWhole) {
  // A 200-character tail makes each line long enough that an interleaved write would break the
  // pattern match.
  const std::string filler(200, 'z');
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &filler] {
      for (int i = 0; i < 300; ++i)
        Coap_Log(COAP_LOG_ERROR, "thread %d line %d %s", t, i, filler.c_str());
    });
  }
  for (std::thread& th : threads) th.join();
  const std::string out = testing::internal::GetCapturedStderr();
  const std::regex line("\\[ERROR\\] thread \\d line \\d+ z{200}");
  size_t count = 0;
  // Each piece up to a newline must match the whole pattern. A trailing piece without a newline
  // fails the ASSERT_NE.
  for (size_t pos = 0; pos < out.size();) {
    const size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    ASSERT_TRUE(std::regex_match(out.substr(pos, nl - pos), line)) << out.substr(pos, nl - pos);
    ++count;
    pos = nl + 1;
  }
  // 8 threads × 300 lines each.
  EXPECT_EQ(2400u, count);
}

TEST(ByteBufferTest, AppendsRefuseEmptyInputAndKeepTheBuffer) {
  ByteBuffer* b = ByteBuffer_New();
  ASSERT_NE(b, nullptr);
  // length is preset to 99, so the check below shows that a Get with no data leaves it alone.
  size_t length = 99;
  errno = 0;
  EXPECT_EQ(ByteBuffer_Get(b, &length, false), nullptr);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(length, 99u) << "length untouched without data";

  ASSERT_EQ(ByteBuffer_AppendString(b, "ab"), 0);
  struct Refusal {
    const char* name;
    int rc;
    int error;  // errno cleared before the call, read after it (a braced list runs in order)
  };
  // A braced initializer list evaluates its elements left to right. So errno is cleared, the call
  // runs, and errno is read, in that order for each row.
  const Refusal refusals[] = {
      {"empty string", (errno = 0, ByteBuffer_AppendString(b, "")), errno},
      {"NULL string", (errno = 0, ByteBuffer_AppendString(b, nullptr)), errno},
      {"zero count", (errno = 0, ByteBuffer_Append(b, "x", 0)), errno},
      {"NULL bytes", (errno = 0, ByteBuffer_Append(b, nullptr, 3)), errno},
      {"empty format result", (errno = 0, ByteBuffer_AppendFormat(b, "%s", "")), errno},
      {"NULL format", (errno = 0, ByteBuffer_AppendFormat(b, nullptr)), errno},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(r.rc, -1) << r.name;
    EXPECT_EQ(r.error, EINVAL) << r.name;
  }
  EXPECT_EQ(b->length, 2u) << "refused appends leave the buffer as it was";

  // "-%03d" with 7 appends "-007", and the explicit 0 byte makes the buffer a C string: "ab-007"
  // plus NUL is 7 bytes.
  ASSERT_EQ(ByteBuffer_AppendFormat(b, "-%03d", 7), 0);
  ASSERT_EQ(ByteBuffer_AppendByte(b, 0), 0);
  uint8_t* own = ByteBuffer_Get(b, &length, false);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(length, 7u);
  EXPECT_STREQ(reinterpret_cast<char*>(own), "ab-007");
  // With copy set to true, a separate allocation comes back that the caller frees with std::free;
  // a null length pointer is accepted.
  uint8_t* copy = ByteBuffer_Get(b, nullptr, true);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, own);
  EXPECT_EQ(std::memcmp(copy, own, 7), 0);
  std::free(copy);

  // Growth across many appends keeps every byte.
  std::string expected = "ab-007";
  expected.push_back('\0');
  for (int i = 0; i < 5000; ++i) {
    // The cast wraps i modulo 256, so the byte values repeat while growth is exercised across
    // reallocations.
    ASSERT_EQ(ByteBuffer_AppendByte(b, static_cast<uint8_t>(i)), 0);
    expected.push_back(static_cast<char>(i));
  }
  ASSERT_EQ(b->length, expected.size());
  EXPECT_EQ(std::memcmp(b->data, expected.data(), expected.size()), 0);

  ASSERT_EQ(ByteBuffer_Reset(b), 0);
  EXPECT_EQ(b->length, 0u);
  // After Reset the buffer is empty, so Get returns nullptr again.
  EXPECT_EQ(ByteBuffer_Get(b, nullptr, false), nullptr);
  ByteBuffer_Free(b);
  // Freeing nullptr does nothing, while the other calls report -1 for a null buffer.
  ByteBuffer_Free(nullptr);
  EXPECT_EQ(ByteBuffer_Append(nullptr, "x", 1), -1);
  EXPECT_EQ(ByteBuffer_Reset(nullptr), -1);
}

TEST(ByteBufferTest, DumpWritesOneLinePerByte) {
  ByteBuffer* b = ByteBuffer_New();
  ASSERT_NE(b, nullptr);
  char* text = nullptr;
  size_t size = 0;
  // open_memstream gathers everything Dump writes. text and size are valid only after fclose.
  FILE* stream = open_memstream(&text, &size);
  errno = 0;
  // An empty buffer still returns 0 after writing "buf is empty" and setting errno to ENODATA.
  // Each byte then gets its offset, hex value and character.
  EXPECT_EQ(ByteBuffer_Dump(b, stream), 0);
  EXPECT_EQ(errno, ENODATA);
  ASSERT_EQ(ByteBuffer_AppendString(b, "Az"), 0);
  EXPECT_EQ(ByteBuffer_Dump(b, stream), 0);
  std::fclose(stream);
  EXPECT_EQ(std::string(text, size), "buf is empty\n0x0:\t0x41 A\n0x1:\t0x7a z\n");
  std::free(text);
  ByteBuffer_Free(b);
}

}  // namespace
