// The cost of the CoAP security layer per block: sealing and opening a 1024-byte block as the
// layer does it (payload and URI of a message), the AEAD alone, and BearSSL's bare AES-128-GCM on
// this CPU's fastest code over the same bytes with the key schedule done once; the ratio of the
// AEAD to the bare run (goal: at most 1.2) is the layer's overhead. Also a flood of hellos from
// spoofed peers: time per hello and the resident memory once the session table is full.
//
// The session path end to end: a server on a loopback socket answers GET "/info" to a bare client
// (pre-built datagrams, replies drained unread), sealed and in the clear, ticking ten times a
// second at about 2000 requests a second (every 200 requests); beside it libcoap's server answering
// the same plain GET in the same way (the anchor), and a flood of single-block uploads with fresh
// tokens, which must cost what an ordinary request costs.
#include <arpa/inet.h>
#include <bearssl.h>
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/resource.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "coap/blocks/coap_block.h"
#include "coap/endpoint/coap.h"
#include "coap/security/coap_aead.h"
#include "coap/security/coap_hkdf.h"
#include "coap/security/coap_security.h"
#include "coap/wire/coap_codec.h"
#include "coap/wire/coap_uri.h"
#include "platform/udp_socket.h"

#if __has_include(<coap3/coap.h>)
#include <coap3/coap.h>
#define CORVANE_BENCH_LIBCOAP 1
#endif

