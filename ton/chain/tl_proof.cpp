/*
 * Decodes a liteServer.partialBlockProof from TL bytes into the structs of tl_proof.h, and appends
 * the TL integers and byte strings that signing payloads are built from. The TlReader methods
 * share one cursor. readPartialBlockProof calls readBlockLink, which calls readSignatureSet,
 * readSignature and readBytes. Each checks with need() before touching bytes and moves pos past
 * what it consumed, so fields are taken strictly in stream order. Counts and lengths are checked
 * against the device bounds before anything is reserved or copied.
 */
#include "ton/chain/tl_proof.h"

#include <cstring>

#include "ton/boc/errors.h"

namespace infrastructure::ton::boc {

namespace {

// Assembles four bytes low byte first, so 01 02 03 04 gives 0x04030201. Each byte is widened to
// uint32_t before the shift, so p[3] << 24 never shifts a promoted int into its sign bit.
uint32_t loadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// First byte of a TL `bytes` field that announces the long form. 255 is refused on read, and
// kMaxWritableLength (16777215) is the largest length three length bytes can hold.
constexpr uint8_t kLongForm = 254;
constexpr uint8_t kUnsupportedForm = 255;
constexpr uint64_t kMaxWritableLength = (uint64_t{1} << 24) - 1;

}  // namespace

// Comparing n with the bytes left, instead of computing pos + n, also keeps a large n such as a
// header plus a long length from wrapping.
void TlReader::need(uint64_t n) const {
  // pos never exceeds size, so the subtraction cannot wrap.
  if (n > size - pos) throw BlockProofTLError("truncated TL input");
}

uint32_t TlReader::readInt32() {
  need(4);
  const uint32_t v = loadLe32(data + pos);
  pos += 4;
  return v;
}

uint64_t TlReader::readInt64() {
  const uint64_t low = readInt32();
  const uint64_t high = readInt32();
  return low | high << 32;
}

Bytes32 TlReader::readInt256() {
  need(32);
  Bytes32 out;
  std::memcpy(out.data(), data + pos, 32);
  pos += 32;
  return out;
}

bool TlReader::readBool() {
  const uint32_t tag = readInt32();
  if (tag == kTlBoolTrue) return true;
  if (tag == kTlBoolFalse) return false;
  throw BlockProofTLError("invalid TL Bool tag");
}

// The first byte is looked at without moving pos, so header counts it. It is 1 in the short form
// and 4 in the long form (the 254 byte and three little-endian length bytes), which is why need(4)
// guards the long form.
std::vector<uint8_t> TlReader::readBytes() {
  need(1);
  const uint8_t first = data[pos];
  uint64_t header = 1;
  uint64_t length = first;
  if (first == kUnsupportedForm)
    throw BlockProofTLError("TL bytes: 0xFF length prefix unsupported");
  if (first == kLongForm) {
    need(4);
    header = 4;
    length = static_cast<uint64_t>(data[pos + 1]) | static_cast<uint64_t>(data[pos + 2]) << 8 |
             static_cast<uint64_t>(data[pos + 3]) << 16;
    // Refused before anything is copied or reserved.
    if (length > kMaxTlBytesField) throw BlockProofTLError("TL bytes field exceeds device bound");
  }
  // header + length stays below 2^21 and the rounding below adds at most 3: no overflow.
  need(header + length);
  std::vector<uint8_t> out(data + pos + header, data + pos + header + length);
  // Rounds the whole field up to a multiple of 4. A 5-byte short field spans 1 + 5 = 6 bytes and
  // moves pos by 8; a 300-byte long field spans 4 + 300 = 304 and has no padding. need(padded)
  // refuses input that ends inside the padding.
  const uint64_t padded = (header + length + 3) & ~uint64_t{3};
  need(padded);
  pos += padded;
  return out;
}

uint32_t TlReader::readVectorCount(uint64_t bound, const std::string& name) {
  const uint32_t count = readInt32();
  if (count > bound) throw BlockProofTLError("TL vector " + name + " exceeds device bound");
  return count;
}

// Reads 80 bytes in field order. The workchain's bits are reinterpreted, so 0xFFFFFFFF becomes -1.
BlockIdExt TlReader::readBlockIdExt() {
  BlockIdExt id;
  id.workchain = static_cast<int32_t>(readInt32());
  id.shard = readInt64();
  id.seqno = readInt32();
  id.rootHash = readInt256();
  id.fileHash = readInt256();
  return id;
}

BlockSignature TlReader::readSignature() {
  BlockSignature sig;
  sig.nodeIdShort = readInt256();
  sig.signature = readBytes();
  if (sig.signature.size() > kMaxSignatureBytes)
    throw BlockProofTLError("signature bytes too long");
  return sig;
}

void TlReader::readSignatureSet(BlockLink& link) {
  const uint32_t tag = readInt32();
  if (tag == kTlSignatureSet) {
    link.signatureSetKind = kOrdinarySignatureSet;
    link.validatorSetHash = readInt32();
    link.catchainSeqno = readInt32();
  } else if (tag == kTlSimplexSignatureSet) {
    // The simplex set writes the two numbers in the opposite order.
    link.signatureSetKind = kSimplexSignatureSet;
    link.catchainSeqno = readInt32();
    link.validatorSetHash = readInt32();
  } else {
    throw BlockProofTLError("unknown signatureSet constructor tag");
  }
  const uint32_t count = readVectorCount(kMaxSignaturesPerSet, "signatures");
  link.signatures.reserve(count);
  for (uint32_t k = 0; k < count; ++k) link.signatures.push_back(readSignature());
  if (link.signatureSetKind == kSimplexSignatureSet) {
    link.simplexId = readInt256();
    link.simplexNumber = readInt32();
    link.simplexCandidate = readBytes();
    if (link.simplexCandidate.size() > kMaxSimplexCandidateBytes)
      throw BlockProofTLError("simplex candidate bytes exceed device bound");
  }
}

BlockLink TlReader::readBlockLink() {
  const uint32_t tag = readInt32();
  if (tag != kTlBlockLinkForward && tag != kTlBlockLinkBack)
    throw BlockProofTLError("unknown BlockLink constructor tag");
  BlockLink link;
  // A back link keeps signatureSetKind at kNoSignatureSet, because readSignatureSet is reached
  // only for forward links.
  link.isForward = tag == kTlBlockLinkForward;
  link.toKeyBlock = readBool();
  link.from = readBlockIdExt();
  link.to = readBlockIdExt();
  link.destProof = readBytes();
  if (link.isForward) {
    link.configProof = readBytes();
    readSignatureSet(link);
  } else {
    // Read in full so the input is consumed; the chain check refuses back links.
    link.proof = readBytes();
    link.stateProof = readBytes();
  }
  return link;
}

PartialBlockProof TlReader::readPartialBlockProof() {
  if (readInt32() != kTlPartialBlockProof)
    throw BlockProofTLError("not a liteServer.partialBlockProof (bad tag)");
  PartialBlockProof proof;
  proof.complete = readBool();
  proof.from = readBlockIdExt();
  proof.to = readBlockIdExt();
  const uint32_t count = readVectorCount(kMaxProofSteps, "steps");
  proof.steps.reserve(count);
  for (uint32_t k = 0; k < count; ++k) proof.steps.push_back(readBlockLink());
  // Checked only at the top level, so the nested readers may stop anywhere while the whole buffer
  // must still be exactly one proof.
  if (pos != size) throw BlockProofTLError("trailing bytes after partialBlockProof");
  return proof;
}

void appendTlUint32(std::vector<uint8_t>& out, uint32_t value) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(value >> (8 * k)));
}

void appendTlBytes(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
  const uint64_t n = bytes.size();
  if (n > kMaxWritableLength) throw BlockProofTLError("appendTlBytes: length exceeds 2^24 - 1");
  uint64_t header = 1;
  // Short form for 0..253 bytes, long form from 254 on. A 253-byte field takes 1 + 253 = 254 bytes
  // plus 2 zeros; a 254-byte field takes 4 + 254 = 258 plus 2.
  if (n < kLongForm) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    header = 4;
    out.push_back(kLongForm);
    for (int k = 0; k < 3; ++k) out.push_back(static_cast<uint8_t>(n >> (8 * k)));
  }
  out.insert(out.end(), bytes.begin(), bytes.end());
  // Zero bytes until the field, header included, ends on a multiple of 4. A 44-byte string takes 1
  // + 44 = 45 bytes and then gets three zeros.
  for (uint64_t written = header + n; written % 4 != 0; ++written) out.push_back(0);
}

}  // namespace infrastructure::ton::boc
