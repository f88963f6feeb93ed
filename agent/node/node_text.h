// Text that comes from a node, made safe for the places it goes: log lines, the observed address
// the device signs, the contract addresses it stores, and the JSON the device sends back.
//
// A node is a peer like any other: its replies may hold control characters, terminal escapes,
// invalid UTF-8 or megabytes of text. Nothing from it reaches a log line unescaped or uncut, the
// device signs only an observed address that is an IP literal with a port, it stores only a
// contract address that its signed messages can name, and a JSON document that carries node or
// handler bytes is always written (invalid UTF-8 replaced) rather than lost to an exception.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace application {

// Longest observed address accepted from a node, in bytes.
inline constexpr size_t kMaxObservedAddressBytes = 255;
// Bytes of escaped node text kept in one log line, the cut marker "..." included.
inline constexpr size_t kMaxLoggedTextBytes = 256;

// `text` for a log line: printable ASCII (0x20 to 0x7e) as it is, a backslash as "\\", every
// other byte as "\xHH" (lower-case hex). The result is at most `maxBytes` bytes long (for a
// maxBytes of 3 or more): an escaped text longer than that is cut after escaping, between two
// escapes, and ends in "..." within those bytes. So a node's text takes the same room in a line
// whatever bytes it holds. The result holds no control character and no byte above 0x7e.
// The log writer neutralises every line anyway (foundation/log.h: no site can forget it); what
// this adds for a node's text is the cut, and an escape that is unambiguous (a backslash the
// node sent is doubled, so "\x0a" in the log is always a byte the node sent). Its result passes
// the writer unchanged: nothing is escaped twice.
std::string escapeForLog(std::string_view text, size_t maxBytes = kMaxLoggedTextBytes);

// Whether `text` is an address and port as a node reports it, and so may be signed: an IP
// literal and a port, "a.b.c.d:port" or "[v6]:port", nothing before or after. The IPv4 literal is
// dotted decimal with four parts and no leading zeros; the IPv6 one is any form inet_pton reads
// (IPv4-mapped included), always in brackets, without a zone id. The port is 1 to 65535 in
// decimal without sign or leading zero. Host names are refused: the device vouches with its
// signature for where the node saw it, and a name says nothing about that. Numeric parsing only,
// no name lookup; pure, no lock.
bool isObservedAddress(std::string_view text);

// Longest contract address accepted from a node: the raw form "-128:" and 64 hex digits (the
// friendly form has 48 characters).
inline constexpr size_t kMaxContractAddressBytes = 69;

// Whether `text` may be stored as a contract address (the device's own, or its node's): at most
// kMaxContractAddressBytes of printable ASCII without blanks that infrastructure::ton::parseAddress
// reads, the reader that every signed contract message and the state-proof gate put the device's
// address through. A text that fails here would make every later signed message fail to build;
// a text that passes names one account in either of its forms. Pure, no lock.
bool isContractAddress(std::string_view text);

// `value` written compact; strings that are not valid UTF-8 have each invalid byte replaced by
// U+FFFD instead of making the writer throw.
std::string dumpJsonLenient(const nlohmann::json& value);

}  // namespace application
