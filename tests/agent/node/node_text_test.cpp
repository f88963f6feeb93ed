#include "agent/node/node_text.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    EXPECT_EQ(line.substr(line.find("] ") + 2), "node said " + c.out + "\n") << c.name;
  }
}

// The cut comes after the escape: whatever bytes a node sends, its text takes at most maxBytes
// of the line, "..." included, and the cut never splits an escape.
TEST(EscapeForLog, ALongTextIsCutAfterEscapingSoOnePeerCannotFillTheLog) {
  struct Case {
    const char* name;
    std::string in;
    size_t maxBytes;
    std::string out;
  };
  const size_t kMax = application::kMaxLoggedTextBytes;
  const Case cases[] = {
      {"fits exactly", "abcdef", 6, "abcdef"},
      {"one byte over", "abcdefg", 6, "abc..."},
      {"escapes that fit exactly", "\x01\x02", 8, "\\x01\\x02"},
      {"an escape that would straddle the cut is left out whole", "ab\x01\x02", 8, "ab..."},
      {"escapes then printable", "\x01\x02xyz", 10, "\\x01..."},
      {"a doubled backslash stays whole", "a\\bcdef", 6, "a\\\\..."},
      {"too small to keep anything", "abcdef", 3, "..."},
      {"control bytes: 600 of them", std::string(600, '\x01'), kMax,
       [] {
         std::string s;
         while (s.size() + 4 <= application::kMaxLoggedTextBytes - 3) s += "\\x01";
         return s + "...";
       }()},
      {"UTF-8 as hex: 1000 e-acute",
       [] {
         std::string s;
         for (int i = 0; i < 1000; ++i) s += "\xc3\xa9";
         return s;
       }(),
       kMax,
       [] {
         std::string s;
         for (int i = 0; s.size() + 4 <= application::kMaxLoggedTextBytes - 3; ++i)
           s += i % 2 == 0 ? "\\xc3" : "\\xa9";
         return s + "...";
       }()},
  };
  for (const Case& c : cases) {
    const std::string out = escapeForLog(c.in, c.maxBytes);
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_LE(out.size(), std::max<size_t>(c.maxBytes, 3)) << c.name;
  }
  // A megabyte of control bytes costs no more than a short text.
  EXPECT_LE(escapeForLog(std::string(1 << 20, '\x1b')).size(), kMax);
}

// The device signs the observed address, so a signature must never vouch for a name (which
// anyone can point anywhere) or for text that only looks like an address.
TEST(ObservedAddress, OnlyAnIpLiteralWithAPortIsSigned) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      // IPv4 and bracketed IPv6 literals
      {"127.0.0.1:5683", true},
      {"203.0.113.7:53", true},
      {"203.0.113.7:1", true},
      {"255.255.255.255:65535", true},
      {"[2001:db8::1]:123", true},
      {"[2001:db8::1]:65535", true},
      {"[2001:DB8:0:0:0:0:0:1]:5683", true},
      {"[::]:5683", true},
      {"[::ffff:203.0.113.7]:53", true},  // v4-mapped: how a dual-stack node sees an IPv4 peer
      // names are not addresses
      {"victim.example.com:443", false},
      {"node.example:40000", false},
      {"localhost:5683", false},
      {"[victim.example.com]:443", false},
      {std::string(249, 'h') + ":12345", false},
      // IPv4 written other ways than dotted decimal
      {"127.1:5683", false},
      {"2130706433:5683", false},
      {"0x7f.0.0.1:5683", false},
      {"127.0.0.01:5683", false},
      {"127.0.0.256:5683", false},
      {"[127.0.0.1]:5683", false},
      // IPv6 without brackets, half-bracketed, zone ids
      {"2001:db8::1:5683", false},
      {"::1:5683", false},
      {"[2001:db8::1:5683", false},
      {"2001:db8::1]:5683", false},
      {"[]:5683", false},
      {"[fe80::1%eth0]:5683", false},
      {"[fe80::1%25eth0]:5683", false},
      // ports
      {"127.0.0.1", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:0", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:99999", false},
      {"127.0.0.1:005683", false},
      {"127.0.0.1:05683", false},  // one number, one spelling
      {"127.0.0.1:+53", false},
      {"127.0.0.1:-53", false},
      {"127.0.0.1: 53", false},
      {"127.0.0.1:0x35", false},
      {"127.0.0.1:56a", false},
      {"[2001:db8::1]:", false},
      {"[2001:db8::1]", false},
      // junk before, after or inside
      {"", false},
      {":5683", false},
      {" 127.0.0.1:5683", false},
      {"x127.0.0.1:5683", false},
      {"127.0.0.1:5683 ", false},
      {"127.0.0.1:5683\n", false},
      {"127.0.0.1:5683\nforged", false},
      {"[2001:db8::1]x:5683", false},
      {"127.0.0.1:5683:5683", false},
      {std::string("127.0.0.1\0junk:5683", 19), false},
      {std::string("127.0.0.1:53\0", 13), false},
      {"host name:5683", false},
      {"host\x1b[0m:5683", false},
      {"h\xc3\xa9:5683", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isObservedAddress(c.text), c.accepted) << escapeForLog(c.text);
  }
}

// A node names the device's contract and its own; a text stored there that the message builders
// cannot read would make every later signed message fail.
TEST(ContractAddress, OnlyWhatTheSignedMessagesCanNameIsStored) {
  const std::string hash(64, 'a');
  const std::string friendly = "EQB+k/lb_9-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789a";  // 48
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"0:" + hash, true},
      {"-1:" + std::string(64, 'F'), true},
      {"-128:" + hash, true},  // the longest form, 69 bytes
      {"127:" + hash, true},
      {friendly, true},
      {"", false},
      {"0:" + hash + "\nfoo", false},  // a bound address with a second line
      {"0:" + hash + "\n", false},
      {"\n0:" + hash, false},  // the workchain reader would skip the line feed
      {" 0:" + hash, false},
      {"0:" + hash.substr(2), false},
      {"0:" + hash + "aa", false},
      {"0:" + hash.substr(1) + "g", false},
      {"128:" + hash, false},  // no such workchain
      {"-129:" + hash, false},
      {":" + hash, false},
      {"x:" + hash, false},
      {"00000:" + hash, false},                         // 70 bytes
      {std::string(1 << 20, '0') + ":" + hash, false},  // one account, a megabyte of text
      {friendly.substr(1), false},                      // 35 bytes
      {friendly.substr(0, 24) + "\n" + friendly.substr(24), false},
      {friendly.substr(0, 24) + " " + friendly.substr(24), false},
      {"hello", false},
      {"victim.example.com:443", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(application::isContractAddress(c.text), c.accepted) << escapeForLog(c.text);
  }
}

TEST(DumpJsonLenient, InvalidUtf8IsReplacedInsteadOfLosingTheDocument) {
  nlohmann::json value = {{"body", std::string("ok \xff\xfe end")}, {"code", 205}};
  EXPECT_THROW((void)value.dump(), nlohmann::json::type_error);
  const std::string text = dumpJsonLenient(value);
  EXPECT_EQ(text, "{\"body\":\"ok \xef\xbf\xbd\xef\xbf\xbd end\",\"code\":205}");
  EXPECT_EQ(nlohmann::json::parse(text).at("code"), 205);
  // Valid text, quotes and control characters are written as JSON always writes them.
  EXPECT_EQ(dumpJsonLenient({{"a", "\"\n\xc3\xa9"}}), "{\"a\":\"\\\"\\n\xc3\xa9\"}");
}

}  // namespace
