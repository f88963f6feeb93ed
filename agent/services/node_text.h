// Text that comes from a node, made safe for the places it goes: log lines, the observed address
// the device signs, and the JSON the device sends back.
//
// A node is a peer like any other: its replies may hold control characters, terminal escapes,
// invalid UTF-8 or megabytes of text. Nothing from it reaches a log line unescaped or uncut, the
// device signs only an observed address it could show an owner, and a JSON document that carries
// node or handler bytes is always written (invalid UTF-8 replaced) rather than lost to an
// exception.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace application {

// Longest observed address accepted from a node, in bytes.
inline constexpr size_t kMaxObservedAddressBytes = 255;
// Bytes of node text kept in one log line; the rest is replaced by "...".
inline constexpr size_t kMaxLoggedTextBytes = 512;

// `text` for a log line: printable ASCII (0x20 to 0x7e) as it is, a backslash as "\\", every
// other byte as "\xHH" (lower-case hex). Texts longer than `maxBytes` are cut there and end in
// "...". The result holds no control character and no byte above 0x7e.
// The log writer neutralises every line anyway (foundation/log.h: no site can forget it); what
// this adds for a node's text is the cut, and an escape that is unambiguous (a backslash the
// node sent is doubled, so "\x0a" in the log is always a byte the node sent). Its result passes
// the writer unchanged: nothing is escaped twice.
std::string escapeForLog(std::string_view text, size_t maxBytes = kMaxLoggedTextBytes);

// Whether `text` is an address and port as a node reports it: 1 to 255 bytes of printable ASCII
// without blanks, "host:port" split at the last ':', the host not empty ("[v6]" brackets allowed
// around an IPv6 literal), the port 1 to 5 decimal digits with a value from 1 to 65535.
bool isObservedAddress(std::string_view text);

// `value` written compact; strings that are not valid UTF-8 have each invalid byte replaced by
// U+FFFD instead of making the writer throw.
std::string dumpJsonLenient(const nlohmann::json& value);

}  // namespace application
