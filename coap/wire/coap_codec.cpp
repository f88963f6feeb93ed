#include "coap/wire/coap_codec.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "coap/support/coap_require.h"

namespace {

constexpr uint8_t kPayloadMarker = 0xff;
constexpr uint32_t kNibbleOneByte = 13;
constexpr uint32_t kNibbleTwoBytes = 14;
constexpr uint32_t kNibbleReserved = 15;
constexpr uint32_t kOneByteBase = 13;                      // nibble 13: extension byte + 13
constexpr uint32_t kTwoByteBase = 269;                     // nibble 14: extension bytes + 269
constexpr uint32_t kMaxEncodable = kTwoByteBase + 0xffff;  // 65804

// Resolves a delta or length nibble (below 15) with its extension bytes at *p; false when they
// run past the end.
[[gnu::always_inline]] inline bool readExtended(const uint8_t** p, const uint8_t* end,
                                                uint32_t nibble, uint32_t* value) {
  if (nibble < kNibbleOneByte) {
    *value = nibble;
    return true;
  }
  if (nibble == kNibbleOneByte) {
    if (end - *p < 1) return false;
    *value = (*p)[0] + kOneByteBase;
    *p += 1;
    return true;
  }
  if (end - *p < 2) return false;
  *value = (static_cast<uint32_t>((*p)[0]) << 8 | (*p)[1]) + kTwoByteBase;
  *p += 2;
  return true;
}

// One option as it stands in the datagram.
struct WireOption {
  uint32_t number;
  uint32_t length;
  const uint8_t* value;
};

enum class Step { kOption, kPayload, kEnd, kMalformed };

// Reads what follows at *p: an option (its number accumulated into option->number), the payload
// (from *p to the end), or the end. Every read is checked against `end` before it is made.
[[gnu::always_inline]] inline Step nextOption(const uint8_t** p, const uint8_t* end,
                                              WireOption* option) {
  if (*p == end) return Step::kEnd;
  const uint8_t head = *(*p)++;
  if (head == kPayloadMarker) {
    // RFC 7252 3: a marker followed by a zero-length payload is a format error.
    return *p == end ? Step::kMalformed : Step::kPayload;
  }
  const uint32_t deltaNibble = head >> 4;
  const uint32_t lengthNibble = head & 0x0f;
  if (deltaNibble == kNibbleReserved || lengthNibble == kNibbleReserved) return Step::kMalformed;
  uint32_t delta;
  if (!readExtended(p, end, deltaNibble, &delta) ||
      !readExtended(p, end, lengthNibble, &option->length)) {
    return Step::kMalformed;
  }
  // A wrapped option number would silently become a small, meaningful one.
  if (__builtin_add_overflow(option->number, delta, &option->number)) return Step::kMalformed;
  if (static_cast<size_t>(end - *p) < option->length) return Step::kMalformed;
  option->value = *p;
  *p += option->length;
  return Step::kOption;
}

// A parsed message, its option records and their values share one allocation: records and
// values follow the message.
constexpr size_t kRecordsOffset = (sizeof(struct CoAPMessage) + alignof(CoAPOptionRecord) - 1) /
                                  alignof(CoAPOptionRecord) * alignof(CoAPOptionRecord);

// Options of a datagram kept on the stack by the checking pass, so that the filling pass need
// not decode them again; a datagram with more is decoded twice.
constexpr size_t kOptionsOnStack = 16;

// Links one option of a well-formed datagram into the parsed message, in datagram order, by the
// replacement rule. Numbers never decrease along a datagram, so every earlier option of this
// number sits at the tail of the list, and for a single-valued number there is at most one:
// looking at the tail alone keeps parsing linear however many options a hostile datagram
// carries. A replaced record stays unused in the allocation.
void linkParsedOption(struct CoAPMessage* message, CoAPOptionRecord* record,
                      const WireOption& option, uint8_t** values) {
  record->number = option.number;
  record->length = option.length;
  record->storageOffset = static_cast<uint32_t>(reinterpret_cast<uint8_t*>(record) -
                                                reinterpret_cast<uint8_t*>(message));
  record->value = nullptr;
  if (option.length > 0) {
    std::memcpy(*values, option.value, option.length);
    record->value = *values;
    *values += option.length;
  }
  CoAPOptionList* list = &message->options;
  CoAPOptionRecord* tail = list->tail;
  if (tail != nullptr && tail->number == option.number && !CoAPOption_IsRepeatable(option.number)) {
    list->tail = tail->prev;
    if (list->tail != nullptr) {
      list->tail->next = nullptr;
    } else {
      list->head = nullptr;
    }
    --message->storageRefs;
  }
  record->prev = list->tail;
  record->next = nullptr;
  if (list->tail != nullptr) {
    list->tail->next = record;
  } else {
    list->head = record;
  }
  list->tail = record;
  ++message->storageRefs;
}

// --- sorting ------------------------------------------------------------------------------------

bool isSorted(const CoAPOptionList* list) {
  for (const CoAPOptionRecord* r = list->head; r != nullptr && r->next != nullptr; r = r->next) {
    if (r->next->number < r->number) return false;
  }
  return true;
}

// Bottom-up merge sort of the list by number (stable: ties keep the left run first), in place
// and without allocating; the prev links and the tail are rebuilt at the end.
void sortOptions(CoAPOptionList* list) {
  if (isSorted(list)) return;
  CoAPOptionRecord* head = list->head;
  for (size_t width = 1;; width *= 2) {
    CoAPOptionRecord* p = head;
    CoAPOptionRecord* tail = nullptr;
    head = nullptr;
    size_t merges = 0;
    while (p != nullptr) {
      ++merges;
      CoAPOptionRecord* q = p;
      size_t pSize = 0;
      while (pSize < width && q != nullptr) {
        ++pSize;
        q = q->next;
      }
      size_t qSize = width;
      while (pSize > 0 || (qSize > 0 && q != nullptr)) {
        CoAPOptionRecord* e;
        if (pSize == 0) {
          e = q;
          q = q->next;
          --qSize;
        } else if (qSize == 0 || q == nullptr || p->number <= q->number) {
          e = p;
          p = p->next;
          --pSize;
        } else {
          e = q;
          q = q->next;
          --qSize;
        }
        if (tail != nullptr) {
          tail->next = e;
        } else {
          head = e;
        }
        tail = e;
      }
      p = q;
    }
    tail->next = nullptr;
    if (merges <= 1) break;
  }
  CoAPOptionRecord* prev = nullptr;
  for (CoAPOptionRecord* r = head; r != nullptr; r = r->next) {
    r->prev = prev;
    prev = r;
  }
  list->head = head;
  list->tail = prev;
}

// --- writing ------------------------------------------------------------------------------------

size_t extensionSize(uint32_t value) {
  return value < kOneByteBase ? 0 : value < kTwoByteBase ? 1 : 2;
}

uint8_t nibbleOf(uint32_t value) {
  return static_cast<uint8_t>(value < kOneByteBase   ? value
                              : value < kTwoByteBase ? kNibbleOneByte
                                                     : kNibbleTwoBytes);
}

uint8_t* writeExtension(uint8_t* out, uint32_t value) {
  if (value >= kTwoByteBase) {
    uint32_t v = value - kTwoByteBase;
    *out++ = static_cast<uint8_t>(v >> 8);
    *out++ = static_cast<uint8_t>(v);
  } else if (value >= kOneByteBase) {
    *out++ = static_cast<uint8_t>(value - kOneByteBase);
  }
  return out;
}

// The datagram's size, or 0 with EBADMSG when an option cannot be encoded. Options must be
// sorted.
size_t datagramSize(const struct CoAPMessage* message) {
  size_t size = 4 + message->tokenLength;
  uint32_t previous = 0;
  for (const CoAPOptionRecord* r = message->options.head; r != nullptr; r = r->next) {
    uint32_t delta = r->number - previous;
    if (delta > kMaxEncodable || r->length > kMaxEncodable) {
      errno = EBADMSG;
      return 0;
    }
    size += 1 + extensionSize(delta) + extensionSize(r->length) + r->length;
    previous = r->number;
  }
  if (message->payloadLength != 0) {
    if (__builtin_add_overflow(size, message->payloadLength + 1, &size)) {
      errno = ENOMEM;
      return 0;
    }
  }
  return size;
}

// --- text form ----------------------------------------------------------------------------------

int appendBytesForm(ByteBuffer* out, const uint8_t* bytes, size_t length) {
  if (Util_IsPrintable(bytes, length)) {
    if (ByteBuffer_AppendByte(out, '"') != 0 || ByteBuffer_Append(out, bytes, length) != 0 ||
        ByteBuffer_AppendByte(out, '"') != 0) {
      return -1;
    }
  } else {
    for (size_t i = 0; i < length; ++i) {
      if (ByteBuffer_AppendFormat(out, "%02x ", bytes[i]) != 0) return -1;
    }
  }
  return ByteBuffer_AppendByte(out, '\n');
}

}  // namespace

