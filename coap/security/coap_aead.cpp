/*
 * Seals and opens payloads with AES-GCM through BearSSL, using a context that holds a separate
 * key, salt and GCM state for each direction (open for incoming, seal for outgoing). The backend
 * (hardware, ct64 or ct32) is chosen once when the context is made, and both directions are
 * initialised over it. Aead_Seal and Aead_Open build the nonce from the direction's salt and the
 * CoAP message id, then run GCM over a buffer that may be the input itself. Sealing appends the
 * tag and opening checks it. Aead_Free wipes the whole context.
 */
#include "coap/security/coap_aead.h"

#include <bearssl.h>
#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "coap/support/coap_require.h"

namespace {

// The two halves of GCM a backend is made of.
struct Backend {
  const br_block_ctr_class* ctr;  // NULL: not available here
  br_ghash ghash;
};

// Word size is judged by pointer width, which decides between the ct64 and ct32 code when no
// hardware backend exists.
constexpr bool k64BitCpu = sizeof(void*) >= 8;

// A pair is returned only when both the AES-CTR and the GHASH half of the same instruction family
// are present. Otherwise both halves are NULL, which Aead_WithBackend reports as ENOTSUP.
Backend hardwareBackend() {
  // Each getter answers NULL when BearSSL was built without that code or the CPU lacks the
  // instructions (checked at run time by BearSSL itself).
  if (const br_block_ctr_class* ctr = br_aes_x86ni_ctr_get_vtable()) {
    if (br_ghash ghash = br_ghash_pclmul_get()) return {ctr, ghash};
  }
  if (const br_block_ctr_class* ctr = br_aes_pwr8_ctr_get_vtable()) {
    if (br_ghash ghash = br_ghash_pwr8_get()) return {ctr, ghash};
  }
  return {nullptr, nullptr};
}

// AEAD_BACKEND_FASTEST maps to a NULL pair here, so callers resolve it to a concrete backend
// first, as Aead_WithBackend does.
Backend backendOf(AeadBackend which) {
  switch (which) {
    case AEAD_BACKEND_HARDWARE:
      return hardwareBackend();
    case AEAD_BACKEND_CT64:
      return {&br_aes_ct64_ctr_vtable, br_ghash_ctmul64};
    case AEAD_BACKEND_CT32:
      return {&br_aes_ct_ctr_vtable, br_ghash_ctmul};
    case AEAD_BACKEND_FASTEST:
      break;
  }
  return {nullptr, nullptr};
}

AeadBackend pickFastest() {
  if (backendOf(AEAD_BACKEND_HARDWARE).ctr != nullptr) return AEAD_BACKEND_HARDWARE;
  // The 64-bit code splits AES into 64-bit words; on a 32-bit CPU it is slower than ct.
  return k64BitCpu ? AEAD_BACKEND_CT64 : AEAD_BACKEND_CT32;
}

// One direction: the AES key schedule and the GCM state that runs over it. br_gcm_context keeps
// a pointer to `aes`, so a direction never moves after direction_init.
struct AeadDirection {
  br_aes_gen_ctr_keys aes;
  br_gcm_context gcm;
};

void direction_init(AeadDirection* d, const Backend& backend, const uint8_t key[AEAD_KEY_LEN]) {
  backend.ctr->init(&d->aes.vtable, key, AEAD_KEY_LEN);
  br_gcm_init(&d->gcm, &d->aes.vtable, backend.ghash);
}

// Starts one GCM run: nonce, additional data, then the switch to the payload.
void direction_start(AeadDirection* d, const uint8_t nonce[AEAD_NONCE_LEN], const uint8_t* ad,
                     size_t adLen) {
  br_gcm_reset(&d->gcm, nonce, AEAD_NONCE_LEN);
  if (adLen > 0) br_gcm_aad_inject(&d->gcm, ad, adLen);
  br_gcm_flip(&d->gcm);
}

}  // namespace

// Both direction key schedules live inside this heap block, and each gcm points at its own aes. So
// a context is only used where calloc placed it, never copied.
struct AeadCtx {
  uint8_t openKey[AEAD_KEY_LEN];
  uint8_t sealKey[AEAD_KEY_LEN];
  uint8_t openSalt[AEAD_SALT_LEN];
  uint8_t sealSalt[AEAD_SALT_LEN];
  AeadDirection open;
  AeadDirection seal;
};

