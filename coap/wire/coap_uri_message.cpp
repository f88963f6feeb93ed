#include "coap/wire/coap_uri.h"
#include "coap/support/coap_require.h"
#include "platform/name_resolution.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint16_t kDefaultPort = 5683;

// Keeps the errno of a failure across the frees that follow it.
struct ErrnoSaver {
  int saved = errno;
  ~ErrnoSaver() { errno = saved; }
};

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

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Percent-encodes one byte into out (room for 3): unreserved characters stay, a blank becomes '+',
// anything else "%XX" in upper-case hex. Answers the characters written.
size_t encodeByte(unsigned char c, char* out) {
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

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isHostEnd(char c) { return c == '\0' || c == '/' || c == ':' || c == '?' || c == '#'; }

// --- URI grammar, one small check per rule ----------------------------------------------------

struct Cursor {
  const char* p;
};

bool readScheme(Cursor* at, CoapUri* uri) {
  if (std::strncmp(at->p, "coaps://", 8) == 0) {
    uri->secure = 1;
    at->p += 8;
  } else if (std::strncmp(at->p, "coap://", 7) == 0) {
    at->p += 7;
  } else {
    return false;
  }
  return *at->p != '\0';
}

// A bracketed host must hold an IPv6 address; the stored host is the address without brackets,
// so that it can be read back with inet_pton and written again with brackets.
bool readHost(Cursor* at, CoapUri* uri) {
  const char* start = at->p;
  size_t length;
  if (*start == '[') {
    const char* close = std::strchr(start, ']');
    if (close == nullptr || close == start + 1) return false;
    length = static_cast<size_t>(close - start - 1);
    char address[INET6_ADDRSTRLEN];
    if (length >= sizeof(address)) return false;
    std::memcpy(address, start + 1, length);
    address[length] = '\0';
    in6_addr parsed;
    if (inet_pton(AF_INET6, address, &parsed) != 1) return false;
    ++start;
    at->p = close + 1;
    if (!isHostEnd(*at->p)) return false;
  } else {
    while (!isHostEnd(*at->p)) ++at->p;
    length = static_cast<size_t>(at->p - start);
    if (length == 0) return false;
  }
  uri->host = copyText(start, length);
  return uri->host != nullptr;
}

bool readPort(Cursor* at, CoapUri* uri) {
  uri->port = kDefaultPort;
  if (*at->p != ':') return true;
  ++at->p;
  uint32_t port = 0;
  int digits = 0;
  while (*at->p >= '0' && *at->p <= '9') {
    if (++digits > 5) return false;
    port = port * 10 + static_cast<uint32_t>(*at->p - '0');
    ++at->p;
  }
  if (digits == 0 || port > 65535) return false;
  uri->port = static_cast<uint16_t>(port);
  return true;
}

bool readPath(Cursor* at, CoapUri* uri) {
  if (*at->p != '/') return *at->p == '\0' || *at->p == '?' || *at->p == '#';
  const char* start = at->p;
  while (*at->p != '\0' && *at->p != '?' && *at->p != '#') ++at->p;
  size_t length = static_cast<size_t>(at->p - start);
  if (length > 1 && start[length - 1] == '/') --length;
  if (length <= 1) return true;  // "/" alone is no path
  uri->path = copyText(start, length);
  return uri->path != nullptr;
}

bool readQuery(Cursor* at, CoapUri* uri) {
  if (*at->p != '?') return true;
  const char* start = at->p;
  while (*at->p != '\0' && *at->p != '#') ++at->p;
  size_t length = static_cast<size_t>(at->p - start);
  if (length < 2) return false;
  uri->query = copyText(start, length);
  return uri->query != nullptr;
}

bool readFragment(Cursor* at) {
  if (*at->p == '\0') return true;
  // Only '#' can be left here; it needs at least one character after it.
  return *at->p == '#' && at->p[1] != '\0';
}

// --- lists ---------------------------------------------------------------------------------------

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

// Decodes exactly length characters from text (which may continue beyond them) into out, which
// has room for length + 1: "%XX" becomes its byte, '+' a blank. false with EBADMSG for a broken
// escape.
bool decodeInto(const char* text, size_t length, char* out) {
  size_t o = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c == '%') {
      if (2 > length - i - 1 || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
        errno = EBADMSG;
        return false;
      }
      out[o++] = static_cast<char>(Util_HexValue(text[i + 1]) << 4 | Util_HexValue(text[i + 2]));
      i += 2;
    } else {
      out[o++] = c == '+' ? ' ' : c;
    }
  }
  out[o] = '\0';
  return true;
}

