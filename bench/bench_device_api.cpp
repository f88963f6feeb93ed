// The device API as a client meets it: one confirmable request over loopback to the agent's own
// server (threads 1 and 2 of the device agent, in this process) and its reply, timed from the
// moment the client sends until the reply is in its hands.
//   Info: GET "/info" (a snapshot and a small JSON body).
//   Cmd:  POST "/cmd" with an owner's signed, encrypted command "true": parsing, signature and
//         owner checks, the replay guard, a worker thread, decryption, a shell run, encryption of
//         the output and the signed reply. Building the owner's command is not timed.
// Requests are marked for the security layer, so its handshake and sealing are part of the
// figures once it is built into the endpoint.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/crypto/sodium_crypto.h"
#include "foundation/storage/file_device_state.h"
#include "tests/agent/agent_test_owner.h"
#include "tests/agent/coap_test_client.h"
#include "tests/agent/running_server.h"

namespace {

const std::string kAddress = "0:" + std::string(64, 'b');

// The identity in a temporary folder, the device bound to one owner, and the server running.
class Fixture {
 public:
  Fixture() {
    char pattern[] = "/tmp/corvane-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    infrastructure::crypto::deviceCrypto().loadOrGenerate(dir_ + "/keys.json");
    DeviceState state;
    state.address = kAddress;
    state.ownerPublicKeys[owner.publicHex()] = "1";
    infrastructure::storage::fileDeviceState.changeInMemory([&](DeviceState& live) {
      live = state;
      return true;
    });
    server_ = std::make_unique<agenttest::RunningServer>();
    port = server_->port();
  }
  ~Fixture() {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  agenttest::TestOwner owner;
  uint16_t port = 0;

 private:
  std::string dir_;
  std::unique_ptr<agenttest::RunningServer> server_;
};

Fixture& fixture() {
  static Fixture* const instance = new Fixture();  // lives as long as the benchmark binary
  return *instance;
}

void BM_DeviceApi_Info(benchmark::State& state) {
  Fixture& f = fixture();
  agenttest::CoapTestClient client(f.port);
  if (client.request(COAP_CODE_GET, "/info").code != COAP_CODE_CONTENT) {
    state.SkipWithError("/info does not answer 2.05");
    return;
  }
  for (auto _ : state) {
    const agenttest::CoapReply reply = client.request(COAP_CODE_GET, "/info");
    if (reply.code != COAP_CODE_CONTENT) state.SkipWithError("/info failed");
    benchmark::DoNotOptimize(reply.payload.data());
  }
}
BENCHMARK(BM_DeviceApi_Info)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DeviceApi_CmdTrue(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string& deviceKey = infrastructure::crypto::deviceCrypto().publicSignHex();
  agenttest::CoapTestClient client(f.port);
  static int serial = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string command =
        f.owner
            .command(deviceKey, kAddress, "true",
                     "bench-" + std::to_string(++serial) + "-" + std::to_string(std::time(nullptr)),
                     std::time(nullptr))
            .dump();
    state.ResumeTiming();
    const agenttest::CoapReply reply = client.request(COAP_CODE_POST, "/cmd", command);
    if (reply.code != COAP_CODE_CONTENT) state.SkipWithError(reply.payload.c_str());
    benchmark::DoNotOptimize(reply.payload.data());
  }
}
BENCHMARK(BM_DeviceApi_CmdTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
