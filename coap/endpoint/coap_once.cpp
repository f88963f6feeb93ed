// The register of waiting response handlers: every request's handler runs at most once, and
// exactly once for a request that Coap_Send accepted.
//
// Copies of a request travel through several components (retransmission queue, security layer,
// block transfers), and each of them may see the reply or the time-out. Handlers such as the node
// client's release their argument on the first call, so a second call would touch freed memory.
// The copies therefore carry a serial instead of the caller's argument, and the call goes through
// the register, which forgets the serial before calling.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "coap/endpoint/coap.h"
#include "coap/endpoint/coap_peerlog.h"
#include "coap/support/coap_require.h"

namespace {

uint32_t serialOf(const struct CoAPMessage* msg) {
  if (msg == nullptr || msg->handler != CoapOnce_Call) return 0;
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(msg->handlerArg));
}

CoapOnceEntry* find(const struct Coap* coap, uint32_t serial) {
  if (serial == 0 || coap->once.live == nullptr) return nullptr;
  void** slot = HashTable_FindInt(coap->once.live, serial);
  return slot == nullptr ? nullptr : static_cast<CoapOnceEntry*>(*slot);
}

// Takes the entry out of the live table; the caller now owns it.
CoapOnceEntry* take(struct Coap* coap, uint32_t serial) {
  CoapOnceEntry* entry = find(coap, serial);
  if (entry != nullptr) HashTable_DeleteInt(coap->once.live, serial);
  return entry;
}

void queueDue(struct Coap* coap, CoapOnceEntry* entry) {
  entry->next = nullptr;
  if (coap->once.dueTail != nullptr)
    coap->once.dueTail->next = entry;
  else
    coap->once.dueHead = entry;
  coap->once.dueTail = entry;
}

HashTableVisit moveToDue(const char*, uint32_t, void** value, void* arg) {
  queueDue(static_cast<struct Coap*>(arg), static_cast<CoapOnceEntry*>(*value));
  return HASHTABLE_DELETE;
}

constexpr char kThrowingHandler[] = "CoapOnce_Call";
constexpr char kThrowingHandlerKind[] = "CoapOnce_Call: handler";

// A response handler is the caller's code, run when a peer's reply (or a time-out) arrives. An
// exception out of it must not unwind through the layers: it would leave a walk over the queue
// half done, and when the call is a due one made by the outermost entry's scope on its way out,
// it would end the process. It is logged (at most once a second: a peer decides how often
// replies come) and the call counts as made.
void callHandler(CoapResponseHandler handler, struct Coap* coap, int sock, int status,
                 struct CoAPMessage* response, void* arg) noexcept {
  try {
    handler(coap, sock, status, response, arg);
  } catch (const std::exception& e) {
    Coap_LogLimited(COAP_LOG_ERROR, kThrowingHandlerKind, "[%s] response handler threw: %s",
                    kThrowingHandler, e.what());
  } catch (...) {
    Coap_LogLimited(COAP_LOG_ERROR, kThrowingHandlerKind, "[%s] response handler threw",
                    kThrowingHandler);
  }
}

}  // namespace

void CoapOnce_Call(struct Coap* coap, int sock, int status, struct CoAPMessage* response,
                   void* arg) {
  if (coap == nullptr) return;
  CoapOnceEntry* entry = take(coap, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)));
  if (entry == nullptr) return;  // already called: a later copy's reply or time-out
  CoapResponseHandler handler = entry->handler;
  void* callerArg = entry->arg;
  std::free(entry);
  callHandler(handler, coap, sock, status, response, callerArg);
}

int64_t CoapOnce_Register(struct Coap* coap, struct CoAPMessage* msg, int sock) {
  COAP_REQUIRE(coap != nullptr && msg != nullptr, -1);
  if (msg->handler == nullptr || msg->handler == CoapOnce_Call) return 0;
  auto* entry = static_cast<CoapOnceEntry*>(std::calloc(1, sizeof(CoapOnceEntry)));
  if (entry == nullptr) return -1;
  // Serials wrap after 2^32 registrations; one still waiting by then is skipped over.
  uint32_t serial = coap->once.nextSerial;
  while (serial == 0 || find(coap, serial) != nullptr) ++serial;
  coap->once.nextSerial = serial + 1;

  bool existed = false;
  void** slot = HashTable_InsertInt(coap->once.live, serial, &existed);
  if (slot == nullptr) {
    std::free(entry);
    errno = ENOMEM;
    return -1;
  }
  entry->serial = serial;
  entry->handler = msg->handler;
  entry->arg = msg->handlerArg;
  entry->sock = sock;
  *slot = entry;
  msg->handler = CoapOnce_Call;
  // The serial travels in the argument slot, so every copy of the message carries it.
  msg->handlerArg = reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
      static_cast<uintptr_t>(serial));
  return serial;
}

void CoapOnce_Hold(struct Coap* coap, const struct CoAPMessage* msg) {
  if (coap == nullptr) return;
  CoapOnceEntry* entry = find(coap, serialOf(msg));
  if (entry != nullptr) ++entry->holds;
}

void CoapOnce_Release(struct Coap* coap, const struct CoAPMessage* msg) {
  if (coap == nullptr) return;
  const uint32_t serial = serialOf(msg);
  CoapOnceEntry* entry = find(coap, serial);
  if (entry == nullptr) return;
  if (entry->holds > 0) --entry->holds;
  if (entry->holds > 0) return;
  // No copy of the request is left that a reply could match: it died unanswered.
  queueDue(coap, take(coap, serial));
}

void CoapOnce_Cancel(struct Coap* coap, const struct CoAPMessage* msg) {
  if (coap == nullptr) return;
  std::free(take(coap, serialOf(msg)));
}

bool CoapOnce_Lookup(const struct Coap* coap, const struct CoAPMessage* msg,
                     CoapResponseHandler* handler, void** arg) {
  if (coap == nullptr) return false;
  const CoapOnceEntry* entry = find(coap, serialOf(msg));
  if (entry == nullptr) return false;
  if (handler != nullptr) *handler = entry->handler;
  if (arg != nullptr) *arg = entry->arg;
  return true;
}

bool CoapOnce_IsWaiting(const struct Coap* coap, const struct CoAPMessage* msg) {
  return CoapOnce_Lookup(coap, msg, nullptr, nullptr);
}

uint32_t CoapOnce_Count(const struct Coap* coap) {
  if (coap == nullptr) return 0;
  uint32_t due = 0;
  for (const CoapOnceEntry* e = coap->once.dueHead; e != nullptr; e = e->next) ++due;
  return HashTable_Size(coap->once.live) + due;
}

void CoapOnce_RunDue(struct Coap* coap) {
  if (coap == nullptr) return;
  // The list is re-read after every call: a handler may send, and so add or run due entries.
  while (coap->once.dueHead != nullptr) {
    CoapOnceEntry* entry = coap->once.dueHead;
    coap->once.dueHead = entry->next;
    if (coap->once.dueHead == nullptr) coap->once.dueTail = nullptr;
    CoapResponseHandler handler = entry->handler;
    void* arg = entry->arg;
    const int sock = entry->sock;
    std::free(entry);
    callHandler(handler, coap, sock, 1, nullptr, arg);
  }
}

void CoapOnce_AbandonAll(struct Coap* coap) {
  if (coap == nullptr || coap->once.live == nullptr) return;
  HashTable_ForEach(coap->once.live, moveToDue, coap);
}