namespace {

constexpr size_t kBlock = 1024;

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kSalt[4] = {9, 8, 7, 6};

std::vector<uint8_t> block() {
  std::vector<uint8_t> b(kBlock);
  for (size_t i = 0; i < kBlock; ++i) b[i] = static_cast<uint8_t>(i * 13);
  return b;
}

// BearSSL alone, on the fastest AES and GHASH this CPU has (asked of BearSSL here, not of the
// layer): the key schedule and GHASH key made once, then per block what GCM itself must do. The
// anchor of BM_AeadSealOpen.
void BM_BareBearSslGcmSealOpen(benchmark::State& state) {
  const br_block_ctr_class* ctr = br_aes_x86ni_ctr_get_vtable();
  br_ghash ghash = br_ghash_pclmul_get();
  if (ctr == nullptr || ghash == nullptr) {
    ctr = br_aes_pwr8_ctr_get_vtable();
    ghash = br_ghash_pwr8_get();
  }
  if (ctr == nullptr || ghash == nullptr) {
    ctr = &br_aes_ct64_ctr_vtable;
    ghash = br_ghash_ctmul64;
  }
  br_aes_gen_ctr_keys aes;
  br_gcm_context gcm;
  ctr->init(&aes.vtable, kKey, sizeof kKey);
  br_gcm_init(&gcm, &aes.vtable, ghash);
  uint8_t nonce[12] = {9, 8, 7, 6, 0x34, 0x12};
  std::vector<uint8_t> data = block();
  uint8_t tag[16], check[16];
  for (auto _ : state) {
    br_gcm_reset(&gcm, nonce, sizeof nonce);
    br_gcm_flip(&gcm);
    br_gcm_run(&gcm, 1, data.data(), data.size());
    br_gcm_get_tag(&gcm, tag);
    br_gcm_reset(&gcm, nonce, sizeof nonce);
    br_gcm_flip(&gcm);
    br_gcm_run(&gcm, 0, data.data(), data.size());
    br_gcm_get_tag(&gcm, check);
    benchmark::DoNotOptimize(sodium_memcmp(tag, check, 12));
  }
  state.SetLabel(ctr == &br_aes_ct64_ctr_vtable ? "ct64+ctmul64" : "aes+clmul instructions");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_BareBearSslGcmSealOpen);

// The layer's AEAD: nonce from salt and message id, 12-byte tag, constant-time compare, output
// buffers of the caller.
void BM_AeadSealOpen(benchmark::State& state) {
  AeadCtx* ctx = aead(kKey, 16, kKey, 16, kSalt, 4, kSalt, 4);
  const std::vector<uint8_t> data = block();
  std::vector<uint8_t> sealed(kBlock + 12), opened(kBlock);
  for (auto _ : state) {
    size_t n = sealed.size(), m = opened.size();
    Aead_Seal(ctx, data.data(), data.size(), 0x1234, nullptr, 0, sealed.data(), &n);
    benchmark::DoNotOptimize(
        Aead_Open(ctx, sealed.data(), n, 0x1234, nullptr, 0, opened.data(), &m));
  }
  Aead_Free(ctx);
  state.SetLabel(Aead_BackendName(Aead_FastestBackend()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_AeadSealOpen);

// One block message as the layer seals it (payload and URI into 4005) and opens it again
// (payload, then Uri-Path and Uri-Query back from the URI text).
void BM_SecLayerSealOpenBlockMessage(benchmark::State& state) {
  AeadCtx* ctx = aead(kKey, 16, kKey, 16, kSalt, 4, kSalt, 4);
  const std::vector<uint8_t> data = block();
  struct CoAPMessage* plain =
      CoAPMessage(COAP_TYPE_CON, COAP_CODE_POST, 0x1234, COAP_NEW_RANDOM_TOKEN);
  SockAddr peer{};
  auto* in = reinterpret_cast<sockaddr_in*>(&peer);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in->sin_port = htons(5683);
  CoAPMessage_SetSockAddr(plain, &peer);
  CoAPMessage_SetUriPath(plain, "/device/state-proof");
  CoAPMessage_SetSecure(plain, true);
  CoAPMessage_SetPayload(plain, data.data(), data.size());
  CoapErr err;
  for (auto _ : state) {
    struct CoAPMessage* sealed = CoAPMessage_Clone(plain, 0);
    SecLayer_SealPayload(ctx, plain, sealed, &err);
    SecLayer_SealUri(ctx, plain, sealed, &err);
    benchmark::DoNotOptimize(SecLayer_OpenPayload(ctx, sealed, &err));
    benchmark::DoNotOptimize(SecLayer_OpenUri(ctx, sealed, &err));
    CoAPMessage_Free(sealed);
  }
  CoAPMessage_Free(plain);
  Aead_Free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_SecLayerSealOpenBlockMessage);

// Hellos from spoofed peers, each with a key of its own, into one endpoint. Arg 0: each from an
// address of its own (a flood from many sources), arg 1: all from one address on many ports (a
// flood from an owner's address), both under the endpoint's hello limits, so what most of them
// cost is the limit's count and the drop; arg 2: the limit lifted, so every hello costs what a
// taken one does: X25519, HKDF, AEAD set-up, the reply and, once the table is full, an eviction
// (BM_BareX25519 below is the key exchange alone). The counters show the table at its bound and
// the resident set afterwards.
void BM_HelloFlood(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  struct Coap* coap = Coap(nullptr, 0, 0);
  if (kind == 2) coap->security->hellos.setRule(SecLimitRule{1000000, 1000000, 1 << 20, 0, 0});
  const int fd = platform::udpOpen(AF_INET);
  platform::udpBindWildcard(fd, AF_INET, 0);
  std::vector<std::vector<uint8_t>> hellos;
  for (int i = 0; i < 512; ++i) {
    uint8_t secret[32], pub[32];
    randombytes_buf(secret, sizeof secret);
    PublicKeyGen(secret, pub);
    struct CoAPMessage* h = CoAPMessage(COAP_TYPE_CON, COAP_CODE_GET, i, 0);
    CoAPMessage_AddOptionUint(h, COAP_OPTION_HANDSHAKE_TYPE, 1);
    CoAPMessage_SetPayload(h, pub, 32);
    size_t n = 0;
    uint8_t* bytes = CoAPMessage_Serialize(h, &n);
    hellos.emplace_back(bytes, bytes + n);
    std::free(bytes);
    CoAPMessage_Free(h);
  }
  uint32_t peer = 0;
  for (auto _ : state) {
    // 127.x.y.z on the discard port (or on many ports of 127.0.0.9): the replies reach nobody.
    SockAddr from{};
    auto* in = reinterpret_cast<sockaddr_in*>(&from);
    in->sin_family = AF_INET;
    const bool oneAddress = kind == 1;
    in->sin_addr.s_addr =
        htonl(oneAddress ? 0x7f000009u : 0x7f000000u | (0x10000u + (peer & 0xffff)));
    in->sin_port = htons(oneAddress ? static_cast<uint16_t>(1024 + (peer & 0x7fff)) : 9);
    ++peer;
    const auto& hello = hellos[peer % hellos.size()];
    Coap_RecvDatagram(coap, fd, hello.data(), hello.size(), &from);
    if ((peer & 1023) == 0) Coap_Tick(coap);  // the reply cache's 64 entries come and go
  }
  CoapStats stats{};
  Coap_GetStats(coap, &stats);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["sessions"] = stats.sessions;
  state.counters["created"] = stats.sessionsCreated;
  state.counters["maxrss_kib"] = static_cast<double>(usage.ru_maxrss);
  Coap_Free(coap);
  platform::udpClose(fd);
}
BENCHMARK(BM_HelloFlood)->Arg(0)->Arg(1)->Arg(2)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// The anchor of the hellos' cost: one X25519 (libsodium's crypto_scalarmult) of a fresh point,
// the key exchange a taken hello makes, measured in the same run.
void BM_BareX25519(benchmark::State& state) {
  uint8_t secret[32], shared[32];
  std::vector<std::array<uint8_t, 32>> points(512);
  randombytes_buf(secret, sizeof secret);
  for (auto& p : points) {
    uint8_t s[32];
    randombytes_buf(s, sizeof s);
    crypto_scalarmult_base(p.data(), s);
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_scalarmult(shared, secret, points[i++ % points.size()].data()));
  }
}
BENCHMARK(BM_BareX25519)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------------
// Requests over loopback
// ---------------------------------------------------------------------------------------------

constexpr int kDatagrams = 8192;  // distinct ids and tokens, so the reply cache never answers
constexpr int kTickEvery = 200;   // about ten ticks a second at 2000 requests a second

const char kInfo[] = "{\"v\":\"1.0.0\",\"type\":\"router\",\"up\":123456,\"paid\":true}";

SockAddr boundLoopback(int fd) {
  SockAddr a{};
  auto* in = reinterpret_cast<sockaddr_in*>(&a);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  platform::udpBind(fd, a);
  platform::udpLocalAddress(fd, &a);
  return a;
}

int infoResource(struct Coap*, int, struct CoAPMessage*, struct CoAPMessage* response, void*) {
  CoAPMessage_SetCode(response, COAP_CODE_CONTENT);
  CoAPMessage_SetPayload(response, reinterpret_cast<const uint8_t*>(kInfo), sizeof kInfo - 1);
  return 0;
}

// A bare client socket and a server socket on loopback.
struct Loopback {
  int server = platform::udpOpen(AF_INET);
  int client = platform::udpOpen(AF_INET);
  SockAddr serverAddr = boundLoopback(server);
  SockAddr clientAddr = boundLoopback(client);
  uint8_t buffer[2048];
  Loopback() {
    const int big = 4 << 20;
    setsockopt(server, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~Loopback() {
    platform::udpClose(server);
    platform::udpClose(client);
  }
  void send(const std::vector<uint8_t>& d) {
    platform::udpSendTo(client, d.data(), d.size(), serverAddr);
  }
  // Reads every reply waiting for the client; their number.
  int drain() {
    int n = 0;
    SockAddr from;
    platform::UdpReceived got{};
    while (platform::udpReceive(client, buffer, sizeof buffer, &from, platform::UdpWait::kNoWait,
                                &got) == 0) {
      ++n;
    }
    return n;
  }
};

std::vector<uint8_t> wire(struct CoAPMessage* m) {
  size_t n = 0;
  uint8_t* bytes = CoAPMessage_Serialize(m, &n);
  std::vector<uint8_t> out(bytes, bytes + n);
  std::free(bytes);
  return out;
}

// GET "/info" with id and token i; sealed with keys when keys is not NULL.
std::vector<uint8_t> infoRequest(int i, AeadCtx* keys, const SockAddr& to) {
  struct CoAPMessage* plain = CoAPMessage(COAP_TYPE_CON, COAP_CODE_GET, i & 0xffff, 0);
  const uint32_t token = 0x5a000000u + static_cast<uint32_t>(i);
  CoAPMessage_SetToken(plain, reinterpret_cast<const uint8_t*>(&token), sizeof token);
  CoAPMessage_SetUriPath(plain, "/info");
  CoAPMessage_SetSockAddr(plain, &to);
  std::vector<uint8_t> out;
  if (keys == nullptr) {
    out = wire(plain);
  } else {
    CoAPMessage_SetSecure(plain, true);
    struct CoAPMessage* sealed = CoAPMessage_Clone(plain, 0);
    SecLayer_SealUri(keys, plain, sealed, nullptr);
    out = wire(sealed);
    CoAPMessage_Free(sealed);
  }
  CoAPMessage_Free(plain);
  return out;
}

// A single-block upload (Block1 0, last) to "/up" with id and token i.
std::vector<uint8_t> oneBlockUpload(int i) {
  struct CoAPMessage* m = CoAPMessage(COAP_TYPE_CON, COAP_CODE_POST, i & 0xffff, 0);
  const uint32_t token = 0x7b000000u + static_cast<uint32_t>(i);
  CoAPMessage_SetToken(m, reinterpret_cast<const uint8_t*>(&token), sizeof token);
  CoAPMessage_SetUriPath(m, "/up");
  CoAPMessage_AddBlockOption(m, COAP_OPTION_BLOCK1, CoAPBlockValue{0, 6, 0});
  CoAPMessage_AddOptionUint(m, COAP_OPTION_SELECTIVE_REPEAT_WINDOW_SIZE, 70);
  const uint8_t data[16] = {1, 2, 3};
  CoAPMessage_SetPayload(m, data, sizeof data);
  std::vector<uint8_t> out = wire(m);
  CoAPMessage_Free(m);
  return out;
}

long maxRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Our server, one request in flight: arg 0 plain GET, 1 sealed GET, 2 single-block upload with a
// fresh token (the flood), all through the endpoint's whole receive and send path.
void BM_OurServer(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  Loopback net;
  struct Coap* coap = Coap(nullptr, 0, kind == 1 ? 0 : COAP_ALLOW_CLEAR);
  Coap_AddRes(coap, "/info", COAP_METHOD_GET, infoResource, nullptr);
  Coap_AddRes(coap, "/up", COAP_METHOD_POST, infoResource, nullptr);
  AeadCtx* keys = nullptr;
  if (kind == 1) {
    uint8_t secret[32], pub[32];
    randombytes_buf(secret, sizeof secret);
    PublicKeyGen(secret, pub);
    struct CoAPMessage* h = CoAPMessage(COAP_TYPE_CON, COAP_CODE_GET, 1, 0);
    CoAPMessage_AddOptionUint(h, COAP_OPTION_HANDSHAKE_TYPE, 1);
    CoAPMessage_SetPayload(h, pub, 32);
    net.send(wire(h));
    CoAPMessage_Free(h);
    Coap_TryRecv(coap, net.server);
    net.drain();
    keys = SecLayer_DeriveKeys(secret, coap->publicKey, true, nullptr);
  }
  std::vector<std::vector<uint8_t>> datagrams;
  for (int i = 0; i < kDatagrams; ++i) {
    datagrams.push_back(kind == 2 ? oneBlockUpload(i) : infoRequest(i + 2, keys, net.serverAddr));
  }
  int64_t i = 0, replies = 0;
  for (auto _ : state) {
    net.send(datagrams[static_cast<size_t>(i % kDatagrams)]);
    Coap_TryRecv(coap, net.server);
    replies += net.drain();
    if (++i % kTickEvery == 0) Coap_Tick(coap);
  }
  CoapStats stats{};
  Coap_GetStats(coap, &stats);
  state.counters["replies"] = static_cast<double>(replies);
  state.counters["transfers"] = stats.transfers;
  state.counters["maxrss_kib"] = static_cast<double>(maxRssKiB());
  Aead_Free(keys);
  Coap_Free(coap);
}
BENCHMARK(BM_OurServer)->Arg(0)->Arg(1)->Arg(2)->Iterations(60000)->Unit(benchmark::kMicrosecond);

#ifdef CORVANE_BENCH_LIBCOAP
void libcoapInfo(coap_resource_t*, coap_session_t*, const coap_pdu_t*, const coap_string_t*,
                 coap_pdu_t* response) {
  coap_pdu_set_code(response, COAP_RESPONSE_CODE_CONTENT);
  coap_add_data(response, sizeof kInfo - 1, reinterpret_cast<const uint8_t*>(kInfo));
}

// The anchor: libcoap's server answering the same plain GET to the same bare client.
void BM_LibcoapServer(benchmark::State& state) {
  coap_startup();
  coap_set_log_level(LOG_EMERG);
  coap_context_t* ctx = coap_new_context(nullptr);
  Loopback net;
  // A port that was free a moment ago: the one the bare server socket got, given up for libcoap.
  platform::udpClose(net.server);
  net.server = platform::udpOpen(AF_INET);
  coap_address_t addr;
  coap_address_init(&addr);
  addr.addr.sin.sin_family = AF_INET;
  addr.addr.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.addr.sin.sin_port = reinterpret_cast<const sockaddr_in*>(&net.serverAddr)->sin_port;
  addr.size = sizeof(sockaddr_in);
  if (coap_new_endpoint(ctx, &addr, COAP_PROTO_UDP) == nullptr) {
    state.SkipWithError("libcoap cannot bind its endpoint");
    return;
  }
  coap_resource_t* r = coap_resource_init(coap_make_str_const("info"), 0);
  coap_register_request_handler(r, COAP_REQUEST_GET, libcoapInfo);
  coap_add_resource(ctx, r);
  std::vector<std::vector<uint8_t>> datagrams;
  for (int i = 0; i < kDatagrams; ++i)
    datagrams.push_back(infoRequest(i + 2, nullptr, net.serverAddr));
  int64_t i = 0, replies = 0;
  for (auto _ : state) {
    net.send(datagrams[static_cast<size_t>(i++ % kDatagrams)]);
    coap_io_process(ctx, COAP_IO_NO_WAIT);
    replies += net.drain();
  }
  state.counters["replies"] = static_cast<double>(replies);
  state.counters["maxrss_kib"] = static_cast<double>(maxRssKiB());
  coap_free_context(ctx);
  coap_cleanup();
}
BENCHMARK(BM_LibcoapServer)->Iterations(60000)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
