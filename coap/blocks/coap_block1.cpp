#include "coap/blocks/coap_block.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "coap/endpoint/coap_peerlog.h"
#include "coap/security/coap_security.h"
#include "coap/support/coap_require.h"

namespace {

using Window = struct SlidingWindow;

constexpr int kBlock1 = 1;
constexpr int kBlock2 = 2;

// Kinds of the rate-limited lines about what peers send (coap/endpoint/coap_peerlog.h).
constexpr const char* kPeerBlock = "ArqBlock1Layer_OnReceive: block";
constexpr const char* kPeerResponseBlock = "ArqBlock2Layer_OnReceive: block";

void setTag(CoapErr* err, const char* tag) {
  if (err != nullptr) std::snprintf(err->where, sizeof err->where, "%s", tag);
}

bool hasOption(const struct CoAPMessage* msg, uint32_t number) {
  errno = 0;
  return CoAPMessage_GetOption(msg, number, nullptr) != nullptr || errno == ENODATA;
}

bool isRequestCode(int code) { return code >= COAP_CODE_GET && code <= COAP_CODE_DELETE; }

// 2.01 to 5.06: a response that may carry a body.
bool isResponseCode(int code) { return code >= COAP_CODE(2, 1) && code <= COAP_CODE(5, 6); }

// Reads an optional unsigned option: 1 present, 0 absent, -1 unreadable.
int readUint(const struct CoAPMessage* msg, uint32_t number, uint32_t* value) {
  *value = 0;
  if (CoAPMessage_GetOptionUint(msg, number, value) == 0) return 1;
  return errno == ENOENT ? 0 : -1;
}

// Reads an optional block option: 1 present and well formed, 0 absent, -1 malformed.
int readBlock(const struct CoAPMessage* msg, uint32_t number, CoAPBlockValue* value) {
  *value = CoAPBlockValue{};
  if (CoAPMessage_GetBlockOption(msg, number, value) == 0) return value->szx <= 7 ? 1 : -1;
  return errno == ENOENT ? 0 : -1;
}

SlidingWindowPool* poolOf(struct Coap* coap) { return coap->transferPool; }

// Sends what has entered the window and not yet left; -1 with err filled.
int sendWindow(struct Coap* coap, int sock, ArqTransfer* t, uint32_t option, uint32_t szx,
               int* idSlot, SlidingWindowSender sender, CoapErr* err) {
  ArqSendContext ctx{coap, t->message, option, szx, idSlot, sock};
  if (SlidingWindow_ReadBlockIter(t->window, true, sender, &ctx) < 0) {
    CoapErr_Set(err, errno, "SlidingWindow_ReadBlockIter");
    return -1;
  }
  return 0;
}

int sendBlock(Window* window, uint32_t number, const uint8_t* data, size_t length,
              uint64_t* sendTimeUs, uint8_t* flags, const ArqSendContext* ctx, bool block1,
              CoapLossCallback loss) {
  if (*flags & SW_BLOCK_SENT) return 1;
  struct CoAPMessage* block = CoAPMessage_Clone(ctx->message, block1 ? COAP_CLONE_HANDLER : 0u);
  if (block == nullptr) return -1;
  const bool last = (*flags & SW_BLOCK_LAST) != 0;
  int rc = 0;
  if (!block1) {
    CoAPMessage_SetType(block, COAP_TYPE_CON);
    block->handler = nullptr;
    block->handlerArg = nullptr;
  }
  const uint64_t winSize = SlidingWindow_GetWinSize(window);
  if (CoAPMessage_AddOptionUint(block, COAP_OPTION_SELECTIVE_REPEAT_WINDOW_SIZE,
                                static_cast<uint32_t>(winSize)) != 0 ||
      CoAPMessage_AddOptionUint(block, COAP_OPTION_WINDOW_CHANGABLE,
                                SlidingWindow_IsChangable(window) ? 1 : 0) != 0 ||
      CoAPMessage_AddBlockOption(
          block, ctx->option, CoAPBlockValue{number, ctx->szx, static_cast<uint8_t>(!last)}) != 0 ||
      CoAPMessage_SetPayload(block, data, length) != 0) {
    rc = -1;
  }
  if (rc == 0) {
    if (ctx->idSlot != nullptr && *ctx->idSlot >= 0) {
      CoAPMessage_SetMessageId(block, static_cast<uint16_t>(*ctx->idSlot));
      *ctx->idSlot = -1;
    } else {
      CoAPMessage_SetMessageId(block, CoAPMessage_NextMessageId());
    }
    CoAPMessage_SetLossCallback(block, loss);
    if (Coap_Send(ctx->coap, ctx->sock, block) != 0) rc = -1;
  }
  const int saved = errno;
  CoAPMessage_Free(block);
  errno = saved;
  if (rc != 0) return -1;
  *flags |= SW_BLOCK_SENT;
  *sendTimeUs = static_cast<uint64_t>(Clock_NowUs());
  if (last) SlidingWindow_SetLastSent(window);
  return 1;
}

// A new receiving window for a transfer of at most maxBytes.
Window* receivingWindow(uint64_t blockSize, uint64_t winSize, uint64_t maxBytes) {
  Window* w = SlidingWindow(false, blockSize, winSize);
  if (w != nullptr) SlidingWindow_SetMaxBytes(w, maxBytes);
  return w;
}

// Replaces code, options and payload of msg with those of the response noted earlier, without
// its block bookkeeping: that response is what the request's handler must see, whichever
// acknowledgement completed the window.
void takeResponse(struct CoAPMessage* msg, struct CoAPMessage* response, uint8_t code) {
  std::swap(msg->options, response->options);
  std::swap(msg->payload, response->payload);
  std::swap(msg->payloadLength, response->payloadLength);
  msg->code = code;
  CoAPMessage_RemoveOption(msg, COAP_OPTION_BLOCK1);
  if (code != COAP_CODE_EMPTY)
    CoAPMessage_RemoveOption(msg, COAP_OPTION_SELECTIVE_REPEAT_WINDOW_SIZE);
}

// ---------------------------------------------------------------------------------------------
// Block1: sending side hears from the receiver
// ---------------------------------------------------------------------------------------------

int block1Ack(struct Coap* coap, int sock, struct CoAPMessage* msg, const char* key,
              const CoAPBlockValue& b1, CoapErr* err) {
  ArqTransfer* t = SlidingWindowPool_Find(poolOf(coap), key);
  uint8_t flags = 0;
  if (t == nullptr || SlidingWindow_GetBlockFlags(t->window, b1.num, &flags) != 0) {
    return COAP_LAYER_TAKEN;
  }
  uint32_t changable = 0;
  if (readUint(msg, COAP_OPTION_WINDOW_CHANGABLE, &changable) == 1 && changable == 1) {
    SlidingWindow_SetChangable(t->window);
  }
  SlidingWindow_SetBlockFlags(t->window, b1.num, flags | SW_BLOCK_ACKED);
  SlidingWindow_UpdatePingTime(t->window, b1.num);
  const uint8_t code = msg->code;
  if (code == COAP_CODE_CONTINUE) SlidingWindow_UpdateWinSize(t->window);
  SlidingWindow_Advance(t->window, nullptr);
  if (code != COAP_CODE_CONTINUE && code != COAP_CODE_EMPTY && t->response == nullptr) {
    t->response = CoAPMessage_Clone(msg, COAP_CLONE_PAYLOAD);
    if (t->response == nullptr) {
      CoapErr_Set(err, errno, "CoAPMessage_Clone:");
      return COAP_LAYER_ERROR;
    }
    t->finalCode = code;
  }
  const bool complete = SlidingWindow_IsComplete(t->window);
  if (complete && t->response != nullptr) {
    takeResponse(msg, t->response, static_cast<uint8_t>(t->finalCode));
    SlidingWindowPool_Del(poolOf(coap), key);
    // On to "res": the request's handler gets the response through the block's queue entry.
    return COAP_LAYER_PASS;
  }
  if (complete && code == COAP_CODE_EMPTY) {
    // The receiver is done and has nothing more to say here: its response follows in Block2
    // blocks, announced by this very acknowledgement (an ACK 0.00 with 3001).
    SlidingWindowPool_Del(poolOf(coap), key);
    return COAP_LAYER_PASS;
  }
  if (sendWindow(coap, sock, t, COAP_OPTION_BLOCK1, b1.szx, nullptr, ArqBlock1Layer_SendBlock,
                 err) != 0) {
    return COAP_LAYER_ERROR;
  }
  // A response that was lost is fetched again by the block that completes the receiver's window:
  // that block is still unacknowledged, so it stays queued.
  RetransQueue_Remove(coap, msg);
  return COAP_LAYER_TAKEN;
}

// ---------------------------------------------------------------------------------------------
// Block1: receiving side gets a block
// ---------------------------------------------------------------------------------------------

int resendResponse(struct Coap* coap, int sock, const struct CoAPMessage* response, CoapErr* err) {
  struct CoAPMessage* again = CoAPMessage_Clone(response, COAP_CLONE_PAYLOAD);
  if (again == nullptr) {
    CoapErr_Set(err, errno, "CoAPMessage_Clone:");
    return COAP_LAYER_ERROR;
  }
  const int rc = Coap_Send(coap, sock, again);
  if (rc != 0) CoapErr_Set(err, errno, "Coap_Send:");
  CoAPMessage_Free(again);
  return rc == 0 ? COAP_LAYER_TAKEN : COAP_LAYER_ERROR;
}

// The receiving side keeps the response to a whole Block1 body (one that fits a message) with the
// finished transfer, for resendResponse.
void rememberBlock1Response(struct Coap* coap, const struct CoAPMessage* response) {
  char key[ARQ_KEY_SIZE];
  if (TokenGen(response, kBlock1, key) != 0) return;
  ArqTransfer* t = SlidingWindowPool_Find(poolOf(coap), key);
  if (t == nullptr || !SlidingWindow_IsRx(t->window) || !SlidingWindow_IsComplete(t->window))
    return;
  struct CoAPMessage* copy = CoAPMessage_Clone(response, COAP_CLONE_PAYLOAD);
  if (copy == nullptr) return;  // only a lost response's second chance is lost
  CoAPMessage_Free(t->response);
  t->response = copy;
}

// An upload over ARQ_MAX_BLOCK1_BYTES: 4.13 with Size1 = the limit, in the block's exchange (its
// id and token, sealed like the block), so the sender stops at once instead of retransmitting a
// block nobody will take. Kept with the transfer to answer the blocks still in flight.
struct CoAPMessage* tooLarge(const struct CoAPMessage* block, CoapErr* err) {
  struct CoAPMessage* reply =
      CoAPMessage(COAP_TYPE_ACK, COAP_CODE_REQUEST_ENTITY_TOO_LARGE, block->messageId, 0);
  if (reply == nullptr) {
    CoapErr_Set(err, errno, "CoAPMessage:");
    return nullptr;
  }
  CoAPMessage_CopySockAddr(reply, block);
  CoAPMessage_CopyToken(reply, block);
  if (CoAPMessage_AddOptionUint(reply, COAP_OPTION_SIZE1,
                                static_cast<uint32_t>(ARQ_MAX_BLOCK1_BYTES)) != 0 ||
      (hasOption(block, COAP_OPTION_URI_SCHEME) &&
       CoAPMessage_CopyOption(reply, block, COAP_OPTION_URI_SCHEME) != 0) ||
      (hasOption(block, COAP_OPTION_BLOCK1) &&
       CoAPMessage_CopyOption(reply, block, COAP_OPTION_BLOCK1) != 0)) {
    CoapErr_Set(err, errno, "CoAPMessage_AddOptionUint:");
    CoAPMessage_Free(reply);
    return nullptr;
  }
  return reply;
}

// Sends the upload's 4.13 again, in the exchange of this block.
int answerTooLarge(struct Coap* coap, int sock, const ArqTransfer* t,
                   const struct CoAPMessage* block, CoapErr* err) {
  struct CoAPMessage* again = CoAPMessage_Clone(t->response, 0);
  if (again == nullptr) {
    CoapErr_Set(err, errno, "CoAPMessage_Clone:");
    return COAP_LAYER_ERROR;
  }
  CoAPMessage_SetMessageId(again, block->messageId);
  const int rc = Coap_Send(coap, sock, again);
  if (rc != 0) CoapErr_Set(err, errno, "Coap_Send:");
  CoAPMessage_Free(again);
  return rc == 0 ? COAP_LAYER_TAKEN : COAP_LAYER_ERROR;
}

// Whether the block reaches past the upload limit, or its Size1 announces a body that does.
bool pastUploadLimit(const struct CoAPMessage* block, const CoAPBlockValue& b1) {
  uint32_t size1 = 0;
  if (CoAPMessage_GetOptionUint(block, COAP_OPTION_SIZE1, &size1) == 0 &&
      size1 > ARQ_MAX_BLOCK1_BYTES) {
    return true;
  }
  const uint64_t offset = static_cast<uint64_t>(b1.num) * (16u << b1.szx);
  return offset > ARQ_MAX_BLOCK1_BYTES || block->payloadLength > ARQ_MAX_BLOCK1_BYTES - offset;
}

// Refuses the upload: 4.13 now, and for every block of it that still comes.
int refuseUpload(struct Coap* coap, int sock, ArqTransfer* t, const struct CoAPMessage* block,
                 CoapErr* err) {
  if (t->response == nullptr) {
    t->response = tooLarge(block, err);
    if (t->response == nullptr) return COAP_LAYER_ERROR;
    t->finalCode = COAP_CODE_REQUEST_ENTITY_TOO_LARGE;
    SlidingWindowPool_Finish(poolOf(coap), t);
  }
  return answerTooLarge(coap, sock, t, block, err);
}

// A new upload from the block's sender; NULL when there is no room for it (the sender will
// retransmit) or it cannot be made (err filled, *failed set).
ArqTransfer* newUpload(struct Coap* coap, int sock, struct CoAPMessage* msg, const char* key,
                       const CoAPBlockValue& b1, uint32_t winSize, CoapErr* err, bool* failed) {
  *failed = false;
  SecAddressKey share{};
  SecLayer_AddressKey(&msg->peer, &share);
  Window* w = receivingWindow(16u << b1.szx, winSize, ARQ_MAX_BLOCK1_BYTES);
  if (w == nullptr) {
    CoapErr_Set(err, errno, "SlidingWindow:");
    *failed = true;
    return nullptr;
  }
  if (SlidingWindowPool_SetUpload(poolOf(coap), key, w, msg, sock, share.bytes) != 0) {
    const int saved = errno;
    SlidingWindow_Free(w);
    if (saved == ENOSPC) {
      // The uploads' room, or this peer's share of it, is taken: the block goes unacknowledged
      // and its sender tries again later. A peer decides how often this happens.
      Coap_LogPeer("ArqBlock1Layer_OnReceive: upload", "no room for another upload");
      return nullptr;
    }
    CoapErr_Set(err, saved, "SlidingWindowPool_Set:");
    *failed = true;
    return nullptr;
  }
  return SlidingWindowPool_Find(poolOf(coap), key);
}

int block1Block(struct Coap* coap, int sock, struct CoAPMessage* msg, const char* key,
                const CoAPBlockValue& b1, uint32_t winSize, CoapErr* err) {
  if (msg->payloadLength == 0) return COAP_LAYER_TAKEN;
  ArqTransfer* t = SlidingWindowPool_Find(poolOf(coap), key);
  if (t == nullptr) {
    bool failed = false;
    t = newUpload(coap, sock, msg, key, b1, winSize, err, &failed);
    if (t == nullptr) return failed ? COAP_LAYER_ERROR : COAP_LAYER_TAKEN;
  } else if (t->finalCode == COAP_CODE_REQUEST_ENTITY_TOO_LARGE) {
    return answerTooLarge(coap, sock, t, msg, err);
  } else if (SlidingWindow_SetWinSize(t->window, winSize) != 0) {
    Coap_LogPeer(kPeerBlock, "SlidingWindow_SetWinSize: %s", std::strerror(errno));
    return COAP_LAYER_TAKEN;
  }
  Window* w = t->window;
  if (SlidingWindow_IsComplete(w)) {
    // The block that completed the body again: its response was lost (and the reply cache may
    // have had no room for it). Only the response lets the sender finish, so it goes again.
    if (t->response != nullptr && t->response->messageId == msg->messageId) {
      return resendResponse(coap, sock, t->response, err);
    }
    return ArqBlock1Layer_SendAck(coap, sock, COAP_CODE_EMPTY, msg, winSize, err);
  }
  if (pastUploadLimit(msg, b1)) return refuseUpload(coap, sock, t, msg, err);
  if (b1.num < SlidingWindow_GetBase(w)) {
    return ArqBlock1Layer_SendAck(coap, sock, COAP_CODE_CONTINUE, msg, winSize, err);
  }
  const uint8_t flags = b1.more ? 0 : SW_BLOCK_LAST;
  if (SlidingWindow_WriteBlock(w, b1.num, msg->payload, msg->payloadLength, true, &flags) != 0) {
    // Held already: its acknowledgement was lost (and the reply cache may have had no room for
    // it); acknowledging again is what lets the sender go on.
    if (errno == EEXIST) {
      return ArqBlock1Layer_SendAck(coap, sock, COAP_CODE_CONTINUE, msg, winSize, err);
    }
    // Outside the window or past the last block: the peer's doing, so it is logged at a bounded
    // rate; left unacknowledged, the block is sent again once the window has moved.
    Coap_LogPeer(kPeerBlock, "SlidingWindow_WriteBlock: block %u: %s",
                 static_cast<unsigned>(b1.num), std::strerror(errno));
    return COAP_LAYER_TAKEN;
  }
  SlidingWindow_Advance(w, nullptr);
  if (!SlidingWindow_IsComplete(w)) {
    return ArqBlock1Layer_SendAck(coap, sock, COAP_CODE_CONTINUE, msg, winSize, err);
  }
  size_t length = 0;
  uint8_t* body = SlidingWindow_Read(w, &length);
  if (body == nullptr) {
    CoapErr_Set(err, errno, "SlidingWindow_Read:");
    return COAP_LAYER_ERROR;
  }
  SlidingWindowPool_Finish(poolOf(coap), t);
  const int rc = CoAPMessage_SetPayload(msg, body, length);
  std::free(body);
  if (rc != 0) {
    CoapErr_Set(err, errno, "CoAPMessage_SetPayload:");
    return COAP_LAYER_ERROR;
  }
  // The whole request goes on to "req"; its response acknowledges this block.
  return COAP_LAYER_PASS;
}

// ---------------------------------------------------------------------------------------------
// Block2
// ---------------------------------------------------------------------------------------------

// The requester hears that the response follows in blocks.
int block2Announcement(struct Coap* coap, int sock, struct CoAPMessage* msg, const char* key,
                       uint32_t winSize, CoapErr* err) {
  struct CoAPMessage* request = RetransQueue_Find(coap, msg);
  if (request == nullptr) return COAP_LAYER_TAKEN;
  Window* w = receivingWindow(0, winSize, ARQ_MAX_BLOCK2_BYTES);
  if (w == nullptr) {
    CoapErr_Set(err, errno, "SlidingWindow:");
    return COAP_LAYER_ERROR;
  }
  if (SlidingWindowPool_Set(poolOf(coap), key, w, request, sock) != 0) {
    const int saved = errno;
    SlidingWindow_Free(w);
    if (saved != EEXIST) {  // a repeated announcement finds its transfer in place
      CoapErr_Set(err, saved, "SlidingWindowPool_Set:");
      return COAP_LAYER_ERROR;
    }
  }
  // From here on the transfer holds the request: its handler hears of the response, or of the
  // transfer's expiry, through the transfer.
  RetransQueue_Remove(coap, msg);
  return COAP_LAYER_TAKEN;
}

// The responder hears from the requester.
int block2Ack(struct Coap* coap, int sock, struct CoAPMessage* msg, const char* key,
              const CoAPBlockValue& b2, CoapErr* err) {
  ArqTransfer* t = SlidingWindowPool_Find(poolOf(coap), key);
  uint8_t flags = 0;
  if (t == nullptr || SlidingWindow_GetBlockFlags(t->window, b2.num, &flags) != 0) {
    return COAP_LAYER_TAKEN;
  }
  SlidingWindow_SetBlockFlags(t->window, b2.num, flags | SW_BLOCK_ACKED);
  SlidingWindow_UpdatePingTime(t->window, b2.num);
  if (msg->code != COAP_CODE_EMPTY && SlidingWindow_UpdateWinSize(t->window) != 0) {
    CoapErr_Set(err, errno, "SlidingWindow_UpdateWinSize:");
    return COAP_LAYER_ERROR;
  }
  SlidingWindow_Advance(t->window, nullptr);
  RetransQueue_Remove(coap, msg);
  if (SlidingWindow_IsComplete(t->window)) {
    SlidingWindowPool_Del(poolOf(coap), key);
    return COAP_LAYER_TAKEN;
  }
  if (sendWindow(coap, sock, t, COAP_OPTION_BLOCK2, b2.szx, nullptr, ArqBlock2Layer_SendBlock,
                 err) != 0) {
    return COAP_LAYER_ERROR;
  }
  return COAP_LAYER_TAKEN;
}

// A block of a response whose announcement was lost: when a request with the block's token still
// waits for its reply from the block's sender, the block announces the transfer itself (the
// blocks of a response carry the request's token). NULL when nothing waits.
ArqTransfer* adoptWaitingRequest(struct Coap* coap, int sock, const struct CoAPMessage* block,
                                 const char* key, uint32_t winSize) {
  struct CoAPMessage* request = nullptr;
  for (RetransEntry* e = coap->retrans.head; e != nullptr && request == nullptr; e = e->next) {
    const struct CoAPMessage* q = e->message;
    if (isRequestCode(q->code) && q->tokenLength == block->tokenLength &&
        std::memcmp(q->token, block->token, q->tokenLength) == 0 &&
        SockAddr_SamePeer(&q->peer, &block->peer)) {
      request = e->message;
    }
  }
  if (request == nullptr) return nullptr;
  Window* w = receivingWindow(0, winSize, ARQ_MAX_BLOCK2_BYTES);
  if (w == nullptr) return nullptr;
  if (SlidingWindowPool_Set(poolOf(coap), key, w, request, sock) != 0) {
    SlidingWindow_Free(w);
    return nullptr;
  }
  // The queue frees its entry with the clone that `request` points at: remove by a copy's id.
  struct CoAPMessage* probe = CoAPMessage_Clone(request, 0);
  if (probe != nullptr) RetransQueue_Remove(coap, probe);
  CoAPMessage_Free(probe);
  return SlidingWindowPool_Find(poolOf(coap), key);
}

// The requester gets a block of the response.
int block2Block(struct Coap* coap, int sock, struct CoAPMessage* msg, const char* key,
                const CoAPBlockValue& b2, uint32_t winSize, uint32_t changable, CoapErr* err) {
  ArqTransfer* t = SlidingWindowPool_Find(poolOf(coap), key);
  if (t == nullptr && msg->payloadLength > 0)
    t = adoptWaitingRequest(coap, sock, msg, key, winSize);
  Window* w = t == nullptr ? nullptr : t->window;
  const bool changableAck = changable != 0;
  if (w != nullptr && SlidingWindow_IsComplete(w)) {
    return ArqBlock2Layer_SendAck(coap, sock, COAP_CODE_EMPTY, msg, winSize, changableAck, b2, err);
  }
  if (w != nullptr && b2.num < SlidingWindow_GetBase(w)) {
    return ArqBlock2Layer_SendAck(coap, sock, COAP_CODE_CONTINUE, msg, winSize, changableAck, b2,
                                  err);
  }
  // A block without a body, for a response nobody here waits for, or with a window of 0: the
  // peer's doing, so it is logged at a bounded rate and dropped.
  if (msg->payloadLength == 0) {
    Coap_LogPeer(kPeerResponseBlock, "CoAPMessage_GetPayload: %s", std::strerror(ENODATA));
    return COAP_LAYER_TAKEN;
  }
  if (w == nullptr) {
    Coap_LogPeer(kPeerResponseBlock, "SlidingWindow_SetWinSize: %s", std::strerror(ENOENT));
    return COAP_LAYER_TAKEN;
  }
  if (SlidingWindow_SetWinSize(w, winSize) != 0) {
    Coap_LogPeer(kPeerResponseBlock, "SlidingWindow_SetWinSize: %s", std::strerror(errno));
    return COAP_LAYER_TAKEN;
  }
  if (w->blockSize == 0) SlidingWindow_SetBlockSize(w, 16u << b2.szx);
  const uint8_t ackCode = b2.more ? COAP_CODE_CONTINUE : COAP_CODE_EMPTY;
  const uint8_t flags = b2.more ? 0 : SW_BLOCK_LAST;
  if (SlidingWindow_WriteBlock(w, b2.num, msg->payload, msg->payloadLength, true, &flags) != 0) {
    if (errno == EEXIST) {
      return ArqBlock2Layer_SendAck(coap, sock, ackCode, msg, winSize, changableAck, b2, err);
    }
    CoapErr_Set(err, errno, "SlidingWindow_WriteBlock:");
    return COAP_LAYER_ERROR;
  }
  SlidingWindow_Advance(w, nullptr);
  if (ArqBlock2Layer_SendAck(coap, sock, ackCode, msg, winSize, changableAck, b2, err) !=
      COAP_LAYER_TAKEN) {
    return COAP_LAYER_ERROR;
  }
  if (!SlidingWindow_IsComplete(w)) return COAP_LAYER_TAKEN;
  size_t length = 0;
  uint8_t* body = SlidingWindow_Read(w, &length);
  if (body == nullptr) {
    CoapErr_Set(err, errno, "SlidingWindow_Read:");
    return COAP_LAYER_ERROR;
  }
  const int rc = CoAPMessage_SetPayload(msg, body, length);
  std::free(body);
  if (rc != 0) {
    CoapErr_Set(err, errno, "CoAPMessage_SetPayload:");
    return COAP_LAYER_ERROR;
  }
  CoAPMessage_RemoveOption(msg, COAP_OPTION_BLOCK2);
  CoAPMessage_RemoveOption(msg, COAP_OPTION_SELECTIVE_REPEAT_WINDOW_SIZE);
  SlidingWindowPool_Finish(poolOf(coap), t);
  struct CoAPMessage* request = t->message;
  if (request != nullptr && request->handler != nullptr &&
      !CoAPMessage_TestFlag(request, COAP_FLAG_INTERNAL)) {
    // The request's copy carries the endpoint's at-most-once serial: a second completion or the
    // transfer's expiry later finds the handler already called.
    request->handler(coap, sock, 0, msg, request->handlerArg);
  }
  return COAP_LAYER_TAKEN;
}

// An acknowledgement of a block: ACK with the block's id, token and peer, the block option, 3001
// and 3002; in the clear (it carries nothing to protect).
int sendAck(struct Coap* coap, int sock, uint8_t code, const struct CoAPMessage* block,
            uint32_t option, CoAPBlockValue value, uint32_t winSize, bool changable, CoapErr* err) {
  struct CoAPMessage* ack = CoAPMessage(COAP_TYPE_ACK, code, block->messageId, 0);
  if (ack == nullptr) {
    CoapErr_Set(err, errno, "CoAPMessage:");
    return COAP_LAYER_ERROR;
  }
  CoAPMessage_CopySockAddr(ack, block);
  CoAPMessage_CopyToken(ack, block);
  int rc = COAP_LAYER_TAKEN;
  if (CoAPMessage_AddBlockOption(ack, option, value) != 0 ||
      CoAPMessage_AddOptionUint(ack, COAP_OPTION_SELECTIVE_REPEAT_WINDOW_SIZE, winSize) != 0 ||
      CoAPMessage_AddOptionUint(ack, COAP_OPTION_WINDOW_CHANGABLE, changable ? 1 : 0) != 0) {
    CoapErr_Set(err, errno, "CoAPMessage:");
    rc = COAP_LAYER_ERROR;
  } else if (Coap_Send(coap, sock, ack) != 0) {
    CoapErr_Set(err, errno, "Coap_Send:");
    rc = COAP_LAYER_ERROR;
  }
  CoAPMessage_Free(ack);
  return rc;
}

// The first window of a transfer just added to the pool under key; the transfer goes again when
// that fails.
int firstBurst(struct Coap* coap, int sock, const char* key, uint32_t option, int firstId,
               SlidingWindowSender sender, CoapErr* err) {
  int idSlot = firstId;
  ArqTransfer* t = SlidingWindowPool_Find(poolOf(coap), key);
  if (sendWindow(coap, sock, t, option, ARQ_BLOCK_SZX, &idSlot, sender, err) != 0) {
    SlidingWindowPool_Del(poolOf(coap), key);
    return COAP_LAYER_ERROR;
  }
  return COAP_LAYER_TAKEN;
}

int lossCallback(struct Coap* coap, struct CoAPMessage* queued, CoapErr* err, int kind,
                 const char* tag) {
  setTag(err, tag);
  char key[ARQ_KEY_SIZE];
  if (TokenGen(queued, kind, key) != 0) {
    CoapErr_Set(err, errno, "TokenGen:");
    return -1;
  }
  // A request whose handler has already been called (its reply came, or one of its blocks ran out
  // of tries) needs no more blocks.
  if (kind == kBlock1 && queued->handler == CoapOnce_Call && !CoapOnce_IsWaiting(coap, queued)) {
    SlidingWindowPool_Del(poolOf(coap), key);
    errno = ECANCELED;
    CoapErr_Set(err, errno, "CoapOnce_IsWaiting:");
    return -1;
  }
  Window* w = SlidingWindowPool_Get(poolOf(coap), key, nullptr);
  if (w == nullptr) {
    CoapErr_Set(err, errno, "SlidingWindowPool_Get:");
    return -1;
  }
  if (CoAPMessage_AddOptionUint(queued, COAP_OPTION_SELECTIVE_REPEAT_WINDOW_SIZE,
                                static_cast<uint32_t>(SlidingWindow_GetWinSize(w))) != 0) {
    CoapErr_Set(err, errno, "CoAPMessage_AddOptionUint:");
    return -1;
  }
  SlidingWindow_OnLoss(w);
  return 0;
}

// A reply that found no room among our own transfers: parked whole (Block1 put back, which the
// caller has already moved to the announcement) for the requester's retransmission.
int parkReply(struct Coap* coap, int sock, struct CoAPMessage* reply,
              const struct CoAPMessage* announce, const char* key) {
  if (hasOption(announce, COAP_OPTION_BLOCK1) &&
      CoAPMessage_CopyOption(reply, announce, COAP_OPTION_BLOCK1) != 0) {
    return -1;
  }
  if (SlidingWindowPool_Park(poolOf(coap), key, reply, sock) != 0) return -1;
  Coap_LogPeer("ArqBlock2Layer_OnSend: reply", "no room to send a reply in blocks; kept for a retry");
  return 0;
}

// A request (or the block that completed a request body) again, while its reply waits parked:
// the reply gets another try instead of the request being processed a second time.
// COAP_LAYER_PASS when no reply of this request is parked.
int retryParkedReply(struct Coap* coap, int sock, const struct CoAPMessage* msg, CoapErr* err) {
  if (SlidingWindowPool_Parked(poolOf(coap)) == 0 || msg->type != COAP_TYPE_CON ||
      !isRequestCode(msg->code)) {
    return COAP_LAYER_PASS;
  }
  char key[ARQ_KEY_SIZE];
  if (TokenGen(msg, kBlock2, key) != 0) return COAP_LAYER_PASS;
  int parkedSock = sock;
  struct CoAPMessage* reply = SlidingWindowPool_Unpark(poolOf(coap), key, &parkedSock);
  if (reply == nullptr) return COAP_LAYER_PASS;
  if (reply->messageId != msg->messageId) {
    // A new exchange under the same token: the old reply has no taker any more.
    CoAPMessage_Free(reply);
    return COAP_LAYER_PASS;
  }
  const int rc = ArqBlock2Layer_OnSend(coap, sock, reply, 0, err);
  CoAPMessage_Free(reply);
  return rc == COAP_LAYER_PASS ? COAP_LAYER_TAKEN : rc;
}

}  // namespace

