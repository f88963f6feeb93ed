// A message's target (coap/wire/coap_uri.h): a URI applied to the message's Uri-* options and peer
// address, and read back from them as text.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "coap/support/coap_require.h"
#include "coap/wire/coap_uri.h"
#include "coap/wire/coap_uri_internal.h"
#include "platform/name_resolution.h"

namespace {

using coap_uri_internal::appendItem;
using coap_uri_internal::appendSegment;
using coap_uri_internal::copyText;
using coap_uri_internal::decodeInto;
using coap_uri_internal::encodeByte;
using coap_uri_internal::ErrnoSaver;
using coap_uri_internal::forEachPiece;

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
  ErrnoSaver keep;
  CoAPMessage_RemoveOption(message, number);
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
