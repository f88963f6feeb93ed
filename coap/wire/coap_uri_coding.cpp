// Percent coding of URI text, and the path and query lists (coap/wire/coap_uri.h).
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "coap/support/coap_require.h"
#include "coap/wire/coap_uri.h"
#include "coap/wire/coap_uri_internal.h"

namespace {

// Accepts digits and both letter cases, so "%2b" and "%2B" decode alike.
bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

namespace coap_uri_internal {

// Copies exactly length bytes and adds a NUL, so text may go on past length; malloc's failure is
// reported as ENOMEM.
char* copyText(const char* text, size_t length) {
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// Clearing next first keeps the list terminated even when the segment came from a reused node; an
// empty list (tail NULL) gets the segment as its head too.
void appendSegment(UriPathList* list, UriPathSegment* segment) {
  segment->next = nullptr;
  if (list->tail != nullptr) {
    list->tail->next = segment;
  } else {
    list->head = segment;
  }
  list->tail = segment;
}

void appendItem(UriQueryList* list, UriQueryItem* item) {
  item->next = nullptr;
  if (list->tail != nullptr) {
    list->tail->next = item;
  } else {
    list->head = item;
  }
  list->tail = item;
}

// The output is never longer than the span: a plain character gives one byte and a three-character
// escape gives one byte, so length + 1 bytes of out always suffice.
bool decodeInto(const char* text, size_t length, char* out) {
  size_t o = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c == '%') {
      // Checks that two characters remain inside the span, written as a subtraction that cannot
      // wrap because i < length. The check runs before text[i + 1] is read, so an escape that runs
      // past the span fails there. For "a%4" (length 3) at i 1, 3 - 1 - 1 is 1, which is below 2,
      // so the result is EBADMSG.
      if (2 > length - i - 1 || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
        errno = EBADMSG;
        return false;
      }
      // For "%4a": 4 << 4 | 10 gives 0x4A. A "%00" writes a NUL here, which ends the text for
      // anyone reading it as a C string.
      out[o++] = static_cast<char>(Util_HexValue(text[i + 1]) << 4 | Util_HexValue(text[i + 2]));
      i += 2;
    } else {
      out[o++] = c == '+' ? ' ' : c;
    }
  }
  out[o] = '\0';
  return true;
}

}  // namespace coap_uri_internal