int TokenGen(const struct CoAPMessage* msg, int kind, char out[ARQ_KEY_SIZE]) {
  COAP_REQUIRE(msg != nullptr && out != nullptr && (kind == kBlock1 || kind == kBlock2), -1);
  // Every block and acknowledgement of a transfer is keyed, so the key is the peer's bytes in hex
  // rather than a formatted address text: no inet_ntop, no printf.
  SecPeerKey peer;
  if (SecLayer_PeerKey(msg, &peer, nullptr) != 0) return -1;
  static constexpr char kDigits[] = "0123456789abcdef";
  char* p = out;
  auto hex = [&p](const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      *p++ = kDigits[bytes[i] >> 4];
      *p++ = kDigits[bytes[i] & 0xf];
    }
  };
  hex(peer.address, sizeof peer.address);
  const uint8_t port[2] = {static_cast<uint8_t>(peer.port >> 8), static_cast<uint8_t>(peer.port)};
  *p++ = ':';
  hex(port, sizeof port);
  *p++ = '_';
  hex(msg->token, msg->tokenLength);
  *p++ = '_';
  *p++ = static_cast<char>('0' + kind);
  *p = 0;
  return 0;
}

int ArqBlock1Layer_SendBlock(Window* window, uint32_t number, const uint8_t* data, size_t length,
                             uint64_t* sendTimeUs, uint8_t* flags, void* context) {
  return sendBlock(window, number, data, length, sendTimeUs, flags,
                   static_cast<const ArqSendContext*>(context), true, ArqBlock1Layer_LossCallback);
}

