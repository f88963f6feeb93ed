// The CoAP codec on the 1059-byte datagram of bench/fixtures (CON PUT, 8-byte token, six options,
// 1024-byte payload): our parse, serialise and both together, and, when libcoap is present,
// libcoap's parser and builder on the same bytes in the same run.
//
// Ratio of interest: BM_OurParse / BM_LibcoapParse (each allocates its message and frees it);
// the goal is at most 1.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "coap/wire/coap_codec.h"

#if __has_include(<coap3/coap.h>)
#include <coap3/coap.h>
#define CORVANE_HAVE_LIBCOAP 1
#endif

namespace {

const std::vector<uint8_t>& fixture() {
  static const std::vector<uint8_t> bytes = [] {
    std::string path = std::string(CORVANE_BENCH_DATA_DIR) + "/coap_put_1024B_6opt.bin";
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (data.size() != 1059) throw std::runtime_error("bench_coap_codec: cannot read " + path);
    return data;
  }();
  return bytes;
}

void BM_OurParse(benchmark::State& state) {
  const auto& bytes = fixture();
  for (auto _ : state) {
    struct CoAPMessage* m = CoAPMessage_Parse(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(m);
    CoAPMessage_Free(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_OurParse);

void BM_OurSerialize(benchmark::State& state) {
  const auto& bytes = fixture();
  struct CoAPMessage* m = CoAPMessage_Parse(bytes.data(), bytes.size());
  for (auto _ : state) {
    size_t length = 0;
    uint8_t* out = CoAPMessage_Serialize(m, &length);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  // Our encoder writes the fixture back byte for byte, as libcoap's does.
  size_t length = 0;
  uint8_t* out = CoAPMessage_Serialize(m, &length);
  if (length != bytes.size() || std::memcmp(out, bytes.data(), length) != 0) {
    state.SkipWithError("serialised bytes differ from the fixture");
  }
  std::free(out);
  CoAPMessage_Free(m);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_OurSerialize);

void BM_OurParseSerialize(benchmark::State& state) {
  const auto& bytes = fixture();
  for (auto _ : state) {
    struct CoAPMessage* m = CoAPMessage_Parse(bytes.data(), bytes.size());
    size_t length = 0;
    uint8_t* out = CoAPMessage_Serialize(m, &length);
    benchmark::DoNotOptimize(out);
    std::free(out);
    CoAPMessage_Free(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_OurParseSerialize);

#ifdef CORVANE_HAVE_LIBCOAP

struct LibcoapStartup {
  LibcoapStartup() {
    coap_startup();
    coap_set_log_level(LOG_EMERG);
  }
};

void BM_LibcoapParse(benchmark::State& state) {
  static LibcoapStartup startup;
  const auto& bytes = fixture();
  for (auto _ : state) {
    coap_pdu_t* pdu = coap_pdu_init(COAP_MESSAGE_CON, COAP_EMPTY_CODE, 0, bytes.size());
    int ok = coap_pdu_parse(COAP_PROTO_UDP, bytes.data(), bytes.size(), pdu);
    benchmark::DoNotOptimize(ok);
    coap_delete_pdu(pdu);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LibcoapParse);

// libcoap keeps a PDU in wire form while it is built, so its "encoder" is the building itself:
// token, the six options in order and the payload, from the values of the parsed fixture.
void BM_LibcoapBuild(benchmark::State& state) {
  static LibcoapStartup startup;
  const auto& bytes = fixture();
  struct CoAPMessage* m = CoAPMessage_Parse(bytes.data(), bytes.size());
  for (auto _ : state) {
    coap_pdu_t* pdu = coap_pdu_init(COAP_MESSAGE_CON, static_cast<coap_pdu_code_t>(m->code),
                                    m->messageId, bytes.size());
    coap_add_token(pdu, m->tokenLength, m->token);
    for (const CoAPOptionRecord* r = m->options.head; r != nullptr; r = r->next) {
      coap_add_option(pdu, static_cast<coap_option_num_t>(r->number), r->length, r->value);
    }
    coap_add_data(pdu, m->payloadLength, m->payload);
    benchmark::DoNotOptimize(pdu);
    coap_delete_pdu(pdu);
  }
  CoAPMessage_Free(m);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LibcoapBuild);

#endif

}  // namespace
