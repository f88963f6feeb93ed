// AES-128-GCM with the tag cut to 12 bytes: the published GCM test cases 2-4 (McGrew and
// Viega, "The Galois/Counter Mode of Operation"), the nonce layout of the security layer, and
// what opening does with values that are short, forged or too big for the output.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "coap/hex_util.h"
#include "coap/security/coap_aead.h"

using coaptest::hex;
using coaptest::unhex;

namespace {

// One published GCM vector with every field in hex; an empty field decodes to no bytes, and the
// tests then pass a null pointer with length zero.
struct GcmCase {
  const char* name;
  const char* key;
  const char* iv;
  const char* plain;
  const char* aad;
  const char* cipher;
  const char* tag;  // the full 16-byte tag as published
};

// Shared by cases 3 and 4 and reused as the fixed key of every later test that seals by message
// id.
const char* kKey34 = "feffe9928665731c6d6a8f9467308308";
// Case 3's 64 bytes of plain text; case 4 takes its first 60 bytes, and the bit-flip test seals it
// again under another nonce.
const char* kPlain3 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
// Case 4's cipher text is this one's first 60 bytes, because GCM's counter stream depends only on
// key and IV, not on the additional data.
const char* kCipher3 =
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
    "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985";

// Only the cipher text and the first 12 bytes of each published tag are compared, since the
// layer's tags are 12 bytes long.
const GcmCase kCases[] = {
    {"case2", "00000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "0388dace60b6a392f328c2b971b2fe78",
     "ab6e47d42cec13bdf53a67b21257bddf"},
    {"case3", kKey34, "cafebabefacedbaddecaf888", kPlain3, "", kCipher3,
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    // 60 bytes of plain text and 20 bytes of additional data.
    {"case4", kKey34, "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
};

// Lets Ctx free a context through Aead_Free when it leaves scope, including when an ASSERT returns
// early from a test.
struct CtxDeleter {
  void operator()(AeadCtx* c) const { Aead_Free(c); }
};
using Ctx = std::unique_ptr<AeadCtx, CtxDeleter>;

// Passes the same key and salt for both directions, so the one context opens what it seals;
// ContextRefusesWrongLengths shows a 15- or 32-byte key and an 8-byte salt refused.
Ctx sameKeyBothWays(const std::vector<uint8_t>& key, const uint8_t salt[4]) {
  return Ctx(aead(key.data(), 16, key.data(), 16, salt, 4, salt, 4));
}

// Every backend this machine runs; the portable ones run everywhere.
std::vector<AeadBackend> availableBackends() {
  // Collects each backend whose context can be built; one that cannot run on this machine yields
  // null and is left out.
  std::vector<AeadBackend> out;
  const uint8_t k[16] = {}, s[4] = {};
  for (AeadBackend b : {AEAD_BACKEND_HARDWARE, AEAD_BACKEND_CT64, AEAD_BACKEND_CT32}) {
    Ctx ctx(Aead_WithBackend(b, k, 16, k, 16, s, 4, s, 4));
    if (ctx) out.push_back(b);
  }
  return out;
}

// Uses Aead_SealWithNonce and Aead_OpenWithNonce, which take the 12-byte IV directly instead of
// building it from salt and message id, so the published IVs can be fed in as they stand.
TEST(AeadGcmTest, SpecificationVectorsWithTruncatedTagOnEveryBackend) {
  const uint8_t salt[4] = {};
  const auto backends = availableBackends();
  ASSERT_GE(backends.size(), 2u) << "the two portable backends always exist";
  for (AeadBackend backend : backends) {
    for (const GcmCase& c : kCases) {
      SCOPED_TRACE(std::string(Aead_BackendName(backend)) + " " + c.name);
      const auto key = unhex(c.key), iv = unhex(c.iv), plain = unhex(c.plain), aad = unhex(c.aad);
      Ctx ctx(Aead_WithBackend(backend, key.data(), 16, key.data(), 16, salt, 4, salt, 4));
      ASSERT_TRUE(ctx);
      // Room is exactly plain text plus tag; size goes in as the room and comes back as the bytes
      // written, e.g. 16 plain bytes in case 2 give 28.
      std::vector<uint8_t> sealed(plain.size() + AEAD_TAG_LEN);
      size_t size = sealed.size();
      ASSERT_EQ(0, Aead_SealWithNonce(ctx.get(), iv.data(), plain.data(), plain.size(),
                                      aad.empty() ? nullptr : aad.data(), aad.size(), sealed.data(),
                                      &size));
      ASSERT_EQ(plain.size() + 12, size);
      // The tag's first 24 hex digits are its first 12 bytes, appended straight after the cipher
      // text as Seal writes them.
      EXPECT_EQ(std::string(c.cipher) + std::string(c.tag).substr(0, 24), hex(sealed));

      // Opening needs room only for the plain text; the tag is checked, not copied out.
      std::vector<uint8_t> opened(plain.size());
      size = opened.size();
      ASSERT_EQ(0, Aead_OpenWithNonce(ctx.get(), iv.data(), sealed.data(), sealed.size(),
                                      aad.empty() ? nullptr : aad.data(), aad.size(), opened.data(),
                                      &size));
      EXPECT_EQ(plain, opened);
    }
  }
}

// The backends differ in how they split the data into blocks (the hardware one works on four
// blocks at a time), so every length around those boundaries, with and without additional data,
// must give the same bytes on each, and each must open what another sealed.
TEST(AeadGcmTest, BackendsAgreeOnEveryLengthAndOpenEachOthersValues) {
  // One context per backend, all under the same key and salt {1, 2, 3, 4}, so any difference in
  // output can only come from the backend.
  const auto backends = availableBackends();
  const auto key = unhex(kKey34);
  const uint8_t salt[4] = {1, 2, 3, 4};
  std::vector<Ctx> ctxs;
  for (AeadBackend b : backends) {
    ctxs.emplace_back(Aead_WithBackend(b, key.data(), 16, key.data(), 16, salt, 4, salt, 4));
  }
  std::vector<uint8_t> plain(300), ad(37);
  // With 31 odd, i * 31 + 7 runs through all 256 byte values before repeating, so neighbouring
  // blocks never hold the same bytes.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 31 + 7);
  for (size_t i = 0; i < ad.size(); ++i) ad[i] = static_cast<uint8_t>(i * 11);
  // Lengths 1 to 300 reach every remainder modulo 64, the four-block stride; length 0 is left out
  // because sealing empty input is refused.
  for (size_t len = 1; len <= plain.size(); ++len) {
    // No additional data, one byte, exactly one block, and 37 bytes, two blocks and a partial one.
    for (size_t adLen : {size_t{0}, size_t{1}, size_t{16}, size_t{37}}) {
      SCOPED_TRACE("length " + std::to_string(len) + " ad " + std::to_string(adLen));
      const uint8_t* adp = adLen > 0 ? ad.data() : nullptr;
      std::vector<std::vector<uint8_t>> sealed;
      for (const Ctx& ctx : ctxs) {
        std::vector<uint8_t> out(len + AEAD_TAG_LEN);
        size_t size = out.size();
        // The length doubles as the message id, so each length is sealed under its own nonce; 1 to
        // 300 fit in 16 bits.
        ASSERT_EQ(0, Aead_Seal(ctx.get(), plain.data(), len, static_cast<uint16_t>(len), adp, adLen,
                               out.data(), &size));
        sealed.push_back(out);
      }
      // Every backend's bytes must equal the first backend's, tag included.
      for (size_t i = 1; i < sealed.size(); ++i) ASSERT_EQ(sealed[0], sealed[i]);
      for (size_t i = 0; i < ctxs.size(); ++i) {
        // Context i opens what the next backend sealed, wrapping around: with three backends, 0
        // opens 1's, 1 opens 2's and 2 opens 0's.
        const auto& value = sealed[(i + 1) % sealed.size()];
        std::vector<uint8_t> opened(len);
        size_t size = opened.size();
        ASSERT_EQ(0, Aead_Open(ctxs[i].get(), value.data(), value.size(),
                               static_cast<uint16_t>(len), adp, adLen, opened.data(), &size));
        ASSERT_EQ(0, std::memcmp(opened.data(), plain.data(), len));
      }
    }
  }
}

TEST(AeadGcmTest, FastestIsTheHardwareWhereItRunsAndUnknownBackendsAreRefused) {
  const uint8_t k[16] = {}, s[4] = {};
  Ctx hardware(Aead_WithBackend(AEAD_BACKEND_HARDWARE, k, 16, k, 16, s, 4, s, 4));
  const AeadBackend fastest = Aead_FastestBackend();
  // When the hardware context cannot be built, the call must have set ENOTSUP, and the fastest is
  // CT64 with 8-byte pointers, CT32 otherwise.
  if (hardware) {
    EXPECT_EQ(AEAD_BACKEND_HARDWARE, fastest);
  } else {
    EXPECT_EQ(ENOTSUP, errno);
    EXPECT_EQ(sizeof(void*) >= 8 ? AEAD_BACKEND_CT64 : AEAD_BACKEND_CT32, fastest);
  }
  EXPECT_STRNE("?", Aead_BackendName(fastest));
  // Cleared so that the ENOTSUP checked below can only come from this call.
  errno = 0;
  // 9 is none of the three backends.
  EXPECT_EQ(nullptr, Aead_WithBackend(static_cast<AeadBackend>(9), k, 16, k, 16, s, 4, s, 4));
  EXPECT_EQ(ENOTSUP, errno);
  // Lengths are checked before the backend.
  EXPECT_EQ(nullptr, Aead_WithBackend(static_cast<AeadBackend>(9), k, 15, k, 16, s, 4, s, 4));
  EXPECT_EQ(EINVAL, errno);
}

TEST(AeadGcmTest, NonceIsSaltThenMessageIdLittleEndianThenZeros) {
  const uint8_t salt[4] = {0xca, 0xfe, 0xba, 0xbe};
  uint8_t nonce[12];
  Aead_Nonce(salt, 0x1234, nonce);
  // 4 salt bytes, then message id 0x1234 low byte first (34 12), then six zero bytes: 12 in all.
  EXPECT_EQ("cafebabe3412000000000000", hex(nonce, 12));

  // Sealing by message id gives what an independent AES-GCM gives under that nonce.
  Ctx ctx = sameKeyBothWays(unhex(kKey34), salt);
  // Sealed as 13 bytes without the terminating NUL, so the result is 13 + 12 = 25 bytes, 50 hex
  // digits.
  const char text[] = "/device/seqno";
  uint8_t out[64];
  size_t size = sizeof out;
  ASSERT_EQ(0, Aead_Seal(ctx.get(), reinterpret_cast<const uint8_t*>(text), 13, 0x1234, nullptr, 0,
                         out, &size));
  EXPECT_EQ("24bc46c66860dea82d85bb312474fc8f11c29e5dfe81a3fa1a", hex(out, size));
}

TEST(AeadGcmTest, DirectionsUseTheirOwnKeysAndSalts) {
  const auto k1 = unhex("000102030405060708090a0b0c0d0e0f");
  const auto k2 = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const uint8_t iv1[4] = {1, 2, 3, 4}, iv2[4] = {5, 6, 7, 8};
  // A client seals with k2/iv2 and opens with k1/iv1; its server the other way round.
  Ctx client(aead(k1.data(), 16, k2.data(), 16, iv1, 4, iv2, 4));
  Ctx server(aead(k2.data(), 16, k1.data(), 16, iv2, 4, iv1, 4));
  const uint8_t msg[] = "hello";
  uint8_t sealed[32], opened[32];
  size_t n = sizeof sealed, m = sizeof opened;
  // Both sides must give the same message id, 77, since it goes into the nonce.
  ASSERT_EQ(0, Aead_Seal(client.get(), msg, 5, 77, nullptr, 0, sealed, &n));
  ASSERT_EQ(0, Aead_Open(server.get(), sealed, n, 77, nullptr, 0, opened, &m));
  EXPECT_EQ(0, std::memcmp(msg, opened, 5));
  // The client cannot open its own direction, and another message id is another nonce.
  m = sizeof opened;
  EXPECT_EQ(AEAD_TAG_MISMATCH, Aead_Open(client.get(), sealed, n, 77, nullptr, 0, opened, &m));
  m = sizeof opened;
  EXPECT_EQ(AEAD_TAG_MISMATCH, Aead_Open(server.get(), sealed, n, 78, nullptr, 0, opened, &m));
}

TEST(AeadGcmTest, EveryFlippedBitIsRejectedAndTheOutputWiped) {
  const uint8_t salt[4] = {9, 9, 9, 9};
  Ctx ctx = sameKeyBothWays(unhex(kKey34), salt);
  const auto plain = unhex(kPlain3);
  // 64 plain bytes plus the 12-byte tag: 76 bytes, so the loop below flips 608 bits, covering
  // cipher text and tag alike.
  std::vector<uint8_t> sealed(plain.size() + 12);
  size_t size = sealed.size();
  ASSERT_EQ(0,
            Aead_Seal(ctx.get(), plain.data(), plain.size(), 5, nullptr, 0, sealed.data(), &size));
  for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    auto forged = sealed;
    forged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    // Filled with 0xAA so the test can see that a failed open zeroes the whole output and reports
    // size 0.
    std::vector<uint8_t> out(plain.size(), 0xAA);
    size_t outSize = out.size();
    ASSERT_EQ(AEAD_TAG_MISMATCH, Aead_Open(ctx.get(), forged.data(), forged.size(), 5, nullptr, 0,
                                           out.data(), &outSize))
        << "bit " << bit;
    EXPECT_EQ(0u, outSize);
    EXPECT_EQ(std::vector<uint8_t>(plain.size(), 0), out);
  }
}

TEST(AeadGcmTest, InPlaceSealAndOpen) {
  const uint8_t salt[4] = {};
  Ctx ctx = sameKeyBothWays(unhex(kKey34), salt);
  // One buffer is both input and output: 1024 bytes of plain text plus 12 of room for the tag;
  // size goes 1036 after sealing and back to 1024 after opening.
  std::vector<uint8_t> buf(1024 + 12);
  for (size_t i = 0; i < 1024; ++i) buf[i] = static_cast<uint8_t>(i * 7);
  const std::vector<uint8_t> plain(buf.begin(), buf.begin() + 1024);
  size_t size = buf.size();
  ASSERT_EQ(0, Aead_Seal(ctx.get(), buf.data(), 1024, 1, nullptr, 0, buf.data(), &size));
  ASSERT_EQ(0, Aead_Open(ctx.get(), buf.data(), size, 1, nullptr, 0, buf.data(), &size));
  EXPECT_EQ(1024u, size);
  EXPECT_EQ(plain, std::vector<uint8_t>(buf.begin(), buf.begin() + 1024));
}

// inLen bytes of the zeroed input are passed with outRoom as the room; err is checked only when
// result is -1.
struct RefusalCase {
  const char* name;
  bool seal;
  size_t inLen;
  size_t outRoom;
  int result;
  int err;
};

TEST(AeadGcmTest, RefusalsBeforeAnyWork) {
  const uint8_t salt[4] = {};
  Ctx ctx = sameKeyBothWays(unhex(kKey34), salt);
  // Sealing 10 bytes needs 10 + 12 = 22; 12 bytes to open are a bare tag with no text; 13 pass the
  // length checks and fail on the tag; opening 20 gives 8 bytes, so room 7 is one short.
  const RefusalCase cases[] = {
      {"seal_empty_input", true, 0, 64, -1, EINVAL},
      {"seal_room_one_short", true, 10, 21, -1, ENOSPC},
      {"seal_room_exact", true, 10, 22, 0, 0},
      {"open_tag_only_12_bytes", false, 12, 64, -1, EINVAL},
      {"open_13_bytes_forged", false, 13, 64, AEAD_TAG_MISMATCH, 0},
      {"open_room_one_short", false, 20, 7, -1, ENOSPC},
  };
  uint8_t in[64] = {}, out[64];
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    size_t room = c.outRoom;
    // Reset each time, since cases that succeed or fail on the tag are not expected to set errno.
    errno = 0;
    const int rc = c.seal ? Aead_Seal(ctx.get(), in, c.inLen, 0, nullptr, 0, out, &room)
                          : Aead_Open(ctx.get(), in, c.inLen, 0, nullptr, 0, out, &room);
    EXPECT_EQ(c.result, rc);
    if (c.result == -1) {
      EXPECT_EQ(c.err, errno);
    }
  }
  size_t room = sizeof out;
  // A null context, then additional data given as null with length 3, are both refused.
  EXPECT_EQ(-1, Aead_Seal(nullptr, in, 5, 0, nullptr, 0, out, &room));
  EXPECT_EQ(-1, Aead_Seal(ctx.get(), in, 5, 0, nullptr, 3, out, &room));
}

TEST(AeadGcmTest, ContextRefusesWrongLengths) {
  const uint8_t k[16] = {}, s[4] = {};
  errno = 0;
  // Only the first refusal checks errno; the others check just the null result.
  EXPECT_EQ(nullptr, aead(k, 15, k, 16, s, 4, s, 4));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(nullptr, aead(k, 16, k, 32, s, 4, s, 4));
  EXPECT_EQ(nullptr, aead(k, 16, k, 16, s, 8, s, 4));
  EXPECT_EQ(nullptr, aead(nullptr, 16, k, 16, s, 4, s, 4));
  // Freeing null must be accepted without effect.
  Aead_Free(nullptr);
}

}  // namespace
