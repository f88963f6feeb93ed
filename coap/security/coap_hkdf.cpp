/*
 * Derives keys with HKDF-SHA-256 built from libsodium's streaming HMAC, and computes X25519 public
 * and shared keys. Hkdf runs Extract with an empty salt, then Expand with no info into 40 bytes.
 * The X25519 functions first make sure libsodium is initialised. Every function wipes its HMAC
 * state and intermediate keys before it returns.
 */
#include "coap/security/coap_hkdf.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>

#include "coap/support/coap_require.h"

namespace {

// libsodium picks its fastest X25519 code in sodium_init; the call is idempotent and thread-safe.
bool sodiumReady() {
  // A function-local static is initialised once, so a failed sodium_init is never retried; every
  // later call sees the same false.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

int Hkdf_Extract(const uint8_t* salt, size_t saltLen, const uint8_t* ikm, size_t ikmLen,
                 uint8_t prk[HKDF_SHA256_LEN]) {
  COAP_REQUIRE(
      prk != nullptr && (salt != nullptr || saltLen == 0) && (ikm != nullptr || ikmLen == 0), -1);
  // A zero-length HMAC key is padded to the block with zeros, exactly like HashLen zero bytes;
  // passing the explicit zeros keeps a NULL pointer away from memcpy inside libsodium.
  static const uint8_t zeroSalt[HKDF_SHA256_LEN] = {};
  if (saltLen == 0) {
    salt = zeroSalt;
    saltLen = sizeof zeroSalt;
  }
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, salt, saltLen);
  // An empty ikm adds nothing to the MAC, and skipping the update keeps a NULL ikm out of
  // libsodium.
  if (ikmLen > 0) crypto_auth_hmacsha256_update(&state, ikm, ikmLen);
  crypto_auth_hmacsha256_final(&state, prk);
  sodium_memzero(&state, sizeof state);
  return 0;
}

int Hkdf_Expand(const uint8_t prk[HKDF_SHA256_LEN], const uint8_t* info, size_t infoLen,
                uint8_t* out, size_t outLen) {
  COAP_REQUIRE(prk != nullptr && out != nullptr && outLen != 0 && outLen <= HKDF_MAX_OUTPUT &&
                   (info != nullptr || infoLen == 0),
               -1);
  uint8_t block[HKDF_SHA256_LEN];
  crypto_auth_hmacsha256_state state;
  size_t done = 0;
  // HKDF_MAX_OUTPUT caps the loop at 255 blocks, so the one-byte counter never wraps. For outLen
  // 40, block 1 gives 32 bytes and block 2 gives the last 8.
  for (unsigned counter = 1; done < outLen; ++counter) {
    crypto_auth_hmacsha256_init(&state, prk, HKDF_SHA256_LEN);
    // T(0) is empty, so the first block covers only info and the counter.
    if (counter > 1) crypto_auth_hmacsha256_update(&state, block, sizeof block);
    if (infoLen > 0) crypto_auth_hmacsha256_update(&state, info, infoLen);
    const uint8_t c = static_cast<uint8_t>(counter);
    crypto_auth_hmacsha256_update(&state, &c, 1);
    crypto_auth_hmacsha256_final(&state, block);
    const size_t take = outLen - done < sizeof block ? outLen - done : sizeof block;
    std::memcpy(out + done, block, take);
    done += take;
  }
  sodium_memzero(block, sizeof block);
  sodium_memzero(&state, sizeof state);
  return 0;
}

int Hkdf(const uint8_t* ikm, size_t ikmLen, uint8_t out[SEC_OKM_LEN]) {
  COAP_REQUIRE(ikm != nullptr && ikmLen != 0 && out != nullptr, -1);
  uint8_t prk[HKDF_SHA256_LEN];
  // A NULL salt of length 0 becomes 32 zero bytes in Hkdf_Extract.
  int rc = Hkdf_Extract(nullptr, 0, ikm, ikmLen, prk);
  if (rc == 0) rc = Hkdf_Expand(prk, nullptr, 0, out, SEC_OKM_LEN);
  sodium_memzero(prk, sizeof prk);
  return rc;
}

int PublicKeyGen(const uint8_t secret[X25519_KEY_LEN], uint8_t publicKey[X25519_KEY_LEN]) {
  // sodiumReady sits in the precondition, so a failed init makes the call fail before any X25519
  // is computed.
  COAP_REQUIRE(secret != nullptr && publicKey != nullptr && sodiumReady(), -1);
  if (crypto_scalarmult_curve25519_base(publicKey, secret) != 0) {
    errno = EDOM;
    return -1;
  }
  return 0;
}

int SharedKeyGen(const uint8_t secret[X25519_KEY_LEN], const uint8_t peerPublic[X25519_KEY_LEN],
                 uint8_t shared[X25519_KEY_LEN]) {
  COAP_REQUIRE(secret != nullptr && peerPublic != nullptr && shared != nullptr && sodiumReady(),
               -1);
  if (crypto_scalarmult_curve25519(shared, secret, peerPublic) != 0) {
    errno = EDOM;
    return -1;
  }
  return 0;
}
