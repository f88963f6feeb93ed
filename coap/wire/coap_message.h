// CoAPMessage: the one in-memory form of a CoAP message (RFC 7252) in the system, with its
// options, token, peer address, payload and the response handler of a request.
//
// The wire codec (coap/wire/coap_codec.h) turns datagrams into messages and back and compares
// messages by their datagrams; the URI functions (coap/wire/coap_uri.h) fill and read the URI
// options; the endpoint (coap/endpoint/coap.h) routes them. The message knows nothing of either.
//
// Conventions. Plain functions over records, named with the type as prefix. Every function that
// can fail answers 0 / -1 (or a pointer / NULL) and leaves the reason in errno; a NULL message or
// a NULL required pointer is always EINVAL. A successful call may change errno too.
//
// Ownership. Whoever creates a message (CoAPMessage, CoAPMessage_Clone, CoAPMessage_Parse) frees
// it with CoAPMessage_Free; messages handed to resource and response handlers belong to the
// endpoint. Every value stored in a message is a private copy, except the handler argument and
// the loss callback. Pointers returned without copying (CoAPMessage_GetPayload without the copy
// bit, CoAPMessage_GetOption) stay valid until that payload or option is replaced or the message
// is freed.
//
// Threads. A message is used by one thread at a time and takes no lock. The process-wide
// message-id counter is atomic, so requests may be created on several threads at once.
//
// Naming. The creation function carries the record's name, as in C: once this header is included
// the record is written `struct CoAPMessage` (or `auto*` for the result of a call).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "coap/support/coap_support.h"

struct Coap;     // the endpoint, coap/endpoint/coap.h
struct CoapErr;  // the endpoint's error record, coap/endpoint/coap.h
struct CoAPMessage;

// ---------------------------------------------------------------------------------------------
// Handler types (the endpoint calls them; their full contracts are in coap/endpoint/coap.h)
// ---------------------------------------------------------------------------------------------

// Answers a request that a resource received. `response` is pre-built by the endpoint (ACK,
// request's id, token and peer) and is filled by the handler. Result 0: the endpoint sends the
// response; anything else: nothing is sent. Both messages belong to the endpoint.
using CoapResourceHandler = int (*)(Coap* coap, int sock, CoAPMessage* request,
                                    CoAPMessage* response, void* arg);
// Called with the reply to a request. status 0: `response` is the matching ACK or RST (valid only
// during the call; clone it to keep it), sock the socket it came on. status 1: no reply came;
// `response` is NULL and sock is the request's socket.
using CoapResponseHandler = void (*)(Coap* coap, int sock, int status, CoAPMessage* response,
                                     void* arg);
// Run before each retransmission with the queue's clone, which it may change; a negative result
// skips that retransmission.
using CoapLossCallback = int (*)(Coap* coap, CoAPMessage* queued, CoapErr* err);

// ---------------------------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------------------------

enum CoAPType : uint8_t {
  COAP_TYPE_CON = 0,
  COAP_TYPE_NON = 1,
  COAP_TYPE_ACK = 2,
  COAP_TYPE_RST = 3
};

// A code byte: class << 5 | detail (2.05 is COAP_CODE(2, 5) = 69).
constexpr uint8_t COAP_CODE(unsigned cls, unsigned detail) {
  return static_cast<uint8_t>((cls << 5) | (detail & 0x1f));
}
enum CoAPCode : uint8_t {
  COAP_CODE_EMPTY = 0x00,
  COAP_CODE_GET = 0x01,
  COAP_CODE_POST = 0x02,
  COAP_CODE_PUT = 0x03,
  COAP_CODE_DELETE = 0x04,
  COAP_CODE_CREATED = 0x41,
  COAP_CODE_DELETED = 0x42,
  COAP_CODE_VALID = 0x43,
  COAP_CODE_CHANGED = 0x44,
  COAP_CODE_CONTENT = 0x45,
  COAP_CODE_CONTINUE = 0x5f,
  COAP_CODE_BAD_REQUEST = 0x80,
  COAP_CODE_UNAUTHORIZED = 0x81,
  COAP_CODE_BAD_OPTION = 0x82,
  COAP_CODE_FORBIDDEN = 0x83,
  COAP_CODE_NOT_FOUND = 0x84,
  COAP_CODE_METHOD_NOT_ALLOWED = 0x85,
  COAP_CODE_NOT_ACCEPTABLE = 0x86,
  COAP_CODE_REQUEST_ENTITY_INCOMPLETE = 0x88,
  COAP_CODE_PRECONDITION_FAILED = 0x8c,
  COAP_CODE_REQUEST_ENTITY_TOO_LARGE = 0x8d,
  COAP_CODE_UNSUPPORTED_CONTENT_FORMAT = 0x8f,
  COAP_CODE_INTERNAL_SERVER_ERROR = 0xa0,
  COAP_CODE_NOT_IMPLEMENTED = 0xa1,
  COAP_CODE_BAD_GATEWAY = 0xa2,
  COAP_CODE_SERVICE_UNAVAILABLE = 0xa3,
  COAP_CODE_GATEWAY_TIMEOUT = 0xa4,
  COAP_CODE_PROXYING_NOT_SUPPORTED = 0xa5,
};

