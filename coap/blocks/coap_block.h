// The block-transfer layers ("bl1", "bl2") of the CoAP endpoint: payloads longer than one block
// travel as numbered blocks with the Block1 (request body) and Block2 (response body) options of
// RFC 7959, but under selective repeat instead of RFC 7959's lock-step exchange.
//
// The sender sends a whole window of blocks at once (70 to start with), each a confirmable message
// of its own; the receiver acknowledges every block with an ACK 2.31 Continue (0.00 for the last
// Block2 block, and for any block once its transfer is complete); the sender slides its window
// over acknowledged blocks and adapts its size to round trips and losses
// (coap/blocks/coap_window.h). Two private options travel with every block and acknowledgement:
// 3001 Selective-Repeat-Window-Size and 3002 Window-Changable. Retransmission of single blocks is
// the endpoint's queue's; before each one the layer's loss callback counts a loss and renews 3001.
//
// Messages of a transfer:
//   Block1 block      CON, the request's method; the first block takes the request's id; all of
//                     the request's options, Block1 {num, more, szx 6}, 3001, 3002; <= 1024 bytes.
//   Block1 ack        ACK 2.31 (0.00 when the receiver is already complete), the block's id and
//                     token; Block1 {num, more 0, szx}; 3001 = the block's; 3002 = 1. The last
//                     block is answered by the response to the whole request instead.
//   Block2 announce   ACK 0.00, the response's id and token; 3001 = 70; Block1 and 3002 copied
//                     from the response: tells the requester that the response follows in blocks.
//   Block2 block      CON, the response's code, a new id each; the response's options but Block1,
//                     Block2 {num, more, szx 6}, 3001, 3002; <= 1024 bytes.
//   Block2 ack        ACK 2.31 (0.00 for the last block or once complete), the block's id and
//                     token; Block2 as the block carried it; 3001 = the block's; 3002.
//
// Place in the endpoint: on sending, both run before the security layer, so that each block is
// sealed as a message of its own; on receiving, both run after the reply cache and the security
// layer, so that a repeated block is answered from the cache and only opened blocks are joined.
// Callers see none of this: they send and receive whole payloads.
//
// Losses the layers make up for beyond retransmission: a Block2 block that arrives before its
// announcement announces the transfer itself when a request with its token waits for the block's
// sender; the receiver of a Block1 body keeps the response to it (when it fits one message) and
// sends it again when the block that completed the body comes again, since the reply cache may
// have had no room for it. Blocks already held are acknowledged again for the same reason.
//
// Bounds against a hostile peer: a receiving window is at most 512 blocks wide; one transfer
// holds at most ARQ_MAX_BLOCK1_BYTES of a request body or ARQ_MAX_BLOCK2_BYTES of a response
// body; blocks past a known last block are refused. An upload that reaches past
// ARQ_MAX_BLOCK1_BYTES (or announces with Size1 that it will) is answered 4.13 Request Entity Too
// Large with Size1 = the limit at once, and so is every block of it that still comes. Uploads
// (bodies peers send us) take the pool's upload room, a few per peer address; our replies in
// blocks, our request bodies and the replies to our requests take a room of their own that
// uploads cannot fill (coap/blocks/coap_window.h). A reply that finds no room is parked, not
// dropped: the requester's retransmission of the request (or of the block that completed its body)
// gives it another try instead of being processed again. A sender checks for room before it sends
// its first block. What a peer sends wrong (blocks outside the window, a window of 0, blocks of a
// response nobody waits for, uploads without room) is logged through the rate-limited peer log
// (coap/endpoint/coap_peerlog.h), never once per datagram.
//
// Response handlers: every Block1 block carries the request's handler, and the transfer keeps a
// copy of the request; all of them go through the endpoint's at-most-once register, so the
// request's handler runs once: with the response when the window completes, or with status 1
// when the request dies (its blocks' transmissions run out, or the transfer expires unfinished).
// A Block2 requester's handler is called once with the joined response, or with status 1 when the
// transfer expires before it is complete.
//
// Threads: none; the layers run inside Coap_Recv, Coap_Send and Coap_Tick under the caller's
// serialisation (the CoAP mutex).
//
// The code: the Block1 layer in coap_block1.cpp, the Block2 layer (with the parked replies) in
// coap_block2.cpp, what both share (the transfer key, sending blocks and acknowledgements, the
// loss count) in coap_block.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coap/blocks/coap_window.h"
#include "coap/endpoint/coap.h"
#include "coap/wire/coap_message.h"

