/*
 * Builds the device's signed contract messages. Each builder parses the contract address, decodes
 * the device key, checks its text fields, builds the body cell and takes its hash, then wraps that
 * hash with the contract, key, seqno and expiry in the envelope cell and hands the envelope's hash
 * to the caller's Signer. The helpers in the anonymous namespace put the builder's name in front
 * of each error text. Every input check in each builder runs before signDigest, so a rejected
 * input never reaches the Signer.
 */
#include "ton/messages.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/helpers.h"

namespace infrastructure::ton {

namespace {

// Copies the 32-byte digest into the vector type the Signer takes.
std::vector<uint8_t> toVector(const std::array<uint8_t, 32>& bytes) {
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// A text longer than this would give a reference cell that no node accepts; refusing it here,
// with the builder's name, keeps the failure ahead of the signature and readable.
void requireCellText(const std::string& text, const char* field, const char* builder) {
  // A 127-byte text passes. A 128-byte version in buildSignedReportStart throws
  // "buildSignedReportStart: version text exceeds 127 bytes" before any body cell is built.
  if (text.size() > kMaxCellTextBytes) {
    throw std::invalid_argument(std::string(builder) + ": " + field + " text exceeds 127 bytes");
  }
}

// Signs the envelope digest and returns the signature as standard base64.
std::string signDigest(const std::array<uint8_t, 32>& digest, const Signer& signer,
                       const char* builder) {
  // The Signer gets the 32-byte envelope hash, and any exception it throws passes straight out. A
  // 64-byte result encodes to 88 base64 characters.
  const std::vector<uint8_t> signature = signer(toVector(digest));
  if (signature.size() != 64) {
    throw std::invalid_argument(std::string(builder) + ": signature must be 64 bytes");
  }
  return base64_encode(signature.data(), signature.size());
}

}  // namespace

std::array<uint8_t, 32> decodePublicKey32(const std::string& hex, const std::string& builderName) {
  // Errors from hex_decode pass through unchanged. A decoded length of 31 or 33 bytes is refused
  // with the builder's name.
  const std::vector<uint8_t> bytes = hex_decode(hex);
  if (bytes.size() != 32)
    throw std::invalid_argument(builderName + ": public key must be 32 bytes");
  std::array<uint8_t, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::shared_ptr<Cell> chargeBody(uint64_t queryId, const ChargeTariff& tariff) {
  // The signature is decoded and its length checked before anything is stored, so a bad tariff
  // signature is reported ahead of any amount error from storeU128Dec.
  const std::vector<uint8_t> tariffSignature = base64_decode(tariff.signature);
  if (tariffSignature.size() != 64) {
    throw std::invalid_argument("chargeInnerHash: tariff signature must be 64 bytes");
  }
  auto body = std::make_shared<Cell>();
  // The node rebuilds this cell, so the field order and widths must stay exactly as written for
  // the two hashes to match.
  body->storeUint(kOpCharge, 32);
  body->storeUint(queryId, 64);
  storeU128Dec(*body, tariff.fee);
  body->storeUint(tariff.period, 32);
  body->storeUint(tariff.profitShare, 8);
  body->storeUint(tariff.validUntil, 32);
  storeU128Dec(*body, tariff.minBalance);
  body->storeBytes(tariffSignature.data(), tariffSignature.size());
  return body;
}

std::array<uint8_t, 32> chargeInnerHash(uint64_t queryId, const ChargeTariff& tariff) {
  // The inner hash covers the whole body, including the node's tariff signature, so the device's
  // signature also binds that tariff signature.
  return chargeBody(queryId, tariff)->hash();
}

std::shared_ptr<Cell> setNodeBody(const StdAddress& node) {
  auto body = std::make_shared<Cell>();
  body->storeUint(kOpSetNode, 32);
  body->storeAddress(node.workchain, node.hash);
  return body;
}

std::shared_ptr<Cell> reportStartBody(const std::string& version) {
  auto body = std::make_shared<Cell>();
  body->storeUint(kOpReportStart, 32);
  // The version bytes sit in a child cell and enter the body's hash through this reference.
  body->storeRef(cellFromBytes(version));
  return body;
}

std::shared_ptr<Cell> registerInfoBody(const std::string& dtype, const std::string& version) {
  auto body = std::make_shared<Cell>();
  body->storeUint(kOpRegisterInfo, 32);
  body->storeRef(cellFromBytes(dtype));
  body->storeRef(cellFromBytes(version));
  return body;
}

std::shared_ptr<Cell> signedEnvelope(const StdAddress& contract,
                                     const std::array<uint8_t, 32>& deviceKey, uint64_t seqno,
                                     uint32_t validUntil,
                                     const std::array<uint8_t, 32>& innerHash) {
  // The child cell holds 64 + 32 + 256 = 352 bits: the seqno, the expiry and the inner hash.
  auto terms = std::make_shared<Cell>();
  terms->storeUint(seqno, 64);
  terms->storeUint(validUntil, 32);
  terms->storeBytes(innerHash.data(), innerHash.size());

  auto root = std::make_shared<Cell>();
  root->storeAddress(contract.workchain, contract.hash);
  root->storeBytes(deviceKey.data(), deviceKey.size());
  // The terms cell is the root's only reference and is not used after it is moved.
  root->storeRef(std::move(terms));
  return root;
}

std::array<uint8_t, 32> signedEnvelopeHash(const StdAddress& contract,
                                           const std::array<uint8_t, 32>& deviceKey, uint64_t seqno,
                                           uint32_t validUntil,
                                           const std::array<uint8_t, 32>& innerHash) {
  // The cell is built only to take its hash, which is the digest passed to the Signer.
  return signedEnvelope(contract, deviceKey, seqno, validUntil, innerHash)->hash();
}

SignedCharge buildSignedCharge(const std::string& contract, const std::string& publicKeyHex,
                               uint64_t queryId, const ChargeTariff& tariff, uint64_t seqno,
                               uint32_t validUntil, const Signer& signer) {
  static const char* const kName = "buildSignedCharge";
  // Parsing the address and decoding the key first makes malformed input fail before the tariff is
  // decoded.
  const StdAddress contractAddress = parseAddress(contract);
  const auto key = decodePublicKey32(publicKeyHex, kName);
  const auto inner = chargeInnerHash(queryId, tariff);
  const auto digest = signedEnvelopeHash(contractAddress, key, seqno, validUntil, inner);

  SignedCharge out;
  // The record is filled only after signing succeeds, so a failing Signer leaves no partial
  // result. The fields copy the inputs as passed; for example, the hex key text is not normalised.
  out.signature = signDigest(digest, signer, kName);
  out.contract = contract;
  out.publicKey = publicKeyHex;
  out.seqno = seqno;
  out.validUntil = validUntil;
  out.queryId = queryId;
  out.tariff = tariff;
  return out;
}

SignedSetNode buildSignedSetNode(const std::string& contract, const std::string& nodeAddress,
                                 const std::string& publicKeyHex, uint64_t seqno,
                                 uint32_t validUntil, const Signer& signer) {
  static const char* const kName = "buildSignedSetNode";
  const StdAddress contractAddress = parseAddress(contract);
  // The contract address is parsed before the node address, so when both are bad, the contract's
  // error is the one reported.
  const StdAddress node = parseAddress(nodeAddress);
  const auto key = decodePublicKey32(publicKeyHex, kName);
  const auto inner = setNodeBody(node)->hash();
  const auto digest = signedEnvelopeHash(contractAddress, key, seqno, validUntil, inner);

  SignedSetNode out;
  out.signature = signDigest(digest, signer, kName);
  out.contract = contract;
  out.nodeAddress = nodeAddress;
  out.publicKey = publicKeyHex;
  out.seqno = seqno;
  out.validUntil = validUntil;
  return out;
}

SignedReportStart buildSignedReportStart(const std::string& contract, const std::string& version,
                                         const std::string& publicKeyHex, uint64_t seqno,
                                         uint32_t validUntil, const Signer& signer) {
  static const char* const kName = "buildSignedReportStart";
  const StdAddress contractAddress = parseAddress(contract);
  const auto key = decodePublicKey32(publicKeyHex, kName);
  // Without this check, a long text would fail later inside Cell::storeBytes with an error that
  // does not name the builder.
  requireCellText(version, "version", kName);
  const auto inner = reportStartBody(version)->hash();
  const auto digest = signedEnvelopeHash(contractAddress, key, seqno, validUntil, inner);

  SignedReportStart out;
  out.signature = signDigest(digest, signer, kName);
  out.contract = contract;
  out.version = version;
  out.publicKey = publicKeyHex;
  out.seqno = seqno;
  out.validUntil = validUntil;
  return out;
}

SignedRegisterInfo buildSignedRegisterInfo(const std::string& contract, const std::string& dtype,
                                           const std::string& version,
                                           const std::string& publicKeyHex, uint64_t seqno,
                                           uint32_t validUntil, const Signer& signer) {
  static const char* const kName = "buildSignedRegisterInfo";
  const StdAddress contractAddress = parseAddress(contract);
  const auto key = decodePublicKey32(publicKeyHex, kName);
  // The device type is checked before the version, so when both are too long, the error names
  // "device type".
  requireCellText(dtype, "device type", kName);
  requireCellText(version, "version", kName);
  const auto inner = registerInfoBody(dtype, version)->hash();
  const auto digest = signedEnvelopeHash(contractAddress, key, seqno, validUntil, inner);

  SignedRegisterInfo out;
  out.signature = signDigest(digest, signer, kName);
  out.contract = contract;
  out.dtype = dtype;
  out.version = version;
  out.publicKey = publicKeyHex;
  out.seqno = seqno;
  out.validUntil = validUntil;
  return out;
}

}  // namespace infrastructure::ton