// Option numbers: RFC 7252 / 7959 and the system's private ones.
enum CoAPOptionNumber : uint32_t {
  COAP_OPTION_IF_MATCH = 1,
  COAP_OPTION_URI_HOST = 3,
  COAP_OPTION_ETAG = 4,
  COAP_OPTION_IF_NONE_MATCH = 5,
  COAP_OPTION_OBSERVE = 6,
  COAP_OPTION_URI_PORT = 7,
  COAP_OPTION_LOCATION_PATH = 8,
  COAP_OPTION_URI_PATH = 11,
  COAP_OPTION_CONTENT_FORMAT = 12,
  COAP_OPTION_MAX_AGE = 14,
  COAP_OPTION_URI_QUERY = 15,
  COAP_OPTION_ACCEPT = 17,
  COAP_OPTION_LOCATION_QUERY = 20,
  COAP_OPTION_BLOCK2 = 23,
  COAP_OPTION_BLOCK1 = 27,
  COAP_OPTION_SIZE2 = 28,
  COAP_OPTION_PROXY_URI = 35,
  COAP_OPTION_PROXY_SCHEME = 39,
  COAP_OPTION_SIZE1 = 60,
  COAP_OPTION_URI_SCHEME = 2111,  // non-zero: a secured ("coaps") message
  COAP_OPTION_SELECTIVE_REPEAT_WINDOW_SIZE = 3001,
  COAP_OPTION_WINDOW_CHANGABLE = 3002,
  COAP_OPTION_PROXY_SECURITY_ID = 3004,
  COAP_OPTION_COOKIE = 3036,  // opaque, repeatable
  COAP_OPTION_HANDSHAKE_TYPE = 3999,
  COAP_OPTION_SESSION_NOT_FOUND = 4001,
  COAP_OPTION_SESSION_EXPIRED = 4003,
  COAP_OPTION_COAPS_URI = 4005,
};

// Bit numbers of a message's flag word (CoAPMessage_SetFlag etc.).
enum CoAPMessageFlag : unsigned {
  // Already in its final protected form: the block and security send layers pass it unchanged.
  COAP_FLAG_SEALED = 0,
  // The reply is consumed inside the layers: the request's response handler is not called with it.
  COAP_FLAG_INTERNAL = 1,
};

// Flags of CoAPMessage (creation).
constexpr unsigned COAP_NEW_RANDOM_TOKEN = 1u;  // give the message a random 8-byte token
// Flags of CoAPMessage_Clone.
constexpr unsigned COAP_CLONE_PAYLOAD = 1u;
constexpr unsigned COAP_CLONE_HANDLER = 2u;  // response handler and its argument
constexpr unsigned COAP_CLONE_LOSS_CALLBACK = 1024u;
// Flags of CoAPMessage_GetPayload.
constexpr unsigned COAP_PAYLOAD_COPY = 1u;       // a new malloc'ed copy, freed by the caller
constexpr unsigned COAP_PAYLOAD_TERMINATE = 2u;  // with COAP_PAYLOAD_COPY: a NUL appended

constexpr size_t COAP_TOKEN_MAX = 8;

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

// One option: its number and an owned copy of its value (NULL when length is 0), linked into a
// message's list or a free-standing CoAPOptionList. Records are made by CoAPOption_New (the value
// is stored in the record's own allocation: never free or re-point `value`) and released with
// CoAPOption_Free.
//
// The records of a parsed datagram live in one allocation with their message instead
// (`storageOffset` non-zero). CoAPOption_Free works on them all the same, and they may be moved
// between lists like any other record: the shared allocation goes when the message and all of
// its records have been freed. Such records stay on the thread of their message.
struct CoAPOptionRecord {
  uint32_t number;
  uint8_t* value;
  uint32_t length;
  uint32_t storageOffset;  // 0, or the distance back to the parsed message that holds the record
  CoAPOptionRecord* prev;
  CoAPOptionRecord* next;
};

