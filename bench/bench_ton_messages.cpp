// Cost of building and signing a contract message, against its floor: the Ed25519 signature
// alone (the builder adds four cell hashes and the text parsing).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <vector>

#include "foundation/helpers.h"
#include "ton/messages.h"

namespace {

using namespace infrastructure::ton;

// Derives the key pair from a fixed seed of sevens, so every run signs with the same key.
// sodium_init must succeed before any other libsodium call, and the process aborts if it does not.
struct Keys {
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  Keys() {
    if (sodium_init() < 0) std::abort();
    std::array<uint8_t, 32> seed{};
    seed.fill(7);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  }
};

// Built on the first call and then shared by sign and BM_BuildSignedCharge, so key generation is
// never timed.
const Keys& keys() {
  static const Keys k;
  return k;
}

// The signer handed both to the floor benchmark and to buildSignedCharge. It makes a detached
// signature of crypto_sign_BYTES over whatever bytes it is given, using the fixed secret key.
std::vector<uint8_t> sign(const std::vector<uint8_t>& digest) {
  std::vector<uint8_t> sig(crypto_sign_BYTES);
  crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), keys().sk.data());
  return sig;
}

void BM_Ed25519SignFloor(benchmark::State& state) {
  // A fixed 32-byte input.
  const std::vector<uint8_t> digest(32, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(sign(digest));
}
BENCHMARK(BM_Ed25519SignFloor);

void BM_BuildSignedCharge(benchmark::State& state) {
  const std::string key = hex_encode(keys().pk.data(), keys().pk.size());
  const std::vector<uint8_t> tariffSig(64, 0x42);
  ChargeTariff tariff{"1000000000", 2592000,     30,
                      1700086400,   "500000000", base64_encode(tariffSig.data(), tariffSig.size())};
  const std::string contract = "0:bb69a620a4468fdd14fb4fad9d9f25c6a2d22ebb01c7fb67417625080fd7d932";
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        buildSignedCharge(contract, key, 1700000000, tariff, 42, 1700000300, sign));
  }
}
BENCHMARK(BM_BuildSignedCharge);

void BM_CellHashFull(benchmark::State& state) {
  // Fills the cell to 1023 bits (127 bytes plus 7 bits) and four references, the most a cell
  // holds. Each reference is a 127-byte cell, so the hash covers full data and every child.
  Cell cell;
  const std::vector<uint8_t> bytes(127, 0xa5);
  cell.storeBytes(bytes.data(), bytes.size());
  cell.storeUint(0x7f, 7);
  for (int i = 0; i < 4; ++i) cell.storeRef(cellFromBytes(std::string(127, 'x')));
  for (auto _ : state) benchmark::DoNotOptimize(cell.hash());
}
BENCHMARK(BM_CellHashFull);

}  // namespace
