// Signing, verifying, boxes and ChaCha20-Poly1305 with a loaded identity.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crypto/sodium_crypto.h"
#include "foundation/helpers.h"
#include "support/test_support.h"

namespace {

using infrastructure::crypto::SodiumCrypto;
using testsupport::errorOf;

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string b64(const std::vector<uint8_t>& v) { return base64_encode(v.data(), v.size()); }
std::string hex(const std::vector<uint8_t>& v) { return hex_encode(v.data(), v.size()); }

// A device identity with a fresh key file in its own folder.
struct Device {
  // dir is declared before crypto, so the folder already exists when the constructor's
  // loadOrGenerate writes keys.json into it, and each Device keeps its key file apart from every
  // other Device.
  testsupport::TempDir dir;
  SodiumCrypto crypto;
  Device() {
    ::testing::internal::CaptureStderr();
    // With no keys.json yet, this generates a fresh identity and writes it to disk; the stderr
    // capture around it swallows the log line that generation prints.
    crypto.loadOrGenerate(dir.file("keys.json"));
    ::testing::internal::GetCapturedStderr();
  }
};

// A sender's NaCl box to the device's box identity, made with libsodium directly.
struct BoxSender {
  unsigned char pk[crypto_box_PUBLICKEYBYTES];
  unsigned char sk[crypto_box_SECRETKEYBYTES];
  // Each BoxSender gets its own random X25519 key pair, so sender and stranger in the box tests
  // are different identities.
  BoxSender() { crypto_box_keypair(pk, sk); }
  std::string pkHex() const { return hex_encode(pk, sizeof pk); }
  // nonce || box
  std::vector<uint8_t> seal(const std::string& plain, const std::string& recipientNaclHex) const {
    const auto recipient = hex_decode(recipientNaclHex);
    // Layout is a 24-byte nonce, then the 16-byte MAC, then the ciphertext; for "hello" that is 24
    // + 16 + 5 = 45 bytes.
    std::vector<uint8_t> out(crypto_box_NONCEBYTES + crypto_box_MACBYTES + plain.size());
    randombytes_buf(out.data(), crypto_box_NONCEBYTES);
    // The random prefix just written doubles as the nonce, and crypto_box_easy writes MAC and
    // ciphertext right after it. EXPECT rather than ASSERT, because this function returns a value.
    EXPECT_EQ(crypto_box_easy(out.data() + crypto_box_NONCEBYTES,
                              reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                              out.data(), recipient.data(), sk),
              0);
    return out;
  }
};

class Crypto : public ::testing::Test {
 protected:
  // sodium_init returns 1 when libsodium is already initialised and -1 only on failure, so GE 0
  // passes on every test after the first.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(Crypto, SignAndVerify) {
  Device a, b;
  const auto msg = bytes("charge 42");
  const auto sig = a.crypto.sign(msg);
  // Ed25519 detached signatures are always 64 bytes.
  ASSERT_EQ(sig.size(), 64u);
  // b checks a's signature with only a's public key, so verification does not depend on the
  // instance's own keys.
  EXPECT_TRUE(b.crypto.verify(a.crypto.publicKey(), msg, b64(sig)));
  // Base64 without padding is accepted by the lenient decoder.
  std::string unpadded = b64(sig);
  while (unpadded.back() == '=') unpadded.pop_back();
  EXPECT_TRUE(SodiumCrypto::verifyDetached(a.crypto.publicKey(), msg, unpadded));

