// AES-128-GCM of the CoAP security layer (NIST SP 800-38D, on BearSSL), keyed once per session.
//
// BearSSL ships several implementations of AES in counter mode and of GHASH. The fastest this CPU
// runs is chosen once per process: AES-NI and carry-less multiply (or POWER8's crypto
// instructions) where present, else the constant-time code for 64-bit CPUs, else the one for
// 32-bit CPUs. Every choice is constant-time; they differ only in speed.
//
// An AeadCtx holds one key and one 4-byte salt per direction: messages from this side are sealed
// with the sealing key, messages from the peer opened with the opening key. Both AES key
// schedules and GHASH keys are computed by aead() and kept, so sealing and opening a message does
// no key set-up.
//
// Wire layout of one sealed value: ciphertext (as long as the plain text) followed by the first 12
// bytes of the GCM tag. The nonce is 12 bytes: the direction's salt, the message id with its least
// significant byte first, then six zero bytes (Aead_Nonce).
//
// Ownership: aead() returns a context that the caller frees with Aead_Free, which wipes it (keys,
// salts, key schedules) with sodium_memzero. A context must not be copied or moved in memory: the
// GCM state points at the AES state next to it. Not thread-safe: one context is used by one
// thread at a time (the security layer uses it under the CoAP mutex only).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t AEAD_KEY_LEN = 16;
constexpr size_t AEAD_SALT_LEN = 4;
constexpr size_t AEAD_NONCE_LEN = 12;
constexpr size_t AEAD_TAG_LEN = 12;  // the GCM tag cut to its first 12 bytes
// Aead_Open's result when the value is authentic in length but its tag does not match.
constexpr int AEAD_TAG_MISMATCH = -6;

struct AeadCtx;

// A context on the fastest backend that opens with openKey/openSalt and seals with
// sealKey/sealSalt. Every length must
// be the constant above (16, 16, 4, 4) and no pointer NULL, else NULL with EINVAL; NULL with
// ENOMEM when allocation fails.
AeadCtx* aead(const uint8_t* openKey, size_t openKeyLen, const uint8_t* sealKey, size_t sealKeyLen,
              const uint8_t* openSalt, size_t openSaltLen, const uint8_t* sealSalt,
              size_t sealSaltLen);

// The AES and GHASH code a context runs on.
enum AeadBackend : int {
  AEAD_BACKEND_FASTEST = 0,   // the best of the ones below that this CPU runs
  AEAD_BACKEND_HARDWARE = 1,  // AES and carry-less multiply instructions (x86 or POWER8)
  AEAD_BACKEND_CT64 = 2,      // BearSSL's constant-time code for 64-bit CPUs (ct64, ctmul64)
  AEAD_BACKEND_CT32 = 3,      // BearSSL's constant-time code for 32-bit CPUs (ct, ctmul)
};

// The backend AEAD_BACKEND_FASTEST stands for on this CPU (never AEAD_BACKEND_FASTEST itself).
AeadBackend Aead_FastestBackend();
// "hardware", "ct64", "ct32" or "fastest"; "?" for another value.
const char* Aead_BackendName(AeadBackend backend);

// aead() on a chosen backend. NULL with ENOTSUP when this CPU (or this BearSSL) lacks it, or for
// a value outside the enumeration; otherwise as aead().
AeadCtx* Aead_WithBackend(AeadBackend backend, const uint8_t* openKey, size_t openKeyLen,
                          const uint8_t* sealKey, size_t sealKeyLen, const uint8_t* openSalt,
                          size_t openSaltLen, const uint8_t* sealSalt, size_t sealSaltLen);

// Wipes the whole context and frees it; NULL is ignored.
void Aead_Free(AeadCtx* ctx);

// nonce = salt (4) | msgId low byte | msgId high byte | 6 zero bytes.
void Aead_Nonce(const uint8_t salt[AEAD_SALT_LEN], uint16_t msgId, uint8_t nonce[AEAD_NONCE_LEN]);

// Seals inLen bytes under the sealing key and the nonce of (sealing salt, msgId), with the
// additional data ad (may be NULL with adLen 0; the security layer passes none). *outSize is the
// room at out on entry and inLen + 12 on success. out may equal in (sealed in place when the
// room allows). -1 (errno EINVAL) for a NULL ctx, in, out or outSize, an empty input, NULL ad
// with a non-zero adLen, or *outSize below inLen + 12 (errno ENOSPC).
int Aead_Seal(AeadCtx* ctx, const uint8_t* in, size_t inLen, uint16_t msgId, const uint8_t* ad,
              size_t adLen, uint8_t* out, size_t* outSize);

// Opens a sealed value (ciphertext | 12-byte tag) under the opening key and the nonce of (opening
// salt, msgId). The tag is compared in constant time (sodium_memcmp). Results:
//   0                  authentic: *outSize = inLen - 12 plain bytes at out;
//   AEAD_TAG_MISMATCH  the tag does not match: the output is wiped and *outSize set to 0;
//   -1                 refused before decrypting: NULL arguments, inLen below 13 (errno EINVAL),
//                      or *outSize below inLen - 12 (errno ENOSPC).
// out may equal in.
int Aead_Open(AeadCtx* ctx, const uint8_t* in, size_t inLen, uint16_t msgId, const uint8_t* ad,
              size_t adLen, uint8_t* out, size_t* outSize);

// The same two operations with a caller-given 12-byte nonce instead of (salt, msgId): the form in
// which GCM's published test vectors are stated. Same results and errors.
int Aead_SealWithNonce(AeadCtx* ctx, const uint8_t nonce[AEAD_NONCE_LEN], const uint8_t* in,
                       size_t inLen, const uint8_t* ad, size_t adLen, uint8_t* out,
                       size_t* outSize);
int Aead_OpenWithNonce(AeadCtx* ctx, const uint8_t nonce[AEAD_NONCE_LEN], const uint8_t* in,
                       size_t inLen, const uint8_t* ad, size_t adLen, uint8_t* out,
                       size_t* outSize);
