/*
 * Converts CoAP messages between datagram bytes and their in-memory form, and renders them as
 * text. Parsing moves a bounds-checked Reader over the 4-byte header, then the token, then the
 * options. Each option's delta and length nibbles are resolved with their extension bytes, and
 * options are appended in datagram order, with a later single-valued duplicate replacing the
 * earlier one. Whatever follows the payload marker becomes the payload. Serializing sorts the
 * caller's option list in place, sizes the datagram in one pass, allocates exactly that much, and
 * writes the header, token, delta-encoded options and payload. Failures return null or -1 with
 * errno set.
 */
#include "coap/coap_codec.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t kPayloadMarker = 0xff;
constexpr uint32_t kNibbleOneByte = 13;
constexpr uint32_t kNibbleTwoBytes = 14;
constexpr uint32_t kNibbleReserved = 15;
constexpr uint32_t kOneByteBase = 13;    // nibble 13: extension byte + 13
constexpr uint32_t kTwoByteBase = 269;   // nibble 14: extension bytes + 269
// Largest delta or length that two extension bytes can carry. datagramSize rejects anything above
// it.
constexpr uint32_t kMaxEncodable = kTwoByteBase + 0xffff;  // 65804

// Cursor over the datagram. Every read checks `n > remaining` before touching a byte.
struct Reader {
  const uint8_t* p;
  size_t remaining;

  // On failure the cursor is left where it was. On success *out points at the n bytes just passed.
  bool take(size_t n, const uint8_t** out) {
    if (n > remaining) return false;
    *out = p;
    p += n;
    remaining -= n;
    return true;
  }
};

// Resolves a delta or length nibble with its extension bytes.
bool readExtended(Reader* in, uint32_t nibble, uint32_t* value) {
  const uint8_t* ext;
  // Nibble 15 is rejected by the caller before this point, so any nibble above 13 is read as the
  // two-byte form. For example, nibble 13 with byte 0x02 gives 15, and nibble 14 with bytes 0x01
  // 0x00 gives 256 + 269 = 525.
  if (nibble < kNibbleOneByte) {
    *value = nibble;
    return true;
  }
  if (nibble == kNibbleOneByte) {
    if (!in->take(1, &ext)) return false;
    *value = ext[0] + kOneByteBase;
    return true;
  }
  if (!in->take(2, &ext)) return false;
  *value = (static_cast<uint32_t>(ext[0]) << 8 | ext[1]) + kTwoByteBase;
  return true;
}

// The replacement rule for options in datagram order. Numbers never decrease along a datagram,
// so every earlier option of this number sits at the tail of the list, and for a single-valued
// number there is at most one: looking at the tail alone keeps parsing linear however many
// options a hostile datagram carries.
bool appendParsedOption(struct CoAPMessage* message, uint32_t number, const uint8_t* value,
                        uint32_t length) {
  // If this allocation fails, the list is left untouched.
  CoAPOptionRecord* record = CoAPOption_New(number, length > 0 ? value : nullptr, length);
  if (record == nullptr) return false;
  CoAPOptionList* list = &message->options;
  CoAPOptionRecord* tail = list->tail;
  // Only the tail is compared. When it has the same non-repeatable number, it is unlinked and
  // freed, so the later value wins.
  if (tail != nullptr && tail->number == number && !CoAPOption_IsRepeatable(number)) {
    list->tail = tail->prev;
    if (list->tail != nullptr) {
      list->tail->next = nullptr;
    } else {
      list->head = nullptr;
    }
    CoAPOption_Free(tail);
  }
  record->prev = list->tail;
  record->next = nullptr;
  if (list->tail != nullptr) {
    list->tail->next = record;
  } else {
    list->head = record;
  }
  list->tail = record;
  return true;
}

bool parseOptionsAndPayload(Reader* in, struct CoAPMessage* message) {
  uint32_t number = 0;
  while (in->remaining > 0) {
    const uint8_t* head;
    // This cannot fail, because the loop condition guarantees at least one byte; the return is
    // ignored for that reason.
    in->take(1, &head);
    if (head[0] == kPayloadMarker) {
      // RFC 7252 3: a marker followed by a zero-length payload is a format error.
      if (in->remaining == 0) return false;
      const uint8_t* payload;
      size_t length = in->remaining;
      // Everything left in the datagram is the payload, so reading always ends here.
      in->take(length, &payload);
      return CoAPMessage_SetPayload(message, payload, length) == 0;
    }
    // For example, head byte 0xd1 gives delta nibble 13 (one extension byte) and length nibble 1.
    uint32_t deltaNibble = head[0] >> 4;
    uint32_t lengthNibble = head[0] & 0x0f;
    if (deltaNibble == kNibbleReserved || lengthNibble == kNibbleReserved) return false;
    uint32_t delta;
    uint32_t length;
    if (!readExtended(in, deltaNibble, &delta) || !readExtended(in, lengthNibble, &length)) {
      return false;
    }
    // A wrapped option number would silently become a small, meaningful one.
    if (__builtin_add_overflow(number, delta, &number)) return false;
    const uint8_t* value;
    if (!in->take(length, &value)) return false;
    // The running number starts at 0, so the first option's number is its own delta.
    if (!appendParsedOption(message, number, value, length)) return false;
  }
  return true;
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
  // Parsed lists never decrease, so the usual case returns here without relinking. Empty and
  // single-record lists also return here.
  if (isSorted(list)) return;
  CoAPOptionRecord* head = list->head;
  // Each pass merges neighbouring runs of width records and stops after a pass that made a single
  // merge. With 5 records, the passes at widths 1, 2 and 4 make 3, 2 and 1 merges.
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
    // tail is never null here, because only lists with at least two records get past isSorted.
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
  // 12 needs no extension byte, 13 to 268 need one, and 269 and above need two.
  return value < kOneByteBase ? 0 : value < kTwoByteBase ? 1 : 2;
}