  auto flipped = sig;
  // One bit changed in the middle of an otherwise valid signature.
  flipped[10] ^= 1;
  const auto key = hex_decode(a.crypto.publicKey());
  struct Case {
    const char* name;
    std::string keyHex;
    std::vector<uint8_t> message;
    std::string signature;
  };
  // Every case must be refused by returning false rather than by throwing, both through the static
  // verifyDetached and through an instance's verify.
  for (const auto& c : std::vector<Case>{
           {"other key", b.crypto.publicKey(), msg, b64(sig)},
           {"other message", a.crypto.publicKey(), bytes("charge 43"), b64(sig)},
           {"flipped bit", a.crypto.publicKey(), msg, b64(flipped)},
           {"63-byte signature", a.crypto.publicKey(), msg, b64({sig.begin(), sig.end() - 1})},
           {"65-byte signature", a.crypto.publicKey(), msg, b64([&] {
              auto s = sig;
              s.push_back(0);
              return s;
            }())},
           {"31-byte key", hex({key.begin(), key.end() - 1}), msg, b64(sig)},
           {"odd hex key", a.crypto.publicKey().substr(1), msg, b64(sig)},
           {"non-hex key", "zz" + a.crypto.publicKey().substr(2), msg, b64(sig)},
           {"not base64", a.crypto.publicKey(), msg, "!!" + b64(sig)},
           {"empty signature", a.crypto.publicKey(), msg, ""},
       }) {
    SCOPED_TRACE(c.name);
    // result starts true so that, if verifyDetached throws and the assignment never happens,
    // EXPECT_FALSE fails as well.
    bool result = true;
    EXPECT_NO_THROW(result = SodiumCrypto::verifyDetached(c.keyHex, c.message, c.signature));
    EXPECT_FALSE(result);
    EXPECT_FALSE(b.crypto.verify(c.keyHex, c.message, c.signature));
  }
}

// signDigestHex hashes the text with SHA-256 and signs the 32-byte digest, returning 128 lowercase
// hex digits.
TEST_F(Crypto, SignDigestHexSignsTheSha256OfTheText) {
  Device a;
  for (const std::string& text :
       {std::string(), std::string("EQabc1700000000"), std::string(3000, 'x')}) {
    const std::string sigHex = a.crypto.signDigestHex(text);
    ASSERT_EQ(sigHex.size(), 128u);
    EXPECT_EQ(sigHex.find_first_not_of("0123456789abcdef"), std::string::npos);
    std::vector<uint8_t> digest(crypto_hash_sha256_BYTES);
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()),
                       text.size());
    const auto sig = hex_decode(sigHex);
    const auto key = hex_decode(a.crypto.publicKey());
    // Checked with libsodium against the digest, not the text, so a signature over the raw text
    // would fail here.
    EXPECT_EQ(crypto_sign_verify_detached(sig.data(), digest.data(), digest.size(), key.data()), 0);
    // Ed25519 is deterministic: the same as signing the digest directly.
    EXPECT_EQ(sigHex, hex(a.crypto.sign(digest)));
  }
}

TEST_F(Crypto, BoxOpensWhatASenderSealed) {
  Device d;
  BoxSender sender;
  for (const std::string& plain : {std::string(), std::string("hello"), std::string(5000, 'q')}) {
    // decrypt takes base64 of nonce||box and the sender's X25519 public key in hex; publicNaclHex
    // is the device's box key, not its signing key.
    EXPECT_EQ(d.crypto.decrypt(b64(sender.seal(plain, d.crypto.publicNaclHex())), sender.pkHex()),
              plain);
  }
}