// The same into a new string.
char* decodeSpan(const char* text, size_t length) {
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
  return text[0] == '\0' || ByteBuffer_AppendString(out, text) == 0;
}

bool appendEncoded(ByteBuffer* out, const char* text) {
  char* encoded = Uri_PercentEncode(text);
  if (encoded == nullptr) return false;
  bool ok = appendText(out, encoded);
  ErrnoSaver keep;
  std::free(encoded);
  return ok;
}

// The buffer's text as a new NUL-terminated string ("" for an empty buffer), the buffer freed.
char* finishText(ByteBuffer* out, bool ok) {
  char* result = nullptr;
  if (ok) {
    result = static_cast<char*>(std::malloc(out->length + 1));
    if (result == nullptr) {
      errno = ENOMEM;
    } else {
      if (out->length > 0) std::memcpy(result, out->data, out->length);
      result[out->length] = '\0';
    }
  }
  ErrnoSaver keep;
  ByteBuffer_Free(out);
  return result;
}

// Text of an option value up to its first NUL byte.
char* optionText(const CoAPOptionRecord* r) {
  if (r->length == 0) return copyText("", 0);
  const void* nul = std::memchr(r->value, 0, r->length);
  size_t length =
      nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - r->value) : r->length;
  return copyText(reinterpret_cast<const char*>(r->value), length);
}

// Removes every option of the number; none present is no failure here.
void removeOptions(struct CoAPMessage* message, uint32_t number) {
  int saved = errno;
  CoAPMessage_RemoveOption(message, number);
  errno = saved;
}

// The peer for a host text: a literal IPv4 or IPv6 address, else the first IPv4 address of the
// name. *named is set when the host was a name.
int resolveHost(const char* host, uint16_t port, SockAddr* out, bool* named) {
  std::memset(out, 0, sizeof(*out));
  *named = false;
  out->ss_family = AF_INET;
  if (SockAddr_FromText(host, out)) {
    SockAddr_SetPort(out, port);
    return 0;
  }
  out->ss_family = AF_INET6;
  if (SockAddr_FromText(host, out)) {
    SockAddr_SetPort(out, port);
    return 0;
  }
  const platform::Resolution found = platform::resolveDatagram(host, "", AF_INET, false);
  if (found.addresses.empty()) {
    errno = EADDRNOTAVAIL;
    return -1;
  }
  *out = found.addresses.front().address;
  SockAddr_SetPort(out, port);
  *named = true;
  return 0;
}

int applyHost(struct CoAPMessage* message, const CoapUri* uri) {
  SockAddr peer;
  bool named = false;
  if (resolveHost(uri->host, uri->port, &peer, &named) != 0) return -1;
  if (CoAPMessage_SetSockAddr(message, &peer) != 0) return -1;
  if (named) return CoAPMessage_AddOptionString(message, COAP_OPTION_URI_HOST, uri->host);
  return 0;
}