// A doubly linked list of options: O(1) append at the tail and unlinking of any entry. A
// zero-initialised list is empty.
struct CoAPOptionList {
  CoAPOptionRecord* head;
  CoAPOptionRecord* tail;
};

// Decoded Block1 / Block2 value (RFC 7959): num << 4 | more << 3 | szx on the wire.
struct CoAPBlockValue {
  uint32_t num;  // block number
  uint32_t szx;  // size exponent 0..7: block size 16 << szx
  uint8_t more;  // 0 or 1
};

// The message. Fields are public for the codec and the layers; other code goes through the
// functions below, which keep the invariants (token length 0..8, payload NULL exactly when its
// length is 0, single-valued options present at most once).
struct CoAPMessage {
  uint8_t type;        // CoAPType; only 0..3 are meaningful
  uint8_t code;        // class << 5 | detail
  uint16_t messageId;  // host order
  // A parsed message's allocation also holds its option records: the references to it (the
  // message itself and each of those records still alive). 0 for a message allocated on its
  // own. Kept by the codec, CoAPMessage_Free and CoAPOption_Free only.
  uint32_t storageRefs;
  SockAddr peer;     // family 0 while no peer is set
  uint8_t* payload;  // owned; NULL when payloadLength is 0
  size_t payloadLength;
  CoAPOptionList options;  // owned, insertion order (the serialiser sorts it)
  uint8_t token[COAP_TOKEN_MAX];
  uint8_t tokenLength;            // 0..8
  CoapResponseHandler handler;    // NULL = none
  void* handlerArg;               // not owned
  CoapLossCallback lossCallback;  // NULL = none
  uint32_t flags;                 // CoAPMessageFlag bits
};

// ---------------------------------------------------------------------------------------------
// Creation, copy and release
// ---------------------------------------------------------------------------------------------

// A new message with type and code. msgId -1 takes the next id of the process-wide counter, any
// other value is stored in 16 bits. flags COAP_NEW_RANDOM_TOKEN: an 8-byte random token (each
// byte 0..254). NULL when memory runs out.
struct CoAPMessage* CoAPMessage(uint8_t type, uint8_t code, int msgId, unsigned flags);
// A copy of type, code, id, token, peer, flag word and every option (in order). flags:
// COAP_CLONE_PAYLOAD, COAP_CLONE_HANDLER, COAP_CLONE_LOSS_CALLBACK. A source without payload
// cloned with COAP_CLONE_PAYLOAD still succeeds (errno ENODATA). NULL with errno on failure.
struct CoAPMessage* CoAPMessage_Clone(const struct CoAPMessage* message, unsigned flags);
// Frees payload, options and record; NULL is ignored.
void CoAPMessage_Free(struct CoAPMessage* message);

// The current value of the process-wide message-id counter; the counter advances by one
// (65535 is followed by 0). Safe on any thread.
uint16_t CoAPMessage_NextMessageId();
// Sets the counter to a random value in 0..65534 (called when an endpoint is created).
void CoAPMessage_SeedMessageId();
// Fills count (1..8) random bytes, each 0..254; -1 EINVAL for NULL or a count outside 1..8.
int CoAPMessage_GenToken(uint8_t* buffer, size_t count);

// ---------------------------------------------------------------------------------------------
// Header, token, peer, payload, callbacks and flags (all -1 / NULL / false with EINVAL for NULL)
// ---------------------------------------------------------------------------------------------

int CoAPMessage_GetType(const struct CoAPMessage* message);
int CoAPMessage_SetType(struct CoAPMessage* message, uint8_t type);
// "CON", "NON", "ACK" or "RST"; "?" for another type; NULL for a NULL message.
const char* CoAPMessage_GetTypeName(const struct CoAPMessage* message);
int CoAPMessage_GetCode(const struct CoAPMessage* message);
int CoAPMessage_SetCode(struct CoAPMessage* message, uint8_t code);
int CoAPMessage_GetMessageId(const struct CoAPMessage* message);
int CoAPMessage_SetMessageId(struct CoAPMessage* message, uint16_t id);

