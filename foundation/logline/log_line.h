// One log line, made safe to write whatever its message holds.
//
// Both writers of the process (the agent's logger, foundation/log.h, and the CoAP layer's
// Coap_Log, coap/support/coap_log.h) build their lines here, so that no caller can forget it: a
// message may carry text from a peer (an error reply of a node, a request's body quoted in an
// exception), and a line feed or a terminal escape in it would forge further lines in the log or
// act on the terminal of whoever reads it. One line in, one line out.
//
// Neutralising, byte by byte:
//  - printable ASCII (0x20 to 0x7e) stays as it is, the backslash included; so text that was
//    escaped before (application::escapeForLog) comes through unchanged, never escaped twice;
//  - every other ASCII byte (C0 controls from 0x00 to 0x1f: LF, CR, TAB, ESC ...; DEL 0x7f)
//    becomes "\xHH" (two lower-case hex digits);
//  - UTF-8: a well-formed sequence (the shortest form, no surrogate, at most U+10FFFF) stays as
//    it is, so messages such as "alive rejected (code 4) — re-bootstrapping" keep their dash;
//    but the characters a viewer acts upon are written as "\xHH" per byte: the C1 controls
//    U+0080 to U+009F (NEL, CSI ...), the line and paragraph separators U+2028 and U+2029, and
//    the bidirectional marks, embeddings, overrides and isolates (U+200E, U+200F, U+202A to
//    U+202E, U+2066 to U+2069), which could show a line in an order other than its bytes';
//  - any other byte at or above 0x80 (not part of a well-formed sequence) becomes "\xHH".
// The result holds no byte below 0x20, no 0x7f and only well-formed UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace logline {

// The longest message part of a line once neutralised, in bytes; a longer one is cut there,
// between two characters (never inside an escape or a UTF-8 sequence).
inline constexpr size_t kMaxMessageBytes = 2047;
// The longest prefix (time stamp and level) and suffix (a count of lines left out) of a line.
inline constexpr size_t kMaxPrefixBytes = 64;
inline constexpr size_t kMaxSuffixBytes = 64;

// Writes `text` neutralised into out[0, capacity) and returns the number of bytes written. Stops
// before the first character whose neutralised form does not fit whole. No terminating NUL.
size_t neutraliseInto(std::string_view text, char* out, size_t capacity);

// `text` neutralised, whole (no bound): for console output such as `corvane status`.
std::string neutralise(std::string_view text);

// " (<n> more left out)" for n > 0, "" for 0: what a rate-limited line (rate_limiter.h) carries
// after its message. Written into out (at least kMaxSuffixBytes bytes, NUL-terminated); returns
// out.
const char* leftOutSuffix(unsigned long long n, char* out, size_t capacity);

// A whole line: prefix, the neutralised message, suffix and a line feed, at most
// kMaxPrefixBytes + kMaxMessageBytes + kMaxSuffixBytes + 1 bytes. Lives on the caller's stack,
// so that writing a line allocates nothing.
class Line {
 public:
  // The prefix and the suffix are the writer's own text and go as they are (each cut to its
  // maximum); the message is neutralised and cut to kMaxMessageBytes.
  Line(std::string_view prefix, std::string_view message, std::string_view suffix = {});

  const char* data() const { return bytes_; }
  size_t size() const { return size_; }
  std::string_view text() const { return std::string_view(bytes_, size_); }

  // Writes the line to standard error with one write call (platform/standard_error.h), so lines
  // of several threads never interleave within a line.
  void writeToStandardError() const;

 private:
  char bytes_[kMaxPrefixBytes + kMaxMessageBytes + kMaxSuffixBytes + 1];
  size_t size_ = 0;
};

}  // namespace logline
