// Key agreement and key derivation of the CoAP security layer: X25519 between the endpoint's
// static secret and a peer's public key, and HKDF-SHA-256 (RFC 5869) over libsodium's
// HMAC-SHA-256. libsodium 1.0.18, the version the system builds against, has no
// crypto_kdf_hkdf_sha256_*, so the two HKDF steps are written here.
//
// Every function answers 0 on success and -1 with errno on failure; no function keeps state or
// takes a lock. Intermediate key material (the pseudo-random key, HMAC states) is wiped with
// sodium_memzero before the function returns; the caller owns and wipes what it asks for.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t HKDF_SHA256_LEN = 32;        // HashLen of SHA-256
constexpr size_t HKDF_MAX_OUTPUT = 255 * 32;  // RFC 5869: L <= 255 * HashLen
constexpr size_t X25519_KEY_LEN = 32;
constexpr size_t SEC_OKM_LEN = 40;  // k1 (16) | k2 (16) | iv1 (4) | iv2 (4)

// HKDF-Extract: prk = HMAC-SHA-256(salt, ikm). An empty salt (NULL and 0) stands for 32 zero
// bytes, as RFC 5869 says. ikm may be empty. EINVAL for a NULL prk, or a NULL pointer with a
// non-zero length.
int Hkdf_Extract(const uint8_t* salt, size_t saltLen, const uint8_t* ikm, size_t ikmLen,
                 uint8_t prk[HKDF_SHA256_LEN]);

// HKDF-Expand: outLen bytes of T(1) | T(2) | ... with T(i) = HMAC(prk, T(i-1) | info | i).
// info may be empty (NULL and 0). EINVAL for a NULL prk or out, outLen 0 or above
// HKDF_MAX_OUTPUT, or NULL info with a non-zero length.
int Hkdf_Expand(const uint8_t prk[HKDF_SHA256_LEN], const uint8_t* info, size_t infoLen,
                uint8_t* out, size_t outLen);

// The session derivation of the security layer: HKDF-SHA-256 with an empty salt and an empty
// info over ikm, 40 bytes of output. The pseudo-random key is wiped. -1 with EINVAL for a NULL or
// empty ikm or a NULL out.
int Hkdf(const uint8_t* ikm, size_t ikmLen, uint8_t out[SEC_OKM_LEN]);

// The X25519 public key of a 32-byte secret (crypto_scalarmult_curve25519_base). -1 with EINVAL
// for NULL arguments, EDOM when libsodium refuses the secret.
int PublicKeyGen(const uint8_t secret[X25519_KEY_LEN], uint8_t publicKey[X25519_KEY_LEN]);

// shared = X25519(secret, peerPublic). -1 with EINVAL for NULL arguments, and with EDOM when the
// result is all zero (a peer key of small order), which libsodium refuses: such a "shared"
// secret would be known to anybody.
int SharedKeyGen(const uint8_t secret[X25519_KEY_LEN], const uint8_t peerPublic[X25519_KEY_LEN],
                 uint8_t shared[X25519_KEY_LEN]);
