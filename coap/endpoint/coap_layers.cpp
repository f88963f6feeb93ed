// The endpoint's two layer tables.
//
// The order of the rows is the protocol: the reply cache answers duplicates before anything is
// opened, the security layer opens a message before its blocks are joined, and only whole
// messages reach request dispatch ("req") and response matching ("res"). On the way out a long
// payload is cut into blocks before each block is sealed.
//
// The security ("sec") and block-transfer ("bl1", "bl2") rows are part of the chain but are not
// built into this program yet: a row without a handler is skipped, so those messages pass through
// unchanged. Building one in means filling its row with the layer's handler, init and deinit, e.g.
//   {"sec", SecLayer_OnReceive, SecLayer_Init, SecLayer_Deinit}   (receive table)
//   {"sec", SecLayer_OnSend, nullptr, nullptr}                    (send table)
//   {"bl1", ArqBlock1Layer_OnReceive, nullptr, nullptr} ...
// and adding their periodic work to Coap_Tick and their counters to Coap_GetStats.

#include "coap/endpoint/coap.h"
#include "coap/blocks/coap_block.h"
#include "coap/endpoint/coap_cache.h"
#include "coap/security/coap_security.h"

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