uint8_t nibbleOf(uint32_t value) {
  return static_cast<uint8_t>(value < kOneByteBase    ? value
                              : value < kTwoByteBase ? kNibbleOneByte
                                                     : kNibbleTwoBytes);
}

// For example, 300 is written as 300 - 269 = 31, which gives the bytes 0x00 0x1f. Values below 13
// write nothing and live entirely in the nibble.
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
  // The fixed 4-byte header plus the token.
  size_t size = 4 + message->tokenLength;
  uint32_t previous = 0;
  for (const CoAPOptionRecord* r = message->options.head; r != nullptr; r = r->next) {
    // This relies on the list being sorted; an unsorted pair would wrap to a huge delta and be
    // refused by the check below.
    uint32_t delta = r->number - previous;
    if (delta > kMaxEncodable || r->length > kMaxEncodable) {
      errno = EBADMSG;
      return 0;
    }
    size += 1 + extensionSize(delta) + extensionSize(r->length) + r->length;
    previous = r->number;
  }
  if (message->payloadLength != 0) {
    // The +1 is the payload marker, which is written only when there is a payload.
    if (__builtin_add_overflow(size, message->payloadLength + 1, &size)) {
      errno = ENOMEM;
      return 0;
    }
  }
  return size;
}

// --- text form ----------------------------------------------------------------------------------

int appendBytesForm(ByteBuffer* out, const uint8_t* bytes, size_t length) {
  // Printable bytes are shown quoted, and anything else as hex pairs each followed by a space.
  // Both forms end the line.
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
  // Null or empty input gives EINVAL, while a datagram too short for the header gives EBADMSG.
  if (bytes == nullptr || length == 0) {
    errno = EINVAL;
    return nullptr;
  }
  Reader in{bytes, length};
  const uint8_t* header;
  if (!in.take(4, &header)) {
    errno = EBADMSG;
    return nullptr;
  }
  // The top two bits are the version, bits 4-5 the type, and the low four the token length. For
  // example, 0x44 is version 1, type 0 and a 4-byte token.
  unsigned version = header[0] >> 6;
  unsigned tokenLength = header[0] & 0x0f;
  if (version != 1 || tokenLength > COAP_TOKEN_MAX) {
    errno = EBADMSG;
    return nullptr;
  }
  uint16_t id = static_cast<uint16_t>(header[2] << 8 | header[3]);
  struct CoAPMessage* message = CoAPMessage((header[0] >> 4) & 0x03, header[1], id, 0);
  if (message == nullptr) return nullptr;
  const uint8_t* token;
  // A truncated token leaves ok false, and the message is freed below.
  bool ok = in.take(tokenLength, &token);
  if (ok && tokenLength > 0) {
    std::memcpy(message->token, token, tokenLength);
    message->tokenLength = static_cast<uint8_t>(tokenLength);
  }
  // Malformed input leaves errno alone on the way out; only a failing allocation sets it.
  errno = 0;
  if (ok) ok = parseOptionsAndPayload(&in, message);
  if (!ok) {
    // Allocation failures keep their ENOMEM; everything else is a malformed datagram.
    int reason = errno == ENOMEM ? ENOMEM : EBADMSG;
    CoAPMessage_Free(message);
    errno = reason;
    return nullptr;
  }
  return message;
}

uint8_t* CoAPMessage_Serialize(struct CoAPMessage* message, size_t* length) {
  if (message == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  if (message->type > COAP_TYPE_RST || message->tokenLength > COAP_TOKEN_MAX) {
    errno = EBADMSG;
    return nullptr;
  }
  // This reorders the caller's option list, which stays in ascending order after the call.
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
  // Together with the options, this fills exactly the size bytes that datagramSize counted.
  if (message->payloadLength != 0) {
    *out++ = kPayloadMarker;
    std::memcpy(out, message->payload, message->payloadLength);
  }
  if (length != nullptr) *length = size;
  return datagram;
}

// Writes a header line, then the token, options in their current list order, and the payload. It
// finishes with a NUL byte so that the buffer's data can be used as a C string.
int CoAPMessage_ToText(const struct CoAPMessage* message, ByteBuffer* buffer) {
  if (message == nullptr || buffer == nullptr) {
    errno = EINVAL;
    return -1;
  }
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
  if (message == nullptr || stream == nullptr) {
    errno = EINVAL;
    return -1;
  }
  ByteBuffer* buffer = ByteBuffer_New();
  if (buffer == nullptr) return -1;
  int rc = CoAPMessage_ToText(message, buffer);
  // Nothing is written to the stream when building the text fails.
  if (rc == 0) std::fputs(reinterpret_cast<const char*>(buffer->data), stream);
  ByteBuffer_Free(buffer);
  return rc;
}

char* CoAPMessage_CodeText(uint32_t code, char* buffer, size_t size, int mode) {
  if (buffer == nullptr || size == 0) {
    errno = EINVAL;
    return nullptr;
  }
  char number[5];
  // The class is taken from the top three bits and the detail from the low five. For example, 0x45
  // becomes "2.05", and the widest form "7.31" plus its NUL fits in 5 bytes.
  std::snprintf(number, sizeof(number), "%u.%02u", (code >> 5) & 0x07, code & 0x1f);
  const char* name = CoAPMessage_CodeName(code & 0xff);
  // Mode 1 gives the name alone, and mode 2 gives the number with the name. Any other mode, or a
  // code without a name, falls back to the number alone.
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
  if (message == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return CoAPMessage_CodeText(message->code, buffer, size, 2);
}
