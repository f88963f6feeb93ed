/*
 * Checks the helpers that make a node's text fit for the log and for signing. escapeForLog writes
 * every byte outside printable ASCII as \xNN, doubles the backslash and cuts long text.
 * isObservedAddress accepts only a printable ASCII host:port of at most 255 bytes with a port from
 * 1 to 65535. dumpJsonLenient serialises JSON whose strings hold invalid UTF-8 by replacing the
 * bad bytes. Escaped text is also sent through logMessage to show the log writer leaves it
 * unchanged.
 */
#include "agent/services/node_text.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/log.h"

namespace {

using application::dumpJsonLenient;
using application::escapeForLog;
using application::isObservedAddress;

TEST(EscapeForLog, NothingOfANodesTextReachesTheTerminalRaw) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text stays", "NodeClient: error response 132: not found",
       "NodeClient: error response 132: not found"},
      {"terminal escape", "\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
      {"a forged second log line", "ok\n2026-01-01T00:00:00Z [INFO ] forged",
       "ok\\x0a2026-01-01T00:00:00Z [INFO ] forged"},
      {"carriage return, tab, NUL", std::string("a\r\tb\0c", 6), "a\\x0d\\x09b\\x00c"},
      {"backslash doubled so escapes stay unambiguous", "\\x41", "\\\\x41"},
      {"UTF-8 and invalid bytes as hex", "\xc3\xa9\xff", "\\xc3\\xa9\\xff"},
      {"DEL", "\x7f", "\\x7f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeForLog(c.in), c.out) << c.name;
    // The log writer neutralises every line too; what escapeForLog made passes it unchanged.
    testing::internal::CaptureStderr();
    logMessage(LogLevel::Info, "node said %s", escapeForLog(c.in).c_str());
    const std::string line = testing::internal::GetCapturedStderr();
    // The prefix up to "] " (time and level) is dropped. The rest must equal the escaped text, so
    // escapeForLog's output holds nothing the writer would rewrite.
    EXPECT_EQ(line.substr(line.find("] ") + 2), "node said " + c.out + "\n") << c.name;
  }
}

TEST(EscapeForLog, ALongTextIsCutSoOnePeerCannotFillTheLog) {
  const std::string escaped = escapeForLog(std::string(100000, '\x01'));
  // Each of the 100000 0x01 bytes becomes the four characters "\x01". The cut keeps
  // kMaxLoggedTextBytes input bytes, so the size is 4 × limit plus 3 for "...". The second
  // argument sets the limit, and text of exactly that length is not cut.
  EXPECT_EQ(escaped.size(), application::kMaxLoggedTextBytes * 4 + 3);
  EXPECT_EQ(escaped.substr(escaped.size() - 3), "...");
  EXPECT_EQ(escapeForLog("abcdef", 3), "abc...");
  EXPECT_EQ(escapeForLog("abc", 3), "abc");
}

TEST(ObservedAddress, OnlyPrintableHostAndPortIsSigned) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // The length counts the whole text: 249 'h' plus ":12345" is 255 bytes and accepted, one more is
  // refused. A leading zero making six digits fails, and IPv6 needs brackets.
  const Case cases[] = {
      {"127.0.0.1:5683", true},
      {"203.0.113.7:1", true},
      {"[2001:db8::1]:65535", true},
      {"node.example:40000", true},
      {std::string(249, 'h') + ":12345", true},  // 255 bytes
      {std::string(250, 'h') + ":12345", false},  // 256 bytes
      {"", false},
      {"127.0.0.1", false},          // no port
      {":5683", false},              // no host
      {"127.0.0.1:", false},         // empty port
      {"127.0.0.1:0", false},        // port 0
      {"127.0.0.1:65536", false},    // above 16 bits
      {"127.0.0.1:005683", false},   // more than 5 digits
      {"127.0.0.1:56a", false},
      {"2001:db8::1:5683", false},   // IPv6 without brackets
      {"[2001:db8::1:5683", false},
      {"[]:5683", false},
      {"host name:5683", false},     // blank
      {"host\x1b[0m:5683", false},   // control byte
      {std::string("host\0x:5683", 11), false},
      {"h\xc3\xa9:5683", false},     // not ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isObservedAddress(c.text), c.accepted) << escapeForLog(c.text);
  }
}

TEST(DumpJsonLenient, InvalidUtf8IsReplacedInsteadOfLosingTheDocument) {
  nlohmann::json value = {{"body", std::string("ok \xff\xfe end")}, {"code", 205}};
  EXPECT_THROW((void)value.dump(), nlohmann::json::type_error);
  const std::string text = dumpJsonLenient(value);
  // dump() throws on the bytes FF and FE. Each is replaced by U+FFFD (EF BF BD), so the document
  // survives and parses back with code 205.
  EXPECT_EQ(text, "{\"body\":\"ok \xef\xbf\xbd\xef\xbf\xbd end\",\"code\":205}");
  EXPECT_EQ(nlohmann::json::parse(text).at("code"), 205);
  // Valid text, quotes and control characters are written as JSON always writes them.
  EXPECT_EQ(dumpJsonLenient({{"a", "\"\n\xc3\xa9"}}), "{\"a\":\"\\\"\\n\xc3\xa9\"}");
}

}  // namespace