TEST_F(Crypto, BoxRefusals) {
  Device d;
  BoxSender sender, stranger;
  const auto sealed = sender.seal("secret command", d.crypto.publicNaclHex());
  const std::string good = b64(sealed);

  // With the stranger's key the device derives a different shared key, so the MAC check fails.
  EXPECT_EQ(errorOf([&] { d.crypto.decrypt(good, stranger.pkHex()); }), "decrypt: box.Open failed");
  // Bytes 0 and 23 lie in the nonce, 24 and 39 in the MAC, and the last byte in the ciphertext; a
  // flip anywhere must fail authentication.
  for (size_t at : {size_t{0}, size_t{23}, size_t{24}, size_t{39}, sealed.size() - 1}) {
    SCOPED_TRACE("byte " + std::to_string(at));
    auto tampered = sealed;
    tampered[at] ^= 0x80;
    EXPECT_EQ(errorOf([&] { d.crypto.decrypt(b64(tampered), sender.pkHex()); }),
              "decrypt: box.Open failed");
  }
  // Lengths: below the nonce, then a box shorter than its MAC.
  for (size_t n = 0; n < 40; ++n) {
    SCOPED_TRACE(std::to_string(n) + " bytes");
    // Below 24 bytes even the nonce is incomplete; from 24 to 39 the box is shorter than its
    // 16-byte MAC. For example, n = 30 leaves 6 box bytes and yields box.Open failed.
    const std::string expected =
        n < 24 ? "decrypt: ciphertext too short" : "decrypt: box.Open failed";
    EXPECT_EQ(errorOf([&] {
                d.crypto.decrypt(b64({sealed.begin(), sealed.begin() + n}), sender.pkHex());
              }),
              expected);
  }
  // 62 hex digits give a 31-byte key.
  const std::string shortKey = sender.pkHex().substr(2);
  // A 23-byte input with a bad key still reports the short ciphertext, so the length is checked
  // before the sender key.
  EXPECT_EQ(errorOf([&] {
              d.crypto.decrypt(b64({sealed.begin(), sealed.begin() + 23}), shortKey);
            }),
            "decrypt: ciphertext too short");
  EXPECT_EQ(errorOf([&] { d.crypto.decrypt(good, shortKey); }),
            "decrypt: bad sender nacl pub length");
  // Undecodable base64 or hex surfaces as std::invalid_argument rather than as one of the decrypt
  // messages.
  EXPECT_THROW(d.crypto.decrypt("%%%%", sender.pkHex()), std::invalid_argument);
  EXPECT_THROW(d.crypto.decrypt(good, "xyz"), std::invalid_argument);
}

TEST_F(Crypto, ChaChaBetweenTwoDevices) {
  Device a, b, c;
  for (size_t len : {size_t{0}, size_t{1}, size_t{1024}, size_t{70000}}) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> plain(len);
    if (len > 0) randombytes_buf(plain.data(), plain.size());
    const std::string sealed = a.crypto.encryptChaCha20Poly1305(plain, b.crypto.publicKey());
    // The overhead is 28 bytes, a 12-byte nonce plus a 16-byte tag; 70000 bytes of plaintext seal
    // to 70028 decoded bytes.
    EXPECT_EQ(base64_decode(sealed).size(), 28 + len);
    // b derives the same key from its own secret and a's Ed25519 public key that a derived from
    // its secret and b's.
    EXPECT_EQ(b.crypto.decryptChaCha20Poly1305(sealed, a.crypto.publicKey()),
              std::string(plain.begin(), plain.end()));
    // A random nonce each time.
    EXPECT_NE(a.crypto.encryptChaCha20Poly1305(plain, b.crypto.publicKey()), sealed);
    // Only the pair that agreed on the key can open it.
    EXPECT_EQ(errorOf([&] { c.crypto.decryptChaCha20Poly1305(sealed, a.crypto.publicKey()); }),
              "decryptChaCha20Poly1305: decryption failed");
  }
}

TEST_F(Crypto, AgreedKeyIsTheStandardEd25519ToX25519Conversion) {
  Device a, b;
  // computeSharedSecret takes the raw 32 bytes of the peer's Ed25519 key and must be symmetric
  // between the two sides.
  const auto ab = a.crypto.computeSharedSecret(hex_decode(b.crypto.publicKey()));
  EXPECT_EQ(ab, b.crypto.computeSharedSecret(hex_decode(a.crypto.publicKey())));

  // Independently: libsodium's own conversions of A's secret key and B's public key.
  unsigned char pk[32], sk[64], xs[32], xp[32], shared[32];
  // secretHex is the 32-byte seed; crypto_sign_seed_keypair expands it into the 64-byte secret key
  // that the conversion needs.
  crypto_sign_seed_keypair(pk, sk, hex_decode(a.crypto.secretHex()).data());
  ASSERT_EQ(crypto_sign_ed25519_sk_to_curve25519(xs, sk), 0);
  ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(xp, hex_decode(b.crypto.publicKey()).data()), 0);
  ASSERT_EQ(crypto_scalarmult(shared, xs, xp), 0);
  EXPECT_EQ(hex(ab), hex_encode(shared, 32));
}

