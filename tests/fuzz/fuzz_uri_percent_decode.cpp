// Uri_PercentDecode on arbitrary text and spans: it refuses with EINVAL or EBADMSG or decodes to
// no more bytes than the span; encoding the result and decoding that gives the result again.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "coap/wire/coap_uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the span: 0 for the whole text, else a length that may pass its end.
  const size_t n = data[0] % 64;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  errno = 0;
  char* decoded = Uri_PercentDecode(text.c_str(), n);
  if (decoded == nullptr) {
    if (errno != EINVAL && errno != EBADMSG) std::abort();
    return 0;
  }
  const size_t span = n == 0 ? std::strlen(text.c_str()) : n;
  if (std::strlen(decoded) > span) std::abort();

  char* encoded = Uri_PercentEncode(decoded);
  if (encoded == nullptr) std::abort();
  if (encoded[0] != '\0') {
    char* again = Uri_PercentDecode(encoded, 0);
    if (again == nullptr || std::strcmp(again, decoded) != 0) std::abort();
    std::free(again);
  }
  std::free(encoded);
  std::free(decoded);
  return 0;
}
