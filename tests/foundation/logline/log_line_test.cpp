/*
 * Checks how log lines are built from untrusted text. `neutralise` keeps printable ASCII and
 * well-formed UTF-8 but turns C0 controls, DEL, and the C1, line-separator and bidi code points
 * into per-byte "\xHH" escapes, along with any malformed or cut UTF-8 sequence. `neutraliseInto`
 * writes the same text into a caller's buffer and stops before any character that would not fit
 * whole. `Line` joins a prefix, the neutralised message cut at `kMaxMessageBytes`, a suffix and
 * exactly one line feed. `leftOutSuffix` builds the " (N more left out)" suffix.
 */
#include "foundation/logline/log_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

// One table row: `in` is the raw input, held as a `std::string` so that it can contain a NUL, and
// `out` is the text both forms must produce.
struct NeutraliseCase {
  const char* name;
  std::string in;
  std::string out;
};

// What happens to each kind of byte: printable ASCII and well-formed UTF-8 stay, anything a
// terminal or a viewer acts upon becomes "\xHH" per byte.
const NeutraliseCase kCases[] = {
    {"printable ASCII", "RelayLoop: handling request id=7 path=/info",
     "RelayLoop: handling request id=7 path=/info"},
    {"line feed", "a\nb", "a\\x0ab"},
    {"carriage return", "a\rb", "a\\x0db"},
    {"forged line", "x\n2026-01-01T00:00:00Z [INFO ] forged",
     "x\\x0a2026-01-01T00:00:00Z [INFO ] forged"},
    {"escape sequence", "\x1b[31mred", "\\x1b[31mred"},
    {"tab", "a\tb", "a\\x09b"},
    {"DEL", "a\x7f", "a\\x7f"},
    {"NUL inside the text", "a\0b"s, "a\\x00b"},
    {"backslash stays", "\\\\.\\pipe\\corvane", "\\\\.\\pipe\\corvane"},
    {"escaped before, not again", "id=\\x0a\\\\", "id=\\x0a\\\\"},
    {"UTF-8 stays", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80",
     "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"},
    {"C1 control NEL",
     "a\xc2\x85"
     "b",
     "a\\xc2\\x85b"},
    {"C1 control CSI",
     "\xc2\x9b"
     "2J",
     "\\xc2\\x9b2J"},
    {"line separator",
     "a\xe2\x80\xa8"
     "b",
     "a\\xe2\\x80\\xa8b"},
    {"paragraph separator", "\xe2\x80\xa9", "\\xe2\\x80\\xa9"},
    {"bidi override",
     "\xe2\x80\xae"
     "cba",
     "\\xe2\\x80\\xaecba"},
    {"bidi isolate", "\xe2\x81\xa6", "\\xe2\\x81\\xa6"},
    {"stray continuation byte",
     "a\x80"
     "b",
     "a\\x80b"},
    {"byte never in UTF-8", "\xff\xfe", "\\xff\\xfe"},
    {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
    {"overlong three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"sequence cut at the end", "ok\xe2\x80", "ok\\xe2\\x80"},
    {"sequence cut by ASCII",
     "\xe2\x80"
     "a",
     "\\xe2\\x80a"},
    {"empty", "", ""},
};

TEST(Neutralise, EachKindOfByte) {
  for (const NeutraliseCase& c : kCases) {
    EXPECT_EQ(c.out, logline::neutralise(c.in)) << c.name;
    // Every expected output here fits well within 256 bytes, so the bounded form never cuts and
    // must match `neutralise` byte for byte.
    char buffer[256];
    const size_t n = logline::neutraliseInto(c.in, buffer, sizeof buffer);
    EXPECT_EQ(c.out, std::string(buffer, n)) << c.name;
  }
}

// Every C0 control and DEL, alone between two letters: the result is one printable line.
TEST(Neutralise, EveryControlCharacterBecomesItsHexEscape) {
  // Covers bytes 0x00 through 0x1f; "%02x" gives two lower-case hex digits, so b = 9 expects
  // "a\x09b".
  for (int b = 0; b < 0x20; ++b) {
    const std::string in = "a"s + static_cast<char>(b) + "b";
    // The longest expected text, "a\x1fb", is six characters plus the terminating NUL, so eight
    // bytes is enough.
    char expected[8];
    std::snprintf(expected, sizeof expected, "a\\x%02xb", b);
    EXPECT_EQ(expected, logline::neutralise(in)) << b;
  }
  EXPECT_EQ("a\\x7fb", logline::neutralise("a\x7f"
                                           "b"));
}

// The bounded form stops before a character that does not fit whole: never half an escape or
// half a UTF-8 sequence.
TEST(Neutralise, BoundedFormCutsBetweenCharacters) {
  char buffer[8];
  EXPECT_EQ(2u, logline::neutraliseInto("ab\ncd", buffer, 5));  // "ab" + "\x0a" would be 6
  EXPECT_EQ("ab", std::string(buffer, 2));
  // With a limit of 4, "abc" uses 3 bytes and the two-byte é would reach 5, so only 3 bytes are
  // written; with a limit of 5 the é fits whole.
  EXPECT_EQ(3u, logline::neutraliseInto("abc\xc3\xa9", buffer, 4));
  EXPECT_EQ("abc", std::string(buffer, 3));
  EXPECT_EQ(5u, logline::neutraliseInto("abc\xc3\xa9", buffer, 5));
  // A lone line feed needs 4 bytes as an escape, which is more than the 3 allowed, so nothing is
  // written.
  EXPECT_EQ(0u, logline::neutraliseInto("\n", buffer, 3));
}

TEST(Line, PrefixNeutralisedMessageSuffixAndOneLineFeed) {
  // The message's CR and LF become escapes, and the only real line feed is the one placed after
  // the suffix.
  const logline::Line line("[ERROR] ", "bad\nreply\r", " (3 more left out)");
  EXPECT_EQ("[ERROR] bad\\x0areply\\x0d (3 more left out)\n", line.text());
}

TEST(Line, MessageIsCutAtItsLimitAfterNeutralising) {
  const std::string plain(3000, 'q');
  EXPECT_EQ("> " + std::string(logline::kMaxMessageBytes, 'q') + "\n",
            logline::Line("> ", plain).text());

  // 1000 line feeds would make 4000 bytes: as many whole escapes as fit, and still one line.
  const logline::Line feeds("> ", std::string(1000, '\n'), "!");
  const std::string_view text = feeds.text();
  // Each "\x0a" takes 4 bytes and the limit applies after neutralising, so only whole escapes are
  // kept; a limit of 2047, for example, gives 511 escapes, or 2044 bytes. The suffix "!" comes
  // after the cut.
  const size_t escapes = logline::kMaxMessageBytes / 4;
  std::string expected = "> ";
  for (size_t i = 0; i < escapes; ++i) expected += "\\x0a";
  EXPECT_EQ(expected + "!\n", text);
  EXPECT_EQ(1, std::count(text.begin(), text.end(), '\n'));
}

TEST(Line, LeftOutSuffix) {
  char suffix[logline::kMaxSuffixBytes];
  // A count of zero gives an empty suffix, so a line with nothing left out ends straight after its
  // message.
  EXPECT_STREQ("", logline::leftOutSuffix(0, suffix, sizeof suffix));
  EXPECT_STREQ(" (12 more left out)", logline::leftOutSuffix(12, suffix, sizeof suffix));
}

}  // namespace
