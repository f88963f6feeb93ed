// Signed messages to the device's contract.
//
// The device changes its contract only through messages it signs with its device key and hands
// to its node, which rebuilds the same cells and submits them. Each message is a body cell
// (Charge, SetNode, ReportStart, RegisterInfo) whose hash is bound, in a signed envelope, to the
// contract, the device key, the contract's sequence number and an expiry time:
//
//   envelope root (523 bits): addr_std of the contract (267), device public key (256)
//     `-- child (352 bits): seqno (64), validUntil (32), hash of the body (256)
//
// The device signs the envelope root's representation hash. The bit layouts are a wire contract
// with the node and the contract; do not change them.
//
// Nothing here keeps state, takes a lock or does input/output: the signature comes from the
// caller's Signer, and the results are plain records that the caller turns into JSON. Every
// failure is an exception and nothing partial is returned; every check on the inputs runs
// before the Signer is called.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ton/address.h"
#include "ton/cell.h"

namespace infrastructure::ton {

// Message body operation codes.
inline constexpr uint32_t kOpCharge = 0x0dad5429;
inline constexpr uint32_t kOpSetNode = 0xb745ca92;
inline constexpr uint32_t kOpReportStart = 0x56e50c06;
inline constexpr uint32_t kOpRegisterInfo = 0xec7e4852;

// Longest text that fits a reference cell (127 bytes = 1016 bits of the 1023).
inline constexpr size_t kMaxCellTextBytes = 127;

// The tariff the node signed and sent with "/charge-nudge".
struct ChargeTariff {
  std::string fee;      // decimal text of an unsigned 128-bit amount
  uint32_t period = 0;  // tariff period in seconds
  uint8_t profitShare = 0;
  uint32_t validUntil = 0;  // Unix seconds until which the tariff may be used
  std::string minBalance;   // decimal text of an unsigned 128-bit amount
  std::string signature;    // standard base64 of the node's 64-byte tariff signature

  bool operator==(const ChargeTariff&) const = default;
};

// Result records. The texts are the caller's inputs copied unchanged; `signature` is the
// standard base64 (88 characters with "=" padding) of the device's 64-byte signature.
struct SignedCharge {
  std::string contract;
  std::string publicKey;
  uint64_t seqno = 0;
  uint32_t validUntil = 0;
  std::string signature;
  uint64_t queryId = 0;
  ChargeTariff tariff;

  bool operator==(const SignedCharge&) const = default;
};

struct SignedSetNode {
  std::string contract;
  std::string nodeAddress;
  std::string publicKey;
  uint64_t seqno = 0;
  uint32_t validUntil = 0;
  std::string signature;

  bool operator==(const SignedSetNode&) const = default;
};

struct SignedReportStart {
  std::string contract;
  std::string version;
  std::string publicKey;
  uint64_t seqno = 0;
  uint32_t validUntil = 0;
  std::string signature;

  bool operator==(const SignedReportStart&) const = default;
};

struct SignedRegisterInfo {
  std::string contract;
  std::string dtype;
  std::string version;
  std::string publicKey;
  uint64_t seqno = 0;
  uint32_t validUntil = 0;
  std::string signature;

  bool operator==(const SignedRegisterInfo&) const = default;
};

// Signs the 32-byte envelope digest and returns the signature bytes (the callers pass the
// device's Ed25519 detached signature). Exceptions it throws pass through the builders.
using Signer = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& digest)>;

// hex_decode of a device public key that must give 32 bytes. Throws hex_decode's errors, else
// std::invalid_argument "<builderName>: public key must be 32 bytes".
std::array<uint8_t, 32> decodePublicKey32(const std::string& hex, const std::string& builderName);

// --- Bodies. Each returns a new cell; its hash is the "inner hash" the envelope binds. ---

// Charge, 936 bits, no references: op (32), queryId (64), fee (128), period (32),
// profitShare (8), tariff validUntil (32), minBalance (128), the tariff signature (512).
// The tariff signature is decoded and checked first: std::invalid_argument
// "chargeInnerHash: tariff signature must be 64 bytes" (or base64_decode's error) comes before
// any error of the amounts, which are those of parseU128Dec.
std::shared_ptr<Cell> chargeBody(uint64_t queryId, const ChargeTariff& tariff);
std::array<uint8_t, 32> chargeInnerHash(uint64_t queryId, const ChargeTariff& tariff);

// SetNode, 299 bits, no references: op (32), the node's addr_std (267).
std::shared_ptr<Cell> setNodeBody(const StdAddress& node);

// ReportStart, 32 bits: op; one reference, a cell holding the version text's bytes.
// Throws Cell::storeBytes's error for a text of more than 127 bytes.
std::shared_ptr<Cell> reportStartBody(const std::string& version);

// RegisterInfo, 32 bits: op; two references, cells holding the device type's and the version's
// bytes in that order. Throws Cell::storeBytes's error for a text of more than 127 bytes.
std::shared_ptr<Cell> registerInfoBody(const std::string& dtype, const std::string& version);

// --- Envelope ---

// The envelope root cell drawn at the top of this file.
std::shared_ptr<Cell> signedEnvelope(const StdAddress& contract,
                                     const std::array<uint8_t, 32>& deviceKey, uint64_t seqno,
                                     uint32_t validUntil, const std::array<uint8_t, 32>& innerHash);

// The hash of signedEnvelope(...): the digest the device signs.
std::array<uint8_t, 32> signedEnvelopeHash(const StdAddress& contract,
                                           const std::array<uint8_t, 32>& deviceKey, uint64_t seqno,
                                           uint32_t validUntil,
                                           const std::array<uint8_t, 32>& innerHash);

// --- Builders ---
//
// Each builder, in this order: parses the contract address (SetNode: then the node address),
// decodes the device key (decodePublicKey32 with the builder's name), checks its texts (a text
// of more than 127 bytes throws std::invalid_argument "<builder>: <field> text exceeds 127
// bytes", e.g. "buildSignedReportStart: version text exceeds 127 bytes"), builds the body and
// the envelope digest, calls the Signer (an empty one throws std::bad_function_call), and
// requires a 64-byte signature ("<builder>: signature must be 64 bytes"). The record carries
// the texts and numbers exactly as passed and the signature in standard base64.
//
// The callers pass: the device state's contract address, the device's public signing key in
// hex, the contract's sequence number from the node, validUntil = now + 300 s and, for the
// Charge, queryId = now.

SignedCharge buildSignedCharge(const std::string& contract, const std::string& publicKeyHex,
                               uint64_t queryId, const ChargeTariff& tariff, uint64_t seqno,
                               uint32_t validUntil, const Signer& signer);

SignedSetNode buildSignedSetNode(const std::string& contract, const std::string& nodeAddress,
                                 const std::string& publicKeyHex, uint64_t seqno,
                                 uint32_t validUntil, const Signer& signer);

SignedReportStart buildSignedReportStart(const std::string& contract, const std::string& version,
                                         const std::string& publicKeyHex, uint64_t seqno,
                                         uint32_t validUntil, const Signer& signer);

SignedRegisterInfo buildSignedRegisterInfo(const std::string& contract, const std::string& dtype,
                                           const std::string& version,
                                           const std::string& publicKeyHex, uint64_t seqno,
                                           uint32_t validUntil, const Signer& signer);

}  // namespace infrastructure::ton
