/*
 * Implements the CoAP message object: creation with a fresh id and an optional random token,
 * cloning, freeing, plain accessors for header, token, peer, payload, callbacks and flags, and the
 * option list. Options are records in a doubly linked list kept in insertion order; adding a
 * single-valued number first removes every record of that number, while repeatable numbers pile
 * up. A record owns its allocation (storageOffset 0) or lives inside a parsed message's block,
 * whose storageRefs counts the message plus every such record still linked somewhere, so the block
 * is freed only with its last user. The name tables feed the diagnostic text forms.
 */
#include "coap/wire/coap_message.h"

#include <sodium.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "coap/support/coap_require.h"

namespace {

// Requests are created (and take ids) outside the CoAP mutex on several threads, so the counter
// is atomic; uint16 arithmetic gives the 65535 -> 0 wrap.
std::atomic<uint16_t> gNextMessageId{0};

// randombytes_* may be reached before anyone else has initialised libsodium; sodium_init is
// idempotent and the static makes the call once, thread-safely.
void ensureSodium() {
  static const int initialised = sodium_init();
  (void)initialised;
}

// Answers false so that a bool function can set errno and return in one statement.
bool setErrno(int e) {
  errno = e;
  return false;
}

// Shared by the option-name and code-name tables; for codes, number holds the code byte.
struct OptionName {
  uint32_t number;
  const char* name;
};

// Searched linearly by CoAPMessage_OptionName; the static_assert below pins the entry count, so
// adding a row means updating it too.
constexpr OptionName kOptionNames[] = {
    {1, "If-Match"},
    {3, "Uri-Host"},
    {4, "ETag"},
    {5, "If-None-Match"},
    {6, "Observe"},
    {7, "Uri-Port"},
    {8, "Location-Path"},
    {11, "Uri-Path"},
    {12, "Content-Format"},
    {14, "Max-Age"},
    {15, "Uri-Query"},
    {17, "Accept"},
    {20, "Location-Query"},
    {23, "Block2"},
    {27, "Block1"},
    {28, "Size2"},
    {35, "Proxy-Uri"},
    {39, "Proxy-Scheme"},
    {60, "Size1"},
    {2111, "Uri-Scheme"},
    {3001, "Selective-Repeat-Window-Size"},
    {3002, "Window-Changable"},
    {3004, "Proxy-Security-Id"},
    {3036, "Cookie"},
    {3999, "Handshake-Type"},
    {4001, "Session-Not-Found"},
    {4003, "Session-Expired"},
    {4005, "Coaps-Uri"},
};
static_assert(sizeof(kOptionNames) / sizeof(kOptionNames[0]) == 28);

// Keyed by the full code byte: class in the top three bits, detail in the low five, so 0x84 is
// 4.04 and 0x5f is 2.31.
constexpr OptionName kCodeNames[] = {
    {0x00, "Empty"},
    {0x01, "Get"},
    {0x02, "Post"},
    {0x03, "Put"},
    {0x04, "Delete"},
    {0x41, "Created"},
    {0x42, "Deleted"},
    {0x43, "Valid"},
    {0x44, "Changed"},
    {0x45, "Content"},
    {0x5f, "Continue"},
    {0x80, "Bad request"},
    {0x81, "Unauthorized"},
    {0x82, "Bad option"},
    {0x83, "Forbidden"},
    {0x84, "Not Found"},
    {0x85, "Method not allowed"},
    {0x86, "Not acceptable"},
    {0x88, "Request entity incomplete"},
    {0x8c, "Precondition failed"},
    {0x8d, "Request entity too large"},
    {0x8f, "Unsupported content format"},
    {0xa0, "Internal server error"},
    {0xa1, "Not implemented"},
    {0xa2, "Bad gateway"},
    {0xa3, "Service unavailable"},
    {0xa4, "Gateway timeout"},
    {0xa5, "Proxying not supported"},
};
static_assert(sizeof(kCodeNames) / sizeof(kCodeNames[0]) == 28);

// --- option list primitives -------------------------------------------------------------------

void listAppend(CoAPOptionList* list, CoAPOptionRecord* record) {
  // The record's old links are overwritten, so it must not still sit in another list.
  record->next = nullptr;
  record->prev = list->tail;
  if (list->tail != nullptr) {
    list->tail->next = record;
  } else {
    list->head = record;
  }
  list->tail = record;
}

void listUnlink(CoAPOptionList* list, CoAPOptionRecord* record) {
  if (record->prev != nullptr) {
    record->prev->next = record->next;
  } else {
    list->head = record->next;
  }
  if (record->next != nullptr) {
    record->next->prev = record->prev;
  } else {
    list->tail = record->prev;
  }
  // Clearing the links lets the record be appended elsewhere without carrying stale neighbours.
  record->prev = record->next = nullptr;
}

// Removes every option of the number; answers how many went.
size_t removeAll(CoAPOptionList* list, uint32_t number) {
  size_t removed = 0;
  CoAPOptionRecord* record = list->head;
  while (record != nullptr) {
    // Taken before unlinking, because listUnlink clears record->next.
    CoAPOptionRecord* next = record->next;
    if (record->number == number) {
      listUnlink(list, record);
      CoAPOption_Free(record);
      ++removed;
    }
    record = next;
  }
  return removed;
}

const CoAPOptionRecord* findFirst(const struct CoAPMessage* message, uint32_t number) {
  for (const CoAPOptionRecord* r = message->options.head; r != nullptr; r = r->next) {
    if (r->number == number) return r;
  }
  return nullptr;
}

// Links a record built beforehand by the replacement rule, so that a failure to build it has
// left the message untouched.
void addByRule(struct CoAPMessage* message, CoAPOptionRecord* record) {
  // Removal happens only after the record exists, so an allocation failure never costs the message
  // its earlier value.
  if (!CoAPOption_IsRepeatable(record->number)) removeAll(&message->options, record->number);
  listAppend(&message->options, record);
}

const CoAPOptionRecord* firstOrErrno(const struct CoAPMessage* message, uint32_t number) {
  COAP_REQUIRE(message != nullptr, nullptr);
  const CoAPOptionRecord* record = findFirst(message, number);
  // ENOENT tells an absent option apart from the ENODATA that callers use for an option present
  // with an empty value.
  if (record == nullptr) errno = ENOENT;
  return record;
}

// Drops one reference to a parsed message's allocation, freeing it with the last.
void releaseStorage(struct CoAPMessage* owner) {
  // owner is the start of the parsed block; storageRefs there counts the message itself plus each
  // of its records not yet freed.
  if (--owner->storageRefs == 0) std::free(owner);
}

uint8_t* copyBytes(const uint8_t* bytes, size_t length) {
  auto* copy = static_cast<uint8_t*>(std::malloc(length));
  if (copy == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  std::memcpy(copy, bytes, length);
  return copy;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation, copy and release
// ---------------------------------------------------------------------------------------------

struct CoAPMessage* CoAPMessage(uint8_t type, uint8_t code, int msgId, unsigned flags) {
  // calloc leaves an empty option list, no payload, zero flags, peer family 0 (no address) and
  // storageRefs 0, which marks a message in its own allocation.
  auto* message = static_cast<struct CoAPMessage*>(std::calloc(1, sizeof(struct CoAPMessage)));
  if (message == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  message->type = type;
  message->code = code;
  // -1 takes the next id from the shared counter; any other value keeps its low 16 bits, so 70000
  // becomes 4464.
  message->messageId =
      msgId == -1 ? CoAPMessage_NextMessageId() : static_cast<uint16_t>(msgId & 0xffff);
  if (flags & COAP_NEW_RANDOM_TOKEN) {
    CoAPMessage_GenToken(message->token, COAP_TOKEN_MAX);
    message->tokenLength = COAP_TOKEN_MAX;
  }
  return message;
}

struct CoAPMessage* CoAPMessage_Clone(const struct CoAPMessage* message, unsigned flags) {
  COAP_REQUIRE(message != nullptr, nullptr);
  auto* copy = static_cast<struct CoAPMessage*>(std::calloc(1, sizeof(struct CoAPMessage)));
  if (copy == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  copy->type = message->type;
  copy->code = message->code;
  copy->messageId = message->messageId;
  // The whole token array is copied, not only tokenLength bytes.
  std::memcpy(copy->token, message->token, sizeof(copy->token));
  copy->tokenLength = message->tokenLength;
  std::memcpy(&copy->peer, &message->peer, sizeof(SockAddr));
  copy->flags = message->flags;
  // The list is copied as it stands: it already obeys the replacement rule.
  for (const CoAPOptionRecord* r = message->options.head; r != nullptr; r = r->next) {
    // Each clone is a fresh record with its own allocation, so the copy never shares a parsed
    // block with the source.
    CoAPOptionRecord* record = CoAPOption_Clone(r);
    if (record == nullptr) {
      int saved = errno;
      CoAPMessage_Free(copy);
      errno = saved;
      return nullptr;
    }
    listAppend(&copy->options, record);
  }
  if (flags & COAP_CLONE_PAYLOAD) {
    if (message->payloadLength == 0) {
      // An empty source payload is not an error: the copy is still returned, only errno reports
      // ENODATA.
      errno = ENODATA;
    } else {
      copy->payload = copyBytes(message->payload, message->payloadLength);
      if (copy->payload == nullptr) {
        CoAPMessage_Free(copy);
        errno = ENOMEM;
        return nullptr;
      }
      copy->payloadLength = message->payloadLength;
    }
  }
  if (flags & COAP_CLONE_HANDLER) {
    copy->handler = message->handler;
    copy->handlerArg = message->handlerArg;
  }
  if (flags & COAP_CLONE_LOSS_CALLBACK) copy->lossCallback = message->lossCallback;
  return copy;
}

void CoAPMessage_Free(struct CoAPMessage* message) {
  if (message == nullptr) return;
  CoAPOptionList_Free(&message->options);
  std::free(message->payload);
  message->payload = nullptr;
  message->payloadLength = 0;
  // A message from calloc has storageRefs 0 and is freed directly; for a parsed one, freeing its
  // own records above has already dropped their references, and this releases the message's own.
  if (message->storageRefs == 0) {
    std::free(message);
  } else {
    // Records of this message that moved to another one keep the allocation alive.
    releaseStorage(message);
  }
}

uint16_t CoAPMessage_NextMessageId() {
  // fetch_add answers the value before the increment, so concurrent callers get distinct ids until
  // 65536 calls wrap the counter.
  return gNextMessageId.fetch_add(1, std::memory_order_relaxed);
}

void CoAPMessage_SeedMessageId() {
  ensureSodium();
  // Only the start is random; ids still follow one another from there.
  gNextMessageId.store(static_cast<uint16_t>(randombytes_uniform(65535)),
                       std::memory_order_relaxed);
}

int CoAPMessage_GenToken(uint8_t* buffer, size_t count) {
  COAP_REQUIRE(buffer != nullptr && count >= 1 && count <= COAP_TOKEN_MAX, -1);
  ensureSodium();
  // Each byte is drawn separately.
  for (size_t i = 0; i < count; ++i) buffer[i] = static_cast<uint8_t>(randombytes_uniform(255));
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Header, token, peer, payload, callbacks and flags
// ---------------------------------------------------------------------------------------------

int CoAPMessage_GetType(const struct CoAPMessage* message) {
  COAP_REQUIRE(message != nullptr, -1);
  return message->type;
}

int CoAPMessage_SetType(struct CoAPMessage* message, uint8_t type) {
  COAP_REQUIRE(message != nullptr, -1);
  message->type = type;
  return 0;
}

const char* CoAPMessage_GetTypeName(const struct CoAPMessage* message) {
  COAP_REQUIRE(message != nullptr, nullptr);
  static const char* const kNames[] = {"CON", "NON", "ACK", "RST"};
  // Types above 3 have no name and print as "?".
  return message->type < 4 ? kNames[message->type] : "?";
}

int CoAPMessage_GetCode(const struct CoAPMessage* message) {
  COAP_REQUIRE(message != nullptr, -1);
  return message->code;
}

int CoAPMessage_SetCode(struct CoAPMessage* message, uint8_t code) {
  COAP_REQUIRE(message != nullptr, -1);
  message->code = code;
  return 0;
}

int CoAPMessage_GetMessageId(const struct CoAPMessage* message) {
  COAP_REQUIRE(message != nullptr, -1);
  return message->messageId;
}

int CoAPMessage_SetMessageId(struct CoAPMessage* message, uint16_t id) {
  COAP_REQUIRE(message != nullptr, -1);
  message->messageId = id;
  return 0;
}

int CoAPMessage_SetToken(struct CoAPMessage* message, const uint8_t* bytes, size_t length) {
  COAP_REQUIRE(message != nullptr && length <= COAP_TOKEN_MAX, -1);
  // The pointer must be null exactly when length is 0; length 0 with null bytes clears the token.
  COAP_REQUIRE((bytes == nullptr) == (length == 0), -1);
  if (length > 0) std::memcpy(message->token, bytes, length);
  message->tokenLength = static_cast<uint8_t>(length);
  return 0;
}

int CoAPMessage_GetToken(const struct CoAPMessage* message, uint8_t* buffer, size_t* length) {
  COAP_REQUIRE(message != nullptr && buffer != nullptr && length != nullptr, -1);
  // *length carries the buffer's capacity in, which must fit the largest token, and the token's
  // length out, set even when the token is empty.
  COAP_REQUIRE(*length >= COAP_TOKEN_MAX, -1);
  *length = message->tokenLength;
  if (message->tokenLength == 0) {
    errno = ENODATA;
    return -1;
  }
  std::memcpy(buffer, message->token, message->tokenLength);
  return 0;
}

int CoAPMessage_CopyToken(struct CoAPMessage* destination, const struct CoAPMessage* source) {
  COAP_REQUIRE(destination != nullptr && source != nullptr, -1);
  std::memcpy(destination->token, source->token, sizeof(destination->token));
  destination->tokenLength = source->tokenLength;
  // An empty source token is still copied and answers 0; errno alone reports ENODATA.
  if (source->tokenLength == 0) errno = ENODATA;
  return 0;
}

int CoAPMessage_SetSockAddr(struct CoAPMessage* message, const SockAddr* addr) {
  COAP_REQUIRE(message != nullptr && addr != nullptr, -1);
  // Only IPv4 and IPv6 addresses are stored, so GetSockAddr can treat any other family as no
  // address.
  COAP_REQUIRE(addr->ss_family == AF_INET || addr->ss_family == AF_INET6, -1);
  std::memcpy(&message->peer, addr, sizeof(SockAddr));
  return 0;
}

int CoAPMessage_GetSockAddr(const struct CoAPMessage* message, SockAddr* addr) {
  COAP_REQUIRE(message != nullptr && addr != nullptr, -1);
  // A calloc'ed or parsed message has family 0 until someone sets the peer, which reads as no
  // address here.
  if (message->peer.ss_family != AF_INET && message->peer.ss_family != AF_INET6) {
    errno = ENODATA;
    return -1;
  }
  std::memcpy(addr, &message->peer, sizeof(SockAddr));
  return 0;
}

int CoAPMessage_CopySockAddr(struct CoAPMessage* destination, const struct CoAPMessage* source) {
  COAP_REQUIRE(destination != nullptr && source != nullptr, -1);
  std::memcpy(&destination->peer, &source->peer, sizeof(SockAddr));
  return 0;
}

bool CoAPMessage_IsMulticast(const struct CoAPMessage* message) {
  COAP_REQUIRE(message != nullptr, false);
  if (message->peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&message->peer);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return (bytes[0] & 0xf0) == 0xe0;
  }
  if (message->peer.ss_family == AF_INET6) return false;
  // Neither family set means no peer; the answer is false with errno ENODATA.
  return setErrno(ENODATA);
}

int CoAPMessage_SetPayload(struct CoAPMessage* message, const uint8_t* bytes, size_t length) {
  COAP_REQUIRE(message != nullptr, -1);
  // bytes must be null exactly when length is 0; a zero length clears the payload.
  COAP_REQUIRE((bytes == nullptr) == (length == 0), -1);
  uint8_t* copy = nullptr;
  // The copy is made before the old payload is freed, so a failed allocation leaves the message's
  // payload as it was.
  if (length > 0) {
    copy = copyBytes(bytes, length);
    if (copy == nullptr) return -1;
  }
  std::free(message->payload);
  message->payload = copy;
  message->payloadLength = length;
  return 0;
}

int CoAPMessage_SetPayloadString(struct CoAPMessage* message, const char* text) {
  // An empty string is refused rather than clearing the payload.
  COAP_REQUIRE(message != nullptr && text != nullptr && text[0] != '\0', -1);
  return CoAPMessage_SetPayload(message, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

uint8_t* CoAPMessage_GetPayload(const struct CoAPMessage* message, size_t* length, unsigned flags) {
  COAP_REQUIRE(message != nullptr, nullptr);
  if (message->payloadLength == 0) {
    errno = ENODATA;
    return nullptr;
  }
  // Without COAP_PAYLOAD_COPY the message's own buffer comes back, valid until the payload is
  // replaced or the message freed; with it the caller owns a malloc'ed copy.
  uint8_t* result = message->payload;
  if (flags & COAP_PAYLOAD_COPY) {
    bool terminate = (flags & COAP_PAYLOAD_TERMINATE) != 0;
    result = static_cast<uint8_t*>(std::malloc(message->payloadLength + (terminate ? 1 : 0)));
    if (result == nullptr) {
      errno = ENOMEM;
      return nullptr;
    }
    std::memcpy(result, message->payload, message->payloadLength);
    // The extra byte is allocated only with COAP_PAYLOAD_TERMINATE; *length still reports the
    // payload length without it.
    if (terminate) result[message->payloadLength] = 0;
  }
  if (length != nullptr) *length = message->payloadLength;
  return result;
}

int CoAPMessage_SetHandler(struct CoAPMessage* message, CoapResponseHandler handler, void* arg) {
  COAP_REQUIRE(message != nullptr, -1);
  message->handler = handler;
  message->handlerArg = arg;
  return 0;
}

int CoAPMessage_GetHandler(const struct CoAPMessage* message, CoapResponseHandler* handler,
                           void** arg) {
  COAP_REQUIRE(message != nullptr, -1);
  if (handler != nullptr) *handler = message->handler;
  if (arg != nullptr) *arg = message->handlerArg;
  return 0;
}

int CoAPMessage_CopyHandler(struct CoAPMessage* destination, const struct CoAPMessage* source) {
  COAP_REQUIRE(destination != nullptr && source != nullptr, -1);
  destination->handler = source->handler;
  destination->handlerArg = source->handlerArg;
  return 0;
}

int CoAPMessage_SetLossCallback(struct CoAPMessage* message, CoapLossCallback callback) {
  COAP_REQUIRE(message != nullptr, -1);
  message->lossCallback = callback;
  return 0;
}

int CoAPMessage_GetLossCallback(const struct CoAPMessage* message, CoapLossCallback* callback) {
  COAP_REQUIRE(message != nullptr && callback != nullptr, -1);
  *callback = message->lossCallback;
  return 0;
}

int CoAPMessage_SetFlag(struct CoAPMessage* message, unsigned bit) {
  // bit must be below 32 because flags is shifted as a 32-bit unsigned value.
  COAP_REQUIRE(message != nullptr && bit < 32, -1);
  message->flags |= 1u << bit;
  return 0;
}

int CoAPMessage_ClearFlag(struct CoAPMessage* message, unsigned bit) {
  COAP_REQUIRE(message != nullptr && bit < 32, -1);
  message->flags &= ~(1u << bit);
  return 0;
}

bool CoAPMessage_TestFlag(const struct CoAPMessage* message, unsigned bit) {
  COAP_REQUIRE(message != nullptr && bit < 32, false);
  return (message->flags & (1u << bit)) != 0;
}

// ---------------------------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------------------------

bool CoAPOption_IsRepeatable(uint32_t number) {
  // Every number not listed here is single-valued, including unknown ones, so adding one replaces
  // earlier values of that number.
  switch (number) {
    case COAP_OPTION_IF_MATCH:
    case COAP_OPTION_ETAG:
    case COAP_OPTION_LOCATION_PATH:
    case COAP_OPTION_URI_PATH:
    case COAP_OPTION_URI_QUERY:
    case COAP_OPTION_LOCATION_QUERY:
    case COAP_OPTION_COOKIE:
      return true;
    default:
      return false;
  }
}

CoAPOptionRecord* CoAPOption_New(uint32_t number, const uint8_t* bytes, size_t length) {
  // length must fit the record's 32-bit length field.
  COAP_REQUIRE((bytes != nullptr || length == 0) && length <= UINT32_MAX, nullptr);
  // The value lives in the record's own allocation: a parsed datagram costs one allocation per
  // option instead of two.
  auto* record = static_cast<CoAPOptionRecord*>(std::malloc(sizeof(CoAPOptionRecord) + length));
  if (record == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  // storageOffset 0 marks a record in its own allocation, as CoAPOption_Free checks; parsed
  // records carry their distance from the owning message instead.
  record->number = number;
  record->length = static_cast<uint32_t>(length);
  record->storageOffset = 0;
  record->value = nullptr;
  record->prev = record->next = nullptr;
  if (length > 0) {
    // The value starts right after the record, inside the same allocation.
    record->value = reinterpret_cast<uint8_t*>(record + 1);
    std::memcpy(record->value, bytes, length);
  }
  return record;
}

CoAPOptionRecord* CoAPOption_Clone(const CoAPOptionRecord* record) {
  COAP_REQUIRE(record != nullptr, nullptr);
  return CoAPOption_New(record->number, record->value, record->length);
}

void CoAPOption_Free(CoAPOptionRecord* record) {
  if (record == nullptr) return;
  if (record->storageOffset == 0) {
    std::free(record);
    return;
  }
  // Walks back storageOffset bytes to the message at the start of the block and drops one
  // reference; the record's memory is reclaimed only with the block.
  releaseStorage(reinterpret_cast<struct CoAPMessage*>(reinterpret_cast<uint8_t*>(record) -
                                                       record->storageOffset));
}

void CoAPOptionList_Free(CoAPOptionList* list) {
  if (list == nullptr) return;
  CoAPOptionRecord* record = list->head;
  while (record != nullptr) {
    CoAPOptionRecord* next = record->next;
    CoAPOption_Free(record);
    record = next;
  }
  // Each record is freed without being unlinked, so the ends are reset here to leave an empty
  // list.
  list->head = list->tail = nullptr;
}

size_t CoAPOption_EncodeUint(uint32_t value, uint8_t out[4]) {
  // The shortest big-endian form: 0 takes no bytes and 300 takes two, 0x01 0x2c.
  size_t length = value == 0          ? 0
                  : value <= 0xff     ? 1
                  : value <= 0xffff   ? 2
                  : value <= 0xffffff ? 3
                                      : 4;
  for (size_t i = 0; i < length; ++i) {
    out[i] = static_cast<uint8_t>(value >> (8 * (length - 1 - i)));
  }
  return length;
}

int CoAPOption_DecodeUint(const uint8_t* bytes, size_t length, uint32_t* value) {
  COAP_REQUIRE(value != nullptr && (bytes != nullptr || length == 0), -1);
  if (length > 4) {
    errno = EBADMSG;
    return -1;
  }
  uint32_t v = 0;
  // Big-endian: bytes 0x01 0x2c give 300; an empty value gives 0.
  for (size_t i = 0; i < length; ++i) v = (v << 8) | bytes[i];
  *value = v;
  return 0;
}

int CoAPMessage_AddOptionOpaque(struct CoAPMessage* message, uint32_t number, const uint8_t* bytes,
                                size_t length) {
  COAP_REQUIRE(message != nullptr, -1);
  CoAPOptionRecord* record = CoAPOption_New(number, bytes, length);
  if (record == nullptr) return -1;
  addByRule(message, record);
  return 0;
}

int CoAPMessage_AddOptionString(struct CoAPMessage* message, uint32_t number, const char* text) {
  COAP_REQUIRE(message != nullptr && text != nullptr, -1);
  return CoAPMessage_AddOptionOpaque(message, number, reinterpret_cast<const uint8_t*>(text),
                                     std::strlen(text));
}

int CoAPMessage_AddOptionUint(struct CoAPMessage* message, uint32_t number, uint32_t value) {
  uint8_t bytes[4];
  size_t length = CoAPOption_EncodeUint(value, bytes);
  // A zero value becomes an option with an empty value.
  return CoAPMessage_AddOptionOpaque(message, number, length > 0 ? bytes : nullptr, length);
}

int CoAPMessage_AddOptionEmpty(struct CoAPMessage* message, uint32_t number) {
  return CoAPMessage_AddOptionOpaque(message, number, nullptr, 0);
}

int CoAPMessage_AddBlockOption(struct CoAPMessage* message, uint32_t number, CoAPBlockValue block) {
  COAP_REQUIRE(message != nullptr, -1);
  // The value is read back from at most 4 bytes, which leaves num 28 bits; a larger number or
  // an szx above 7 would silently alias another block.
  COAP_REQUIRE(block.num <= 0x0fffffff && block.szx <= 7 && block.more <= 1, -1);
  // num 5, more 1, szx 6 gives 0x50 | 0x08 | 0x06 = 0x5e, encoded as one byte.
  uint32_t value = block.num << 4 | static_cast<uint32_t>(block.more) << 3 | block.szx;
  uint8_t bytes[4];
  size_t length = CoAPOption_EncodeUint(value, bytes);
  CoAPOptionRecord* record = CoAPOption_New(number, length > 0 ? bytes : nullptr, length);
  if (record == nullptr) return -1;
  // A block option replaces every earlier one of its number whatever CoAPOption_IsRepeatable says.
  removeAll(&message->options, number);
  listAppend(&message->options, record);
  return 0;
}

int CoAPMessage_RemoveOption(struct CoAPMessage* message, uint32_t number) {
  COAP_REQUIRE(message != nullptr, -1);
  // Removing a number that is not there fails with ENOENT, so callers can tell it from success.
  if (removeAll(&message->options, number) == 0) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}

const uint8_t* CoAPMessage_GetOption(const struct CoAPMessage* message, uint32_t number,
                                     size_t* length) {
  const CoAPOptionRecord* record = firstOrErrno(message, number);
  if (record == nullptr) return nullptr;
  // An option present with an empty value answers null too, but with ENODATA rather than ENOENT.
  if (record->length == 0) {
    errno = ENODATA;
    return nullptr;
  }
  if (length != nullptr) *length = record->length;
  return record->value;
}

char* CoAPMessage_GetOptionString(const struct CoAPMessage* message, uint32_t number,
                                  size_t* length) {
  const CoAPOptionRecord* record = firstOrErrno(message, number);
  if (record == nullptr) return nullptr;
  if (record->length == 0) {
    errno = ENODATA;
    return nullptr;
  }
  // The text stops at the first NUL inside the value: "ab\0c" of length 4 yields "ab" with *length
  // 2.
  const void* nul = std::memchr(record->value, 0, record->length);
  size_t textLength = nul == nullptr
                          ? record->length
                          : static_cast<size_t>(static_cast<const uint8_t*>(nul) - record->value);
  auto* text = static_cast<char*>(std::malloc(textLength + 1));
  if (text == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  std::memcpy(text, record->value, textLength);
  text[textLength] = '\0';
  if (length != nullptr) *length = textLength;
  return text;
}

int CoAPMessage_GetOptionUint(const struct CoAPMessage* message, uint32_t number, uint32_t* value) {
  COAP_REQUIRE(value != nullptr, -1);
  const CoAPOptionRecord* record = firstOrErrno(message, number);
  if (record == nullptr) return -1;
  // Reads only the first record of the number; an empty value reads as 0, more than 4 bytes fails
  // with EBADMSG.
  return CoAPOption_DecodeUint(record->value, record->length, value);
}

int CoAPMessage_GetBlockOption(const struct CoAPMessage* message, uint32_t number,
                               CoAPBlockValue* block) {
  COAP_REQUIRE(block != nullptr, -1);
  uint32_t value = 0;
  if (CoAPMessage_GetOptionUint(message, number, &value) != 0) return -1;
  // The inverse of CoAPMessage_AddBlockOption: 0x5e gives num 5, more 1, szx 6.
  block->num = value >> 4;
  block->more = static_cast<uint8_t>((value >> 3) & 1);
  block->szx = value & 7;
  return 0;
}

int CoAPMessage_GetOptions(const struct CoAPMessage* message, uint32_t number,
                           CoAPOptionList* list) {
  COAP_REQUIRE(message != nullptr && list != nullptr, -1);
  bool found = false;
  for (const CoAPOptionRecord* r = message->options.head; r != nullptr; r = r->next) {
    if (r->number != number) continue;
    found = true;
    CoAPOptionRecord* copy = CoAPOption_Clone(r);
    if (copy == nullptr) {
      int saved = errno;
      // On a failed clone the whole list is freed, and errno keeps the clone's error rather than
      // one set while freeing.
      CoAPOptionList_Free(list);
      errno = saved;
      return -1;
    }
    listAppend(list, copy);
  }
  // Clones are appended after whatever the list already holds; no match at all is ENOENT.
  if (!found) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}

int CoAPMessage_CopyOption(struct CoAPMessage* destination, const struct CoAPMessage* source,
                           uint32_t number) {
  COAP_REQUIRE(destination != nullptr, -1);
  const CoAPOptionRecord* record = firstOrErrno(source, number);
  if (record == nullptr) return -1;
  // Only the first record of the number is copied, and the destination's replacement rule then
  // applies to it.
  return CoAPMessage_AddOptionOpaque(destination, number, record->value, record->length);
}

int CoAPMessage_ForEachOption(const struct CoAPMessage* message, CoAPOptionVisitor visitor,
                              void* arg) {
  COAP_REQUIRE(message != nullptr && visitor != nullptr, -1);
  for (const CoAPOptionRecord* r = message->options.head; r != nullptr; r = r->next) {
    // The last argument is true for the final record; a visitor answer below 1 stops the walk and
    // is returned as it stands.
    int answer = visitor(r->number, r->value, r->length, r->next == nullptr, arg);
    if (answer < 1) return answer;
  }
  return 1;
}

int CoAPMessage_SetSecure(struct CoAPMessage* message, bool on) {
  COAP_REQUIRE(message != nullptr, -1);
  if (!on) {
    // Succeeds whether or not a Uri-Scheme option was present.
    removeAll(&message->options, COAP_OPTION_URI_SCHEME);
    return 0;
  }
  // Uri-Scheme is single-valued, so the add replaces every earlier one.
  return CoAPMessage_AddOptionUint(message, COAP_OPTION_URI_SCHEME, 1);
}

int CoAPMessage_IsSecure(const struct CoAPMessage* message, bool* out) {
  COAP_REQUIRE(message != nullptr && out != nullptr, -1);
  *out = false;
  const CoAPOptionRecord* record = findFirst(message, COAP_OPTION_URI_SCHEME);
  // No Uri-Scheme option means not secure, with a 0 answer; only an undecodable value fails.
  if (record == nullptr) return 0;
  uint32_t value = 0;
  if (CoAPOption_DecodeUint(record->value, record->length, &value) != 0) return -1;
  *out = value != 0;
  return 0;
}

int CoAPMessage_SetProxySecurityId(struct CoAPMessage* message, uint32_t id) {
  return CoAPMessage_AddOptionUint(message, COAP_OPTION_PROXY_SECURITY_ID, id);
}

int CoAPMessage_GetProxySecurityId(const struct CoAPMessage* message, uint32_t* id) {
  return CoAPMessage_GetOptionUint(message, COAP_OPTION_PROXY_SECURITY_ID, id);
}

char* CoAPMessage_OptionName(uint32_t number, char* buffer, size_t size) {
  COAP_REQUIRE(buffer != nullptr && size > 0, nullptr);
  for (const OptionName& entry : kOptionNames) {
    if (entry.number == number) {
      std::snprintf(buffer, size, "%s", entry.name);
      return buffer;
    }
  }
  // Unknown numbers print in hex, so 9 becomes "0x9".
  std::snprintf(buffer, size, "0x%x", number);
  return buffer;
}

const char* CoAPMessage_CodeName(uint32_t code) {
  for (const OptionName& entry : kCodeNames) {
    if (entry.number == code) return entry.name;
  }
  return nullptr;
}
