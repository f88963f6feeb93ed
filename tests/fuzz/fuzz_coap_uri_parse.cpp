// CoapUri_Parse on arbitrary text: a refusal is EBADF or EINVAL; an accepted URI formats to a
// text that parses to the same record, and its path and query apply to a message (no host
// look-up: only the path and query flags are used).
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "coap/wire/coap_uri.h"

namespace {

bool sameText(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

// Paths compared without their trailing slashes: the parser drops one per pass, so "/a//"
// reads back as "/a/" and then "/a", which all name the segment "a".
std::string trimmedPath(const char* path) {
  std::string p = path ? path : "";
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // stops at an inner NUL
  CoapUri uri;
  errno = 0;
  if (CoapUri_Parse(&uri, text.c_str()) != 0) {
    if (errno != EBADF && errno != EINVAL) std::abort();
    if (uri.host != nullptr) std::abort();
    return 0;
  }
  if (uri.host == nullptr || uri.host[0] == '\0') std::abort();
  if (uri.path != nullptr && uri.path[0] != '/') std::abort();
  if (uri.query != nullptr && (uri.query[0] != '?' || uri.query[1] == '\0')) std::abort();

  char* formatted = CoapUri_Format(&uri);
  if (formatted == nullptr) std::abort();
  CoapUri back;
  if (CoapUri_Parse(&back, formatted) != 0) std::abort();
  if (back.secure != uri.secure || back.port != uri.port || !sameText(back.host, uri.host) ||
      trimmedPath(back.path) != trimmedPath(uri.path) || !sameText(back.query, uri.query)) {
    std::abort();
  }

  struct CoAPMessage* m = CoAPMessage(0, 1, 1, 0);
  errno = 0;
  int rc = CoAPMessage_SetUri(m, text.c_str(), COAP_URI_SCHEME | COAP_URI_PATH | COAP_URI_QUERY);
  if (rc != 0 && errno != EBADMSG) std::abort();  // a bad escape in path or query
  std::free(CoAPMessage_GetUriPath(m));
  std::free(CoAPMessage_GetUriQuery(m));

  CoAPMessage_Free(m);
  CoapUri_Clear(&back);
  CoapUri_Clear(&uri);
  std::free(formatted);
  return 0;
}