// length 0..8; bytes NULL exactly when length is 0; else EINVAL.
int CoAPMessage_SetToken(struct CoAPMessage* message, const uint8_t* bytes, size_t length);
// *length must be at least 8 (else EINVAL); copies the token and sets *length. No token: *length
// set to 0, -1 with ENODATA.
int CoAPMessage_GetToken(const struct CoAPMessage* message, uint8_t* buffer, size_t* length);
// Copies the source's token; a source without one leaves the destination without one and still
// answers 0 (errno ENODATA).
int CoAPMessage_CopyToken(struct CoAPMessage* destination, const struct CoAPMessage* source);

// Family must be AF_INET or AF_INET6 (else EINVAL); all 128 bytes are copied.
int CoAPMessage_SetSockAddr(struct CoAPMessage* message, const SockAddr* addr);
// Copies the peer out; -1 with ENODATA when none is set.
int CoAPMessage_GetSockAddr(const struct CoAPMessage* message, SockAddr* addr);
// Copies the 128 bytes, set or not.
int CoAPMessage_CopySockAddr(struct CoAPMessage* destination, const struct CoAPMessage* source);
// true for an IPv4 peer in 224.0.0.0/4; IPv6 peers never; no peer: false with ENODATA.
bool CoAPMessage_IsMulticast(const struct CoAPMessage* message);

// bytes and length both set: payload becomes a copy; NULL and 0: payload removed; one without
// the other: EINVAL, payload unchanged.
int CoAPMessage_SetPayload(struct CoAPMessage* message, const uint8_t* bytes, size_t length);
// Payload = the text without its NUL; NULL or empty text: EINVAL, payload unchanged.
int CoAPMessage_SetPayloadString(struct CoAPMessage* message, const char* text);
// No payload: NULL with ENODATA. flags 0: the message's own bytes; COAP_PAYLOAD_COPY: a new copy;
// COAP_PAYLOAD_COPY | COAP_PAYLOAD_TERMINATE: a new copy with a NUL appended (length without
// it). *length is written only when a payload exists.
uint8_t* CoAPMessage_GetPayload(const struct CoAPMessage* message, size_t* length, unsigned flags);

int CoAPMessage_SetHandler(struct CoAPMessage* message, CoapResponseHandler handler, void* arg);
// handler and arg may each be NULL.
int CoAPMessage_GetHandler(const struct CoAPMessage* message, CoapResponseHandler* handler,
                           void** arg);
int CoAPMessage_CopyHandler(struct CoAPMessage* destination, const struct CoAPMessage* source);
int CoAPMessage_SetLossCallback(struct CoAPMessage* message, CoapLossCallback callback);
int CoAPMessage_GetLossCallback(const struct CoAPMessage* message, CoapLossCallback* callback);

// bit 0..31, else EINVAL.
int CoAPMessage_SetFlag(struct CoAPMessage* message, unsigned bit);
int CoAPMessage_ClearFlag(struct CoAPMessage* message, unsigned bit);
bool CoAPMessage_TestFlag(const struct CoAPMessage* message, unsigned bit);

// ---------------------------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------------------------
// Replacement rule of every add: when the number is single-valued, every option of that number is
// removed first; then the new option is appended. Repeatable are exactly If-Match, ETag,
// Location-Path, Uri-Path, Uri-Query, Location-Query and Cookie. A failed add leaves the message
// unchanged. "The first option of a number" is the first in list order.

bool CoAPOption_IsRepeatable(uint32_t number);

// bytes NULL with length > 0: EINVAL.
int CoAPMessage_AddOptionOpaque(struct CoAPMessage* message, uint32_t number, const uint8_t* bytes,
                                size_t length);
// The text without its NUL; NULL text: EINVAL.
int CoAPMessage_AddOptionString(struct CoAPMessage* message, uint32_t number, const char* text);
// The minimal big-endian form (0 is the empty value).
int CoAPMessage_AddOptionUint(struct CoAPMessage* message, uint32_t number, uint32_t value);
int CoAPMessage_AddOptionEmpty(struct CoAPMessage* message, uint32_t number);
// Removes every option of the number, then appends the encoded block value. EINVAL for num above
// 0x0fffffff, szx above 7 or more above 1 (they could not be read back).
int CoAPMessage_AddBlockOption(struct CoAPMessage* message, uint32_t number, CoAPBlockValue block);
// Removes every option of the number; none present: -1 with ENOENT.
int CoAPMessage_RemoveOption(struct CoAPMessage* message, uint32_t number);
// The first option's value (not a copy). Absent: NULL, ENOENT; empty value: NULL, ENODATA.
const uint8_t* CoAPMessage_GetOption(const struct CoAPMessage* message, uint32_t number,
                                     size_t* length);