// Computed on the first call only; later calls return the cached choice.
AeadBackend Aead_FastestBackend() {
  static const AeadBackend fastest = pickFastest();
  return fastest;
}

const char* Aead_BackendName(AeadBackend backend) {
  switch (backend) {
    case AEAD_BACKEND_FASTEST:
      return "fastest";
    case AEAD_BACKEND_HARDWARE:
      return "hardware";
    case AEAD_BACKEND_CT64:
      return "ct64";
    case AEAD_BACKEND_CT32:
      return "ct32";
  }
  return "?";
}

AeadCtx* Aead_WithBackend(AeadBackend backend, const uint8_t* openKey, size_t openKeyLen,
                          const uint8_t* sealKey, size_t sealKeyLen, const uint8_t* openSalt,
                          size_t openSaltLen, const uint8_t* sealSalt, size_t sealSaltLen) {
  // Key and salt lengths must match the fixed sizes exactly; any other length fails here.
  COAP_REQUIRE(openKey != nullptr && sealKey != nullptr && openSalt != nullptr &&
                   sealSalt != nullptr && openKeyLen == AEAD_KEY_LEN &&
                   sealKeyLen == AEAD_KEY_LEN && openSaltLen == AEAD_SALT_LEN &&
                   sealSaltLen == AEAD_SALT_LEN,
               nullptr);
  const Backend code = backendOf(backend == AEAD_BACKEND_FASTEST ? Aead_FastestBackend() : backend);
  // Reached, for example, when AEAD_BACKEND_HARDWARE is asked for on a CPU without AES-NI/PCLMUL
  // or POWER8 support.
  if (code.ctr == nullptr || code.ghash == nullptr) {
    errno = ENOTSUP;
    return nullptr;
  }
  auto* ctx = static_cast<AeadCtx*>(std::calloc(1, sizeof(AeadCtx)));
  if (ctx == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  std::memcpy(ctx->openKey, openKey, AEAD_KEY_LEN);
  std::memcpy(ctx->sealKey, sealKey, AEAD_KEY_LEN);
  std::memcpy(ctx->openSalt, openSalt, AEAD_SALT_LEN);
  std::memcpy(ctx->sealSalt, sealSalt, AEAD_SALT_LEN);
  direction_init(&ctx->open, code, ctx->openKey);
  direction_init(&ctx->seal, code, ctx->sealKey);
  return ctx;
}

AeadCtx* aead(const uint8_t* openKey, size_t openKeyLen, const uint8_t* sealKey, size_t sealKeyLen,
              const uint8_t* openSalt, size_t openSaltLen, const uint8_t* sealSalt,
              size_t sealSaltLen) {
  return Aead_WithBackend(AEAD_BACKEND_FASTEST, openKey, openKeyLen, sealKey, sealKeyLen, openSalt,
                          openSaltLen, sealSalt, sealSaltLen);
}

void Aead_Free(AeadCtx* ctx) {
  if (ctx == nullptr) return;
  // Keys, salts and expanded key schedules are all zeroed before the memory is released.
  sodium_memzero(ctx, sizeof(AeadCtx));
  std::free(ctx);
}

// Example: msgId 0x1234 puts 0x34 at index 4 and 0x12 at index 5. Nonce bytes not covered by the
// salt or these two stay zero.
void Aead_Nonce(const uint8_t salt[AEAD_SALT_LEN], uint16_t msgId, uint8_t nonce[AEAD_NONCE_LEN]) {
  std::memset(nonce, 0, AEAD_NONCE_LEN);
  std::memcpy(nonce, salt, AEAD_SALT_LEN);
  nonce[4] = static_cast<uint8_t>(msgId & 0xff);
  nonce[5] = static_cast<uint8_t>(msgId >> 8);
}

int Aead_SealWithNonce(AeadCtx* ctx, const uint8_t nonce[AEAD_NONCE_LEN], const uint8_t* in,
                       size_t inLen, const uint8_t* ad, size_t adLen, uint8_t* out,
                       size_t* outSize) {
  COAP_REQUIRE(ctx != nullptr && nonce != nullptr && in != nullptr && out != nullptr &&
                   outSize != nullptr && inLen != 0 && (ad != nullptr || adLen == 0),
               -1);
  // The check is split in two so the subtraction cannot wrap. With a 16-byte tag, *outSize 20 and
  // inLen 5 give 4 < 5, so ENOSPC.
  if (*outSize < AEAD_TAG_LEN || *outSize - AEAD_TAG_LEN < inLen) {
    errno = ENOSPC;
    return -1;
  }
  // memmove lets out overlap or equal in, because GCM then encrypts out in place.
  std::memmove(out, in, inLen);
  direction_start(&ctx->seal, nonce, ad, adLen);
  br_gcm_run(&ctx->seal.gcm, 1, out, inLen);
  uint8_t tag[16];
  br_gcm_get_tag(&ctx->seal.gcm, tag);
  std::memcpy(out + inLen, tag, AEAD_TAG_LEN);
  sodium_memzero(tag, sizeof tag);
  *outSize = inLen + AEAD_TAG_LEN;
  return 0;
}

int Aead_OpenWithNonce(AeadCtx* ctx, const uint8_t nonce[AEAD_NONCE_LEN], const uint8_t* in,
                       size_t inLen, const uint8_t* ad, size_t adLen, uint8_t* out,
                       size_t* outSize) {
  // At least one byte of ciphertext is required, which matches the seal side's refusal of empty
  // input.
  COAP_REQUIRE(ctx != nullptr && nonce != nullptr && in != nullptr && out != nullptr &&
                   outSize != nullptr && inLen > AEAD_TAG_LEN && (ad != nullptr || adLen == 0),
               -1);
  const size_t plainLen = inLen - AEAD_TAG_LEN;
  if (*outSize < plainLen) {
    errno = ENOSPC;
    return -1;
  }
  // Keep the received tag before the output (which may overlap the input) is written.
  uint8_t received[AEAD_TAG_LEN];
  std::memcpy(received, in + plainLen, AEAD_TAG_LEN);
  std::memmove(out, in, plainLen);
  direction_start(&ctx->open, nonce, ad, adLen);
  // GCM decrypts in place and computes the tag over the ciphertext, so the tag is ready once the
  // run ends.
  br_gcm_run(&ctx->open.gcm, 0, out, plainLen);
  uint8_t tag[16];
  br_gcm_get_tag(&ctx->open.gcm, tag);
  // sodium_memcmp compares in constant time, so timing does not reveal how many tag bytes matched.
  const bool authentic = sodium_memcmp(tag, received, AEAD_TAG_LEN) == 0;
  sodium_memzero(tag, sizeof tag);
  // On a mismatch the decrypted bytes are wiped and *outSize is set to 0, so a caller never gets
  // unauthenticated plaintext.
  if (!authentic) {
    sodium_memzero(out, plainLen);
    *outSize = 0;
    return AEAD_TAG_MISMATCH;
  }
  *outSize = plainLen;
  return 0;
}

int Aead_Seal(AeadCtx* ctx, const uint8_t* in, size_t inLen, uint16_t msgId, const uint8_t* ad,
              size_t adLen, uint8_t* out, size_t* outSize) {
  COAP_REQUIRE(ctx != nullptr, -1);
  uint8_t nonce[AEAD_NONCE_LEN];
  // Sealing uses the seal salt and seal key, while Aead_Open below uses the open pair. A message
  // id therefore gives different nonces in the two directions.
  Aead_Nonce(ctx->sealSalt, msgId, nonce);
  return Aead_SealWithNonce(ctx, nonce, in, inLen, ad, adLen, out, outSize);
}

int Aead_Open(AeadCtx* ctx, const uint8_t* in, size_t inLen, uint16_t msgId, const uint8_t* ad,
              size_t adLen, uint8_t* out, size_t* outSize) {
  COAP_REQUIRE(ctx != nullptr, -1);
  uint8_t nonce[AEAD_NONCE_LEN];
  Aead_Nonce(ctx->openSalt, msgId, nonce);
  return Aead_OpenWithNonce(ctx, nonce, in, inLen, ad, adLen, out, outSize);
}
