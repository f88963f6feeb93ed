// What the URI files of coap/wire/ share: coap_uri_coding.cpp (percent coding, path and query
// lists; it defines what is only declared here), coap_uri_parse.cpp (the URI text) and
// coap_uri_message.cpp (a message's target). Private to those files; the component's manual is
// coap/wire/coap_uri.h.
#pragma once

#include <cerrno>
#include <cstddef>

#include "coap/wire/coap_uri.h"

namespace coap_uri_internal {

// Keeps the errno of a failure across the frees that follow it.
struct ErrnoSaver {
  int saved = errno;
  ~ErrnoSaver() { errno = saved; }
};

// A new NUL-terminated copy of the first length characters of text; NULL with ENOMEM.
char* copyText(const char* text, size_t length);

// RFC 3986's unreserved characters, which percent-encoding leaves as they are.
inline bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Percent-encodes one byte into out (room for 3): unreserved characters stay, a blank becomes '+',
// anything else "%XX" in upper-case hex. Answers the characters written.
inline size_t encodeByte(unsigned char c, char* out) {
  static const char kUpperHex[] = "0123456789ABCDEF";
  if (isUnreserved(c)) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c == ' ') {
    out[0] = '+';
    return 1;
  }
  out[0] = '%';
  out[1] = kUpperHex[c >> 4];
  out[2] = kUpperHex[c & 0x0f];
  return 3;
}

// Decodes exactly length characters from text (which may continue beyond them) into out, which
// has room for length + 1: "%XX" becomes its byte, '+' a blank. false with EBADMSG for a broken
// escape.
bool decodeInto(const char* text, size_t length, char* out);

// Append at the tail of a path or query list.
void appendSegment(UriPathList* list, UriPathSegment* segment);
void appendItem(UriQueryList* list, UriQueryItem* item);

// Calls piece(start, length) for every non-empty piece of text between separators.
template <typename Fn>
bool forEachPiece(const char* text, char separator, Fn piece) {
  const char* start = text;
  for (const char* p = text;; ++p) {
    if (*p == separator || *p == '\0') {
      if (p > start && !piece(start, static_cast<size_t>(p - start))) return false;
      if (*p == '\0') return true;
      start = p + 1;
    }
  }
}

}  // namespace coap_uri_internal