// A new NUL-terminated copy of the first option's value, cut at its first NUL byte; *length is
// the length of that text. Absent: ENOENT; empty: ENODATA.
char* CoAPMessage_GetOptionString(const struct CoAPMessage* message, uint32_t number,
                                  size_t* length);
// First option as unsigned (empty = 0, 1..4 bytes big-endian). Absent: ENOENT; longer: EBADMSG.
int CoAPMessage_GetOptionUint(const struct CoAPMessage* message, uint32_t number, uint32_t* value);
int CoAPMessage_GetBlockOption(const struct CoAPMessage* message, uint32_t number,
                               CoAPBlockValue* block);
// Appends copies of every option of the number to *list, in order; none: -1 with ENOENT. When an
// allocation fails the whole list (earlier entries included) is freed and emptied.
int CoAPMessage_GetOptions(const struct CoAPMessage* message, uint32_t number,
                           CoAPOptionList* list);
// Frees every entry and empties the list; NULL ignored.
void CoAPOptionList_Free(CoAPOptionList* list);
// Adds a copy of the source's first option of the number (replacement rule); absent: ENOENT.
int CoAPMessage_CopyOption(struct CoAPMessage* destination, const struct CoAPMessage* source,
                           uint32_t number);
// Calls visitor for each option in list order; stops at the first answer below 1 and returns it;
// returns 1 after the last option or when there is none. NULL visitor: -1 with EINVAL.
using CoAPOptionVisitor = int (*)(uint32_t number, const uint8_t* value, uint32_t length,
                                  bool isLast, void* arg);
int CoAPMessage_ForEachOption(const struct CoAPMessage* message, CoAPOptionVisitor visitor,
                              void* arg);

// Free-standing option records (not linked); NULL with errno on failure.
CoAPOptionRecord* CoAPOption_New(uint32_t number, const uint8_t* bytes, size_t length);
CoAPOptionRecord* CoAPOption_Clone(const CoAPOptionRecord* record);
void CoAPOption_Free(CoAPOptionRecord* record);

// Removes every Uri-Scheme option; on: adds Uri-Scheme with the byte 0x01.
int CoAPMessage_SetSecure(struct CoAPMessage* message, bool on);
// *out = the first Uri-Scheme option is a non-zero unsigned value (absent or empty: false);
// longer than 4 bytes: -1 with EBADMSG.
int CoAPMessage_IsSecure(const struct CoAPMessage* message, bool* out);
// Replaces every Proxy-Security-Id option with one holding id.
int CoAPMessage_SetProxySecurityId(struct CoAPMessage* message, uint32_t id);
int CoAPMessage_GetProxySecurityId(const struct CoAPMessage* message, uint32_t* id);

// The option's name ("Uri-Path"), or "0x%x" of the number; always NUL-terminated within size.
// NULL with EINVAL for a NULL buffer or size 0.
char* CoAPMessage_OptionName(uint32_t number, char* buffer, size_t size);
// The name of a code byte ("Content"), or NULL when the code has none.
const char* CoAPMessage_CodeName(uint32_t code);

// The unsigned option encoding: writes the minimal big-endian form of value into out (4 bytes
// room) and answers its length 0..4.
size_t CoAPOption_EncodeUint(uint32_t value, uint8_t out[4]);
// Reads 0..4 big-endian bytes; -1 with EBADMSG for 5 or more.
int CoAPOption_DecodeUint(const uint8_t* bytes, size_t length, uint32_t* value);

// The owning handle of a message: frees it (CoAPMessage_Free) when the handle goes. A function
// that takes a message over (a queue, a cache) is handed it with release(), so a hand-off is
// written where it happens instead of in a comment; Coap_Send takes none (pass get()).
struct CoAPMessageFree {
  void operator()(struct CoAPMessage* message) const { CoAPMessage_Free(message); }
};
using CoAPMessagePtr = std::unique_ptr<struct CoAPMessage, CoAPMessageFree>;