constexpr size_t ARQ_BLOCK_SIZE = 1024;      // block size on sending
constexpr uint32_t ARQ_BLOCK_SZX = 6;        // its size exponent: 16 << 6
constexpr uint64_t ARQ_INITIAL_WINDOW = 70;  // blocks in the first burst
constexpr uint64_t ARQ_MAX_BLOCK1_BYTES = 256 * 1024;
constexpr uint64_t ARQ_MAX_BLOCK2_BYTES = 8 * 1024 * 1024;
constexpr size_t ARQ_KEY_SIZE = 91;  // transfer key text, at most 90 characters

// The transfer key of a message: the peer's 16 address bytes in lower-case hex (an IPv4 peer,
// however it was seen, in its IPv4-mapped form), ':', the port as 4 hex digits, '_', the token in
// hex (empty without token), '_', and "1" (Block1) or "2" (Block2): at most 62 characters. -1
// (EINVAL) without a peer address or for another kind.
int TokenGen(const struct CoAPMessage* msg, int kind, char out[ARQ_KEY_SIZE]);

// Layer rows (coap/endpoint/coap.h contract); where-tags are the function names.
int ArqBlock1Layer_OnSend(struct Coap* coap, int sock, struct CoAPMessage* msg, int reserved,
                          CoapErr* err);
int ArqBlock1Layer_OnReceive(struct Coap* coap, int sock, struct CoAPMessage* msg, int reserved,
                             CoapErr* err);
int ArqBlock2Layer_OnSend(struct Coap* coap, int sock, struct CoAPMessage* msg, int reserved,
                          CoapErr* err);
int ArqBlock2Layer_OnReceive(struct Coap* coap, int sock, struct CoAPMessage* msg, int reserved,
                             CoapErr* err);

// What the block senders (window iterator callbacks) need.
struct ArqSendContext {
  struct Coap* coap;
  const struct CoAPMessage* message;  // the template: the request or response of the transfer
  uint32_t option;                    // COAP_OPTION_BLOCK1 or COAP_OPTION_BLOCK2
  uint32_t szx;
  int* idSlot;  // >= 0: the id for the next block (then set to -1); NULL
  int sock;
};
// Send one block as a CON (SlidingWindowSender): skipped when already sent; 1, or -1 on failure.
int ArqBlock1Layer_SendBlock(struct SlidingWindow* window, uint32_t number, const uint8_t* data,
                             size_t length, uint64_t* sendTimeUs, uint8_t* flags, void* context);
int ArqBlock2Layer_SendBlock(struct SlidingWindow* window, uint32_t number, const uint8_t* data,
                             size_t length, uint64_t* sendTimeUs, uint8_t* flags, void* context);

// Acknowledge a block: COAP_LAYER_TAKEN, or COAP_LAYER_ERROR with err filled.
int ArqBlock1Layer_SendAck(struct Coap* coap, int sock, uint8_t code,
                           const struct CoAPMessage* block, uint32_t winSize, CoapErr* err);
int ArqBlock2Layer_SendAck(struct Coap* coap, int sock, uint8_t code,
                           const struct CoAPMessage* block, uint32_t winSize, bool changable,
                           CoAPBlockValue value, CoapErr* err);

// Loss callbacks (CoapLossCallback), run before a block is sent again: count the loss, renew
// 3001. -1 (no transmission this turn) when the transfer is gone, and for a Block1 block whose
// request has already had its handler called (the transfer is then dropped).
int ArqBlock1Layer_LossCallback(struct Coap* coap, struct CoAPMessage* queued, CoapErr* err);
int ArqBlock2Layer_LossCallback(struct Coap* coap, struct CoAPMessage* queued, CoapErr* err);