// The agreement as libsodium makes it, with nothing cached: A's secret seed, B's Ed25519 key.
std::vector<uint8_t> agreedByLibsodium(const std::string& seedHex, const std::string& peerHex) {
  // pk is only filled because crypto_sign_seed_keypair requires it.
  unsigned char pk[32], sk[64], xs[32], xp[32], shared[32];
  crypto_sign_seed_keypair(pk, sk, hex_decode(seedHex).data());
  EXPECT_EQ(crypto_sign_ed25519_sk_to_curve25519(xs, sk), 0);
  EXPECT_EQ(crypto_sign_ed25519_pk_to_curve25519(xp, hex_decode(peerHex).data()), 0);
  EXPECT_EQ(crypto_scalarmult(shared, xs, xp), 0);
  return {shared, shared + 32};
}

// An Ed25519 public key of a fresh random identity.
std::string randomPeer() {
  unsigned char pk[32], sk[64];
  crypto_sign_keypair(pk, sk);
  return hex_encode(pk, sizeof pk);
}

TEST_F(Crypto, AgreedKeysAreCachedBoundedLeastRecentlyUsedFirstAndStayCorrect) {
  Device a;
  const size_t bound = SodiumCrypto::kAgreedKeyCacheSize;
  std::vector<std::string> peers;
  for (size_t i = 0; i < bound + 4; ++i) peers.push_back(randomPeer());
  // Fill the cache, then use the first peer again so that it is the most recently used.
  for (size_t i = 0; i < bound; ++i) a.crypto.encryptChaCha20Poly1305(bytes("x"), peers[i]);
  EXPECT_EQ(bound, a.crypto.agreedKeysCached());
  // Using peer 0 again moves it to most recently used, so the next four insertions evict peers 1
  // to 4 instead of 0 to 3.
  a.crypto.encryptChaCha20Poly1305(bytes("x"), peers[0]);
  // Four more peers push out peers 1..4, the least recently used, and nothing else.
  for (size_t i = bound; i < bound + 4; ++i) a.crypto.encryptChaCha20Poly1305(bytes("x"), peers[i]);
  EXPECT_EQ(bound, a.crypto.agreedKeysCached());
  for (size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE("peer " + std::to_string(i));
    // Expected cached: peer 0 and every peer from 5 on.
    EXPECT_EQ(i < 1 || i > 4, a.crypto.agreedKeyCached(hex_decode(peers[i])));
  }
  // Cached, evicted or new, every key is the one libsodium agrees.
  for (size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE("peer " + std::to_string(i));
    // This loop itself fetches evicted peers again, and each re-derived key must still match
    // libsodium's.
    EXPECT_EQ(hex(agreedByLibsodium(a.crypto.secretHex(), peers[i])),
              hex(a.crypto.computeSharedSecret(hex_decode(peers[i]))));
  }
  // Re-deriving evicted keys re-inserts them without growing the cache past its bound.
  EXPECT_EQ(bound, a.crypto.agreedKeysCached());
}

