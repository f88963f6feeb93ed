// What the URI files of coap/wire/ share: coap_uri_coding.cpp (percent coding, path and query
// lists; it defines everything declared here), coap_uri_parse.cpp (the URI text) and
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

// Percent-encodes one byte into out (room for 3): unreserved characters stay, a blank becomes '+',
// anything else "%XX" in upper-case hex. Answers the characters written.
size_t encodeByte(unsigned char c, char* out);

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
