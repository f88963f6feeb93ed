// The Block1 layer (coap/blocks/coap_block.h): a request body sent in blocks and the response that
// completes it, and a body received in blocks, with the 4.13 that refuses an upload past the limit.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "coap/blocks/coap_block.h"
#include "coap/blocks/coap_block_internal.h"
#include "coap/endpoint/coap_peerlog.h"
#include "coap/security/coap_security.h"

namespace {

using Window = struct SlidingWindow;
using coap_block_internal::firstBurst;
using coap_block_internal::hasOption;
using coap_block_internal::isRequestCode;
using coap_block_internal::isResponseCode;
using coap_block_internal::kBlock1;
using coap_block_internal::lossCallback;
using coap_block_internal::poolOf;
using coap_block_internal::readBlock;
using coap_block_internal::readUint;
using coap_block_internal::receivingWindow;
using coap_block_internal::retryParkedReply;
using coap_block_internal::sendAck;
using coap_block_internal::sendBlock;
using coap_block_internal::sendWindow;
using coap_block_internal::setTag;

// The kind of the rate-limited lines about what peers send (coap/endpoint/coap_peerlog.h).
constexpr const char* kPeerBlock = "ArqBlock1Layer_OnReceive: block";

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
CoAPMessagePtr tooLarge(const struct CoAPMessage* block, CoapErr* err) {
  CoAPMessagePtr reply(
      CoAPMessage(COAP_TYPE_ACK, COAP_CODE_REQUEST_ENTITY_TOO_LARGE, block->messageId, 0));
  if (reply == nullptr) {
    CoapErr_Set(err, errno, "CoAPMessage:");
    return nullptr;
  }
  CoAPMessage_CopySockAddr(reply.get(), block);
  CoAPMessage_CopyToken(reply.get(), block);
  if (CoAPMessage_AddOptionUint(reply.get(), COAP_OPTION_SIZE1,
                                static_cast<uint32_t>(ARQ_MAX_BLOCK1_BYTES)) != 0 ||
      (hasOption(block, COAP_OPTION_URI_SCHEME) &&
       CoAPMessage_CopyOption(reply.get(), block, COAP_OPTION_URI_SCHEME) != 0) ||
      (hasOption(block, COAP_OPTION_BLOCK1) &&
       CoAPMessage_CopyOption(reply.get(), block, COAP_OPTION_BLOCK1) != 0)) {
    CoapErr_Set(err, errno, "CoAPMessage_AddOptionUint:");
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
    t->response = tooLarge(block, err).release();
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

}  // namespace

int ArqBlock1Layer_SendBlock(Window* window, uint32_t number, const uint8_t* data, size_t length,
                             uint64_t* sendTimeUs, uint8_t* flags, void* context) {
  return sendBlock(window, number, data, length, sendTimeUs, flags,
                   static_cast<const ArqSendContext*>(context), true, ArqBlock1Layer_LossCallback);
}

int ArqBlock1Layer_SendAck(struct Coap* coap, int sock, uint8_t code,
                           const struct CoAPMessage* block, uint32_t winSize, CoapErr* err) {
  CoAPBlockValue b1{};
  CoAPMessage_GetBlockOption(block, COAP_OPTION_BLOCK1, &b1);
  return sendAck(coap, sock, code, block, COAP_OPTION_BLOCK1, CoAPBlockValue{b1.num, b1.szx, 0},
                 winSize, true, err);
}

int ArqBlock1Layer_LossCallback(struct Coap* coap, struct CoAPMessage* queued, CoapErr* err) {
  return lossCallback(coap, queued, err, kBlock1, "Loss_Callback");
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
