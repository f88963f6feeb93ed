// UriQuery_Parse (with and without split) on arbitrary text, and the query functions of a
// message: refusals are EINVAL or EBADMSG with the list left empty; accepted queries format to
// text that parses to the same items.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coap/wire/coap_uri.h"

namespace {

bool sameLists(const UriQueryList& a, const UriQueryList& b) {
  const UriQueryItem* x = a.head;
  const UriQueryItem* y = b.head;
  for (; x != nullptr && y != nullptr; x = x->next, y = y->next) {
    if (std::strcmp(x->key, y->key) != 0) return false;
    if ((x->value == nullptr) != (y->value == nullptr)) return false;
    if (x->value != nullptr && std::strcmp(x->value, y->value) != 0) return false;
  }
  return x == nullptr && y == nullptr;
}

// The non-empty texts (up to the first NUL) of the message's Uri-Query options.
std::vector<std::string> texts(const struct CoAPMessage* m) {
  std::vector<std::string> out;
  for (const CoAPOptionRecord* r = m->options.head; r != nullptr; r = r->next) {
    if (r->length == 0) continue;
    std::string t(reinterpret_cast<const char*>(r->value),
                  strnlen(reinterpret_cast<const char*>(r->value), r->length));
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool split = (data[0] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  UriQueryList list{};
  errno = 0;
  if (UriQuery_Parse(text.c_str(), &list, split) != 0) {
    if (errno != EINVAL && errno != EBADMSG) std::abort();
    if (list.head != nullptr || list.tail != nullptr) std::abort();
  } else {
    char* formatted = UriQuery_Format(&list);
    if (formatted == nullptr) std::abort();
    // Only a split parse reads its own format back item for item: without split a '=' in a
    // key is written as "%3D" and read back as part of the key, which is the same thing.
    UriQueryList back{};
    if (formatted[1] != '\0') {
      if (UriQuery_Parse(formatted, &back, split) != 0) std::abort();
      // Items whose decoded key contains a NUL cannot survive; skip the comparison then.
      if (text.find("%00") == std::string::npos && !sameLists(list, back)) std::abort();
    }
    UriQuery_Clear(&back);
    std::free(formatted);
  }
  UriQuery_Clear(&list);

  struct CoAPMessage* m = CoAPMessage(0, 1, 1, 0);
  if (CoAPMessage_SetUriQuery(m, text.c_str()) == 0) {
    char* query = CoAPMessage_GetUriQuery(m);
    if (query == nullptr && errno != ENOENT) std::abort();
    if (query != nullptr) {
      // What the message writes reads back to the same options, except that options whose text
      // is empty (a decoded %00) vanish: an empty item is skipped.
      struct CoAPMessage* other = CoAPMessage(0, 1, 1, 0);
      if (query[1] != '\0' && CoAPMessage_SetUriQuery(other, query) != 0) std::abort();
      if (texts(m) != texts(other)) std::abort();
      CoAPMessage_Free(other);
      std::free(query);
    }
  }
  CoAPMessage_Free(m);
  return 0;
}