int ArqBlock2Layer_SendBlock(Window* window, uint32_t number, const uint8_t* data, size_t length,
                             uint64_t* sendTimeUs, uint8_t* flags, void* context) {
  return sendBlock(window, number, data, length, sendTimeUs, flags,
                   static_cast<const ArqSendContext*>(context), false, ArqBlock2Layer_LossCallback);
}

int ArqBlock1Layer_SendAck(struct Coap* coap, int sock, uint8_t code,
                           const struct CoAPMessage* block, uint32_t winSize, CoapErr* err) {
  CoAPBlockValue b1{};
  CoAPMessage_GetBlockOption(block, COAP_OPTION_BLOCK1, &b1);
  return sendAck(coap, sock, code, block, COAP_OPTION_BLOCK1, CoAPBlockValue{b1.num, b1.szx, 0},
                 winSize, true, err);
}

int ArqBlock2Layer_SendAck(struct Coap* coap, int sock, uint8_t code,
                           const struct CoAPMessage* block, uint32_t winSize, bool changable,
                           CoAPBlockValue value, CoapErr* err) {
  return sendAck(coap, sock, code, block, COAP_OPTION_BLOCK2, value, winSize, changable, err);
}

int ArqBlock1Layer_LossCallback(struct Coap* coap, struct CoAPMessage* queued, CoapErr* err) {
  return lossCallback(coap, queued, err, kBlock1, "Loss_Callback");
}

