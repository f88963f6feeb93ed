// The endpoint's two layer tables and the functions that run them.
//
// The order of the rows is the protocol: the reply cache answers duplicates before anything is
// opened, the security layer opens a message before its blocks are joined, and only whole
// messages reach request dispatch ("req") and response matching ("res"). On the way out a long
// payload is cut into blocks before each block is sealed.
//
// Every layer of the chains is built in, each row filled with its layer's handler (and the
// cache's and security layer's init and deinit). A layer's periodic work, deadline and counters
// are not in its row: Coap_Tick, Coap_NextDeadline and Coap_GetStats call them by name.
//
// The layers call nothing above themselves: they send with Coap_Send or Coap_SendRaw
// (coap/endpoint/coap_send.cpp), which reach the send chain through the pointer that Coap() puts
// in the record, and note new work with coap/endpoint/coap_wake.cpp.

#include "coap/blocks/coap_block.h"
#include "coap/endpoint/coap.h"
#include "coap/endpoint/coap_cache.h"
#include "coap/security/coap_security.h"

namespace {

// Runs one table's rows in order until one does not pass.
int runLayers(const CoapLayer* rows, size_t count, struct Coap* coap, int sock,
              struct CoAPMessage* msg, int reserved, CoapErr* err) {
  if (coap == nullptr || msg == nullptr) return COAP_LAYER_ERROR;
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].name == nullptr || rows[i].handler == nullptr) continue;
    const int rc = rows[i].handler(coap, sock, msg, reserved, err);
    if (rc != COAP_LAYER_PASS) return rc;
  }
  return COAP_LAYER_PASS;
}

}  // namespace

const CoapLayer Coap_RecvLayers[] = {
    {"log", LogLayer_OnReceive, nullptr, nullptr},
    {"cac", CacheLayer_OnReceive, CacheLayer_Init, CacheLayer_Deinit},
    {"sec", SecLayer_OnReceive, SecLayer_Init, SecLayer_Deinit},
    {"log", LogLayer_OnReceive, nullptr, nullptr},
    {"bl1", ArqBlock1Layer_OnReceive, nullptr, nullptr},
    {"bl2", ArqBlock2Layer_OnReceive, nullptr, nullptr},
    {"req", ReqLayer_OnReceive, nullptr, nullptr},
    {"res", ResLayer_OnReceive, nullptr, nullptr},
};
const size_t Coap_RecvLayerCount = sizeof Coap_RecvLayers / sizeof Coap_RecvLayers[0];

const CoapLayer Coap_SendLayers[] = {
    {"bl1", ArqBlock1Layer_OnSend, nullptr, nullptr},
    {"bl2", ArqBlock2Layer_OnSend, nullptr, nullptr},
    {"log", LogLayer_OnSend, nullptr, nullptr},
    {"sec", SecLayer_OnSend, nullptr, nullptr},
};
const size_t Coap_SendLayerCount = sizeof Coap_SendLayers / sizeof Coap_SendLayers[0];

int LogLayer_OnReceive(struct Coap*, int, struct CoAPMessage*, int, CoapErr*) {
  return COAP_LAYER_PASS;
}

int LogLayer_OnSend(struct Coap*, int, struct CoAPMessage*, int, CoapErr*) {
  return COAP_LAYER_PASS;
}

int Coap_InitLayers(struct Coap* coap, CoapErr* err) {
  const CoapLayer* tables[] = {Coap_RecvLayers, Coap_SendLayers};
  const size_t counts[] = {Coap_RecvLayerCount, Coap_SendLayerCount};
  for (size_t t = 0; t < 2; ++t) {
    for (size_t i = 0; i < counts[t]; ++i) {
      if (tables[t][i].init == nullptr) continue;
      const int rc = tables[t][i].init(coap, err);
      if (rc < 0) {
        Coap_DeinitLayers(coap);
        return rc;
      }
    }
  }
  return 0;
}

void Coap_DeinitLayers(struct Coap* coap) {
  const CoapLayer* tables[] = {Coap_RecvLayers, Coap_SendLayers};
  const size_t counts[] = {Coap_RecvLayerCount, Coap_SendLayerCount};
  for (size_t t = 0; t < 2; ++t) {
    for (size_t i = 0; i < counts[t]; ++i) {
      if (tables[t][i].deinit != nullptr) tables[t][i].deinit(coap);
    }
  }
}

int Coap_RunRecvLayers(struct Coap* coap, int sock, struct CoAPMessage* msg, int reserved,
                       CoapErr* err) {
  return runLayers(Coap_RecvLayers, Coap_RecvLayerCount, coap, sock, msg, reserved, err);
}

int Coap_RunSendLayers(struct Coap* coap, int sock, struct CoAPMessage* msg, int reserved,
                       CoapErr* err) {
  return runLayers(Coap_SendLayers, Coap_SendLayerCount, coap, sock, msg, reserved, err);
}
