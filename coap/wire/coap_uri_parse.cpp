// The URI text (coap/wire/coap_uri.h): CoapUri_Parse by the grammar, one small check per rule, and
// CoapUri_Format, which writes a record back as text.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "coap/support/coap_require.h"
#include "coap/wire/coap_uri.h"
#include "coap/wire/coap_uri_internal.h"

namespace {

using coap_uri_internal::copyText;

constexpr uint16_t kDefaultPort = 5683;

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

}  // namespace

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
  COAP_REQUIRE(uri != nullptr && uri->host != nullptr && uri->host[0] != '\0' &&
                   (uri->path == nullptr || uri->path[0] == '/') &&
                   (uri->query == nullptr || uri->query[0] == '?'),
               nullptr);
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
  const char* pieces[] = {uri->secure ? "coaps://" : "coap://",
                          bracket ? "[" : "",
                          uri->host,
                          bracket ? "]" : "",
                          port,
                          uri->path ? uri->path : "",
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