int ArqBlock2Layer_LossCallback(struct Coap* coap, struct CoAPMessage* queued, CoapErr* err) {
  return lossCallback(coap, queued, err, kBlock2, "Loss_Callback");
}

int ArqBlock1Layer_OnSend(struct Coap* coap, int sock, struct CoAPMessage* msg, int, CoapErr* err) {
  if (coap == nullptr || msg == nullptr) return COAP_LAYER_ERROR;
  if (msg->type == COAP_TYPE_ACK && isResponseCode(msg->code) &&
      !CoAPMessage_TestFlag(msg, COAP_FLAG_SEALED) && msg->payloadLength <= ARQ_BLOCK_SIZE &&
      hasOption(msg, COAP_OPTION_BLOCK1)) {
    rememberBlock1Response(coap, msg);
  }
  if (CoAPMessage_TestFlag(msg, COAP_FLAG_SEALED) || !isRequestCode(msg->code) ||
      msg->payloadLength <= ARQ_BLOCK_SIZE) {
    return COAP_LAYER_PASS;
  }
  setTag(err, "ArqBlock1Layer_OnSend");
  char key[ARQ_KEY_SIZE];
  if (TokenGen(msg, kBlock1, key) != 0) {
    CoapErr_Set(err, errno, "TokenGen:");
    return COAP_LAYER_ERROR;
  }
  Window* w = SlidingWindow(true, ARQ_BLOCK_SIZE, ARQ_INITIAL_WINDOW);
  if (w == nullptr) {
    CoapErr_Set(err, errno, "SlidingWindow:");
    return COAP_LAYER_ERROR;
  }
  if (SlidingWindow_Write(w, msg->payload, msg->payloadLength) != 0) {
    CoapErr_Set(err, errno, "SlidingWindow_Write:");
    SlidingWindow_Free(w);
    return COAP_LAYER_ERROR;
  }
  // Room in the pool first: blocks sent for a transfer that cannot be kept could never complete.
  if (SlidingWindowPool_Set(poolOf(coap), key, w, msg, sock) != 0) {
    CoapErr_Set(err, errno, "SlidingWindowPool_Set:");
    SlidingWindow_Free(w);
    return COAP_LAYER_ERROR;
  }
  return firstBurst(coap, sock, key, COAP_OPTION_BLOCK1, msg->messageId, ArqBlock1Layer_SendBlock,
                    err);
}

