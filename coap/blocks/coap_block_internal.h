// What the two block layers of coap/blocks/ share: coap_block.cpp (the transfer key, sending a
// window's blocks and acknowledgements, counting a loss; it defines what is declared here but
// retryParkedReply), coap_block1.cpp (Block1) and coap_block2.cpp (Block2, and retryParkedReply,
// which the Block1 layer calls too). Private to those files; the component's manual is
// coap/blocks/coap_block.h. Results are the layer results of coap/endpoint/coap.h unless said.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coap/blocks/coap_block.h"
#include "coap/blocks/coap_window.h"
#include "coap/endpoint/coap.h"
#include "coap/wire/coap_message.h"

namespace coap_block_internal {

// The kind argument of TokenGen.
constexpr int kBlock1 = 1;
constexpr int kBlock2 = 2;

// Sets err's where-tag (err may be NULL).
void setTag(CoapErr* err, const char* tag);
// Whether the message carries the option, empty or not.
bool hasOption(const struct CoAPMessage* msg, uint32_t number);

inline bool isRequestCode(int code) { return code >= COAP_CODE_GET && code <= COAP_CODE_DELETE; }

// 2.01 to 5.06: a response that may carry a body.
inline bool isResponseCode(int code) { return code >= COAP_CODE(2, 1) && code <= COAP_CODE(5, 6); }

// Reads an optional unsigned option: 1 present, 0 absent, -1 unreadable.
int readUint(const struct CoAPMessage* msg, uint32_t number, uint32_t* value);

// Reads an optional block option: 1 present and well formed, 0 absent, -1 malformed.
int readBlock(const struct CoAPMessage* msg, uint32_t number, CoAPBlockValue* value);

inline SlidingWindowPool* poolOf(struct Coap* coap) { return coap->transferPool; }

// Sends what has entered the window and not yet left; -1 with err filled.
int sendWindow(struct Coap* coap, int sock, ArqTransfer* t, uint32_t option, uint32_t szx,
               int* idSlot, SlidingWindowSender sender, CoapErr* err);

// One block of the window as a CON (the work of ArqBlock1Layer_SendBlock and
// ArqBlock2Layer_SendBlock): a clone of the transfer's message with 3001, 3002, the block option
// and the block's bytes, the id in *ctx->idSlot when there is one (else a new id), loss as its
// loss callback; the block is then marked sent with its send time. A block already sent is
// skipped. 1, or -1 on failure.
int sendBlock(struct SlidingWindow* window, uint32_t number, const uint8_t* data, size_t length,
              uint64_t* sendTimeUs, uint8_t* flags, const ArqSendContext* ctx, bool block1,
              CoapLossCallback loss);

// A new receiving window for a transfer of at most maxBytes.
struct SlidingWindow* receivingWindow(uint64_t blockSize, uint64_t winSize, uint64_t maxBytes);

// An acknowledgement of a block: ACK with the block's id, token and peer, the block option, 3001
// and 3002; in the clear (it carries nothing to protect).
int sendAck(struct Coap* coap, int sock, uint8_t code, const struct CoAPMessage* block,
            uint32_t option, CoAPBlockValue value, uint32_t winSize, bool changable, CoapErr* err);

// The first window of a transfer just added to the pool under key; the transfer goes again when
// that fails.
int firstBurst(struct Coap* coap, int sock, const char* key, uint32_t option, int firstId,
               SlidingWindowSender sender, CoapErr* err);

// The loss callback of a block of either kind (kind kBlock1 or kBlock2, tag its where-tag).
int lossCallback(struct Coap* coap, struct CoAPMessage* queued, CoapErr* err, int kind,
                 const char* tag);

// A request (or the block that completed a request body) again, while its reply waits parked:
// the reply gets another try instead of the request being processed a second time.
// COAP_LAYER_PASS when no reply of this request is parked.
int retryParkedReply(struct Coap* coap, int sock, const struct CoAPMessage* msg, CoapErr* err);

}  // namespace coap_block_internal
