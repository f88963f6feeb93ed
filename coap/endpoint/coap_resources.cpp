// Resources and the "req" layer: pings, request dispatch and 4.04.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "coap/endpoint/coap.h"
#include "coap/endpoint/coap_peerlog.h"
#include "coap/support/coap_require.h"
#include "coap/wire/coap_uri.h"

namespace {

constexpr char kThrowingResource[] = "ReqLayer_OnReceive";
// Its own kind, apart from the layer's errors of the same function.
constexpr char kThrowingResourceKind[] = "ReqLayer_OnReceive: handler";

bool isRequestCode(uint8_t code) { return code >= COAP_CODE_GET && code <= COAP_CODE_DELETE; }

// Options of a request that its response carries back: the security layer seals the reply of a
// sealed request (2111) for the same party (3004), and the block layers find their transfer
// (27, 3001, 3002).
constexpr uint32_t kEchoedOptions[] = {
    COAP_OPTION_PROXY_SECURITY_ID,
    COAP_OPTION_URI_SCHEME,
    COAP_OPTION_BLOCK1,
    COAP_OPTION_SELECTIVE_REPEAT_WINDOW_SIZE,
    COAP_OPTION_WINDOW_CHANGABLE,
};

// An empty reply of `type` to `to`: its message id, token and peer. Empty after filling err.
CoAPMessagePtr emptyReply(const struct CoAPMessage* to, uint8_t type, CoapErr* err) {
  CoAPMessagePtr reply(CoAPMessage(type, COAP_CODE_EMPTY, to->messageId, 0));
  if (reply == nullptr || CoAPMessage_CopyToken(reply.get(), to) < 0 ||
      CoAPMessage_CopySockAddr(reply.get(), to) < 0) {
    CoapErr_Set(err, errno, "CoAPMessage:");
    return nullptr;
  }
  return reply;
}

// An empty CON is a ping: answered by an RST with its id and token.
int answerPing(struct Coap* coap, int sock, const struct CoAPMessage* ping, CoapErr* err) {
  CoAPMessagePtr rst = emptyReply(ping, COAP_TYPE_RST, err);
  if (rst == nullptr) return COAP_LAYER_ERROR;
  const int rc = Coap_Send(coap, sock, rst.get());
  if (rc < 0) CoapErr_Set(err, errno, "Coap_Send:");
  return rc < 0 ? COAP_LAYER_ERROR : COAP_LAYER_TAKEN;
}

// The response that "req" hands to a resource: ACK, code 0, the request's id, token and peer.
CoAPMessagePtr prebuildResponse(const struct CoAPMessage* request, CoapErr* err) {
  CoAPMessagePtr response = emptyReply(request, COAP_TYPE_ACK, err);
  if (response == nullptr) return nullptr;
  for (uint32_t number : kEchoedOptions) {
    if (CoAPMessage_CopyOption(response.get(), request, number) < 0 && errno != ENOENT) {
      CoapErr_Set(err, errno, "CoAPMessage_CopyOption:");
      return nullptr;
    }
  }
  return response;
}

// A request's path as resources are registered: "/seg1/seg2", or "/" without Uri-Path. Written
// into a buffer of the caller's stack; only a path longer than it is made on the heap.
class RequestPath {
 public:
  RequestPath() = default;
  ~RequestPath() { std::free(heap_); }
  RequestPath(const RequestPath&) = delete;
  RequestPath& operator=(const RequestPath&) = delete;

  // false after filling err.
  bool read(const struct CoAPMessage* request, CoapErr* err) {
    if (CoAPMessage_FormatUriPath(request, local_, sizeof local_) == 0) return true;
    if (errno == ENOENT) {
      std::memcpy(local_, "/", 2);
      return true;
    }
    if (errno == ENOSPC) heap_ = CoAPMessage_GetUriPath(request);
    if (heap_ == nullptr) CoapErr_Set(err, errno, "CoAPMessage_GetUriPath:");
    return heap_ != nullptr;
  }
  const char* text() const { return heap_ != nullptr ? heap_ : local_; }

 private:
  char local_[256] = "";
  char* heap_ = nullptr;
};

// A resource handler is the caller's code, run with the request of any peer. An exception out
// of it must not unwind through the layers (a response half made, a message never freed, and in
// the agent the receive thread ended): it is logged, at most once a second since a peer can
// repeat the request at will, and answered 5.00 without a body (its text is not the peer's
// business).
int callResource(CoapResourceHandler handler, struct Coap* coap, int sock, struct CoAPMessage* msg,
                 struct CoAPMessage* response, void* arg) noexcept {
  try {
    return handler(coap, sock, msg, response, arg);
  } catch (const std::exception& e) {
    Coap_LogLimited(COAP_LOG_ERROR, kThrowingResourceKind, "[%s] resource handler threw: %s",
                    kThrowingResource, e.what());
  } catch (...) {
    Coap_LogLimited(COAP_LOG_ERROR, kThrowingResourceKind, "[%s] resource handler threw",
                    kThrowingResource);
  }
  CoAPMessage_SetCode(response, COAP_CODE_INTERNAL_SERVER_ERROR);
  (void)CoAPMessage_SetPayload(response, nullptr, 0);
  return 0;
}

}  // namespace

