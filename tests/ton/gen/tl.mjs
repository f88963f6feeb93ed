// TL writer for the lite-server block proofs the agent reads, laid out as in TON's public
// lite_api.tl / ton_api.tl: little-endian integers, int256 as raw bytes, boxed objects behind
// their constructor tag, vectors as a count and the elements, `bytes` padded to 4.
export const TAG = {
  partialBlockProof: 0x8ed0d2c1,
  blockLinkForward: 0x520fce1c,
  blockLinkBack: 0xef7e1bef,
  signatureSet: 0xf644a6e6,
  simplexSignatureSet: 0xac249800,
  boolTrue: 0x997275b5,
  boolFalse: 0xbc799737,
};

export function u32(v) {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(v >>> 0);
  return b;
}

export function u64(v) {
  const b = Buffer.alloc(8);
  b.writeBigUInt64LE(BigInt.asUintN(64, BigInt(v)));
  return b;
}

export function int256(buf) {
  if (buf.length !== 32) throw new Error(`int256 needs 32 bytes, got ${buf.length}`);
  return Buffer.from(buf);
}

export const bool = (v) => u32(v ? TAG.boolTrue : TAG.boolFalse);

// `bytes`: a one-byte length up to 253, else 254 and three length bytes; padded with zeros to 4.
export function bytes(buf) {
  const n = buf.length;
  if (n >= 1 << 24) throw new Error("TL bytes too long");
  const head = n <= 253 ? Buffer.from([n]) : Buffer.from([254, n & 0xff, (n >> 8) & 0xff, (n >> 16) & 0xff]);
  const pad = (4 - ((head.length + n) % 4)) % 4;
  return Buffer.concat([head, buf, Buffer.alloc(pad)]);
}

// tonNode.blockIdExt: bare, 80 bytes. `id` as in the bundle JSON: wc, shard (hex text), seqno,
// root_hash, file_hash (hex).
export function blockIdExt(id) {
  return Buffer.concat([
    u32(id.wc),
    u64(BigInt("0x" + id.shard)),
    u32(id.seqno),
    int256(Buffer.from(id.root_hash, "hex")),
    int256(Buffer.from(id.file_hash, "hex")),
  ]);
}

const vector = (items) => Buffer.concat([u32(items.length), ...items]);
const signature = (s) => Buffer.concat([int256(s.nodeIdShort), bytes(s.signature)]);

// liteServer.signatureSet (ordinary) or the simplex set, whose first two numbers come in the
// other order and which carries the signed candidate after the signatures.
export function signatureSet(set) {
  const sigs = vector(set.signatures.map(signature));
  if (set.kind === "simplex") {
    return Buffer.concat([
      u32(TAG.simplexSignatureSet),
      u32(set.catchainSeqno),
      u32(set.validatorSetHash),
      sigs,
      int256(set.simplexId),
      u32(set.simplexNumber),
      bytes(set.candidate),
    ]);
  }
  return Buffer.concat([u32(TAG.signatureSet), u32(set.validatorSetHash), u32(set.catchainSeqno), sigs]);
}

export function blockLinkForward(link) {
  return Buffer.concat([
    u32(TAG.blockLinkForward),
    bool(link.toKeyBlock),
    blockIdExt(link.from),
    blockIdExt(link.to),
    bytes(link.destProof),
    bytes(link.configProof),
    signatureSet(link.signatures),
  ]);
}

export function blockLinkBack(link) {
  return Buffer.concat([
    u32(TAG.blockLinkBack),
    bool(link.toKeyBlock),
    blockIdExt(link.from),
    blockIdExt(link.to),
    bytes(link.destProof),
    bytes(link.proof),
    bytes(link.stateProof),
  ]);
}

export function partialBlockProof(p) {
  return Buffer.concat([
    u32(TAG.partialBlockProof),
    bool(p.complete),
    blockIdExt(p.from),
    blockIdExt(p.to),
    vector(p.steps.map((s) => (s.back ? blockLinkBack(s) : blockLinkForward(s)))),
  ]);
}
