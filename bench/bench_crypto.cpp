// The device identity's operations on the paths the agent takes per request: signing a reply,
// checking an owner's signature, opening a "/sign" box, and sealing / opening a command body.
//
// ChaCha20-Poly1305 to an owner: BM_ChaChaEncrypt / BM_ChaChaDecrypt (1 KiB, the agreed key
// cached after the first call, hex key in, base64 text out or in) against bare libsodium's cipher
// over the same 1 KiB with the key and the bytes at hand (BM_BareSodiumChaChaEncrypt /
// ...Decrypt): the difference is the cache look-up and the encoding. Goal: at most 5 us per call.
// BM_ChaChaEncryptNewPeer shows the first call to a peer (the X25519 agreement).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/crypto/sodium_crypto.h"
#include "foundation/helpers.h"

namespace {

using infrastructure::crypto::SodiumCrypto;

constexpr std::size_t kBody = 1024;

// Two identities in a scratch folder, made once for every benchmark.
struct Identities {
  std::filesystem::path dir;
  SodiumCrypto device, owner;
  std::vector<uint8_t> body;

  Identities() : body(kBody, 0x5a) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    // The start-up INFO lines would land in the benchmark's output; keep them out.
    std::fflush(stderr);
    const int saved = dup(2);
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(devnull, 2);
    close(devnull);
    device.loadOrGenerate((dir / "device.json").string());
    owner.loadOrGenerate((dir / "owner.json").string());
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
  }
  ~Identities() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Identities& ids() {
  static Identities instance;
  return instance;
}

void BM_Sign(benchmark::State& state) {
  auto& id = ids();
  for (auto _ : state) benchmark::DoNotOptimize(id.device.sign(id.body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_Sign);

void BM_Verify(benchmark::State& state) {
  auto& id = ids();
  const auto sig = id.owner.sign(id.body);
  const std::string sigB64 = base64_encode(sig.data(), sig.size());
  for (auto _ : state) {
    const bool ok = id.device.verify(id.owner.publicKey(), id.body, sigB64);
    if (!ok) state.SkipWithError("signature refused");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_Verify);

void BM_BoxOpen(benchmark::State& state) {
  auto& id = ids();
  unsigned char pk[crypto_box_PUBLICKEYBYTES], sk[crypto_box_SECRETKEYBYTES];
  crypto_box_keypair(pk, sk);
  const auto recipient = hex_decode(id.device.publicNaclHex());
  std::vector<uint8_t> sealed(crypto_box_NONCEBYTES + crypto_box_MACBYTES + kBody);
  randombytes_buf(sealed.data(), crypto_box_NONCEBYTES);
  if (crypto_box_easy(sealed.data() + crypto_box_NONCEBYTES, id.body.data(), kBody, sealed.data(),
                      recipient.data(), sk) != 0)
    state.SkipWithError("crypto_box_easy failed");
  const std::string text = base64_encode(sealed.data(), sealed.size());
  const std::string sender = hex_encode(pk, sizeof pk);
  for (auto _ : state) benchmark::DoNotOptimize(id.device.decrypt(text, sender));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_BoxOpen);

void BM_ChaChaEncrypt(benchmark::State& state) {
  auto& id = ids();
  for (auto _ : state)
    benchmark::DoNotOptimize(id.device.encryptChaCha20Poly1305(id.body, id.owner.publicKey()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_ChaChaEncrypt);

// A different peer on every call: what the cache saves.
void BM_ChaChaEncryptNewPeer(benchmark::State& state) {
  auto& id = ids();
  std::vector<std::string> peers;
  for (size_t i = 0; i < 64; ++i) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    peers.push_back(hex_encode(pk, sizeof pk));
  }
  size_t next = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        id.device.encryptChaCha20Poly1305(id.body, peers[next++ % peers.size()]));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_ChaChaEncryptNewPeer);

// The anchor: libsodium's cipher alone, with the key and the bytes at hand.
void BM_BareSodiumChaChaEncrypt(benchmark::State& state) {
  auto& id = ids();
  const auto key = id.device.computeSharedSecret(hex_decode(id.owner.publicKey()));
  std::vector<uint8_t> out(12 + kBody + 16);
  for (auto _ : state) {
    randombytes_buf(out.data(), 12);
    unsigned long long n = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + 12, &n, id.body.data(), kBody, nullptr,
                                              0, nullptr, out.data(), key.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_BareSodiumChaChaEncrypt);

void BM_BareSodiumChaChaDecrypt(benchmark::State& state) {
  auto& id = ids();
  const auto key = id.device.computeSharedSecret(hex_decode(id.owner.publicKey()));
  const std::vector<uint8_t> raw =
      base64_decode(id.owner.encryptChaCha20Poly1305(id.body, id.device.publicKey()));
  std::vector<uint8_t> plain(kBody);
  for (auto _ : state) {
    unsigned long long m = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &m, nullptr, raw.data() + 12,
                                                  raw.size() - 12, nullptr, 0, raw.data(),
                                                  key.data()) != 0)
      state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_BareSodiumChaChaDecrypt);

void BM_ChaChaDecrypt(benchmark::State& state) {
  auto& id = ids();
  const std::string sealed = id.owner.encryptChaCha20Poly1305(id.body, id.device.publicKey());
  for (auto _ : state)
    benchmark::DoNotOptimize(id.device.decryptChaCha20Poly1305(sealed, id.owner.publicKey()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_ChaChaDecrypt);

}  // namespace
