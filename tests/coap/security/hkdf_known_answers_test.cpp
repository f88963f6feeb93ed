// HKDF-SHA-256 against RFC 5869 appendix A.1-A.3, and X25519 against RFC 7748 section 6.1.
#include <gtest/gtest.h>

#include <cerrno>

#include "coap/hex_util.h"
#include "coap/security/coap_hkdf.h"

using coaptest::hex;
using coaptest::unhex;

namespace {

// One RFC 5869 case in hex; length is the number of output bytes, and an empty salt or info is
// passed as null with length zero.
struct HkdfCase {
  const char* name;
  const char* ikm;
  const char* salt;
  const char* info;
  size_t length;
  const char* prk;
  const char* okm;
};

// Case 3, with empty salt and info, is reused by SessionDerivationIsCase3CutTo40Bytes.
const HkdfCase kRfc5869[] = {
    {"case1_basic", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
     "f0f1f2f3f4f5f6f7f8f9", 42, "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
     "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
    {"case2_long_inputs",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
     "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
     "404142434445464748494a4b4c4d4e4f",
     "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
     "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
     "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
     "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecf"
     "d0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeef"
     "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     82, "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
     "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
     "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
     "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
    // Empty salt and empty info: the form the security layer uses.
    {"case3_empty_salt_and_info", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
     "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
     "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
};

TEST(HkdfTest, Rfc5869TestCases) {
  for (const HkdfCase& c : kRfc5869) {
    SCOPED_TRACE(c.name);
    const auto ikm = unhex(c.ikm);
    const auto salt = unhex(c.salt);
    const auto info = unhex(c.info);
    uint8_t prk[HKDF_SHA256_LEN];
    // Extract and Expand are checked one after the other, so a wrong PRK is reported before the
    // output built from it.
    ASSERT_EQ(0, Hkdf_Extract(salt.empty() ? nullptr : salt.data(), salt.size(), ikm.data(),
                              ikm.size(), prk));
    EXPECT_EQ(c.prk, hex(prk, sizeof prk));
    std::vector<uint8_t> okm(c.length);
    ASSERT_EQ(0, Hkdf_Expand(prk, info.empty() ? nullptr : info.data(), info.size(), okm.data(),
                             okm.size()));
    EXPECT_EQ(c.okm, hex(okm));
  }
}

TEST(HkdfTest, SessionDerivationIsCase3CutTo40Bytes) {
  const auto ikm = unhex(kRfc5869[2].ikm);
  uint8_t okm[SEC_OKM_LEN];
  // Hkdf derives from the input key alone with empty salt and info; its SEC_OKM_LEN bytes must
  // match the first 80 hex digits, 40 bytes, of case 3.
  ASSERT_EQ(0, Hkdf(ikm.data(), ikm.size(), okm));
  EXPECT_EQ(std::string(kRfc5869[2].okm).substr(0, 80), hex(okm, sizeof okm));
}

TEST(HkdfTest, ExpandStopsAtItsLimitAndRefusesBadArguments) {
  uint8_t prk[HKDF_SHA256_LEN] = {1};
  // One byte longer than the limit, so the call asking for HKDF_MAX_OUTPUT + 1 bytes fails on the
  // length, not for lack of room.
  std::vector<uint8_t> out(HKDF_MAX_OUTPUT + 1);
  EXPECT_EQ(0, Hkdf_Expand(prk, nullptr, 0, out.data(), HKDF_MAX_OUTPUT));
  // The counter byte would wrap past 255 blocks and repeat the key stream.
  errno = 0;
  EXPECT_EQ(-1, Hkdf_Expand(prk, nullptr, 0, out.data(), HKDF_MAX_OUTPUT + 1));
  EXPECT_EQ(EINVAL, errno);
  // Info given as null with length 5, then a request for zero output bytes, are both refused.
  EXPECT_EQ(-1, Hkdf_Expand(prk, nullptr, 5, out.data(), 10));
  EXPECT_EQ(-1, Hkdf_Expand(prk, nullptr, 0, out.data(), 0));
  uint8_t okm[SEC_OKM_LEN];
  errno = 0;
  // A null input key with length 32, and an input key of length 0, are refused; only the first
  // checks errno.
  EXPECT_EQ(-1, Hkdf(nullptr, 32, okm));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, Hkdf(prk, 0, okm));
}

TEST(X25519Test, Rfc7748SharedSecret) {
  const auto alicePriv = unhex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const auto bobPriv = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const char* alicePubHex = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
  const char* bobPubHex = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
  const char* sharedHex = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

  uint8_t alicePub[32], bobPub[32], k1[32], k2[32];
  // Each side derives its public key from its private key; both then compute the shared secret
  // from their own private key and the other's public key, and the two must match.
  ASSERT_EQ(0, PublicKeyGen(alicePriv.data(), alicePub));
  ASSERT_EQ(0, PublicKeyGen(bobPriv.data(), bobPub));
  EXPECT_EQ(alicePubHex, hex(alicePub, 32));
  EXPECT_EQ(bobPubHex, hex(bobPub, 32));
  ASSERT_EQ(0, SharedKeyGen(alicePriv.data(), bobPub, k1));
  ASSERT_EQ(0, SharedKeyGen(bobPriv.data(), alicePub, k2));
  EXPECT_EQ(sharedHex, hex(k1, 32));
  EXPECT_EQ(sharedHex, hex(k2, 32));
}

TEST(X25519Test, SmallOrderPeerKeyIsRefused) {
  const auto secret = unhex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const uint8_t zeroPoint[32] = {};
  uint8_t shared[32];
  errno = 0;
  // A small-order peer point is refused with -1 and EDOM instead of yielding a shared value.
  EXPECT_EQ(-1, SharedKeyGen(secret.data(), zeroPoint, shared));
  EXPECT_EQ(EDOM, errno);
}

}  // namespace
