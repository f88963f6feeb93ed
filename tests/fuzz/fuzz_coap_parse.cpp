// CoAPMessage_Parse on arbitrary datagrams: it either refuses them (EBADMSG, nothing leaked) or
// gives a message that serialises, parses back, and serialises to the same bytes again.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "coap/wire/coap_codec.h"

namespace {

uint8_t* serializeOrDie(struct CoAPMessage* m, size_t* length) {
  uint8_t* bytes = CoAPMessage_Serialize(m, length);
  if (bytes == nullptr) std::abort();  // everything the parser accepts can be written back
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  errno = 0;
  struct CoAPMessage* m = CoAPMessage_Parse(data, size);
  if (m == nullptr) {
    if (size == 0 ? errno != EINVAL : errno != EBADMSG) std::abort();
    return 0;
  }
  if (m->tokenLength > 8 || m->type > 3) std::abort();
  if ((m->payload == nullptr) != (m->payloadLength == 0)) std::abort();

  ByteBuffer* text = ByteBuffer_New();
  if (CoAPMessage_ToText(m, text) != 0) std::abort();
  ByteBuffer_Free(text);

  size_t firstLength = 0;
  uint8_t* first = serializeOrDie(m, &firstLength);
  if (firstLength > size) std::abort();  // the parser only ever drops replaced options
  struct CoAPMessage* again = CoAPMessage_Parse(first, firstLength);
  if (again == nullptr) std::abort();
  size_t secondLength = 0;
  uint8_t* second = serializeOrDie(again, &secondLength);
  if (secondLength != firstLength || std::memcmp(first, second, firstLength) != 0) std::abort();

  struct CoAPMessage* clone = CoAPMessage_Clone(m, COAP_CLONE_PAYLOAD);
  if (clone == nullptr || CoAPMessage_Compare(clone, again, 0) != 1) std::abort();

  std::free(first);
  std::free(second);
  CoAPMessage_Free(clone);
  CoAPMessage_Free(again);
  CoAPMessage_Free(m);
  return 0;
}
