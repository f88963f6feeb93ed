// The device's one identity, and the cryptography done with it (libsodium).
//
// A 32-byte secret seed is the whole identity. From it come:
//   - the Ed25519 signing key (public half: publicSignHex, what peers know the device by);
//   - the box identity: the seed used directly as an X25519 secret, public half publicNaclHex
//     (the key file's "public_nacl", also the CoAP security layer's static key); decrypt() opens
//     NaCl boxes sent to it;
//   - the ChaCha20-Poly1305 identity: the X25519 form of the Ed25519 secret (first half of
//     SHA-512(seed), clamped); the key agreed with a peer named by ITS Ed25519 public key is the
//     raw X25519 result, used directly as the ChaCha20-Poly1305 key.
//
// Key file: one compact JSON object with its members in sorted order and no trailing newline,
//   {"public_nacl":"<64 hex>","public_sign":"<64 hex>","secret":"<64 hex>"}
// mode 0600. On loading, other members are ignored, and the two public keys are always derived
// from "secret" (a stored value that differs is reported at WARN and not used; the file is left
// alone).
//
// Lifetime: one process-wide instance (deviceCrypto()) is built empty before main runs and filled
// once by loadOrGenerate at start-up, before any worker thread exists; afterwards nothing changes
// it and any number of threads may use it at once. Other instances (tests, tools) work the same.
// While empty, sign, decrypt and everything that needs an agreed key throw their
// "keys not initialised" texts; verify works without keys.
//
// Errors are std::runtime_error with the texts given below; malformed hex or base64 arguments
// surface as the std::invalid_argument of hex_decode / base64_decode (except in verify, which
// answers false).
//
// Agreed keys: the X25519 agreement with a peer costs about a hundred times the cipher over a
// kilobyte, so the keys agreed with the last kAgreedKeyCacheSize peers are kept (least recently
// used goes first) under a mutex of their own. An evicted key is wiped, all of them when the
// identity changes (deriveKeys) and when the object goes. A peer key that fails the agreement is
// never cached, so it fails the same way every time.
//
// Wiped with sodium_memzero: the decoded seed buffer, the SHA-512 output of key derivation, a
// freshly generated seed and secret key, and agreed keys as above. The object's own key arrays
// are not.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/crypto_service.h"
#include "platform/thread_safety.h"

namespace infrastructure::crypto {

class SodiumCrypto : public application::ports::CryptoService {
 public:
  // How many agreed keys are kept; a device has a handful of owners.
  static constexpr std::size_t kAgreedKeyCacheSize = 16;

  SodiumCrypto() = default;
  ~SodiumCrypto() override;
  SodiumCrypto(const SodiumCrypto&) = delete;
  SodiumCrypto& operator=(const SodiumCrypto&) = delete;

  // --- start-up ---

  // Loads the key file at `path`, or creates a new identity there. Run once, before the keys are
  // used by other threads.
  //   - A regular file that loads is used as it is; nothing is written.
  //   - A file read whole whose content does not parse (or holds a bad seed) is renamed aside to
  //     path + ".bad-<unix seconds>" (".bad-<seconds>-<n>" if that name is taken), WARN
  //     "SodiumCrypto: failed to load keys (<reason>), regenerating (unreadable file kept as
  //     <name>)", and a new identity is created.
  //   - A file that cannot be had (it cannot be opened or read: no permission, an I/O error, too
  //     many open files; or it is not a regular file: a directory, a FIFO, a device; or it is a
  //     lock file of this process by another name; or the path cannot be looked at) is no file
  //     with bad content: nothing is moved or made, and it throws "SodiumCrypto: cannot read the
  //     key file: <readFile's or entryExists's text>".
  //   - No file: a new identity is created.
  // `beforeWrite`, when given, runs before the file is moved aside or a new one is made, and may
  // throw to forbid it (`setup` and `status` beside a running service); the exception passes.
  // Creating never replaces a key file: when another process created one meanwhile, that one is
  // loaded instead, so two processes started together end up with one identity. Agent processes
  // also serialise this whole step with a lock on the key file's directory.
  // Throws std::runtime_error when libsodium cannot start, or the file cannot be written or moved
  // aside.
  void loadOrGenerate(const std::string& path, const std::function<void()>& beforeWrite = {});

  // The steps of loadOrGenerate, public for the tools and tests that drive them one by one.
  // loadKeys: reads keyPath() (members "public_sign", "public_nacl", "secret"), then deriveKeys.
  // Its errors name the fault without quoting the file, which holds the secret (and the path may
  // lead to any file): "not JSON (syntax error at byte <n>)", "not a JSON object", "no "<name>"
  // member", ""<name>" is not a string", ""secret" is not hexadecimal", "hex_decode: odd
  // length", "SodiumCrypto: bad seed size". Public texts that do not match the secret are
  // replaced by the derived ones with a WARN "SodiumCrypto: the stored public_sign (public_nacl)
  // does not match the secret, using the derived <hex>".
  void loadKeys();
  // generateKeys: a random identity in memory (INFO "SodiumCrypto: generated new key pair,
  // pub=<hex>"); writes nothing.
  void generateKeys();
  // deriveKeys: from secretHex(): the seed, the Ed25519 secret key, the ChaCha20-Poly1305 secret
  // and both public keys. Throws "SodiumCrypto: bad seed size" unless the secret is 32 bytes.
  void deriveKeys();
  // saveKeys: creates keyPath() with the key file's JSON (durably, mode 0600) unless a file of
  // that name exists. Returns false, writing nothing, when one exists. The file is staged under a
  // name of isStagedKeyName's form beside it first, and that name is gone when saveKeys returns,
  // unless the process was killed meanwhile.
  bool saveKeys() const;