int applyUri(struct CoAPMessage* message, const CoapUri* uri, int flags) {
  if (flags & COAP_URI_SCHEME) {
    if (CoAPMessage_SetSecure(message, uri->secure != 0) != 0) return -1;
  }
  removeOptions(message, COAP_OPTION_URI_HOST);
  if ((flags & COAP_URI_HOST) && applyHost(message, uri) != 0) return -1;
  if (flags & COAP_URI_PATH) {
    if (uri->path != nullptr) {
      if (CoAPMessage_SetUriPath(message, uri->path) != 0) return -1;
    } else {
      removeOptions(message, COAP_OPTION_URI_PATH);
    }
  }
  if (flags & COAP_URI_QUERY) {
    if (uri->query != nullptr) {
      if (CoAPMessage_SetUriQuery(message, uri->query) != 0) return -1;
    } else {
      removeOptions(message, COAP_OPTION_URI_QUERY);
    }
  }
  return 0;
}

// Host text of the peer for a URI: IPv4 and its IPv6-embedded forms as dotted IPv4 (so that a
// dual-stack socket and an IPv4 socket name the same peer alike), other IPv6 addresses plain
// (CoapUri_Format adds the brackets).
char* peerHost(const SockAddr* peer) {
  SockAddr plain;
  const SockAddr* shown = SockAddr_ToIPv4(peer, &plain) ? &plain : peer;
  char text[INET6_ADDRSTRLEN];
  if (SockAddr_ToText(shown, text, sizeof(text)) == nullptr) return nullptr;
  return copyText(text, std::strlen(text));
}

int uriPort(const struct CoAPMessage* message, uint16_t* port) {
  uint32_t value = 0;
  if (CoAPMessage_GetOptionUint(message, COAP_OPTION_URI_PORT, &value) != 0) {
    if (errno != ENOENT) return -1;
    *port = SockAddr_GetPort(&message->peer);
    return 0;
  }
  if (value > 65535) {
    errno = EBADMSG;
    return -1;
  }
  *port = static_cast<uint16_t>(value);
  return 0;
}

int uriHost(const struct CoAPMessage* message, char** host) {
  *host = CoAPMessage_GetOptionString(message, COAP_OPTION_URI_HOST, nullptr);
  if (*host != nullptr) {
    if ((*host)[0] == '\0') {  // a value that starts with a NUL byte
      std::free(*host);
      *host = nullptr;
      errno = ENODATA;
      return -1;
    }
    return 0;
  }
  if (errno != ENOENT) return -1;  // ENODATA for an empty value, or ENOMEM
  *host = peerHost(&message->peer);
  return *host != nullptr ? 0 : -1;
}