int Coap_AddRes(struct Coap* coap, const char* path, int methodMask, CoapResourceHandler handler,
                void* arg) {
  COAP_REQUIRE(coap != nullptr && path != nullptr && handler != nullptr && methodMask != 0, -1);
  auto* resource = static_cast<CoapResource*>(std::calloc(1, sizeof(CoapResource)));
  if (resource == nullptr) return -1;
  resource->path = path;
  resource->handler = handler;
  resource->arg = arg;
  resource->methodMask = methodMask;
  resource->next = coap->resources;
  coap->resources = resource;
  return 0;
}

int Coap_FindRes(struct Coap* coap, const char* path, int method, CoapResourceHandler* handler,
                 void** arg) {
  if (handler != nullptr) *handler = nullptr;
  COAP_REQUIRE(
      coap != nullptr && path != nullptr && handler != nullptr && method >= 1 && method <= 4, -1);
  for (const CoapResource* r = coap->resources; r != nullptr; r = r->next) {
    if (std::strcmp(r->path, path) != 0) continue;
    // Only the newest registration of a path counts, even for methods it does not take.
    if ((r->methodMask & (1 << method)) == 0) break;
    *handler = r->handler;
    if (arg != nullptr) *arg = r->arg;
    return 0;
  }
  errno = ENOENT;
  return -1;
}

int Coap_DelRes(struct Coap* coap, const char* path) {
  COAP_REQUIRE(coap != nullptr && path != nullptr, -1);
  for (CoapResource** link = &coap->resources; *link != nullptr; link = &(*link)->next) {
    if (std::strcmp((*link)->path, path) != 0) continue;
    CoapResource* gone = *link;
    *link = gone->next;
    std::free(gone);
    return 0;
  }
  errno = ENOENT;
  return -1;
}

int ReqLayer_OnReceive(struct Coap* coap, int sock, struct CoAPMessage* msg, int, CoapErr* err) {
  CoapErr_Init(err, "ReqLayer_OnReceive");
  if (msg->type == COAP_TYPE_CON && msg->code == COAP_CODE_EMPTY) {
    return answerPing(coap, sock, msg, err);
  }
  if (!isRequestCode(msg->code)) return COAP_LAYER_PASS;

  RequestPath path;
  if (!path.read(msg, err)) return COAP_LAYER_ERROR;
  CoAPMessagePtr response = prebuildResponse(msg, err);
  if (response == nullptr) return COAP_LAYER_ERROR;

  int result = COAP_LAYER_TAKEN;
  CoapResourceHandler handler = nullptr;
  void* arg = nullptr;
  if (Coap_FindRes(coap, path.text(), msg->code, &handler, &arg) == 0) {
    // A handler that answers non-zero sends nothing itself, not even an empty ACK.
    if (callResource(handler, coap, sock, msg, response.get(), arg) == 0) {
      (void)Coap_Send(coap, sock, response.get());
    }
  } else if (errno == ENOENT) {
    CoAPMessage_SetCode(response.get(), COAP_CODE_NOT_FOUND);
    if (Coap_Send(coap, sock, response.get()) < 0) {
      CoapErr_Set(err, errno, "Coap_Send:");
      result = COAP_LAYER_ERROR;
    }
  }
  return result;
}

int WellKnownCore_Handler(struct Coap* coap, int, struct CoAPMessage*, struct CoAPMessage* response,
                          void*) {
  ByteBuffer* links = ByteBuffer_New();
  if (links == nullptr) return -1;
  bool first = true;
  for (const CoapResource* r = coap->resources; r != nullptr; r = r->next) {
    if (std::strcmp(r->path, "/.well-known/core") == 0) continue;
    if (ByteBuffer_AppendFormat(links, first ? "<%s>" : ",<%s>", r->path) < 0) {
      ByteBuffer_Free(links);
      return -1;
    }
    first = false;
  }
  int rc = CoAPMessage_SetCode(response, COAP_CODE_CONTENT);
  if (rc == 0) rc = CoAPMessage_AddOptionUint(response, COAP_OPTION_CONTENT_FORMAT, 40);
  if (rc == 0 && links->length > 0)
    rc = CoAPMessage_SetPayload(response, links->data, links->length);
  ByteBuffer_Free(links);
  return rc < 0 ? -1 : 0;
}