namespace {

using coap_uri_internal::appendItem;
using coap_uri_internal::appendSegment;
using coap_uri_internal::copyText;
using coap_uri_internal::decodeInto;
using coap_uri_internal::encodeByte;
using coap_uri_internal::ErrnoSaver;
using coap_uri_internal::forEachPiece;

// decodeInto into a new string.
char* decodeSpan(const char* text, size_t length) {
  // length + 1 is enough, by the bound stated at decodeInto.
  auto* out = static_cast<char*>(std::malloc(length + 1));
  if (out == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!decodeInto(text, length, out)) {
    std::free(out);
    return nullptr;
  }
  return out;
}

// Appends text, or fails; the growing result of the format functions.
bool appendText(ByteBuffer* out, const char* text) {
  // An empty text counts as appended without calling ByteBuffer_AppendString.
  return text[0] == '\0' || ByteBuffer_AppendString(out, text) == 0;
}

bool appendEncoded(ByteBuffer* out, const char* text) {
  char* encoded = Uri_PercentEncode(text);
  if (encoded == nullptr) return false;
  bool ok = appendText(out, encoded);
  // Saved only after the append, so freeing the encoded copy cannot change the errno of a failed
  // append.
  ErrnoSaver keep;
  std::free(encoded);
  return ok;
}

// The buffer's text as a new NUL-terminated string ("" for an empty buffer), the buffer freed.
char* finishText(ByteBuffer* out, bool ok) {
  // The buffer is freed on every path, so the caller gives it up. When ok is false, NULL is
  // returned with the errno of the step that failed.
  char* result = nullptr;
  if (ok) {
    result = static_cast<char*>(std::malloc(out->length + 1));
    if (result == nullptr) {
      errno = ENOMEM;
    } else {
      // The buffer's data is not read when it is empty.
      if (out->length > 0) std::memcpy(result, out->data, out->length);
      result[out->length] = '\0';
    }
  }
  ErrnoSaver keep;
  ByteBuffer_Free(out);
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Percent coding
// ---------------------------------------------------------------------------------------------

char* Uri_PercentDecode(const char* text, size_t n) {
  COAP_REQUIRE(text != nullptr && text[0] != '\0', nullptr);
  // With n 0 the whole text is measured. Otherwise strnlen stops at n, so length < n only when the
  // text ends first. For "ab" with n 5, length is 2 and the require fails. With n 1, only "a" is
  // decoded.
  size_t length = n == 0 ? std::strlen(text) : strnlen(text, n);
  if (n == 0) n = length;
  COAP_REQUIRE(n <= length, nullptr);
  return decodeSpan(text, n);
}

char* Uri_PercentEncode(const char* text) {
  COAP_REQUIRE(text != nullptr, nullptr);
  size_t length = std::strlen(text);
  // Each byte encodes to at most three characters, so this bound keeps length * 3 + 1 from
  // overflowing.
  if (length > (SIZE_MAX - 1) / 3) {
    errno = ENOMEM;
    return nullptr;
  }
  auto* out = static_cast<char*>(std::malloc(length * 3 + 1));
  if (out == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  size_t o = 0;
  for (size_t i = 0; i < length; ++i) o += encodeByte(static_cast<unsigned char>(text[i]), out + o);
  out[o] = '\0';
  return out;
}

// ---------------------------------------------------------------------------------------------
// Path and query lists
// ---------------------------------------------------------------------------------------------

UriPathSegment* UriPathSegment_New(const char* text) {
  COAP_REQUIRE(text != nullptr, nullptr);
  // calloc leaves next NULL.
  auto* segment = static_cast<UriPathSegment*>(std::calloc(1, sizeof(UriPathSegment)));
  if (segment == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  segment->text = copyText(text, std::strlen(text));
  if (segment->text == nullptr) {
    std::free(segment);
    return nullptr;
  }
  return segment;
}

void UriPathSegment_Free(UriPathSegment* segment) {
  if (segment == nullptr) return;
  std::free(segment->text);
  std::free(segment);
}

void UriPath_Clear(UriPathList* list) {
  if (list == nullptr) return;
  UriPathSegment* s = list->head;
  while (s != nullptr) {
    UriPathSegment* next = s->next;
    UriPathSegment_Free(s);
    s = next;
  }
  // Resetting both ends leaves the list empty and ready to be appended to again.
  list->head = list->tail = nullptr;
}

int UriPath_Parse(const char* text, UriPathList* list) {
  // "//" passes this check, but its pieces are all empty and are skipped, so it succeeds with no
  // segments.
  COAP_REQUIRE(text != nullptr && list != nullptr && text[0] == '/' && text[1] != '\0', -1);
  // Segments are added after any entries the list already holds. A failure clears those entries
  // too.
  bool ok = forEachPiece(text + 1, '/', [list](const char* start, size_t length) {
    char* decoded = decodeSpan(start, length);
    if (decoded == nullptr) return false;
    UriPathSegment* segment = static_cast<UriPathSegment*>(std::calloc(1, sizeof(UriPathSegment)));
    if (segment == nullptr) {
      std::free(decoded);
      errno = ENOMEM;
      return false;
    }
    segment->text = decoded;
    appendSegment(list, segment);
    return true;
  });
  if (!ok) {
    // Keeps the decode or allocation errno across the frees.
    ErrnoSaver keep;
    UriPath_Clear(list);
    return -1;
  }
  return 0;
}

char* UriPath_Format(const UriPathList* list) {
  COAP_REQUIRE(list != nullptr, nullptr);
  ByteBuffer* out = ByteBuffer_New();
  if (out == nullptr) return nullptr;
  bool ok = true;
  for (const UriPathSegment* s = list->head; s != nullptr && ok; s = s->next) {
    // Each segment gets its own leading "/". An empty list writes nothing and yields "".
    ok = appendText(out, "/") && appendEncoded(out, s->text);
  }
  return finishText(out, ok);
}

UriQueryItem* UriQueryItem_New(const char* key, const char* value) {
  COAP_REQUIRE(key != nullptr, nullptr);
  auto* item = static_cast<UriQueryItem*>(std::calloc(1, sizeof(UriQueryItem)));
  if (item == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  item->key = copyText(key, std::strlen(key));
  // The value is copied only if the key copy succeeded. The fields were zeroed by calloc, so
  // UriQueryItem_Free can release a half-built item.
  if (item->key != nullptr && value != nullptr) item->value = copyText(value, std::strlen(value));
  if (item->key == nullptr || (value != nullptr && item->value == nullptr)) {
    UriQueryItem_Free(item);
    errno = ENOMEM;
    return nullptr;
  }
  return item;
}

void UriQueryItem_Free(UriQueryItem* item) {
  if (item == nullptr) return;
  std::free(item->key);
  std::free(item->value);
  std::free(item);
}

void UriQuery_Clear(UriQueryList* list) {
  if (list == nullptr) return;
  UriQueryItem* item = list->head;
  while (item != nullptr) {
    UriQueryItem* next = item->next;
    UriQueryItem_Free(item);
    item = next;
  }
  list->head = list->tail = nullptr;
}

int UriQuery_Parse(const char* text, UriQueryList* list, bool split) {
  COAP_REQUIRE(text != nullptr && list != nullptr && text[0] == '?' && text[1] != '\0', -1);
  bool ok = forEachPiece(text + 1, '&', [list, split](const char* start, size_t length) {
    // A lone "=" names nothing and would be written back as an empty item; skip it as one.
    if (split && length == 1 && start[0] == '=') return true;
    // memchr is bounded by length because the piece is not NUL-terminated at its '&'. Only the
    // first '=' splits: "a=b=c" gives key "a" and value "b=c".
    const char* equals =
        split ? static_cast<const char*>(std::memchr(start, '=', length)) : nullptr;
    size_t keyLength = equals ? static_cast<size_t>(equals - start) : length;
    auto* item = static_cast<UriQueryItem*>(std::calloc(1, sizeof(UriQueryItem)));
    if (item == nullptr) {
      errno = ENOMEM;
      return false;
    }
    item->key = decodeSpan(start, keyLength);
    // The value is decoded only when a character follows the '='. "k=" (key length 1, piece length
    // 2) keeps the value NULL. "=v" decodes a zero-length key into "".
    if (item->key != nullptr && equals != nullptr && keyLength + 1 < length) {
      item->value = decodeSpan(equals + 1, length - keyLength - 1);
      if (item->value == nullptr) {
        UriQueryItem_Free(item);
        return false;
      }
    }
    // Reached when decoding the key failed; the value was then never tried.
    if (item->key == nullptr) {
      UriQueryItem_Free(item);
      return false;
    }
    appendItem(list, item);
    return true;
  });
  if (!ok) {
    ErrnoSaver keep;
    UriQuery_Clear(list);
    return -1;
  }
  return 0;
}

char* UriQuery_Format(const UriQueryList* list) {
  COAP_REQUIRE(list != nullptr, nullptr);
  // Every key is checked before anything is allocated, so a keyless item fails with EINVAL and no
  // output is built.
  for (const UriQueryItem* item = list->head; item != nullptr; item = item->next) {
    COAP_REQUIRE(item->key != nullptr, nullptr);
  }
  ByteBuffer* out = ByteBuffer_New();
  if (out == nullptr) return nullptr;
  // The "?" is written first, so an empty list still yields "?".
  bool ok = appendText(out, "?");
  for (const UriQueryItem* item = list->head; item != nullptr && ok; item = item->next) {
    // '&' goes between items, never before the first one.
    if (item != list->head) ok = appendText(out, "&");
    ok = ok && appendEncoded(out, item->key);
    if (ok && item->value != nullptr) ok = appendText(out, "=") && appendEncoded(out, item->value);
  }
  return finishText(out, ok);
}