struct CoAPMessage* CoAPMessage_Parse(const uint8_t* bytes, size_t length) {
  COAP_REQUIRE(bytes != nullptr && length != 0, nullptr);
  const uint8_t* const end = bytes + length;
  const unsigned tokenLength = bytes[0] & 0x0f;
  if (length < 4 || bytes[0] >> 6 != 1 || tokenLength > COAP_TOKEN_MAX ||
      length - 4 < tokenLength) {
    errno = EBADMSG;
    return nullptr;
  }
  const uint8_t* const optionsStart = bytes + 4 + tokenLength;

  // First pass: the whole datagram is checked before anything is allocated.
  WireOption onStack[kOptionsOnStack];
  size_t count = 0;
  size_t valueBytes = 0;
  const uint8_t* payload = nullptr;
  WireOption option{0, 0, nullptr};
  for (const uint8_t* p = optionsStart;;) {
    const Step step = nextOption(&p, end, &option);
    if (step == Step::kOption) {
      // Field by field: a copy of the whole record would read back what was just stored in
      // parts, which stalls the load on x86.
      if (count < kOptionsOnStack) {
        onStack[count].number = option.number;
        onStack[count].length = option.length;
        onStack[count].value = option.value;
      }
      ++count;
      valueBytes += option.length;
      continue;
    }
    if (step == Step::kMalformed) {
      errno = EBADMSG;
      return nullptr;
    }
    if (step == Step::kPayload) payload = p;
    break;
  }