int ArqBlock1Layer_OnReceive(struct Coap* coap, int sock, struct CoAPMessage* msg, int,
                             CoapErr* err) {
  if (coap == nullptr || msg == nullptr) return COAP_LAYER_ERROR;
  if (const int parked = retryParkedReply(coap, sock, msg, err); parked != COAP_LAYER_PASS) {
    return parked;
  }
  uint32_t winSize = 0;
  CoAPBlockValue b1{};
  if (readUint(msg, COAP_OPTION_SELECTIVE_REPEAT_WINDOW_SIZE, &winSize) != 1 ||
      readBlock(msg, COAP_OPTION_BLOCK1, &b1) != 1) {
    return COAP_LAYER_PASS;
  }
  if (msg->type == COAP_TYPE_NON || msg->type == COAP_TYPE_RST) return COAP_LAYER_TAKEN;
  setTag(err, "ArqBlock1Layer_OnReceive");
  char key[ARQ_KEY_SIZE];
  if (TokenGen(msg, kBlock1, key) != 0) {
    CoapErr_Set(err, errno, "TokenGen:");
    return COAP_LAYER_ERROR;
  }
  if (msg->type == COAP_TYPE_ACK) return block1Ack(coap, sock, msg, key, b1, err);
  return block1Block(coap, sock, msg, key, b1, winSize, err);
}

