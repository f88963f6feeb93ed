// What both block layers share (coap/blocks/coap_block.h): the transfer key, sending a window's
// blocks and acknowledgements, and counting a loss.
#include "coap/blocks/coap_block.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "coap/blocks/coap_block_internal.h"
#include "coap/security/coap_security.h"
#include "coap/support/coap_require.h"

namespace {

using Window = struct SlidingWindow;
using coap_block_internal::kBlock1;
using coap_block_internal::kBlock2;

}  // namespace

namespace coap_block_internal {

// Copies the tag into err->where, cut to that buffer's size by snprintf; a null err is ignored.
void setTag(CoapErr* err, const char* tag) {
  if (err != nullptr) std::snprintf(err->where, sizeof err->where, "%s", tag);
}

// errno is cleared first so that only this call's ENODATA counts: a null result with ENODATA still
// means the option is there.
bool hasOption(const struct CoAPMessage* msg, uint32_t number) {
  errno = 0;
  return CoAPMessage_GetOption(msg, number, nullptr) != nullptr || errno == ENODATA;
}

// Returns 1 when the option was read, 0 when it is absent (ENOENT), and -1 on any other failure;
// *value is 0 unless it was read.
int readUint(const struct CoAPMessage* msg, uint32_t number, uint32_t* value) {
  *value = 0;
  if (CoAPMessage_GetOptionUint(msg, number, value) == 0) return 1;
  return errno == ENOENT ? 0 : -1;
}

int readBlock(const struct CoAPMessage* msg, uint32_t number, CoAPBlockValue* value) {
  *value = CoAPBlockValue{};
  // An szx above 7 is refused as -1, since the block size is 16 << szx (szx 6 gives 1024 bytes).
  if (CoAPMessage_GetBlockOption(msg, number, value) == 0) return value->szx <= 7 ? 1 : -1;
  return errno == ENOENT ? 0 : -1;
}

int sendWindow(struct Coap* coap, int sock, ArqTransfer* t, uint32_t option, uint32_t szx,
               int* idSlot, SlidingWindowSender sender, CoapErr* err) {
  // The context is what the sender callback receives for each block the iterator hands it.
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
  // An already sent block counts as done (1). Re-running the iterator after each acknowledgement
  // then sends only blocks that newly entered the window.
  if (*flags & SW_BLOCK_SENT) return 1;
  // Block1 blocks keep the request's handler so that each block's queue entry can deliver the
  // response. Block2 blocks drop it and become CON below.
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
  // Every block carries the sender's current window size and changeable flag. Its more bit is the
  // inverse of the last flag.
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
    // The first block takes the id held in idSlot (the request's own id from firstBurst). The slot
    // is then spent, so later blocks get fresh ids.
    if (ctx->idSlot != nullptr && *ctx->idSlot >= 0) {
      CoAPMessage_SetMessageId(block, static_cast<uint16_t>(*ctx->idSlot));
      *ctx->idSlot = -1;
    } else {
      CoAPMessage_SetMessageId(block, CoAPMessage_NextMessageId());
    }
    CoAPMessage_SetLossCallback(block, loss);
    if (Coap_Send(ctx->coap, ctx->sock, block) != 0) rc = -1;
  }
  // errno is kept across the free so that a failed send reports its own cause.
  const int saved = errno;
  CoAPMessage_Free(block);
  errno = saved;
  if (rc != 0) return -1;
  *flags |= SW_BLOCK_SENT;
  *sendTimeUs = static_cast<uint64_t>(Clock_NowUs());
  // The send time feeds the window's round-trip timing; the last block marks the window as fully
  // sent.
  if (last) SlidingWindow_SetLastSent(window);
  return 1;
}

Window* receivingWindow(uint64_t blockSize, uint64_t winSize, uint64_t maxBytes) {
  // false makes a receiving window; maxBytes bounds what one transfer may hold.
  Window* w = SlidingWindow(false, blockSize, winSize);
  if (w != nullptr) SlidingWindow_SetMaxBytes(w, maxBytes);
  return w;
}

int sendAck(struct Coap* coap, int sock, uint8_t code, const struct CoAPMessage* block,
            uint32_t option, CoAPBlockValue value, uint32_t winSize, bool changable, CoapErr* err) {
  // The acknowledgement answers in the block's own exchange: same message id, token and peer
  // address.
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

int firstBurst(struct Coap* coap, int sock, const char* key, uint32_t option, int firstId,
               SlidingWindowSender sender, CoapErr* err) {
  // idSlot starts as firstId so the first block of the burst reuses that id.
  int idSlot = firstId;
  ArqTransfer* t = SlidingWindowPool_Find(poolOf(coap), key);
  if (sendWindow(coap, sock, t, option, ARQ_BLOCK_SZX, &idSlot, sender, err) != 0) {
    // On a failed burst the transfer leaves the pool, so no half-sent transfer stays registered.
    SlidingWindowPool_Del(poolOf(coap), key);
    return COAP_LAYER_ERROR;
  }
  return COAP_LAYER_TAKEN;
}

int lossCallback(struct Coap* coap, struct CoAPMessage* queued, CoapErr* err, int kind,
                 const char* tag) {
  // The tag is set before any failure, so err->where names the calling layer.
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
  // A transfer already gone from the pool yields null here, and the retransmission is skipped.
  Window* w = SlidingWindowPool_Get(poolOf(coap), key, nullptr);
  if (w == nullptr) {
    CoapErr_Set(err, errno, "SlidingWindowPool_Get:");
    return -1;
  }
  // The queued copy gets the current window size before it goes out again; OnLoss then counts the
  // loss.
  if (CoAPMessage_AddOptionUint(queued, COAP_OPTION_SELECTIVE_REPEAT_WINDOW_SIZE,
                                static_cast<uint32_t>(SlidingWindow_GetWinSize(w))) != 0) {
    CoapErr_Set(err, errno, "CoAPMessage_AddOptionUint:");
    return -1;
  }
  SlidingWindow_OnLoss(w);
  return 0;
}

}  // namespace coap_block_internal

int TokenGen(const struct CoAPMessage* msg, int kind, char out[ARQ_KEY_SIZE]) {
  COAP_REQUIRE(msg != nullptr && out != nullptr && (kind == kBlock1 || kind == kBlock2), -1);
  // Every block and acknowledgement of a transfer is keyed, so the key is the peer's bytes in hex
  // rather than a formatted address text: no inet_ntop, no printf.
  SecPeerKey peer;  // the peer alone: a transfer is known by peer and token, whatever the socket
  // -1 is passed as the socket, so the key depends on the peer alone.
  if (SecLayer_PeerKey(msg, -1, &peer, nullptr) != 0) return -1;
  static constexpr char kDigits[] = "0123456789abcdef";
  char* p = out;
  // Each byte becomes two lower-case digits, high nibble first: 0xab gives "ab".
  auto hex = [&p](const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      *p++ = kDigits[bytes[i] >> 4];
      *p++ = kDigits[bytes[i] & 0xf];
    }
  };
  hex(peer.address, sizeof peer.address);
  // The port is written high byte first: 5683 is 0x1633, giving "1633".
  const uint8_t port[2] = {static_cast<uint8_t>(peer.port >> 8), static_cast<uint8_t>(peer.port)};
  *p++ = ':';
  hex(port, sizeof port);
  *p++ = '_';
  // A message without a token adds nothing here, so two underscores follow the port directly.
  hex(msg->token, msg->tokenLength);
  *p++ = '_';
  *p++ = static_cast<char>('0' + kind);
  *p = 0;
  return 0;
}
