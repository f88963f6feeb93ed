// TL block proofs: the liteServer.partialBlockProof that carries the chain of signed block links
// from the device's pinned masterchain block to the block a state proof is bound to, and the two
// TL writers that build the byte strings validators sign.
//
// TL is TON's Type Language binary form: 32- and 64-bit integers little-endian, int256 as 32 raw
// bytes, Bool and boxed objects as a 32-bit constructor tag, vectors as a 32-bit count followed by
// the elements, `bytes` as a length-prefixed string padded to a multiple of 4 bytes.
//
// The reader trusts nothing: every read is checked against the bytes present, every count and
// length has a device bound that is checked before anything is reserved, every constructor tag is
// checked and the whole input must be consumed. Every failure throws BlockProofTLError with one of
// the texts below; nothing is returned partially and the position after a throw is unspecified:
//   "truncated TL input", "invalid TL Bool tag", "TL bytes: 0xFF length prefix unsupported",
//   "TL bytes field exceeds device bound", "TL vector steps exceeds device bound", "TL vector
//   signatures exceeds device bound", "signature bytes too long", "simplex candidate bytes exceed
//   device bound", "unknown signatureSet constructor tag", "unknown BlockLink constructor tag",
//   "not a liteServer.partialBlockProof (bad tag)", "trailing bytes after partialBlockProof".
// Pure code: no state, no locks, no input or output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ton/boc/boc_cell.h"

namespace infrastructure::ton::boc {

// Device bounds (limits of this system, not of TL).
inline constexpr uint64_t kMaxProofSteps = 256;
inline constexpr uint64_t kMaxSignaturesPerSet = 4096;
inline constexpr uint64_t kMaxTlBytesField = 0x100000;  // 1 MiB
inline constexpr uint64_t kMaxSignatureBytes = 128;
inline constexpr uint64_t kMaxSimplexCandidateBytes = 4096;

// Constructor tags.
inline constexpr uint32_t kTlPartialBlockProof = 0x8ed0d2c1;
inline constexpr uint32_t kTlBlockLinkForward = 0x520fce1c;
inline constexpr uint32_t kTlBlockLinkBack = 0xef7e1bef;
inline constexpr uint32_t kTlSignatureSet = 0xf644a6e6;
inline constexpr uint32_t kTlSimplexSignatureSet = 0xac249800;
inline constexpr uint32_t kTlBoolTrue = 0x997275b5;
inline constexpr uint32_t kTlBoolFalse = 0xbc799737;

// tonNode.blockIdExt. Default: every field zero.
struct BlockIdExt {
  int32_t workchain = 0;
  uint64_t shard = 0;
  uint32_t seqno = 0;
  Bytes32 rootHash{};  // representation hash of the block's root cell
  Bytes32 fileHash{};

  friend bool operator==(const BlockIdExt&, const BlockIdExt&) = default;
};

// liteServer.signature.
struct BlockSignature {
  Bytes32 nodeIdShort{};           // the signer's short node id
  std::vector<uint8_t> signature;  // at most kMaxSignatureBytes
};

enum SignatureSetKind : uint32_t {
  kNoSignatureSet = 0,  // back link
  kOrdinarySignatureSet = 1,
  kSimplexSignatureSet = 2,
};

// liteServer.BlockLink. A fresh link has every flag, number and hash zero and every vector empty.
struct BlockLink {
  bool isForward = false;  // blockLinkForward; false for blockLinkBack
  bool toKeyBlock = false;
  BlockIdExt from;
  BlockIdExt to;
  std::vector<uint8_t> destProof;    // bag of cells: Merkle proof of `to` (its BlockInfo)
  std::vector<uint8_t> configProof;  // forward: bag of cells, Merkle proof of `from`'s config
  std::vector<uint8_t> proof;        // back link only
  std::vector<uint8_t> stateProof;   // back link only
  uint32_t signatureSetKind = kNoSignatureSet;
  uint32_t validatorSetHash = 0;  // the short hash of the signing validator list
  uint32_t catchainSeqno = 0;
  std::vector<BlockSignature> signatures;
  Bytes32 simplexId{};                    // simplex set: copied into the signed payload
  uint32_t simplexNumber = 0;             // simplex set: copied into the signed payload
  std::vector<uint8_t> simplexCandidate;  // simplex set: the signed candidate, head = its block id
};

// liteServer.partialBlockProof.
struct PartialBlockProof {
  bool complete = false;
  BlockIdExt from;
  BlockIdExt to;
  std::vector<BlockLink> steps;  // at most kMaxProofSteps
};

// A cursor over bytes it does not own: the caller keeps them alive while reading. Every read calls
// need() before touching the bytes and throws BlockProofTLError.
struct TlReader {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t pos = 0;  // next byte to read

  TlReader() = default;
  TlReader(const uint8_t* bytes, uint64_t length) : data(bytes), size(length) {}
  explicit TlReader(const std::vector<uint8_t>& bytes) : data(bytes.data()), size(bytes.size()) {}
  explicit TlReader(std::vector<uint8_t>&&) = delete;  // would outlive its bytes

  // "truncated TL input" unless n more bytes are present.
  void need(uint64_t n) const;
  // 4 bytes little-endian; callers store it as int32 where the field is signed.
  uint32_t readInt32();
  uint64_t readInt64();
  Bytes32 readInt256();
  bool readBool();
  // A TL `bytes` field: short form (1 length byte up to 253) or long form (254 and 3 length bytes,
  // at most kMaxTlBytesField); 255 is refused. Padding bytes are skipped without a look.
  std::vector<uint8_t> readBytes();
  // A vector count, refused when above `bound` ("TL vector <name> exceeds device bound").
  uint32_t readVectorCount(uint64_t bound, const std::string& name);
  BlockIdExt readBlockIdExt();
  BlockSignature readSignature();
  // Fills the signature-set fields of `link` (ordinary or simplex set).
  void readSignatureSet(BlockLink& link);
  BlockLink readBlockLink();
  // Reads the whole input as one liteServer.partialBlockProof.
  PartialBlockProof readPartialBlockProof();
};

// Appends `value` as 4 bytes little-endian.
void appendTlUint32(std::vector<uint8_t>& out, uint32_t value);
// Appends a TL `bytes` field (short form up to 253 bytes, else the long form) and its zero padding.
// Throws BlockProofTLError "appendTlBytes: length exceeds 2^24 - 1" for a length the long form
// cannot write.
void appendTlBytes(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes);

}  // namespace infrastructure::ton::boc