int ArqBlock2Layer_OnSend(struct Coap* coap, int sock, struct CoAPMessage* msg, int, CoapErr* err) {
  if (coap == nullptr || msg == nullptr) return COAP_LAYER_ERROR;
  if (CoAPMessage_TestFlag(msg, COAP_FLAG_SEALED) || !isResponseCode(msg->code) ||
      msg->payloadLength <= ARQ_BLOCK_SIZE) {
    return COAP_LAYER_PASS;
  }
  setTag(err, "ArqBlock2Layer_OnSend");
  uint32_t changable = 0;
  if (readUint(msg, COAP_OPTION_WINDOW_CHANGABLE, &changable) < 0) {
    CoapErr_Set(err, errno, "CoAPMessage_GetOptionUint:");
    return COAP_LAYER_ERROR;
  }
  char key[ARQ_KEY_SIZE];
  if (TokenGen(msg, kBlock2, key) != 0) {
    CoapErr_Set(err, errno, "TokenGen:");
    return COAP_LAYER_ERROR;
  }
  if (SlidingWindowPool_Find(poolOf(coap), key) != nullptr) return COAP_LAYER_TAKEN;

  struct CoAPMessage* announce = CoAPMessage(COAP_TYPE_ACK, COAP_CODE_EMPTY, msg->messageId, 0);
  if (announce == nullptr) {
    CoapErr_Set(err, errno, "CoAPMessage:");
    return COAP_LAYER_ERROR;
  }
  CoAPMessage_CopySockAddr(announce, msg);
  CoAPMessage_CopyToken(announce, msg);
  int rc = COAP_LAYER_TAKEN;
  if (CoAPMessage_AddOptionUint(announce, COAP_OPTION_SELECTIVE_REPEAT_WINDOW_SIZE,
                                static_cast<uint32_t>(ARQ_INITIAL_WINDOW)) != 0) {
    CoapErr_Set(err, errno, "CoAPMessage_AddOptionUint:");
    rc = COAP_LAYER_ERROR;
  } else if ((hasOption(msg, COAP_OPTION_BLOCK1) &&
              CoAPMessage_CopyOption(announce, msg, COAP_OPTION_BLOCK1) != 0) ||
             (hasOption(msg, COAP_OPTION_WINDOW_CHANGABLE) &&
              CoAPMessage_CopyOption(announce, msg, COAP_OPTION_WINDOW_CHANGABLE) != 0)) {
    CoapErr_Set(err, errno, "CoAPMessage_CopyOption:");
    rc = COAP_LAYER_ERROR;
  }
  Window* w = nullptr;
  if (rc == COAP_LAYER_TAKEN) {
    w = SlidingWindow(true, ARQ_BLOCK_SIZE, ARQ_INITIAL_WINDOW);
    if (w == nullptr || SlidingWindow_Write(w, msg->payload, msg->payloadLength) != 0) {
      CoapErr_Set(err, errno, w == nullptr ? "SlidingWindow:" : "SlidingWindow_Write:");
      rc = COAP_LAYER_ERROR;
    } else if (changable == 1) {
      SlidingWindow_SetChangable(w);
    }
  }
  if (rc == COAP_LAYER_TAKEN) {
    // The blocks carry the response's options but Block1 (the announcement carries that one).
    if (hasOption(msg, COAP_OPTION_BLOCK1)) CoAPMessage_RemoveOption(msg, COAP_OPTION_BLOCK1);
    if (SlidingWindowPool_Set(poolOf(coap), key, w, msg, sock) != 0) {
      const int saved = errno;
      if (saved == ENOSPC && parkReply(coap, sock, msg, announce, key) == 0) {
        // Kept whole for the requester's retransmission, which tries again; nothing is sent now,
        // so the requester does retransmit.
        CoAPMessage_Free(announce);
        SlidingWindow_Free(w);
        return COAP_LAYER_TAKEN;
      }
      CoapErr_Set(err, saved, "SlidingWindowPool_Set:");
      rc = COAP_LAYER_ERROR;
    } else {
      w = nullptr;  // the pool's now
    }
  }
  if (rc == COAP_LAYER_TAKEN && Coap_Send(coap, sock, announce) != 0) {
    CoapErr_Set(err, errno, "Coap_Send:");
    SlidingWindowPool_Del(poolOf(coap), key);
    rc = COAP_LAYER_ERROR;
  }
  CoAPMessage_Free(announce);
  SlidingWindow_Free(w);
  if (rc != COAP_LAYER_TAKEN) return rc;
  // Every block of a response gets an id of its own: the response's went with the announcement.
  return firstBurst(coap, sock, key, COAP_OPTION_BLOCK2, -1, ArqBlock2Layer_SendBlock, err);
}

