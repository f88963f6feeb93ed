// The cost of the CoAP security layer per block: sealing and opening a 1024-byte block as the
// layer does it (payload and URI of a message), the AEAD alone, and BearSSL's bare AES-128-GCM on
// this CPU's fastest code over the same bytes with the key schedule done once; the ratio of the
// AEAD to the bare run (goal: at most 1.2) is the layer's overhead. Also a flood of hellos from spoofed peers: time per hello and the
// resident memory once the session table is full.
#include <arpa/inet.h>
#include <bearssl.h>
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "coap/coap.h"
#include "coap/coap_aead.h"
#include "coap/coap_codec.h"
#include "coap/coap_hkdf.h"
#include "coap/coap_security.h"
#include "coap/coap_uri.h"
#include "platform/udp_socket.h"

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

// Hellos from distinct spoofed peers, each with a key of its own, into one endpoint: the cost of
// a handshake on the server side (X25519, HKDF, AEAD set-up, the reply) and, once the table is
// full, of evicting. The counters show the table at its bound and the resident set afterwards.
void BM_HelloFlood(benchmark::State& state) {
  struct Coap* coap = Coap(nullptr, 0, 0);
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
    // 127.x.y.z on the discard port: the replies reach nobody.
    SockAddr from{};
    auto* in = reinterpret_cast<sockaddr_in*>(&from);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(0x7f000000u | (0x10000u + (peer++ & 0xffff)));
    in->sin_port = htons(9);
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
BENCHMARK(BM_HelloFlood)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
