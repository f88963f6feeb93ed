#include "foundation/crypto/sodium_crypto.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "foundation/helpers.h"
#include "foundation/log.h"
#include "platform/exclusive_file.h"
#include "platform/files.h"

namespace infrastructure::crypto {

namespace {

constexpr std::size_t kBoxNonceBytes = crypto_box_NONCEBYTES;                         // 24
constexpr std::size_t kAeadNonceBytes = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;  // 12
constexpr std::size_t kAeadTagBytes = crypto_aead_chacha20poly1305_ietf_ABYTES;       // 16

// Two processes racing over the key file settle within two rounds (one creates, the other
// loads); the bound only stops a file system that keeps contradicting itself.
constexpr int kLoadOrCreateRounds = 4;
// A key file is staged under ".corvane-key-<16 hex>" beside its place; the start-up sweep finds
// stale ones by the same name.
constexpr std::string_view kStagedKeyPrefix = ".corvane-key-";
constexpr std::size_t kStagedTagBytes = 8;

// libsodium must be initialised before it picks its implementations and random source.
// sodium_init is itself idempotent; the static makes later calls free.
void ensureSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium init failed");
}

void syncDirectoryOf(const std::string& path) {
  const std::string dir = platform::parentDirectory(path);
  if (platform::syncDirectory(dir) != 0)
    throw std::runtime_error("SodiumCrypto: directory sync failed for " + dir);
}

bool pathEntryExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// The three texts of a key file. Nothing of the file's bytes goes into an error's text, which
// reaches the log: the key path may be a link to any file, and the file itself holds the secret.
// So a syntax error gives its position only (parseJsonWithoutEcho).
struct KeyFileTexts {
  std::string publicSign, publicNacl, secret;
};

std::string keyFileMember(const nlohmann::json& doc, const char* name) {
  const auto it = doc.find(name);
  if (it == doc.end()) throw std::runtime_error(std::string("no \"") + name + "\" member");
  if (!it->is_string()) throw std::runtime_error(std::string("\"") + name + "\" is not a string");
  return it->get<std::string>();
}

KeyFileTexts parseKeyFile(const std::string& text) {
  const nlohmann::json doc = parseJsonWithoutEcho(text);
  if (!doc.is_object()) throw std::runtime_error("not a JSON object");
  KeyFileTexts texts;
  texts.publicSign = keyFileMember(doc, "public_sign");
  texts.publicNacl = keyFileMember(doc, "public_nacl");
  texts.secret = keyFileMember(doc, "secret");
  // Checked here, since hex_decode's error would quote the character it refused.
  const bool hex = std::all_of(texts.secret.begin(), texts.secret.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  if (!hex) throw std::runtime_error("\"secret\" is not hexadecimal");
  return texts;
}

std::string toLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

SodiumCrypto& deviceCrypto() {
  static SodiumCrypto instance;
  return instance;
}

// --- start-up ---

void SodiumCrypto::loadOrGenerate(const std::string& path,
                                  const std::function<void()>& beforeWrite) {
  keyPath_ = path;
  try {
    // Before anything is loaded: a libsodium that cannot start would otherwise fail loadKeys and
    // have a good key file moved aside as unreadable.
    ensureSodium();
    // Agent processes started side by side take turns here; the no-replace creation keeps the
    // file safe even from a writer that does not take the lock.
    platform::DirectoryLock lock(path);
    loadOrCreate(beforeWrite);
  } catch (...) {
    // Never leave an identity in memory that is not the one on disk.
    initialised_ = false;
    throw;
  }
}

void SodiumCrypto::loadOrCreate(const std::function<void()>& beforeWrite) {
  for (int round = 0; round < kLoadOrCreateRounds; ++round) {
    bool present;
    try {
      present = entryExists(keyPath_);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("SodiumCrypto: cannot read the key file: ") + e.what());
    }
    if (present) {
      try {
        loadKeys();
        return;
      } catch (const FileUnreadable& e) {
        // Not a file with bad content: a file that cannot be had (no permission, an I/O error,
        // too many open files, not a regular file) says nothing of the identity it holds.
        throw std::runtime_error(std::string("SodiumCrypto: cannot read the key file: ") +
                                 e.what());
      } catch (const std::exception& e) {
        const std::string reason = e.what();
        if (beforeWrite) beforeWrite();
        const std::string aside = moveAside(reason);
        if (aside.empty()) continue;  // gone meanwhile: look again
        logMessage(
            LogLevel::Warn,
            "SodiumCrypto: failed to load keys (%s), regenerating (unreadable file kept as %s)",
            reason.c_str(), aside.c_str());
      }
    }
    if (beforeWrite) beforeWrite();
    generateKeys();
    if (saveKeys()) return;
    logMessage(LogLevel::Info,
               "SodiumCrypto: %s was created meanwhile by another process, using it",
               keyPath_.c_str());
  }
  throw std::runtime_error("SodiumCrypto: cannot load or create the key file " + keyPath_);
}

void SodiumCrypto::loadKeys() {
  KeyFileTexts texts = parseKeyFile(readFile(keyPath_));
  secretHex_ = std::move(texts.secret);
  deriveKeys();

  // The seed is the identity; public texts that disagree with it would make peers encrypt to, or
  // check signatures against, a key this device does not hold. The stored texts are not quoted:
  // they are the file's bytes (above).
  if (toLower(texts.publicSign) != publicSignHex_) {
    logMessage(LogLevel::Warn,
               "SodiumCrypto: the stored public_sign does not match the secret, using the "
               "derived %s",
               publicSignHex_.c_str());
  }
  if (toLower(texts.publicNacl) != publicNaclHex_) {
    logMessage(LogLevel::Warn,
               "SodiumCrypto: the stored public_nacl does not match the secret, using the "
               "derived %s",
               publicNaclHex_.c_str());
  }
  if (debugEnabled)
    logMessage(LogLevel::Debug, "SodiumCrypto: loaded keys from %s", keyPath_.c_str());
}

void SodiumCrypto::generateKeys() {
  ensureSodium();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  unsigned char seed[crypto_sign_SEEDBYTES];
  std::memcpy(seed, sk, sizeof seed);
  unsigned char boxPk[crypto_scalarmult_BYTES];
  crypto_scalarmult_base(boxPk, seed);

  publicSignHex_ = hex_encode(pk, sizeof pk);
  publicNaclHex_ = hex_encode(boxPk, sizeof boxPk);
  secretHex_ = hex_encode(seed, sizeof seed);
  sodium_memzero(seed, sizeof seed);
  sodium_memzero(sk, sizeof sk);

  deriveKeys();
  logMessage(LogLevel::Info, "SodiumCrypto: generated new key pair, pub=%s",
             publicSignHex_.c_str());
}

void SodiumCrypto::deriveKeys() {
  ensureSodium();
  // Until this succeeds the object must not sign with keys left from an earlier identity, nor
  // use keys agreed by one.
  initialised_ = false;
  forgetAgreedKeys();
  std::vector<uint8_t> decoded = hex_decode(secretHex_);
  if (decoded.size() != seed_.size()) {
    sodium_memzero(decoded.data(), decoded.size());
    throw std::runtime_error("SodiumCrypto: bad seed size");
  }
  std::memcpy(seed_.data(), decoded.data(), seed_.size());
  sodium_memzero(decoded.data(), decoded.size());

  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_seed_keypair(pk, signSecretKey_.data(), seed_.data());

  // The X25519 form of the Ed25519 secret (what crypto_sign_ed25519_sk_to_curve25519 gives).
  unsigned char h[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(h, seed_.data(), seed_.size());
  std::memcpy(x25519Secret_.data(), h, x25519Secret_.size());
  x25519Secret_[0] &= 248;
  x25519Secret_[31] &= 127;
  x25519Secret_[31] |= 64;
  sodium_memzero(h, sizeof h);

  unsigned char boxPk[crypto_scalarmult_BYTES];
  crypto_scalarmult_base(boxPk, seed_.data());

  publicSignHex_ = hex_encode(pk, sizeof pk);
  publicNaclHex_ = hex_encode(boxPk, sizeof boxPk);
  secretHex_ = hex_encode(seed_.data(), seed_.size());
  initialised_ = true;
}

bool SodiumCrypto::saveKeys() const {
  nlohmann::json doc = nlohmann::json::object();
  doc["public_sign"] = publicSignHex_;
  doc["public_nacl"] = publicNaclHex_;
  doc["secret"] = secretHex_;
  // nlohmann::json keeps object members sorted, so dump() gives public_nacl, public_sign, secret.
  const std::string text = doc.dump();

  // The complete file is written (and flushed) under a private name first, then moved to its
  // place only if nothing is there: a key file that appeared meanwhile is never replaced.
  unsigned char tag[kStagedTagBytes];
  randombytes_buf(tag, sizeof tag);
  const std::string staged = platform::parentDirectory(keyPath_) + "/" +
                             std::string(kStagedKeyPrefix) + hex_encode(tag, sizeof tag);
  bool placed = false;
  try {
    writeFile(staged, text, 0600);
    placed = platform::renameNoReplace(staged, keyPath_);
  } catch (...) {
    std::remove(staged.c_str());
    throw;
  }
  if (!placed) {
    std::remove(staged.c_str());
    return false;
  }
  syncDirectoryOf(keyPath_);
  if (debugEnabled) logMessage(LogLevel::Debug, "SodiumCrypto: saved keys to %s", keyPath_.c_str());
  return true;
}

bool SodiumCrypto::isStagedKeyName(const std::string& name) {
  if (name.size() != kStagedKeyPrefix.size() + 2 * kStagedTagBytes ||
      name.compare(0, kStagedKeyPrefix.size(), kStagedKeyPrefix) != 0)
    return false;
  return std::all_of(name.begin() + kStagedKeyPrefix.size(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string SodiumCrypto::moveAside(const std::string& reason) const {
  const std::string base = keyPath_ + ".bad-" + std::to_string(nowSeconds());
  try {
    // A name already taken (two bad files within one second) is never overwritten.
    for (int n = 0; n < 100; ++n) {
      const std::string name = n == 0 ? base : base + "-" + std::to_string(n);
      if (platform::renameNoReplace(keyPath_, name)) {
        syncDirectoryOf(keyPath_);
        return name;
      }
    }
  } catch (const std::exception& e) {
    if (!pathEntryExists(keyPath_)) return "";
    throw std::runtime_error("SodiumCrypto: cannot move the unreadable key file aside (" + reason +
                             "): " + e.what());
  }
  throw std::runtime_error("SodiumCrypto: cannot move the unreadable key file aside (" + reason +
                           "): no free name beside " + base);
}

// --- the port ---

const std::string& SodiumCrypto::publicKey() const { return publicSignHex_; }

std::vector<uint8_t> SodiumCrypto::sign(const std::vector<uint8_t>& message) const {
  if (!initialised_) throw std::runtime_error("SodiumCrypto::sign: keys not initialised");
  std::vector<uint8_t> signature(crypto_sign_BYTES);
  if (crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                           signSecretKey_.data()) != 0)
    throw std::runtime_error("crypto_sign_detached failed");
  return signature;
}

bool SodiumCrypto::verify(const std::string& publicKeyHex, const std::vector<uint8_t>& message,
                          const std::string& signatureBase64) const {
  return verifyDetached(publicKeyHex, message, signatureBase64);
}

bool SodiumCrypto::verifyDetached(const std::string& publicKeyHex,
                                  const std::vector<uint8_t>& message,
                                  const std::string& signatureBase64) {
  std::vector<uint8_t> key, signature;
  try {
    key = hex_decode(publicKeyHex);
    signature = base64_decode(signatureBase64);
  } catch (const std::exception&) {
    return false;
  }
  if (key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES)
    return false;
  ensureSodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key.data()) == 0;
}

std::string SodiumCrypto::decrypt(const std::string& boxBase64,
                                  const std::string& senderNaclPublicKeyHex) const {
  const std::vector<uint8_t> data = base64_decode(boxBase64);
  if (data.size() < kBoxNonceBytes) throw std::runtime_error("decrypt: ciphertext too short");
  const std::vector<uint8_t> sender = hex_decode(senderNaclPublicKeyHex);
  if (sender.size() != crypto_box_PUBLICKEYBYTES)
    throw std::runtime_error("decrypt: bad sender nacl pub length");
  if (!initialised_) throw std::runtime_error("decrypt: keys not initialised");

  const std::size_t boxLen = data.size() - kBoxNonceBytes;
  if (boxLen < crypto_box_MACBYTES) throw std::runtime_error("decrypt: box.Open failed");
  std::string plain(boxLen - crypto_box_MACBYTES, '\0');
  if (crypto_box_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                           data.data() + kBoxNonceBytes, boxLen, data.data(), sender.data(),
                           seed_.data()) != 0)
    throw std::runtime_error("decrypt: box.Open failed");
  return plain;
}

std::string SodiumCrypto::encryptChaCha20Poly1305(const std::vector<uint8_t>& plaintext,
                                                  const std::string& peerPublicKeyHex) const {
  const std::vector<uint8_t> peer = hex_decode(peerPublicKeyHex);
  Key32 key;
  agreedKey(peer.data(), peer.size(), key);
  std::vector<uint8_t> out(kAeadNonceBytes + plaintext.size() + kAeadTagBytes);
  randombytes_buf(out.data(), kAeadNonceBytes);
  unsigned long long sealedLen = 0;
  const int rc = crypto_aead_chacha20poly1305_ietf_encrypt(
      out.data() + kAeadNonceBytes, &sealedLen, plaintext.data(), plaintext.size(), nullptr, 0,
      nullptr, out.data(), key.data());
  sodium_memzero(key.data(), key.size());
  if (rc != 0) throw std::runtime_error("encryptChaCha20Poly1305: encrypt failed");
  return base64_encode(out.data(), kAeadNonceBytes + static_cast<std::size_t>(sealedLen));
}

std::string SodiumCrypto::decryptChaCha20Poly1305(const std::string& ciphertextBase64,
                                                  const std::string& peerPublicKeyHex) const {
  const std::vector<uint8_t> peer = hex_decode(peerPublicKeyHex);
  Key32 key;
  agreedKey(peer.data(), peer.size(), key);
  std::vector<uint8_t> data;
  try {
    data = base64_decode(ciphertextBase64);
  } catch (...) {
    sodium_memzero(key.data(), key.size());
    throw;
  }
  if (data.size() < kAeadNonceBytes + kAeadTagBytes) {
    sodium_memzero(key.data(), key.size());
    throw std::runtime_error("decryptChaCha20Poly1305: ciphertext too short");
  }
  std::string plain(data.size() - kAeadNonceBytes - kAeadTagBytes, '\0');
  unsigned long long plainLen = 0;
  const int rc = crypto_aead_chacha20poly1305_ietf_decrypt(
      reinterpret_cast<unsigned char*>(plain.data()), &plainLen, nullptr,
      data.data() + kAeadNonceBytes, data.size() - kAeadNonceBytes, nullptr, 0, data.data(),
      key.data());
  sodium_memzero(key.data(), key.size());
  if (rc != 0) throw std::runtime_error("decryptChaCha20Poly1305: decryption failed");
  plain.resize(static_cast<std::size_t>(plainLen));
  return plain;
}

// --- beyond the port ---

std::vector<uint8_t> SodiumCrypto::computeSharedSecret(
    const std::vector<uint8_t>& remoteEd25519PublicKey) const {
  Key32 key;
  agreedKey(remoteEd25519PublicKey.data(), remoteEd25519PublicKey.size(), key);
  std::vector<uint8_t> shared(key.begin(), key.end());
  sodium_memzero(key.data(), key.size());
  return shared;
}

void SodiumCrypto::agreedKey(const uint8_t* peer, std::size_t peerLength, Key32& key) const {
  if (!initialised_) throw std::runtime_error("computeSharedSecret: keys not initialised");
  if (peerLength != crypto_sign_PUBLICKEYBYTES)
    throw std::runtime_error("computeSharedSecret: bad remote pub size");
  {
    threading::MutexLock lock(agreedMutex_);
    for (std::size_t i = 0; i < agreedCount_; ++i) {
      if (std::memcmp(agreed_[i].peer.data(), peer, peerLength) != 0) continue;
      key = agreed_[i].key;
      // The entry becomes the most recently used one: the later ones move down by one.
      const Key32 peerKey = agreed_[i].peer;
      std::memmove(&agreed_[i], &agreed_[i + 1], (agreedCount_ - i - 1) * sizeof(AgreedKey));
      agreed_[agreedCount_ - 1].peer = peerKey;
      agreed_[agreedCount_ - 1].key = key;
      return;
    }
  }
  // The agreement runs outside the lock: other peers' calls need not wait for it.
  unsigned char remoteX25519[crypto_scalarmult_BYTES];
  if (crypto_sign_ed25519_pk_to_curve25519(remoteX25519, peer) != 0)
    throw std::runtime_error("computeSharedSecret: ed25519->x25519 conversion failed");
  if (crypto_scalarmult(key.data(), x25519Secret_.data(), remoteX25519) != 0) {
    sodium_memzero(key.data(), key.size());
    throw std::runtime_error("computeSharedSecret: scalarmult failed");
  }
  threading::MutexLock lock(agreedMutex_);
  for (std::size_t i = 0; i < agreedCount_; ++i) {
    if (std::memcmp(agreed_[i].peer.data(), peer, peerLength) == 0) return;  // another call won
  }
  if (agreedCount_ == agreed_.size()) {
    // The least recently used goes; the slot left free at the end is overwritten just below.
    sodium_memzero(&agreed_[0], sizeof(AgreedKey));
    std::memmove(&agreed_[0], &agreed_[1], (agreedCount_ - 1) * sizeof(AgreedKey));
    --agreedCount_;
  }
  AgreedKey& entry = agreed_[agreedCount_++];
  std::memcpy(entry.peer.data(), peer, peerLength);
  entry.key = key;
}

void SodiumCrypto::forgetAgreedKeys() {
  threading::MutexLock lock(agreedMutex_);
  sodium_memzero(agreed_.data(), sizeof agreed_);
  agreedCount_ = 0;
}

std::size_t SodiumCrypto::agreedKeysCached() const {
  threading::MutexLock lock(agreedMutex_);
  return agreedCount_;
}

bool SodiumCrypto::agreedKeyCached(const std::vector<uint8_t>& remoteEd25519PublicKey) const {
  if (remoteEd25519PublicKey.size() != crypto_sign_PUBLICKEYBYTES) return false;
  threading::MutexLock lock(agreedMutex_);
  for (std::size_t i = 0; i < agreedCount_; ++i) {
    if (std::memcmp(agreed_[i].peer.data(), remoteEd25519PublicKey.data(),
                    remoteEd25519PublicKey.size()) == 0)
      return true;
  }
  return false;
}

SodiumCrypto::~SodiumCrypto() { forgetAgreedKeys(); }

std::string SodiumCrypto::signDigestHex(const std::string& text) const {
  std::vector<uint8_t> digest(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size());
  // Through the port's slot, so a test double of sign() is what signs here too.
  const application::ports::CryptoService& port = *this;
  const std::vector<uint8_t> signature = port.sign(digest);
  return hex_encode(signature.data(), signature.size());
}

}  // namespace infrastructure::crypto