int ArqBlock2Layer_OnReceive(struct Coap* coap, int sock, struct CoAPMessage* msg, int,
                             CoapErr* err) {
  if (coap == nullptr || msg == nullptr) return COAP_LAYER_ERROR;
  uint32_t winSize = 0;
  if (readUint(msg, COAP_OPTION_SELECTIVE_REPEAT_WINDOW_SIZE, &winSize) != 1)
    return COAP_LAYER_PASS;
  setTag(err, "ArqBlock2Layer_OnReceive");
  uint32_t changable = 0;
  if (readUint(msg, COAP_OPTION_WINDOW_CHANGABLE, &changable) < 0) {
    CoapErr_Set(err, errno, "CoAPMessage_GetOptionUint:");
    return COAP_LAYER_ERROR;
  }
  CoAPBlockValue b1{}, b2{};
  const int has1 = readBlock(msg, COAP_OPTION_BLOCK1, &b1);
  const int has2 = readBlock(msg, COAP_OPTION_BLOCK2, &b2);
  if (has1 < 0 || has2 < 0) return COAP_LAYER_TAKEN;
  char key[ARQ_KEY_SIZE];
  if (TokenGen(msg, kBlock2, key) != 0) {
    CoapErr_Set(err, errno, "TokenGen:");
    return COAP_LAYER_ERROR;
  }
  if (msg->type == COAP_TYPE_ACK) {
    if (has2 == 1) return block2Ack(coap, sock, msg, key, b2, err);
    if (msg->code == COAP_CODE_EMPTY) return block2Announcement(coap, sock, msg, key, winSize, err);
    return COAP_LAYER_PASS;  // "res" decides whether anybody waits for it
  }
  if (has2 != 1) {
    if (has1 == 1) return COAP_LAYER_PASS;
    return msg->type == COAP_TYPE_CON ? COAP_LAYER_PASS : COAP_LAYER_TAKEN;
  }
  if (msg->type != COAP_TYPE_CON) return COAP_LAYER_TAKEN;
  return block2Block(coap, sock, msg, key, b2, winSize, changable, err);
}
