// The CoAP wire codec (RFC 7252 section 3): datagrams to CoAPMessage and back, the comparison of
// two messages by their datagrams, and the diagnostic text forms of messages and codes.
//
// The codec knows nothing of sockets: whoever receives a datagram sets the parsed message's peer
// address itself. Every rejection answers NULL / -1 with errno and leaves nothing allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "coap/support/coap_support.h"
#include "coap/wire/coap_message.h"

// Parses one datagram into a new message without peer address, owned by the caller.
// NULL with EINVAL for NULL bytes or length 0; EBADMSG for a malformed datagram (version other
// than 1, token length above 8 or beyond the data, reserved nibble 15, a missing extension byte,
// an option value longer than the bytes left, a running option number beyond 32 bits, a payload
// marker with nothing after it); the allocator's errno when memory runs out. Any code is
// accepted; options of the same single-valued number replace each other, repeatable ones keep
// datagram order.
struct CoAPMessage* CoAPMessage_Parse(const uint8_t* bytes, size_t length);

// Serialises the message into a new malloc'ed buffer of exactly the datagram's length (freed by
// the caller) and sets *length (may be NULL). The message's option list is sorted by number in
// place first (stable), and stays sorted. NULL with EINVAL for a NULL message; EBADMSG for a type
// above 3, a token length above 8, or an option delta or length above 65804; ENOMEM. Empty
// option values and an empty payload are legal (no payload marker is written then). After a
// failure the options may already be sorted.
uint8_t* CoAPMessage_Serialize(struct CoAPMessage* message, size_t* length);

// Modes of CoAPMessage_Compare (0: peer and serialised bytes).
constexpr int COAP_COMPARE_ID = 1;
constexpr int COAP_COMPARE_TOKEN = 2;
// mode != 0: 0 when COAP_COMPARE_ID is set and the ids differ, or COAP_COMPARE_TOKEN is set and
// the tokens differ; else 1. mode 0: 0 when the peers differ (SockAddr_Equal), else 1 when both
// serialise to identical datagrams, 0 when not, -1 when either cannot be serialised (mode 0
// sorts both option lists, as serialising does). -1 with EINVAL for a NULL message.
int CoAPMessage_Compare(struct CoAPMessage* a, struct CoAPMessage* b, int mode);

// Appends the text form and a terminating NUL to buffer:
//   "<type> <code text mode 2> [id<id>]\n"
//   "Token: ..." when there is a token, one "Option <name>: ..." line per option,
//   "Payload: ..." when there is a payload;
// printable values between double quotes, others as "%02x " per byte, empty options as "empty".
// -1 with EINVAL for a NULL argument, -1 when an append fails.
int CoAPMessage_ToText(const struct CoAPMessage* message, ByteBuffer* buffer);
// Writes the text form to stream; -1 when it cannot be built.
int CoAPMessage_Print(const struct CoAPMessage* message, FILE* stream);

// Text of a code byte into buffer (cut to size - 1, always NUL-terminated):
//   mode 0 "4.04", mode 1 the name ("Not Found", or "4.04" without one),
//   mode 2 "4.04 (Not Found)" (or "4.04" without a name).
// NULL with EINVAL for a NULL buffer or size 0.
char* CoAPMessage_CodeText(uint32_t code, char* buffer, size_t size, int mode);
// Mode 2 of the message's code.
char* CoAPMessage_GetCodeText(const struct CoAPMessage* message, char* buffer, size_t size);
