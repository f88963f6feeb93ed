/*
 * Checks the signed-message builders against a fixture that @ton/core produced from the same
 * inputs and seeds: body cells, envelope digests, signatures and returned records must match byte
 * for byte. The builders take a Signer callback, and SeedSigner supplies one that counts its calls
 * and keeps the digest it last signed, so tests can see both what was signed and whether signing
 * happened at all. The digest is also rebuilt with signedEnvelopeHash from the parsed inputs,
 * which checks it apart from the signer. Later cases pin the envelope's bit layout, show that each
 * input reaches the digest, and fix the order in which bad inputs are refused, with input checks
 * coming before the Signer is called.
 */
#include "ton/messages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ton_test_support.h"

namespace {

using namespace infrastructure::ton;
using nlohmann::json;
using tontest::hexOf;
using tontest::SeedSigner;
using tontest::thrown;

// Copies each tariff field from its fixture object; at() throws on a missing key, so an incomplete
// entry fails instead of leaving a default.
ChargeTariff tariffOf(const json& t) {
  ChargeTariff tariff;
  tariff.fee = t.at("fee");
  tariff.period = t.at("period");
  tariff.profitShare = t.at("profitShare");
  tariff.validUntil = t.at("validUntil");
  tariff.minBalance = t.at("minBalance");
  tariff.signature = t.at("signature");
  return tariff;
}

// The fixture holds 64-bit values as decimal strings; stoull parses them and throws on text that
// does not start with a number.
uint64_t u64(const json& text) { return std::stoull(text.get<std::string>()); }

// The body cell our code builds for a fixture case.
std::shared_ptr<Cell> bodyOf(const json& c) {
  // An unknown kind throws, so a fixture entry of a new kind fails the test rather than being
  // skipped.
  const std::string kind = c.at("kind");
  if (kind == "charge") return chargeBody(u64(c.at("queryId")), tariffOf(c.at("tariff")));
  if (kind == "setNode") return setNodeBody(parseAddress(c.at("nodeAddress")));
  if (kind == "reportStart") return reportStartBody(c.at("version"));
  if (kind == "registerInfo") return registerInfoBody(c.at("dtype"), c.at("version"));
  throw std::runtime_error("unknown kind " + kind);
}

// The four signed messages that @ton/core rebuilt from the same inputs and signed with the same
// seeds: body cells, envelope digests, signatures and records agree byte for byte.
TEST(MessagesFixture, SignedMessagesAgreeWithTonCore) {
  const auto& messages = tontest::messagesFixture().at("messages");
  std::set<std::string> kinds;
  for (size_t i = 0; i < messages.size(); ++i) {
    const json& c = messages[i];
    const std::string kind = c.at("kind");
    kinds.insert(kind);
    SCOPED_TRACE("message #" + std::to_string(i) + " (" + kind + ")");

    tontest::expectCellEquals(*bodyOf(c), c.at("body"));

    // The seed must derive the fixture's public key before anything signed with it is compared.
    SeedSigner seed(c.at("seed"));
    ASSERT_EQ(seed.publicKeyHex(), c.at("publicKey").get<std::string>());
    const std::string contract = c.at("contract");
    const std::string key = c.at("publicKey");
    const uint64_t seqno = u64(c.at("seqno"));
    const uint32_t validUntil = c.at("validUntil");
    const std::string signature = c.at("signature");

    if (kind == "charge") {
      const ChargeTariff tariff = tariffOf(c.at("tariff"));
      const uint64_t queryId = u64(c.at("queryId"));
      // The expected record holds the fixture's signature, so equality checks the signature bytes
      // together with the echoed inputs.
      const SignedCharge want{contract, key, seqno, validUntil, signature, queryId, tariff};
      EXPECT_EQ(buildSignedCharge(contract, key, queryId, tariff, seqno, validUntil, seed.signer()),
                want);
      // The charge inner hash must equal the hash the fixture lists for the body cell.
      EXPECT_EQ(hexOf(chargeInnerHash(queryId, tariff)), c.at("body").at("hash"));
    } else if (kind == "setNode") {
      const std::string node = c.at("nodeAddress");
      const SignedSetNode want{contract, node, key, seqno, validUntil, signature};
      EXPECT_EQ(buildSignedSetNode(contract, node, key, seqno, validUntil, seed.signer()), want);
    } else if (kind == "reportStart") {
      const std::string version = c.at("version");
      const SignedReportStart want{contract, version, key, seqno, validUntil, signature};
      EXPECT_EQ(buildSignedReportStart(contract, version, key, seqno, validUntil, seed.signer()),
                want);
    } else {
      const std::string dtype = c.at("dtype");
      const std::string version = c.at("version");
      const SignedRegisterInfo want{contract, dtype, version, key, seqno, validUntil, signature};
      EXPECT_EQ(
          buildSignedRegisterInfo(contract, dtype, version, key, seqno, validUntil, seed.signer()),
          want);
    }
    // The SeedSigner is made fresh for each message, so a count of one shows each builder signs
    // exactly once.
    EXPECT_EQ(seed.calls, 1);
    EXPECT_EQ(hexOf(seed.lastDigest), c.at("envelopeHash"));
    // 88 characters is the base64 length of 64 bytes: 22 groups of four, the last one padded.
    EXPECT_EQ(signature.size(), 88u);

    // Rebuilt from the parsed address, decoded key and the body's hash without the signer, so the
    // envelope hash is checked apart from what the builder passed to it.
    const auto digest = signedEnvelopeHash(parseAddress(contract), hex_decode_fixed(key), seqno,
                                           validUntil, bodyOf(c)->hash());
    EXPECT_EQ(hexOf(digest), c.at("envelopeHash"));
  }
  // All four kinds must appear, so a fixture that lost one fails here.
  EXPECT_EQ(kinds, (std::set<std::string>{"charge", "setNode", "reportStart", "registerInfo"}));
}

// --- inputs for the hand-written cases ---

const std::string kContract = "0:bb69a620a4468fdd14fb4fad9d9f25c6a2d22ebb01c7fb67417625080fd7d932";
const std::string kNode = "-1:1111111111111111111111111111111111111111111111111111111111111111";
const std::string kSeed = "0101010101010101010101010101010101010101010101010101010101010101";

// Fixed charge tariff: fee and minBalance as decimal strings, and a signature of 64 bytes of 0x42
// in base64, the length chargeInnerHash requires.
ChargeTariff sampleTariff() {
  ChargeTariff t;
  t.fee = "1000000000";
  t.period = 2592000;
  t.profitShare = 30;
  t.validUntil = 1700086400;
  t.minBalance = "500000000";
  std::vector<uint8_t> sig(64, 0x42);
  t.signature = base64_encode(sig.data(), sig.size());
  return t;
}

// Returns the digest as a vector so it compares directly with SeedSigner::lastDigest and with
// other digests.
std::vector<uint8_t> digestOf(const StdAddress& contract, const std::string& keyHex, uint64_t seqno,
                              uint32_t validUntil, const std::array<uint8_t, 32>& inner) {
  const auto d = signedEnvelopeHash(contract, hex_decode_fixed(keyHex), seqno, validUntil, inner);
  return {d.begin(), d.end()};
}

TEST(SignedEnvelope, LayoutAndNegativeWorkchainByte) {
  const auto key = hex_decode_fixed(std::string(64, 'a'));
  std::array<uint8_t, 32> inner{};
  inner.fill(0x33);
  const auto root = signedEnvelope(parseAddress(kNode), key, 5, 7, inner);
  // 523 bits = 3 prefix bits + 8 workchain bits + 256 address-hash bits + 256 more; seqno,
  // validUntil and inner hash sit in the single referenced cell.
  ASSERT_EQ(root->bitLength(), 523u);
  ASSERT_EQ(root->refs().size(), 1u);
  // 100 11111111 0001... : workchain -1 travels as the byte 0xff.
  EXPECT_EQ(root->data()[0], 0x9f);
  // The workchain byte straddles two bytes: 0x9f is the 100 prefix plus its top five 1 bits, and
  // 0xe2 is its last three 1 bits followed by 00010, the top of the hash's first byte 0x11.
  EXPECT_EQ(root->data()[1], 0xe2);
  const auto& terms = *root->refs()[0];
  // 352 bits = 64 for seqno 5, 32 for validUntil 7 and 256 for the inner hash, written big-endian
  // as the hex shows.
  EXPECT_EQ(terms.bitLength(), 352u);
  EXPECT_TRUE(terms.refs().empty());
  EXPECT_EQ(hexOf(terms.data()),
            "0000000000000005"
            "00000007" +
                std::string(64, '3'));
}

// The digest binds every field: changing any one of them changes it.
TEST(SignedEnvelope, DigestChangesWithEveryField) {
  const std::string key = std::string(64, 'a');
  const StdAddress contract = parseAddress(kContract);
  const auto inner = chargeInnerHash(1, sampleTariff());
  // The base digest; each call below changes a single input by the smallest step.
  const auto base = digestOf(contract, key, 9, 100, inner);

  StdAddress otherWorkchain = contract;
  otherWorkchain.workchain = -1;
  StdAddress otherHash = contract;
  otherHash.hash[31] ^= 1;
  auto otherInner = inner;
  otherInner[0] ^= 0x80;
  EXPECT_NE(digestOf(otherWorkchain, key, 9, 100, inner), base);
  EXPECT_NE(digestOf(otherHash, key, 9, 100, inner), base);
  // This key differs from `key` only in its last hex digit.
  EXPECT_NE(digestOf(contract, std::string(63, 'a') + "b", 9, 100, inner), base);
  EXPECT_NE(digestOf(contract, key, 10, 100, inner), base);
  EXPECT_NE(digestOf(contract, key, 9, 101, inner), base);
  EXPECT_NE(digestOf(contract, key, 9, 100, otherInner), base);

  // Every field of the Charge body reaches the inner hash.
  const auto tariff = sampleTariff();
  std::vector<ChargeTariff> variants(6, tariff);
  variants[0].fee = "1000000001";
  variants[1].period += 1;
  variants[2].profitShare += 1;
  variants[3].validUntil += 1;
  variants[4].minBalance = "500000001";
  std::vector<uint8_t> sig(64, 0x42);
  sig[63] = 0x43;
  variants[5].signature = base64_encode(sig.data(), sig.size());
  // The base tariff under queryIds 1 and 2 plus six variants make 8 inputs, and 8 distinct hashes
  // mean no field is ignored.
  std::set<std::string> hashes = {hexOf(chargeInnerHash(1, tariff)),
                                  hexOf(chargeInnerHash(2, tariff))};
  for (const auto& v : variants) hashes.insert(hexOf(chargeInnerHash(1, v)));
  EXPECT_EQ(hashes.size(), 8u);

  // The text bodies keep their fields apart: the same bytes in the other reference differ.
  EXPECT_NE(registerInfoBody("a", "b")->hash(), registerInfoBody("b", "a")->hash());
  // Joined together, "" + "ab" and "a" + "b" would be the same bytes; differing hashes show the
  // two texts are kept apart.
  EXPECT_NE(registerInfoBody("", "ab")->hash(), registerInfoBody("a", "b")->hash());
  EXPECT_NE(reportStartBody("1.0")->hash(), reportStartBody("1.1")->hash());
}

TEST(BuildSigned, RecordCarriesInputsAndBase64Signature) {
  SeedSigner seed(kSeed);
  const std::string key = seed.publicKeyHex();
  const auto tariff = sampleTariff();
  const SignedCharge charge =
      buildSignedCharge(kContract, key, 1700000000, tariff, 42, 1700000300, seed.signer());
  EXPECT_EQ(charge.contract, kContract);
  EXPECT_EQ(charge.publicKey, key);
  EXPECT_EQ(charge.seqno, 42u);
  EXPECT_EQ(charge.validUntil, 1700000300u);
  EXPECT_EQ(charge.queryId, 1700000000u);
  EXPECT_EQ(charge.tariff, tariff);
  ASSERT_EQ(charge.signature.size(), 88u);
  // 64 bytes are 21 full groups of three plus one byte, which base64 ends with "==".
  EXPECT_EQ(charge.signature.substr(86), "==");
  const auto sig = base64_decode(charge.signature);
  ASSERT_EQ(sig.size(), 64u);
  // libsodium's detached check returns 0 only when the signature matches the digest under the
  // seed's public key.
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), seed.lastDigest.data(), seed.lastDigest.size(),
                                        seed.publicKey.data()),
            0);
  // The digest the signer received equals one rebuilt from the inputs, so the signed bytes are the
  // envelope hash itself.
  EXPECT_EQ(seed.lastDigest, digestOf(parseAddress(kContract), key, 42, 1700000300,
                                      chargeInnerHash(1700000000, tariff)));
}

