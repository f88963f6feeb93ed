// The endpoint's whole receive chain on hostile datagrams: reply cache, security layer, block
// layers, request dispatch to a registered resource (and "/.well-known/core"), pings, and
// response matching against a request of our own that waits in the retransmission queue.
//
// Each input is one datagram, or several separated by "#~#~", fed in order from the same fixed
// peer to a fresh endpoint; each one twice, so that its second copy meets the reply cache. Then
// the endpoint's timers are run out. Every input goes to two endpoints: one configured as the
// agent's (requests must come sealed) and one that also takes plain CoAP, so that dispatch is
// reached by the fuzzer. Checked besides memory safety and leaks:
//   - Coap_RecvDatagram refuses exactly the datagrams that CoAPMessage_Parse refuses;
//   - a request whose reply was kept is answered from the cache: its resource does not run again;
//   - retransmissions end once their tries run out;
//   - the waiting request's response handler runs exactly once, whatever arrived.
//
// No traffic leaves the machine: the endpoint's socket and the peer's are both on 127.0.0.1, and
// the peer's socket is never read (the system drops what does not fit in its buffer).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "coap/endpoint/coap.h"
#include "coap/endpoint/coap_cache.h"
#include "coap/wire/coap_codec.h"
#include "coap/wire/coap_uri.h"
#include "platform/udp_socket.h"