TEST_F(Crypto, FailedAgreementsAreNotCachedAndANewIdentityForgetsTheOldKeys) {
  Device a, b, c;
  // Two rounds: a failed agreement that was cached would change the second round's outcome; the
  // count of 0 afterwards confirms nothing was stored.
  const std::string identityPoint = "01" + std::string(62, '0');
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(errorOf([&] { a.crypto.encryptChaCha20Poly1305(bytes("x"), identityPoint); }),
              "computeSharedSecret: ed25519->x25519 conversion failed");
  }
  EXPECT_EQ(0u, a.crypto.agreedKeysCached());

  const std::string oldA = a.crypto.publicKey();
  const std::string toB = a.crypto.encryptChaCha20Poly1305(bytes("before"), b.crypto.publicKey());
  EXPECT_EQ(1u, a.crypto.agreedKeysCached());
  // A takes C's identity from C's key file: what it seals to B must come from C now.
  std::ifstream in(c.dir.file("keys.json"));
  const std::string cFile((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // C's key file text overwrites A's, and loadKeys then reloads A from its own path.
  std::ofstream(a.dir.file("keys.json"), std::ios::trunc) << cFile;
  a.crypto.loadKeys();
  ASSERT_EQ(c.crypto.publicKey(), a.crypto.publicKey());
  // Reloading drops every agreement made with the old secret.
  EXPECT_EQ(0u, a.crypto.agreedKeysCached());
  const std::string after = a.crypto.encryptChaCha20Poly1305(bytes("after"), b.crypto.publicKey());
  EXPECT_EQ(b.crypto.decryptChaCha20Poly1305(after, c.crypto.publicKey()), "after");
  EXPECT_EQ(errorOf([&] { b.crypto.decryptChaCha20Poly1305(after, oldA); }),
            "decryptChaCha20Poly1305: decryption failed");
  // Mail sealed before the swap still opens with the old public key, because B derives from its
  // own secret and that key.
  EXPECT_EQ(b.crypto.decryptChaCha20Poly1305(toB, oldA), "before");
}

// Many threads sealing to and opening from more peers than the cache holds, so that lookups,
// agreements and evictions interleave.
TEST_F(Crypto, AgreedKeyCacheUnderConcurrentUse) {
  Device a;
  const size_t peerCount = SodiumCrypto::kAgreedKeyCacheSize + 8;
  std::vector<std::unique_ptr<Device>> peers;
  for (size_t i = 0; i < peerCount; ++i) peers.push_back(std::make_unique<Device>());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (size_t round = 0; round < 3 * peerCount; ++round) {
        // A stride of 7 per round, with thread offsets of 0, 5, 10 and 15, has threads hitting
        // different peers at once; with 8 more peers than the cache holds, evictions happen during
        // the run.
        const Device& peer = *peers[(round * 7 + static_cast<size_t>(t) * 5) % peerCount];
        const std::string text = "message " + std::to_string(round);
        const std::string sealed =
            a.crypto.encryptChaCha20Poly1305(bytes(text), peer.crypto.publicKey());
        const std::string back =
            peer.crypto.encryptChaCha20Poly1305(bytes(text), a.crypto.publicKey());
        // Each round agrees keys in both directions, through a's shared cache and through the
        // peer's own.
        if (peer.crypto.decryptChaCha20Poly1305(sealed, a.crypto.publicKey()) != text ||
            a.crypto.decryptChaCha20Poly1305(back, peer.crypto.publicKey()) != text)
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, failures.load());
  // After the run the cache is full, not over its bound.
  EXPECT_EQ(SodiumCrypto::kAgreedKeyCacheSize, a.crypto.agreedKeysCached());
}

TEST_F(Crypto, ChaChaRefusals) {
  Device a, b;
  const auto plain = bytes("uptime");
  const auto sealed = base64_decode(a.crypto.encryptChaCha20Poly1305(plain, b.crypto.publicKey()));
  // For "uptime", 6 bytes sealing to 34, these are bytes 0 and 11 (nonce), 12 and 17 (first and
  // last ciphertext bytes), 18 and 33 (first and last tag bytes).
  for (size_t at : {size_t{0}, size_t{11}, size_t{12}, sealed.size() - 17, sealed.size() - 16,
                    sealed.size() - 1}) {
    SCOPED_TRACE("byte " + std::to_string(at));
    auto tampered = sealed;
    tampered[at] ^= 0x01;
    EXPECT_EQ(
        errorOf([&] { b.crypto.decryptChaCha20Poly1305(b64(tampered), a.crypto.publicKey()); }),
        "decryptChaCha20Poly1305: decryption failed");
  }
  EXPECT_EQ(errorOf([&] {
              // 27 bytes is one short of a nonce plus tag.
              b.crypto.decryptChaCha20Poly1305(b64({sealed.begin(), sealed.begin() + 27}),
                                               a.crypto.publicKey());
            }),
            "decryptChaCha20Poly1305: ciphertext too short");
  // 28 bytes with a valid tag: the empty plaintext.
  const std::string empty = a.crypto.encryptChaCha20Poly1305({}, b.crypto.publicKey());
  EXPECT_EQ(base64_decode(empty).size(), 28u);
  EXPECT_EQ(b.crypto.decryptChaCha20Poly1305(empty, a.crypto.publicKey()), "");

  // The peer key is checked before anything about the ciphertext.
  const std::string shortPeer = a.crypto.publicKey().substr(2);
  // Even unparseable ciphertext reports the bad peer key, because the peer key is checked first.
  EXPECT_EQ(errorOf([&] { b.crypto.decryptChaCha20Poly1305("!!not base64", shortPeer); }),
            "computeSharedSecret: bad remote pub size");
  EXPECT_EQ(errorOf([&] { b.crypto.encryptChaCha20Poly1305(plain, shortPeer); }),
            "computeSharedSecret: bad remote pub size");
  // The Ed25519 identity point has small order: no key can be agreed with it.
  const std::string identityPoint = "01" + std::string(62, '0');
  EXPECT_EQ(errorOf([&] { b.crypto.encryptChaCha20Poly1305(plain, identityPoint); }),
            "computeSharedSecret: ed25519->x25519 conversion failed");
  // 'g' is not a hex digit and "@@@@" is not base64; both throw std::invalid_argument.
  EXPECT_THROW(b.crypto.decryptChaCha20Poly1305(b64(sealed), "0g"), std::invalid_argument);
  EXPECT_THROW(b.crypto.decryptChaCha20Poly1305("@@@@", a.crypto.publicKey()),
               std::invalid_argument);
}

TEST_F(Crypto, EmptyInstanceRefusesEverythingButVerify) {
  Device a;
  // A default-constructed instance has no keys until one is loaded.
  SodiumCrypto empty;
  EXPECT_FALSE(empty.initialised());
  EXPECT_EQ(empty.publicKey(), "");
  BoxSender sender;
  const std::string box = b64(sender.seal("x", a.crypto.publicNaclHex()));
  EXPECT_EQ(errorOf([&] { empty.sign(bytes("m")); }), "SodiumCrypto::sign: keys not initialised");
  EXPECT_EQ(errorOf([&] { empty.signDigestHex("m"); }), "SodiumCrypto::sign: keys not initialised");
  EXPECT_EQ(errorOf([&] { empty.decrypt(box, sender.pkHex()); }), "decrypt: keys not initialised");
  EXPECT_EQ(errorOf([&] { empty.encryptChaCha20Poly1305({}, a.crypto.publicKey()); }),
            "computeSharedSecret: keys not initialised");
  EXPECT_EQ(errorOf([&] { empty.decryptChaCha20Poly1305("", a.crypto.publicKey()); }),
            "computeSharedSecret: keys not initialised");
  const auto sig = a.crypto.sign(bytes("m"));
  // verify needs only the public key it is given, so it works without an identity.
  EXPECT_TRUE(empty.verify(a.crypto.publicKey(), bytes("m"), b64(sig)));

  // The process-wide instance starts the same way.
  EXPECT_EQ(&infrastructure::crypto::deviceCrypto(), &infrastructure::crypto::deviceCrypto());
}

TEST_F(Crypto, SeedOfWrongSizeLeavesNoUsableKeys) {
  // A failed derivation must not leave the previous identity signing under a new secret text.
  testsupport::TempDir dir;
  SodiumCrypto crypto;
  ::testing::internal::CaptureStderr();
  crypto.loadOrGenerate(dir.file("k.json"));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(crypto.initialised());
  // "00" decodes to a single byte, not a 32-byte seed.
  std::ofstream(dir.file("k.json"), std::ios::trunc)
      << R"({"public_nacl":"","public_sign":"","secret":"00"})";
  EXPECT_EQ(errorOf([&] { crypto.loadKeys(); }), "SodiumCrypto: bad seed size");
  // The failed load clears the identity that was loaded before, rather than keeping it.
  EXPECT_FALSE(crypto.initialised());
  EXPECT_EQ(errorOf([&] { crypto.sign(bytes("m")); }), "SodiumCrypto::sign: keys not initialised");
}

}  // namespace