// Texts too long for a reference cell are refused with the builder's name, before any
// signing; 127 bytes still go.
TEST(BuildSigned, RefusesTextsOver127BytesBeforeSigning) {
  SeedSigner seed(kSeed);
  const std::string key = seed.publicKeyHex();
  const std::string ok(127, 'v');
  const std::string tooLong(128, 'v');
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"report version",
       [&] { buildSignedReportStart(kContract, tooLong, key, 1, 2, seed.signer()); },
       "invalid_argument: buildSignedReportStart: version text exceeds 127 bytes"},
      {"register dtype",
       [&] { buildSignedRegisterInfo(kContract, tooLong, ok, key, 1, 2, seed.signer()); },
       "invalid_argument: buildSignedRegisterInfo: device type text exceeds 127 bytes"},
      {"register version",
       [&] { buildSignedRegisterInfo(kContract, ok, tooLong, key, 1, 2, seed.signer()); },
       "invalid_argument: buildSignedRegisterInfo: version text exceeds 127 bytes"},
      {"register version far too long",
       [&] {
         buildSignedRegisterInfo(kContract, "", std::string(5000, 'x'), key, 1, 2, seed.signer());
       },
       "invalid_argument: buildSignedRegisterInfo: version text exceeds 127 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thrown(c.call), c.error);
  }
  // No refused call reached the signer, so the length checks run before signing.
  EXPECT_EQ(seed.calls, 0);

  EXPECT_NO_THROW(buildSignedReportStart(kContract, ok, key, 1, 2, seed.signer()));
  EXPECT_NO_THROW(buildSignedRegisterInfo(kContract, ok, ok, key, 1, 2, seed.signer()));
  // The two accepted calls sign once each.
  EXPECT_EQ(seed.calls, 2);
}