  // One allocation for the message with its options, one for the payload. Every option takes at
  // least one byte of the datagram, so the size stays within 41 times the datagram's.
  const size_t size = kRecordsOffset + count * sizeof(CoAPOptionRecord) + valueBytes;
  auto* block = static_cast<uint8_t*>(std::malloc(size));
  if (block == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  std::memset(block, 0, sizeof(struct CoAPMessage));
  auto* message = reinterpret_cast<struct CoAPMessage*>(block);
  message->type = (bytes[0] >> 4) & 0x03;
  message->code = bytes[1];
  message->messageId = static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
  std::memcpy(message->token, bytes + 4, tokenLength);
  message->tokenLength = static_cast<uint8_t>(tokenLength);
  message->storageRefs = 1;  // the message itself; each linked record adds one

  auto* records = reinterpret_cast<CoAPOptionRecord*>(block + kRecordsOffset);
  auto* values = reinterpret_cast<uint8_t*>(records + count);
  if (count <= kOptionsOnStack) {
    for (size_t i = 0; i < count; ++i) linkParsedOption(message, &records[i], onStack[i], &values);
  } else {
    option = WireOption{0, 0, nullptr};
    for (const uint8_t* p = optionsStart; nextOption(&p, end, &option) == Step::kOption;) {
      linkParsedOption(message, records++, option, &values);
    }
  }
  if (payload != nullptr && CoAPMessage_SetPayload(message, payload, end - payload) != 0) {
    CoAPMessage_Free(message);
    errno = ENOMEM;
    return nullptr;
  }
  return message;
}

uint8_t* CoAPMessage_Serialize(struct CoAPMessage* message, size_t* length) {
  COAP_REQUIRE(message != nullptr, nullptr);
  if (message->type > COAP_TYPE_RST || message->tokenLength > COAP_TOKEN_MAX) {
    errno = EBADMSG;
    return nullptr;
  }
  sortOptions(&message->options);
  size_t size = datagramSize(message);
  if (size == 0) return nullptr;
  auto* datagram = static_cast<uint8_t*>(std::malloc(size));
  if (datagram == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  uint8_t* out = datagram;
  *out++ = static_cast<uint8_t>(0x40 | message->type << 4 | message->tokenLength);
  *out++ = message->code;
  *out++ = static_cast<uint8_t>(message->messageId >> 8);
  *out++ = static_cast<uint8_t>(message->messageId);
  if (message->tokenLength > 0) {
    std::memcpy(out, message->token, message->tokenLength);
    out += message->tokenLength;
  }
  uint32_t previous = 0;
  for (const CoAPOptionRecord* r = message->options.head; r != nullptr; r = r->next) {
    uint32_t delta = r->number - previous;
    *out++ = static_cast<uint8_t>(nibbleOf(delta) << 4 | nibbleOf(r->length));
    out = writeExtension(out, delta);
    out = writeExtension(out, r->length);
    // An empty value is legal and has nothing to copy.
    if (r->length > 0) {
      std::memcpy(out, r->value, r->length);
      out += r->length;
    }
    previous = r->number;
  }
  if (message->payloadLength != 0) {
    *out++ = kPayloadMarker;
    std::memcpy(out, message->payload, message->payloadLength);
  }
  if (length != nullptr) *length = size;
  return datagram;
}

int CoAPMessage_Compare(struct CoAPMessage* a, struct CoAPMessage* b, int mode) {
  COAP_REQUIRE(a != nullptr && b != nullptr, -1);
  if (mode != 0) {
    if ((mode & COAP_COMPARE_ID) && a->messageId != b->messageId) return 0;
    if ((mode & COAP_COMPARE_TOKEN) && (a->tokenLength != b->tokenLength ||
                                        std::memcmp(a->token, b->token, a->tokenLength) != 0)) {
      return 0;
    }
    return 1;
  }
  if (!SockAddr_Equal(&a->peer, &b->peer)) return 0;
  size_t lengthA = 0;
  size_t lengthB = 0;
  uint8_t* bytesA = CoAPMessage_Serialize(a, &lengthA);
  if (bytesA == nullptr) return -1;
  uint8_t* bytesB = CoAPMessage_Serialize(b, &lengthB);
  if (bytesB == nullptr) {
    std::free(bytesA);
    return -1;
  }
  int same = lengthA == lengthB && std::memcmp(bytesA, bytesB, lengthA) == 0 ? 1 : 0;
  std::free(bytesA);
  std::free(bytesB);
  return same;
}

int CoAPMessage_ToText(const struct CoAPMessage* message, ByteBuffer* buffer) {
  COAP_REQUIRE(message != nullptr && buffer != nullptr, -1);
  char code[50];
  CoAPMessage_GetCodeText(message, code, sizeof(code));
  if (ByteBuffer_AppendFormat(buffer, "%s %s [id%hu]\n", CoAPMessage_GetTypeName(message), code,
                              message->messageId) != 0) {
    return -1;
  }
  if (message->tokenLength != 0) {
    if (ByteBuffer_AppendString(buffer, "Token: ") != 0 ||
        appendBytesForm(buffer, message->token, message->tokenLength) != 0) {
      return -1;
    }
  }
  for (const CoAPOptionRecord* r = message->options.head; r != nullptr; r = r->next) {
    char name[40];
    CoAPMessage_OptionName(r->number, name, sizeof(name));
    if (ByteBuffer_AppendFormat(buffer, "Option %s: ", name) != 0) return -1;
    if (r->length == 0) {
      if (ByteBuffer_AppendString(buffer, "empty\n") != 0) return -1;
    } else if (appendBytesForm(buffer, r->value, r->length) != 0) {
      return -1;
    }
  }
  if (message->payloadLength != 0) {
    if (ByteBuffer_AppendString(buffer, "Payload: ") != 0 ||
        appendBytesForm(buffer, message->payload, message->payloadLength) != 0) {
      return -1;
    }
  }
  return ByteBuffer_AppendByte(buffer, '\0');
}

int CoAPMessage_Print(const struct CoAPMessage* message, FILE* stream) {
  COAP_REQUIRE(message != nullptr && stream != nullptr, -1);
  ByteBuffer* buffer = ByteBuffer_New();
  if (buffer == nullptr) return -1;
  int rc = CoAPMessage_ToText(message, buffer);
  if (rc == 0) std::fputs(reinterpret_cast<const char*>(buffer->data), stream);
  ByteBuffer_Free(buffer);
  return rc;
}

char* CoAPMessage_CodeText(uint32_t code, char* buffer, size_t size, int mode) {
  COAP_REQUIRE(buffer != nullptr && size != 0, nullptr);
  char number[5];
  std::snprintf(number, sizeof(number), "%u.%02u", (code >> 5) & 0x07, code & 0x1f);
  const char* name = CoAPMessage_CodeName(code & 0xff);
  if (mode == 1 && name != nullptr) {
    std::snprintf(buffer, size, "%s", name);
  } else if (mode == 2 && name != nullptr) {
    std::snprintf(buffer, size, "%s (%s)", number, name);
  } else {
    std::snprintf(buffer, size, "%s", number);
  }
  return buffer;
}

char* CoAPMessage_GetCodeText(const struct CoAPMessage* message, char* buffer, size_t size) {
  COAP_REQUIRE(message != nullptr, nullptr);
  return CoAPMessage_CodeText(message->code, buffer, size, 2);
}
