// The device-state store with a record of 512 owners (the most the contract's owner dictionary is
// read with): the snapshot every node request and handler takes, the owner check of every
// command, and the contract file's save and load.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "foundation/helpers.h"
#include "foundation/storage/device_state_json.h"
#include "foundation/storage/file_device_state.h"

namespace {

using infrastructure::storage::FileDeviceState;

std::string hex64(uint64_t seed) {
  uint8_t bytes[32];
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>((seed * 2654435761u) >> (i % 8) ^ i);
  return hex_encode(bytes, sizeof bytes);
}

DeviceState recordWithOwners(int owners) {
  DeviceState s;
  s.name = "bench-device";
  s.address = "0:" + hex64(1);
  s.node = "-1:" + hex64(2);
  s.devicePublicKey = hex64(3);
  s.nodePubKey = hex64(4);
  s.cronSchedule = "*/5 * * * *";
  s.tariffFee = "1000000000";
  s.tariffMinBalance = "500000000";
  s.tariffSignature = std::string(88, 'A');
  s.regEpoch = 42;
  s.paidUntil = 1714555800;
  s.tariffPeriod = 86400;
  for (int i = 0; i < owners; ++i)
    s.ownerPublicKeys[hex64(1000 + static_cast<uint64_t>(i)) + std::to_string(i)] =
        std::to_string(1000000 + i);
  return s;
}

// A scratch directory for the contract file, removed at the end.
struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/corvane-bench-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
};

void BM_SnapshotWith512Owners(benchmark::State& st) {
  FileDeviceState store;
  store.state = recordWithOwners(512);
  for (auto _ : st) {
    DeviceState copy = store.snapshot();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_SnapshotWith512Owners);

void BM_IsOwnerWith512Owners(benchmark::State& st) {
  FileDeviceState store;
  store.state = recordWithOwners(512);
  const std::string last = "0x" + store.state.ownerPublicKeys.rbegin()->first;
  for (auto _ : st) benchmark::DoNotOptimize(store.isOwner(last));
}
BENCHMARK(BM_IsOwnerWith512Owners);

// A key that is no owner: every stored key is compared.
void BM_IsOwnerMissWith512Owners(benchmark::State& st) {
  FileDeviceState store;
  store.state = recordWithOwners(512);
  const std::string stranger = hex64(999999);
  for (auto _ : st) benchmark::DoNotOptimize(store.isOwner(stranger));
}
BENCHMARK(BM_IsOwnerMissWith512Owners);

void BM_SerializeWith512Owners(benchmark::State& st) {
  const DeviceState s = recordWithOwners(512);
  size_t bytes = 0;
  for (auto _ : st) {
    const std::string text = infrastructure::storage::deviceStateToJson(s).dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  st.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SerializeWith512Owners);

void BM_LoadWith512Owners(benchmark::State& st) {
  const std::string text = infrastructure::storage::deviceStateToJson(recordWithOwners(512)).dump();
  for (auto _ : st) {
    DeviceState s = infrastructure::storage::deviceStateFromJson(parseJson(text));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_LoadWith512Owners);

// A durable save: serialise, write a temporary file, flush it, rename, flush the directory.
void BM_SaveWith512Owners(benchmark::State& st) {
  Scratch scratch;
  FileDeviceState store;
  store.contractPath = scratch.dir + "/c.json";
  threading::WriterLock lock(store.stateMutex);
  store.state = recordWithOwners(512);
  for (auto _ : st) store.save();
}
BENCHMARK(BM_SaveWith512Owners)->Unit(benchmark::kMicrosecond);

// The pairing heartbeat's unflushed write (of its own file, next to the setup file).
void BM_VolatileSetupWrite(benchmark::State& st) {
  Scratch scratch;
  const std::string path = scratch.dir + "/s.json.heartbeat";
  const std::string text = R"({"heartbeatAt":1714555800})";
  for (auto _ : st) writeFile(path, text, 0600, WriteSync::Volatile);
}
BENCHMARK(BM_VolatileSetupWrite)->Unit(benchmark::kMicrosecond);

}  // namespace