// Failures in the order the builders check: addresses, key, body, Signer, signature size.
TEST(BuildSigned, RefusesBadInputsInOrder) {
  SeedSigner seed(kSeed);
  const std::string key = seed.publicKeyHex();
  // A default Signer is empty, and calling it throws std::bad_function_call; cases that must fail
  // earlier pass it, so reaching the signer would give the wrong message.
  const Signer empty;
  // short63 and long65 return wrong lengths to reach the size check that follows signing.
  const Signer short63 = [](const std::vector<uint8_t>&) { return std::vector<uint8_t>(63, 1); };
  const Signer long65 = [](const std::vector<uint8_t>&) { return std::vector<uint8_t>(65, 1); };
  const Signer throwing = [](const std::vector<uint8_t>&) -> std::vector<uint8_t> {
    throw std::runtime_error("SodiumCrypto::sign: keys not initialised");
  };
  auto tariff = sampleTariff();
  auto badTariff = tariff;
  std::vector<uint8_t> sig63(63, 0x42);
  badTariff.signature = base64_encode(sig63.data(), sig63.size());
  badTariff.fee = "not a number";  // the signature is looked at first
  auto badFee = tariff;
  // This value is 2^128, one past the largest uint128.
  badFee.fee = "340282366920938463463374607431768211456";
  auto badMin = tariff;
  badMin.minBalance = "-5";
  // 62 hex digits decode to 31 bytes, one short of a key.
  const std::string key31 = key.substr(0, 62);
  // Workchain 1000 lies outside the -128..127 range parseAddress accepts.
  const std::string badContract = "1000:" + std::string(64, '0');

  struct Case {
    const char* name;
    std::function<void()> call;
    std::string error;
  };
  // Where a case breaks two inputs, the expected message names the one checked first; thrown()
  // renders the exception's kind, then its message.
  const std::vector<Case> cases = {
      {"charge: contract before key",
       [&] { buildSignedCharge("0:00", key31, 1, tariff, 1, 2, empty); },
       "invalid_argument: parseAddress: raw hash must be 32 bytes"},
      {"charge: workchain out of range",
       [&] { buildSignedCharge(badContract, key, 1, tariff, 1, 2, seed.signer()); },
       "invalid_argument: parseAddress: workchain out of range -128..127: 1000"},
      {"charge: short key", [&] { buildSignedCharge(kContract, key31, 1, tariff, 1, 2, empty); },
       "invalid_argument: buildSignedCharge: public key must be 32 bytes"},
      {"charge: key not hex",
       [&] { buildSignedCharge(kContract, std::string(64, 'g'), 1, tariff, 1, 2, empty); },
       "invalid_argument: hex_decode: invalid char 'g'"},
      {"charge: key before tariff",
       [&] { buildSignedCharge(kContract, key31, 1, badTariff, 1, 2, empty); },
       "invalid_argument: buildSignedCharge: public key must be 32 bytes"},
      {"charge: tariff signature before amounts",
       [&] { buildSignedCharge(kContract, key, 1, badTariff, 1, 2, empty); },
       "invalid_argument: chargeInnerHash: tariff signature must be 64 bytes"},
      {"charge: fee over 128 bits",
       [&] { buildSignedCharge(kContract, key, 1, badFee, 1, 2, seed.signer()); },
       "out_of_range: parseU128Dec: value exceeds uint128: "
       "340282366920938463463374607431768211456"},
      {"charge: signed min balance",
       [&] { buildSignedCharge(kContract, key, 1, badMin, 1, 2, seed.signer()); },
       "invalid_argument: parseU128Dec: non-digit in '-5'"},
      {"charge: empty signer", [&] { buildSignedCharge(kContract, key, 1, tariff, 1, 2, empty); },
       "bad_function_call"},
      {"charge: 65-byte signature",
       [&] { buildSignedCharge(kContract, key, 1, tariff, 1, 2, long65); },
       "invalid_argument: buildSignedCharge: signature must be 64 bytes"},
      {"set node: node address",
       [&] { buildSignedSetNode(kContract, "0:" + std::string(62, '0'), key31, 1, 2, empty); },
       "invalid_argument: parseAddress: raw hash must be 32 bytes"},
      {"set node: short key", [&] { buildSignedSetNode(kContract, kNode, key31, 1, 2, empty); },
       "invalid_argument: buildSignedSetNode: public key must be 32 bytes"},
      {"set node: empty signer", [&] { buildSignedSetNode(kContract, kNode, key, 1, 2, empty); },
       "bad_function_call"},
      {"set node: 63-byte signature",
       [&] { buildSignedSetNode(kContract, kNode, key, 1, 2, short63); },
       "invalid_argument: buildSignedSetNode: signature must be 64 bytes"},
      {"report start: key before text",
       [&] { buildSignedReportStart(kContract, std::string(200, 'x'), key31, 1, 2, empty); },
       "invalid_argument: buildSignedReportStart: public key must be 32 bytes"},
      {"report start: 63-byte signature",
       [&] { buildSignedReportStart(kContract, "1.0", key, 1, 2, short63); },
       "invalid_argument: buildSignedReportStart: signature must be 64 bytes"},
      {"report start: empty signer",
       [&] { buildSignedReportStart(kContract, "1.0", key, 1, 2, empty); }, "bad_function_call"},
      {"register: friendly contract of 35 bytes",
       [&] { buildSignedRegisterInfo(std::string(47, 'A'), "t", "v", key, 1, 2, empty); },
       "invalid_argument: parseAddress: friendly address must decode to 36 bytes"},
      {"register: short key",
       [&] { buildSignedRegisterInfo(kContract, "t", "v", key31, 1, 2, empty); },
       "invalid_argument: buildSignedRegisterInfo: public key must be 32 bytes"},
      {"register: 63-byte signature",
       [&] { buildSignedRegisterInfo(kContract, "t", "v", key, 1, 2, short63); },
       "invalid_argument: buildSignedRegisterInfo: signature must be 64 bytes"},
      {"register: signer's own error passes through",
       [&] { buildSignedRegisterInfo(kContract, "t", "v", key, 1, 2, throwing); },
       "other exception: SodiumCrypto::sign: keys not initialised"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thrown(c.call), c.error);
  }
  // Several cases pass the seed's signer, yet it was never called, so address and amount checks
  // precede signing.
  EXPECT_EQ(seed.calls, 0);
}

}  // namespace