// path or query of the message: NULL (and no failure) when there is none.
bool optionalText(char* (*get)(const struct CoAPMessage*), const struct CoAPMessage* message,
                  char** out) {
  *out = get(message);
  return *out != nullptr || errno == ENOENT;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Percent coding
// ---------------------------------------------------------------------------------------------

char* Uri_PercentDecode(const char* text, size_t n) {
  COAP_REQUIRE(text != nullptr && text[0] != '\0', nullptr);
  size_t length = n == 0 ? std::strlen(text) : strnlen(text, n);
  if (n == 0) n = length;
  COAP_REQUIRE(n <= length, nullptr);
  return decodeSpan(text, n);
}

char* Uri_PercentEncode(const char* text) {
  COAP_REQUIRE(text != nullptr, nullptr);
  size_t length = std::strlen(text);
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
// CoapUri
// ---------------------------------------------------------------------------------------------

int CoapUri_Parse(CoapUri* uri, const char* text) {
  COAP_REQUIRE(uri != nullptr, -1);
  // Cleared before any refusal, so that a caller may always CoapUri_Clear what it passed in.
  std::memset(uri, 0, sizeof(*uri));
  COAP_REQUIRE(text != nullptr && text[0] != '\0', -1);
  Cursor at{text};
  errno = 0;
  bool ok = readScheme(&at, uri) && readHost(&at, uri) && readPort(&at, uri) &&
            readPath(&at, uri) && readQuery(&at, uri) && readFragment(&at);
  if (!ok) {
    int reason = errno == ENOMEM ? ENOMEM : EBADF;
    CoapUri_Clear(uri);
    errno = reason;
    return -1;
  }
  return 0;
}

char* CoapUri_Format(const CoapUri* uri) {
  if (uri == nullptr || uri->host == nullptr || uri->host[0] == '\0' ||
      (uri->path != nullptr && uri->path[0] != '/') ||
      (uri->query != nullptr && uri->query[0] != '?')) {
    errno = EINVAL;
    return nullptr;
  }
  const bool bracket = std::strchr(uri->host, ':') != nullptr;
  // Sealed replies carry this text, so it is made for every one of them: pieces copied, no printf.
  char port[8] = "";
  size_t portLength = 0;
  if (uri->port != kDefaultPort) {
    char digits[5];
    size_t d = 0;
    for (unsigned v = uri->port; v != 0 || d == 0; v /= 10)
      digits[d++] = static_cast<char>('0' + v % 10);
    port[portLength++] = ':';
    while (d > 0) port[portLength++] = digits[--d];
  }
  const char* pieces[] = {uri->secure ? "coaps://" : "coap://", bracket ? "[" : "", uri->host,
                          bracket ? "]" : "", port, uri->path ? uri->path : "",
                          uri->query ? uri->query : ""};
  size_t lengths[sizeof pieces / sizeof pieces[0]];
  size_t total = 1;
  for (size_t i = 0; i < sizeof pieces / sizeof pieces[0]; ++i) {
    lengths[i] = i == 4 ? portLength : std::strlen(pieces[i]);
    total += lengths[i];
  }
  auto* text = static_cast<char*>(std::malloc(total));
  if (text == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  size_t at = 0;
  for (size_t i = 0; i < sizeof pieces / sizeof pieces[0]; ++i) {
    std::memcpy(text + at, pieces[i], lengths[i]);
    at += lengths[i];
  }
  text[at] = '\0';
  return text;
}

void CoapUri_Clear(CoapUri* uri) {
  if (uri == nullptr) return;
  std::free(uri->host);
  std::free(uri->path);
  std::free(uri->query);
  std::memset(uri, 0, sizeof(*uri));
}

// ---------------------------------------------------------------------------------------------
// Path and query lists
// ---------------------------------------------------------------------------------------------

UriPathSegment* UriPathSegment_New(const char* text) {
  COAP_REQUIRE(text != nullptr, nullptr);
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
  list->head = list->tail = nullptr;
}

int UriPath_Parse(const char* text, UriPathList* list) {
  COAP_REQUIRE(text != nullptr && list != nullptr && text[0] == '/' && text[1] != '\0', -1);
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
    const char* equals =
        split ? static_cast<const char*>(std::memchr(start, '=', length)) : nullptr;
    size_t keyLength = equals ? static_cast<size_t>(equals - start) : length;
    auto* item = static_cast<UriQueryItem*>(std::calloc(1, sizeof(UriQueryItem)));
    if (item == nullptr) {
      errno = ENOMEM;
      return false;
    }
    item->key = decodeSpan(start, keyLength);
    if (item->key != nullptr && equals != nullptr && keyLength + 1 < length) {
      item->value = decodeSpan(equals + 1, length - keyLength - 1);
      if (item->value == nullptr) {
        UriQueryItem_Free(item);
        return false;
      }
    }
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
  for (const UriQueryItem* item = list->head; item != nullptr; item = item->next) {
    COAP_REQUIRE(item->key != nullptr, nullptr);
  }
  ByteBuffer* out = ByteBuffer_New();
  if (out == nullptr) return nullptr;
  bool ok = appendText(out, "?");
  for (const UriQueryItem* item = list->head; item != nullptr && ok; item = item->next) {
    if (item != list->head) ok = appendText(out, "&");
    ok = ok && appendEncoded(out, item->key);
    if (ok && item->value != nullptr) ok = appendText(out, "=") && appendEncoded(out, item->value);
  }
  return finishText(out, ok);
}

// ---------------------------------------------------------------------------------------------
// Message functions
// ---------------------------------------------------------------------------------------------

namespace {

// The longest piece between separators.
size_t longestPiece(const char* text, char separator) {
  size_t longest = 0;
  forEachPiece(text, separator, [&](const char*, size_t length) {
    longest = std::max(longest, length);
    return true;
  });
  return longest;
}

}  // namespace

int CoAPMessage_SetUriPath(struct CoAPMessage* message, const char* path) {
  COAP_REQUIRE(message != nullptr, -1);
  // Every sealed request's path is set from its opened URI: segments that fit a buffer on the
  // stack are decoded there, checked all before the message changes, then added.
  char segment[256];
  if (path != nullptr && path[0] == '/' && path[1] != '\0' &&
      longestPiece(path + 1, '/') < sizeof segment) {
    auto decodeEach = [&](bool add) {
      return forEachPiece(path + 1, '/', [&](const char* start, size_t length) {
        if (!decodeInto(start, length, segment)) return false;
        return !add || CoAPMessage_AddOptionString(message, COAP_OPTION_URI_PATH, segment) == 0;
      });
    };
    if (!decodeEach(false)) return -1;
    removeOptions(message, COAP_OPTION_URI_PATH);
    return decodeEach(true) ? 0 : -1;
  }
  UriPathList list{};
  if (UriPath_Parse(path, &list) != 0) return -1;
  removeOptions(message, COAP_OPTION_URI_PATH);
  int rc = 0;
  for (const UriPathSegment* s = list.head; s != nullptr && rc == 0; s = s->next) {
    rc = CoAPMessage_AddOptionString(message, COAP_OPTION_URI_PATH, s->text);
  }
  ErrnoSaver keep;
  UriPath_Clear(&list);
  return rc;
}

int CoAPMessage_SetUriQuery(struct CoAPMessage* message, const char* query) {
  COAP_REQUIRE(message != nullptr, -1);
  UriQueryList list{};
  if (UriQuery_Parse(query, &list, false) != 0) return -1;
  removeOptions(message, COAP_OPTION_URI_QUERY);
  int rc = 0;
  for (const UriQueryItem* item = list.head; item != nullptr && rc == 0; item = item->next) {
    rc = CoAPMessage_AddOptionString(message, COAP_OPTION_URI_QUERY, item->key);
  }
  ErrnoSaver keep;
  UriQuery_Clear(&list);
  return rc;
}

int CoAPMessage_FormatUriPath(const struct CoAPMessage* message, char* out, size_t size) {
  COAP_REQUIRE(message != nullptr && out != nullptr && size != 0, -1);
  size_t o = 0;
  bool any = false;
  // Room for n more characters and the final NUL.
  auto fits = [&](size_t n) { return n < size - o; };
  for (const CoAPOptionRecord* r = message->options.head; r != nullptr; r = r->next) {
    if (r->number != COAP_OPTION_URI_PATH) continue;
    any = true;
    if (!fits(1)) {
      errno = ENOSPC;
      return -1;
    }
    out[o++] = '/';
    // As Uri_PercentEncode does, and a value ends at its first NUL byte as optionText has it.
    for (uint32_t i = 0; i < r->length && r->value[i] != 0; ++i) {
      char encoded[3];
      const size_t n = encodeByte(r->value[i], encoded);
      if (!fits(n)) {
        errno = ENOSPC;
        return -1;
      }
      std::memcpy(out + o, encoded, n);
      o += n;
    }
  }
  if (!any) {
    errno = ENOENT;
    return -1;
  }
  out[o] = '\0';  // every append left room for it
  return 0;
}

char* CoAPMessage_GetUriPath(const struct CoAPMessage* message) {
  COAP_REQUIRE(message != nullptr, nullptr);
  UriPathList list{};
  bool any = false;
  for (const CoAPOptionRecord* r = message->options.head; r != nullptr; r = r->next) {
    if (r->number != COAP_OPTION_URI_PATH) continue;
    any = true;
    auto* segment = static_cast<UriPathSegment*>(std::calloc(1, sizeof(UriPathSegment)));
    char* text = segment ? optionText(r) : nullptr;
    if (text == nullptr) {
      std::free(segment);
      UriPath_Clear(&list);
      errno = ENOMEM;
      return nullptr;
    }
    segment->text = text;
    appendSegment(&list, segment);
  }
  if (!any) {
    errno = ENOENT;
    return nullptr;
  }
  char* result = UriPath_Format(&list);
  ErrnoSaver keep;
  UriPath_Clear(&list);
  return result;
}

char* CoAPMessage_GetUriQuery(const struct CoAPMessage* message) {
  COAP_REQUIRE(message != nullptr, nullptr);
  UriQueryList list{};
  bool any = false;
  for (const CoAPOptionRecord* r = message->options.head; r != nullptr; r = r->next) {
    if (r->number != COAP_OPTION_URI_QUERY) continue;
    any = true;
    char* text = optionText(r);
    if (text == nullptr) {
      UriQuery_Clear(&list);
      return nullptr;
    }
    // Split only when something follows the '=': "k=" stays one key.
    char* equals = std::strchr(text, '=');
    UriQueryItem* item;
    if (equals != nullptr && equals[1] != '\0') {
      *equals = '\0';
      item = UriQueryItem_New(text, equals + 1);
    } else {
      item = UriQueryItem_New(text, nullptr);
    }
    std::free(text);
    if (item == nullptr) {
      UriQuery_Clear(&list);
      errno = ENOMEM;
      return nullptr;
    }
    appendItem(&list, item);
  }
  if (!any) {
    errno = ENOENT;
    return nullptr;
  }
  char* result = UriQuery_Format(&list);
  ErrnoSaver keep;
  UriQuery_Clear(&list);
  return result;
}

char* CoAPMessage_GetUri(const struct CoAPMessage* message) {
  COAP_REQUIRE(message != nullptr, nullptr);
  CoapUri uri{};
  char* result = nullptr;
  bool secure = false;
  if (optionalText(CoAPMessage_GetUriPath, message, &uri.path) &&
      optionalText(CoAPMessage_GetUriQuery, message, &uri.query)) {
    if (message->peer.ss_family != AF_INET && message->peer.ss_family != AF_INET6) {
      errno = ENODATA;
    } else if (uriPort(message, &uri.port) == 0 && uriHost(message, &uri.host) == 0 &&
               CoAPMessage_IsSecure(message, &secure) == 0) {
      uri.secure = secure ? 1 : 0;
      result = CoapUri_Format(&uri);
    }
  }
  ErrnoSaver keep;
  CoapUri_Clear(&uri);
  return result;
}

int CoAPMessage_SetUri(struct CoAPMessage* message, const char* uri, int flags, ...) {
  COAP_REQUIRE(message != nullptr && uri != nullptr && uri[0] != '\0', -1);
  if ((flags & (COAP_URI_SCHEME | COAP_URI_HOST | COAP_URI_PATH | COAP_URI_QUERY)) == 0) {
    flags |= COAP_URI_SCHEME | COAP_URI_HOST | COAP_URI_PATH | COAP_URI_QUERY;
  }
  // Only a caller's own format is expanded; text is never used as a format otherwise, since it
  // may come from a peer.
  char* formatted = nullptr;
  if (flags & COAP_URI_FORMAT) {
    va_list args;
    va_start(args, flags);
    int n = vasprintf(&formatted, uri, args);
    va_end(args);
    if (n < 0) {
      errno = ENOMEM;
      return -1;
    }
    uri = formatted;
  }
  CoapUri parsed{};
  int rc = CoapUri_Parse(&parsed, uri);
  if (rc == 0) rc = applyUri(message, &parsed, flags);
  ErrnoSaver keep;
  CoapUri_Clear(&parsed);
  std::free(formatted);
  return rc;
}