  // Whether `name` (no "/") is one of saveKeys's staging names: ".corvane-key-" and 16 lower-case
  // hex digits. One that outlived its process holds a secret key that nothing uses. It is created
  // under the same directory lock as loadOrGenerate takes (platform::DirectoryLock of the key
  // path), so whoever removes such names takes that lock first.
  static bool isStagedKeyName(const std::string& name);

  // --- the port ---

  const std::string& publicKey() const override;
  // Throws "SodiumCrypto::sign: keys not initialised", "crypto_sign_detached failed".
  std::vector<uint8_t> sign(const std::vector<uint8_t>& message) const override;
  // Forwards to verifyDetached.
  bool verify(const std::string& publicKeyHex, const std::vector<uint8_t>& message,
              const std::string& signatureBase64) const override;
  // Checks in this order: "decrypt: ciphertext too short" (fewer than 24 bytes), "decrypt: bad
  // sender nacl pub length", "decrypt: keys not initialised", "decrypt: box.Open failed"
  // (forged, damaged, or shorter than the 16-byte MAC).
  std::string decrypt(const std::string& boxBase64,
                      const std::string& senderNaclPublicKeyHex) const override;
  // Errors of computeSharedSecret; "encryptChaCha20Poly1305: encrypt failed".
  std::string encryptChaCha20Poly1305(const std::vector<uint8_t>& plaintext,
                                      const std::string& peerPublicKeyHex) const override;
  // The peer key is checked first (computeSharedSecret's errors), then
  // "decryptChaCha20Poly1305: ciphertext too short" (fewer than 28 bytes),
  // "decryptChaCha20Poly1305: decryption failed".
  std::string decryptChaCha20Poly1305(const std::string& ciphertextBase64,
                                      const std::string& peerPublicKeyHex) const override;

  // --- beyond the port ---

  // The raw 32-byte X25519 secret agreed with the peer named by its Ed25519 public key (from the
  // cache when the peer is in it). Checks in this order: "computeSharedSecret: keys not
  // initialised", "computeSharedSecret: bad remote pub size", "computeSharedSecret:
  // ed25519->x25519 conversion failed", "computeSharedSecret: scalarmult failed" (a low-order
  // peer key).
  std::vector<uint8_t> computeSharedSecret(
      const std::vector<uint8_t>& remoteEd25519PublicKey) const;

  // How many agreed keys the cache holds now, and whether it holds the one of this peer (named by
  // its Ed25519 public key).
  std::size_t agreedKeysCached() const;
  bool agreedKeyCached(const std::vector<uint8_t>& remoteEd25519PublicKey) const;

  // Lower-case hex (128 characters) of the signature, made through the port's sign slot, over the
  // SHA-256 digest of the text's bytes.
  std::string signDigestHex(const std::string& text) const;

  // Whether `signatureBase64` is a valid Ed25519 signature of `message` by `publicKeyHex`. False
  // for malformed hex or base64, a key that is not 32 bytes or a signature that is not 64 bytes;
  // never throws for bad input. Needs no keys.
  static bool verifyDetached(const std::string& publicKeyHex, const std::vector<uint8_t>& message,
                             const std::string& signatureBase64);

  // Lower-case hex of the Ed25519 public key (the key file's "public_sign").
  const std::string& publicSignHex() const { return publicSignHex_; }
  // Lower-case hex of the box identity's X25519 public key (the key file's "public_nacl").
  const std::string& publicNaclHex() const { return publicNaclHex_; }
  // Lower-case hex of the 32-byte seed; the CoAP endpoint's secret.
  const std::string& secretHex() const { return secretHex_; }
  const std::string& keyPath() const { return keyPath_; }
  bool initialised() const { return initialised_; }

 private:
  // Moves the unreadable key file aside (why: `reason`) and returns its new name, or "" when the
  // file vanished meanwhile.
  std::string moveAside(const std::string& reason) const;
  void loadOrCreate(const std::function<void()>& beforeWrite);

  using Key32 = std::array<uint8_t, 32>;
  // Writes the key agreed with the peer into `key` (cached or computed, then cached), with
  // computeSharedSecret's errors.
  void agreedKey(const uint8_t* peer, std::size_t peerLength, Key32& key) const
      EXCLUDES(agreedMutex_);
  // Wipes and empties the cache.
  void forgetAgreedKeys() EXCLUDES(agreedMutex_);

  struct AgreedKey {
    Key32 peer;  // the peer's Ed25519 public key
    Key32 key;
  };

  std::string publicSignHex_;
  std::string publicNaclHex_;
  std::string secretHex_;
  std::string keyPath_;
  std::array<uint8_t, 32> seed_{};
  std::array<uint8_t, 64> signSecretKey_{};  // libsodium layout: seed followed by public key
  std::array<uint8_t, 32> x25519Secret_{};
  bool initialised_ = false;

  mutable threading::Mutex agreedMutex_;
  // agreed_[0, agreedCount_): least recently used first. Entries are moved in place, never into
  // memory that is not wiped later.
  mutable std::array<AgreedKey, kAgreedKeyCacheSize> agreed_ GUARDED_BY(agreedMutex_){};
  mutable std::size_t agreedCount_ GUARDED_BY(agreedMutex_) = 0;
};

// The process-wide instance: built empty on first use, filled by loadOrGenerate at start-up.
SodiumCrypto& deviceCrypto();

}  // namespace infrastructure::crypto