namespace {

// The id and token of the request that waits for its reply; the seed replies carry them.
constexpr uint16_t kWaitingId = 0x1234;
constexpr uint8_t kWaitingToken[] = {0x01, 0x02, 0x03, 0x04};

struct Sockets {
  int endpoint = -1;
  SockAddr peer{};  // the fixed sender of every datagram, and where replies go
};

SockAddr loopbackAny() {
  SockAddr addr{};
  auto* in = reinterpret_cast<sockaddr_in*>(&addr);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int boundLoopbackSocket() {
  const int fd = platform::udpOpen(AF_INET);
  if (fd < 0 || platform::udpBind(fd, loopbackAny()) < 0) std::abort();
  return fd;
}

const Sockets& sockets() {
  static const Sockets s = [] {
    Sockets out;
    out.endpoint = boundLoopbackSocket();
    const int peer = boundLoopbackSocket();  // kept open for the run, never read
    if (platform::udpLocalAddress(peer, &out.peer) < 0) std::abort();
    return out;
  }();
  return s;
}

// The registered resource: echoes the payload, declines (no reply at all) when it begins with
// 'x', and reads the options a real handler reads.
int resource(struct Coap*, int, struct CoAPMessage* request, struct CoAPMessage* response,
             void* arg) {
  ++*static_cast<int*>(arg);
  char* path = CoAPMessage_GetUriPath(request);
  std::free(path);
  uint32_t format = 0;
  (void)CoAPMessage_GetOptionUint(request, COAP_OPTION_CONTENT_FORMAT, &format);
  size_t length = 0;
  const uint8_t* payload = CoAPMessage_GetPayload(request, &length, 0);
  if (payload != nullptr && payload[0] == 'x') return -1;
  CoAPMessage_SetCode(response, COAP_CODE_CONTENT);
  CoAPMessage_AddOptionUint(response, COAP_OPTION_CONTENT_FORMAT, format);
  if (payload != nullptr) CoAPMessage_SetPayload(response, payload, length);
  return 0;
}

void countReply(struct Coap*, int, int, struct CoAPMessage*, void* arg) {
  ++*static_cast<int*>(arg);
}

// Queues a CON of our own to the peer, whose reply the datagram may be.
void sendWaitingRequest(struct Coap* coap, int sock, const SockAddr& peer, int* calls) {
  struct CoAPMessage* req = CoAPMessage(COAP_TYPE_CON, COAP_CODE_GET, kWaitingId, 0);
  if (req == nullptr || CoAPMessage_SetToken(req, kWaitingToken, sizeof kWaitingToken) < 0 ||
      CoAPMessage_SetSockAddr(req, &peer) < 0 ||
      CoAPMessage_SetHandler(req, countReply, calls) < 0 || Coap_Send(coap, sock, req) < 0) {
    std::abort();
  }
  CoAPMessage_Free(req);
}

// Every queued transmission falls due now.
void expireRetransmissions(struct Coap* coap) {
  for (RetransEntry* e = coap->retrans.head; e != nullptr; e = e->next) {
    Timespec_SetZero(&e->deadline);
  }
}

CoapStats statsOf(struct Coap* coap) {
  CoapStats s{};
  if (Coap_GetStats(coap, &s) < 0) std::abort();
  return s;
}

// Feeds one datagram twice and checks what the reply cache promises.
void feedTwice(struct Coap* coap, const Sockets& s, const uint8_t* data, size_t size,
               const int& resourceCalls) {
  struct CoAPMessage* parsed = CoAPMessage_Parse(data, size);
  const bool parses = parsed != nullptr;
  const bool isRequest = parses && (parsed->type == COAP_TYPE_CON || parsed->type == COAP_TYPE_NON);
  CoAPMessage_Free(parsed);

  const CoapStats before = statsOf(coap);
  if ((Coap_RecvDatagram(coap, s.endpoint, data, size, &s.peer) == 0) != parses) std::abort();
  const CoapStats afterFirst = statsOf(coap);
  const int callsAfterFirst = resourceCalls;
  if ((Coap_RecvDatagram(coap, s.endpoint, data, size, &s.peer) == 0) != parses) std::abort();
  const CoapStats afterSecond = statsOf(coap);

  // A reply kept for this request answers its repeat: the resource does not run again.
  if (isRequest && afterFirst.cacheStored > before.cacheStored) {
    if (resourceCalls != callsAfterFirst) std::abort();
    if (afterSecond.cacheHits != afterFirst.cacheHits + 1) std::abort();
  }
}

constexpr uint8_t kSeparator[] = {'#', '~', '#', '~'};
constexpr size_t kMaxDatagrams = 8;

// One endpoint configured by `flags` takes the input.
void run(const uint8_t* data, size_t size, int flags) {
  const Sockets& s = sockets();
  struct Coap* coap = Coap(nullptr, 0, flags);
  if (coap == nullptr) std::abort();
  int resourceCalls = 0;
  int replyCalls = 0;
  if (Coap_AddRes(coap, "/r", 0x1e, resource, &resourceCalls) < 0 ||
      Coap_AddRes(coap, "/", COAP_METHOD_GET, resource, &resourceCalls) < 0) {
    std::abort();
  }
  sendWaitingRequest(coap, s.endpoint, s.peer, &replyCalls);

  const uint8_t* const end = data + size;
  const uint8_t* start = data;
  for (size_t n = 0; n < kMaxDatagrams; ++n) {
    const uint8_t* cut = std::search(start, end, std::begin(kSeparator), std::end(kSeparator));
    feedTwice(coap, s, start, static_cast<size_t>(cut - start), resourceCalls);
    if (cut == end) break;
    start = cut + sizeof kSeparator;
  }

  // Run every retransmission out (a message queued meanwhile, a handshake hello for one, gets its
  // full count of tries too), then the reply cache.
  for (int tick = 0; RetransQueue_Count(coap) > 0; ++tick) {
    if (tick > 8 * COAP_RETRANS_MAX_TRIES) std::abort();
    expireRetransmissions(coap);
    Coap_Tick(coap);
  }
  Timespec later;
  Timespec_NowMonotonic(&later);
  Timespec_AddMs(&later, MSGCACHE_LIFETIME_MS + 1000);
  MsgCache_ExpireAt(coap, &later);
  if (statsOf(coap).cacheEntries != 0) std::abort();
  // The handler has run, or a block transfer still keeps the request (it expires later).
  if (replyCalls + static_cast<int>(CoapOnce_Count(coap)) != 1) std::abort();

  Coap_Free(coap);
  if (replyCalls != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run(data, size, 0);
  run(data, size, COAP_SERVE_WELL_KNOWN_CORE | COAP_ALLOW_CLEAR);
  return 0;
}
