// The Block2 layer (coap/blocks/coap_block.h): a response sent in blocks after its announcement,
// one received and joined for the requester, and replies parked while there is no room for them.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "coap/blocks/coap_block.h"
#include "coap/blocks/coap_block_internal.h"
#include "coap/endpoint/coap_peerlog.h"

namespace {

using Window = struct SlidingWindow;
using coap_block_internal::firstBurst;
using coap_block_internal::hasOption;
using coap_block_internal::isRequestCode;
using coap_block_internal::isResponseCode;
using coap_block_internal::kBlock2;
using coap_block_internal::lossCallback;
using coap_block_internal::poolOf;
using coap_block_internal::readBlock;
using coap_block_internal::readUint;
using coap_block_internal::receivingWindow;
using coap_block_internal::sendAck;
using coap_block_internal::sendBlock;
using coap_block_internal::sendWindow;
using coap_block_internal::setTag;

// The kind of the rate-limited lines about what peers send (coap/endpoint/coap_peerlog.h).
constexpr const char* kPeerResponseBlock = "ArqBlock2Layer_OnReceive: block";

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

// A reply that found no room among our own transfers: parked whole (Block1 put back, which the
// caller has already moved to the announcement) for the requester's retransmission.
int parkReply(struct Coap* coap, int sock, struct CoAPMessage* reply,
              const struct CoAPMessage* announce, const char* key) {
  if (hasOption(announce, COAP_OPTION_BLOCK1) &&
      CoAPMessage_CopyOption(reply, announce, COAP_OPTION_BLOCK1) != 0) {
    return -1;
  }
  if (SlidingWindowPool_Park(poolOf(coap), key, reply, sock) != 0) return -1;
  Coap_LogPeer("ArqBlock2Layer_OnSend: reply",
               "no room to send a reply in blocks; kept for a retry");
  return 0;
}

}  // namespace

namespace coap_block_internal {

int retryParkedReply(struct Coap* coap, int sock, const struct CoAPMessage* msg, CoapErr* err) {
  if (SlidingWindowPool_Parked(poolOf(coap)) == 0 || msg->type != COAP_TYPE_CON ||
      !isRequestCode(msg->code)) {
    return COAP_LAYER_PASS;
  }
  char key[ARQ_KEY_SIZE];
  if (TokenGen(msg, kBlock2, key) != 0) return COAP_LAYER_PASS;
  int parkedSock = sock;
  CoAPMessagePtr reply(SlidingWindowPool_Unpark(poolOf(coap), key, &parkedSock));
  if (reply == nullptr) return COAP_LAYER_PASS;
  // A new exchange under the same token: the old reply has no taker any more.
  if (reply->messageId != msg->messageId) return COAP_LAYER_PASS;
  const int rc = ArqBlock2Layer_OnSend(coap, sock, reply.get(), 0, err);
  return rc == COAP_LAYER_PASS ? COAP_LAYER_TAKEN : rc;
}

}  // namespace coap_block_internal

int ArqBlock2Layer_SendBlock(Window* window, uint32_t number, const uint8_t* data, size_t length,
                             uint64_t* sendTimeUs, uint8_t* flags, void* context) {
  return sendBlock(window, number, data, length, sendTimeUs, flags,
                   static_cast<const ArqSendContext*>(context), false, ArqBlock2Layer_LossCallback);
}

int ArqBlock2Layer_SendAck(struct Coap* coap, int sock, uint8_t code,
                           const struct CoAPMessage* block, uint32_t winSize, bool changable,
                           CoAPBlockValue value, CoapErr* err) {
  return sendAck(coap, sock, code, block, COAP_OPTION_BLOCK2, value, winSize, changable, err);
}

int ArqBlock2Layer_LossCallback(struct Coap* coap, struct CoAPMessage* queued, CoapErr* err) {
  return lossCallback(coap, queued, err, kBlock2, "Loss_Callback");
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
