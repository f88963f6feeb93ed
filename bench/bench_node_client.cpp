// The node client over loopback against an in-process node (our own endpoint on its own thread,
// tests/support/fake_node.h), with the security session already open:
//   Get:    GET "/info" and its small 2.05 reply, sealed both ways;
//   Block2: GET of a 1 MiB reply, drained through the node client's wait (Block2 transfer,
//           every block sealed).
// Anchors, measured in the same run:
//   BareEndpoint_*: the same exchanges driven directly on a bare client endpoint (Coap_Send, then
//           wait-readable / Coap_TryRecv / Coap_Tick until the handler runs): the floor the
//           CoAP layer sets; what the node client adds is name resolution, the shared socket
//           and the capture.
//   Libcoap_*: libcoap 4.3 client and server in one context over loopback, plain CoAP (libcoap
//           has no equivalent of our security layer), 1 MiB with its own Block2 handling.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/coap_mutex.h"
#include "agent/node/node_client.h"
#include "bench/libcoap_anchor.h"
#include "coap/endpoint/coap.h"
#include "coap/wire/coap_uri.h"
#include "platform/udp_socket.h"
#include "support/fake_node.h"

namespace {

constexpr size_t kLarge = 1024 * 1024;

std::string largeBody() {
  std::string b(kLarge, '\0');
  for (size_t i = 0; i < kLarge; ++i) b[i] = static_cast<char>(i * 131 + (i >> 10));
  return b;
}

// A node serving "/info" and "/large", and a node client with its own endpoint.
struct World {
  World() : body(largeBody()) {
    node.answer("/info", R"({"v":"2.0.320"})");
    node.answer("/large", body);
    endpoint = Coap(nullptr, 0, 0);
    client.setCoap(endpoint);
    client.setTimeoutSeconds(30);
    client.GET("/info", {}, node.hostport());  // the handshake, outside the timing
  }
  std::string body;
  testsupport::FakeNode node;
  struct Coap* endpoint = nullptr;
  infrastructure::coap::NodeClient client;
};

World& world() {
  static World* const instance = new World();  // lives as long as the benchmark binary
  return *instance;
}

void BM_NodeClient_Get(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto reply = w.client.GET("/info", {}, w.node.hostport());
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_NodeClient_Get)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_NodeClient_Block2_1MiB(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto reply = w.client.GET("/large", {}, w.node.hostport());
    if (reply.size() != kLarge) state.SkipWithError("short reply");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLarge));
}
BENCHMARK(BM_NodeClient_Block2_1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- Anchor: the bare endpoint ---

class BareClient {
 public:
  explicit BareClient(uint16_t port)
      : coap_(Coap(nullptr, 0, 0)), sock_(platform::udpOpenClient(AF_INET)) {
    const int buffer = 4 << 20;
    setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    uri_ = "coaps://127.0.0.1:" + std::to_string(port);
  }
  size_t get(const char* path) {
    done_ = false;
    length_ = 0;
    struct CoAPMessage* m = CoAPMessage(COAP_TYPE_CON, COAP_CODE_GET, -1, COAP_NEW_RANDOM_TOKEN);
    CoAPMessage_SetUri(m, (uri_ + path).c_str(), 0);
    CoAPMessage_SetHandler(m, &BareClient::onReply, this);
    {
      std::lock_guard lock(mutex_);
      Coap_Send(coap_, sock_, m);
    }
    CoAPMessage_Free(m);
    while (!done_) {
      const bool ready = platform::udpWaitReadable(sock_, 20) == 1;
      std::lock_guard lock(mutex_);
      for (int i = 0; ready && i < 64 && Coap_TryRecv(coap_, sock_) == 0; ++i) {
      }
      Coap_Tick(coap_);
    }
    return length_;
  }

 private:
  static void onReply(struct Coap*, int, int status, struct CoAPMessage* reply, void* arg) {
    auto* self = static_cast<BareClient*>(arg);
    if (status == 0 && reply != nullptr) CoAPMessage_GetPayload(reply, &self->length_, 0);
    self->done_ = true;
  }
  struct Coap* coap_;
  int sock_;
  std::string uri_;
  std::mutex mutex_;
  bool done_ = false;
  size_t length_ = 0;
};

BareClient& bare() {
  static BareClient* const instance = [] {
    auto* c = new BareClient(world().node.port());
    c->get("/info");  // the handshake
    return c;
  }();
  return *instance;
}

void BM_BareEndpoint_Get(benchmark::State& state) {
  BareClient& c = bare();
  for (auto _ : state) benchmark::DoNotOptimize(c.get("/info"));
}
BENCHMARK(BM_BareEndpoint_Get)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareEndpoint_Block2_1MiB(benchmark::State& state) {
  BareClient& c = bare();
  for (auto _ : state) {
    if (c.get("/large") != kLarge) state.SkipWithError("short reply");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLarge));
}
BENCHMARK(BM_BareEndpoint_Block2_1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef CORVANE_HAVE_LIBCOAP
// --- Anchor: libcoap ---

void BM_Libcoap_Get(benchmark::State& state) {
  benchanchor::LibcoapExchange& c = benchanchor::libcoapExchange(largeBody());
  for (auto _ : state) benchmark::DoNotOptimize(c.get("info"));
}
BENCHMARK(BM_Libcoap_Get)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Libcoap_Block2_1MiB(benchmark::State& state) {
  benchanchor::LibcoapExchange& c = benchanchor::libcoapExchange(largeBody());
  for (auto _ : state) {
    if (c.get("large") != kLarge) state.SkipWithError("short reply");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLarge));
}
BENCHMARK(BM_Libcoap_Block2_1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
