// Cell builders for block proofs: Merkle proofs cut from whole cell trees, TON hashmap labels,
// augmented dictionaries, validator sets (configuration parameter 34), BlockInfo, masterchain
// and shard blocks, and shard states, laid out as TON's public TL-B schema (block.tlb) has them.
import { createHash } from "node:crypto";
import { Dictionary, beginCell, convertToMerkleProof } from "@ton/core";

export const sha256 = (b) => createHash("sha256").update(b).digest();
export const hex = (b) => Buffer.from(b).toString("hex");

// ---------------------------------------------------------------- Merkle proofs

// The pruned branch that stands for `c` at Merkle depth `depth` (1 under a proof, 2 under an
// update under a proof). Only contiguous masks: that is what real proofs hold.
export function pruned(c, depth = 1) {
  const mask = c.mask.value | (1 << (depth - 1));
  if ((mask & (mask + 1)) !== 0) throw new Error(`pruned branch mask ${mask} is not contiguous`);
  const levels = 32 - Math.clz32(mask);
  const b = beginCell().storeUint(1, 8).storeUint(mask, 8);
  for (let i = 0; i < levels; i++) b.storeBuffer(c.hash(i));
  for (let i = 0; i < levels; i++) b.storeUint(c.depth(i), 16);
  return b.endCell({ exotic: true });
}

// A pruned branch with a hash of our choosing (a cell we do not have, e.g. contract code).
export function prunedHash(hash, depth) {
  return beginCell().storeUint(1, 8).storeUint(1, 8).storeBuffer(hash).storeUint(depth, 16).endCell({ exotic: true });
}

const isMerkle = (c) => c.isExotic && (c.type === 3 || c.type === 4);

// `keep`: true keeps the whole subtree; an object keeps this cell and, per reference index, what
// its value says of that child; an absent index prunes the child.
export function cut(c, keep, depth = 1) {
  if (keep === true) return c;
  if (!keep) return pruned(c, depth);
  const d = isMerkle(c) ? depth + 1 : depth;
  const b = beginCell().storeBits(c.bits);
  c.refs.forEach((r, i) => b.storeRef(cut(r, keep[i], d)));
  return b.endCell({ exotic: c.isExotic });
}

export function merkleProof(root, keep) {
  const inner = cut(root, keep);
  if (!inner.hash(0).equals(root.hash(0))) throw new Error("a cut changed the level-0 hash");
  return convertToMerkleProof(inner);
}

export const boc = (cell) => cell.toBoc({ idx: false, crc32: false });
// A bag of several roots (@ton/core writes one): no index, no CRC, every cell before the cells it
// references, each distinct cell (by representation hash) once.
export function bocOf(...roots) {
  if (roots.length === 1) return boc(roots[0]);
  const key = (c) => hex(c.hash(3));
  const sorted = [];
  const seen = new Set();
  const visit = (c) => {
    if (seen.has(key(c))) return;
    seen.add(key(c));
    c.refs.forEach(visit);
    sorted.push(c);
  };
  roots.forEach(visit);
  sorted.reverse();
  const index = new Map(sorted.map((c, i) => [key(c), i]));
  const n = sorted.length;
  const refSize = n < 256 ? 1 : n < 65536 ? 2 : 3;
  const cellBytes = sorted.map((c) => {
    const bitLen = c.bits.length;
    const d1 = c.refs.length + (c.isExotic ? 8 : 0) + 32 * c.mask.value;
    const d2 = Math.ceil(bitLen / 8) + Math.floor(bitLen / 8);
    const data = Buffer.alloc(Math.ceil(bitLen / 8));
    for (let i = 0; i < bitLen; i++) if (c.bits.at(i)) data[i >> 3] |= 0x80 >> (i & 7);
    if (bitLen % 8 !== 0) data[bitLen >> 3] |= 0x80 >> (bitLen % 8);
    const refs = Buffer.alloc(refSize * c.refs.length);
    c.refs.forEach((r, j) => refs.writeUIntBE(index.get(key(r)), j * refSize, refSize));
    return Buffer.concat([Buffer.from([d1, d2]), data, refs]);
  });
  const body = Buffer.concat(cellBytes);
  const offSize = Math.max(1, Math.ceil(Math.log2(body.length + 1) / 8));
  const head = Buffer.alloc(6);
  head.writeUInt32BE(0xb5ee9c72, 0);
  head[4] = refSize; // no index, no CRC, no cache bits
  head[5] = offSize;
  const num = (v, size) => {
    const b = Buffer.alloc(size);
    b.writeUIntBE(v, 0, size);
    return b;
  };
  const rootIdx = roots.map((r) => num(index.get(key(r)), refSize));
  return Buffer.concat([head, num(n, refSize), num(roots.length, refSize), num(0, refSize), num(body.length, offSize), ...rootIdx, body]);
}

// ---------------------------------------------------------------- hashmap labels

const bitsFor = (m) => (m === 0 ? 0 : 32 - Math.clz32(m)); // ceil(log2(m + 1))

// The shortest of hml_short, hml_long and hml_same for `label` (a '0'/'1' text) under m key bits.
export function storeLabel(b, label, m) {
  const n = label.length;
  const k = bitsFor(m);
  const shortLen = 1 + (n + 1) + n;
  const longLen = 2 + k + n;
  const same = n > 0 && (/^0+$/.test(label) || /^1+$/.test(label));
  const sameLen = same ? 3 + k : Infinity;
  if (sameLen < shortLen && sameLen < longLen) {
    b.storeUint(0b11, 2).storeBit(label[0] === "1").storeUint(n, k);
  } else if (shortLen <= longLen) {
    b.storeBit(0);
    for (let i = 0; i < n; i++) b.storeBit(1);
    b.storeBit(0);
    for (const ch of label) b.storeBit(ch === "1");
  } else {
    b.storeUint(0b10, 2).storeUint(n, k);
    for (const ch of label) b.storeBit(ch === "1");
  }
}

export function loadLabel(s, m) {
  const k = bitsFor(m);
  if (!s.loadBit()) {
    let n = 0;
    while (s.loadBit()) n++;
    let out = "";
    for (let i = 0; i < n; i++) out += s.loadBit() ? "1" : "0";
    return out;
  }
  if (!s.loadBit()) {
    const n = s.loadUint(k);
    let out = "";
    for (let i = 0; i < n; i++) out += s.loadBit() ? "1" : "0";
    return out;
  }
  const v = s.loadBit() ? "1" : "0";
  return v.repeat(s.loadUint(k));
}

export const keyBits = (key, n) => BigInt.asUintN(n, BigInt(key)).toString(2).padStart(n, "0");

// Look a key up in a plain Hashmap n whose root edge starts at the slice; null when absent or
// pruned away. Returns the slice at the leaf's value.
export function hashmapGet(cell, n, key) {
  const want = keyBits(key, n);
  let c = cell;
  let pos = 0;
  for (;;) {
    if (c.isExotic) return null;
    const s = c.beginParse();
    const label = loadLabel(s, n - pos);
    if (want.slice(pos, pos + label.length) !== label) return null;
    pos += label.length;
    if (pos === n) return s;
    c = s.loadRef();
    const right = s.loadRef();
    if (want[pos] === "1") c = right;
    pos += 1;
  }
}

// HashmapAug n: entries [{key: bits text, extra, store(builder)}]; extras are numbers (a balance)
// summed at forks and written with `storeExtra`.
export function buildAugEdge(entries, n, storeExtra) {
  if (entries.length === 1) {
    const e = entries[0];
    const b = beginCell();
    storeLabel(b, e.key, n);
    storeExtra(b, e.extra);
    e.store(b);
    return { cell: b.endCell(), extra: e.extra };
  }
  let l = 0;
  while (entries.every((e) => e.key[l] === entries[0].key[l])) l++;
  const label = entries[0].key.slice(0, l);
  const rest = (e) => ({ ...e, key: e.key.slice(l + 1) });
  const left = buildAugEdge(entries.filter((e) => e.key[l] === "0").map(rest), n - l - 1, storeExtra);
  const right = buildAugEdge(entries.filter((e) => e.key[l] === "1").map(rest), n - l - 1, storeExtra);
  const extra = left.extra + right.extra;
  const b = beginCell();
  storeLabel(b, label, n);
  b.storeRef(left.cell).storeRef(right.cell);
  storeExtra(b, extra);
  return { cell: b.endCell(), extra };
}

// ---------------------------------------------------------------- validator sets

export function nodeIdShort(publicKey) {
  const tag = Buffer.alloc(4);
  tag.writeUInt32LE(0x4813b4c6);
  return sha256(Buffer.concat([tag, publicKey]));
}

const validatorDescr = {
  serialize: (v, b) => {
    b.storeUint(v.addr ? 0x73 : 0x53, 8).storeUint(0x8e81278a, 32).storeBuffer(v.publicKey).storeUint(v.weight, 64);
    if (v.addr) b.storeBuffer(v.addr);
  },
  parse: (s) => {
    const tag = s.loadUint(8);
    s.loadUint(32);
    const publicKey = s.loadBuffer(32);
    const weight = s.loadUintBig(64);
    return { tag, publicKey, weight };
  },
};

// Configuration parameter 34. `tag` 0x12 (validators_ext, declared total weight and the list
// behind a reference) or 0x11 (validators, the list inline in the same cell).
export function buildValidatorSetCell(set) {
  const d = Dictionary.empty(Dictionary.Keys.Uint(16), validatorDescr);
  set.validators.forEach((v, i) => d.set(i, v));
  const b = beginCell().storeUint(set.tag ?? 0x12, 8).storeUint(set.utimeSince, 32).storeUint(set.utimeUntil, 32);
  b.storeUint(set.total ?? set.validators.length, 16).storeUint(set.main, 16);
  if ((set.tag ?? 0x12) === 0x12) {
    const sum = set.validators.reduce((a, v) => a + BigInt(v.weight), 0n);
    b.storeUint(BigInt.asUintN(64, set.declaredTotal ?? sum), 64).storeDict(d);
  } else {
    b.storeDictDirect(d);
  }
  return b.endCell();
}

export function parseValidatorSetCell(cell) {
  const s = cell.beginParse();
  const tag = s.loadUint(8);
  const utimeSince = s.loadUint(32);
  const utimeUntil = s.loadUint(32);
  const total = s.loadUint(16);
  const main = s.loadUint(16);
  let list;
  if (tag === 0x12) {
    s.loadUintBig(64);
    list = Dictionary.loadDirect(Dictionary.Keys.Uint(16), validatorDescr, s.loadMaybeRef());
  } else {
    list = Dictionary.loadDirect(Dictionary.Keys.Uint(16), validatorDescr, s);
  }
  const validators = [...list.keys()].sort((a, b) => a - b).map((k) => list.get(k));
  const totalWeight = validators.reduce((a, v) => a + v.weight, 0n);
  return { utimeSince, utimeUntil, total, main, totalWeight, validators };
}

// Skips a CurrencyCollection: Grams, then the extra-currency dictionary behind a Maybe reference.
function skipCurrency(s) {
  const len = s.loadUint(4);
  s.skip(8 * len);
  if (s.loadBit()) s.loadRef();
}

// Parameter 34 from the Block cell under a proof: BlockExtra -> McBlockExtra -> config.
export function validatorSetOfBlock(block) {
  const extra = block.refs[3];
  const mc = extra.refs[3];
  const s = mc.beginParse();
  if (s.loadUint(16) !== 0xcca5) throw new Error("not a McBlockExtra");
  if (!s.loadBit()) throw new Error("not a key block");
  if (s.loadBit()) s.loadRef(); // shard hashes
  if (s.loadBit()) s.loadRef(); // shard fees
  skipCurrency(s); // shard fees augmentation: fees and created
  skipCurrency(s);
  s.loadRef();
  s.skip(256);
  const value = hashmapGet(s.loadRef(), 32, 34);
  if (!value) throw new Error("parameter 34 not in the proof");
  return parseValidatorSetCell(value.loadRef());
}

// ---------------------------------------------------------------- blocks and states

// shard_ident$00 shard_pfx_bits:(#<= 60) workchain_id:int32 shard_prefix:uint64
function storeShardIdent(b, wc, shard) {
  const s = BigInt(shard);
  let tz = 0;
  while (tz < 63 && ((s >> BigInt(tz)) & 1n) === 0n) tz++;
  return b.storeUint(0, 2).storeUint(63 - tz, 6).storeInt(wc, 32).storeUint(s, 64);
}
const storeGrams = (b, v) => b.storeCoins(v);
const storeCurrency = (b, grams, extraDict = null) => {
  storeGrams(b, grams);
  b.storeMaybeRef(extraDict);
};
const filler = (tag, n = 0) => beginCell().storeUint(tag, 32).storeUint(n, 32).endCell();

// ext_blk_ref: end_lt, seq_no, root_hash, file_hash.
const extBlkRef = (prev) => beginCell().storeUint(prev.endLt, 64).storeUint(prev.seqno, 32).storeBuffer(prev.rootHash).storeBuffer(prev.fileHash);

export function buildBlockInfo(i) {
  const b = beginCell()
    .storeUint(0x9bc7a987, 32)
    .storeUint(0, 32) // version
    .storeBit(i.wc !== -1) // not_master
    .storeBit(0)
    .storeBit(0)
    .storeBit(0)
    .storeBit(0)
    .storeBit(0)
    .storeBit(i.keyBlock)
    .storeBit(0) // vert_seqno_incr
    .storeUint(0, 8) // flags
    .storeUint(i.seqno, 32)
    .storeUint(0, 32); // vert_seq_no
  storeShardIdent(b, i.wc, i.shard);
  b.storeUint(i.genUtime, 32)
    .storeUint(i.startLt, 64)
    .storeUint(i.startLt + 1000n, 64)
    .storeUint(i.validatorListHash, 32)
    .storeUint(i.catchainSeqno, 32)
    .storeUint(i.minRefMcSeqno ?? 0, 32)
    .storeUint(i.prevKeyBlockSeqno, 32);
  if (i.wc !== -1) b.storeRef(extBlkRef(i.masterRef).endCell());
  b.storeRef(extBlkRef(i.prev).endCell());
  return b.endCell();
}

// The BlockInfo fields a link's destination proof vouches for.
export function readBlockInfo(info) {
  const s = info.beginParse();
  if (s.loadUint(32) !== 0x9bc7a987) throw new Error("not a BlockInfo");
  s.skip(32 + 6);
  const keyBlock = s.loadBit();
  s.skip(1 + 8);
  const seqno = s.loadUint(32);
  s.skip(32 + 2 + 6 + 32 + 64);
  const genUtime = s.loadUint(32);
  s.skip(128);
  const validatorListHash = s.loadUint(32);
  const catchainSeqno = s.loadUint(32);
  return { keyBlock, seqno, genUtime, validatorListHash, catchainSeqno };
}

// The accounts dictionary (HashmapAugE 256 ShardAccount DepthBalanceInfo) of a shard state.
// `accounts`: [{id: 32 bytes, cell: Account, balance, lastTransHash, lastTransLt}].
export function buildShardAccounts(accounts) {
  const storeExtra = (b, balance) => {
    b.storeUint(0, 5);
    storeCurrency(b, BigInt(balance));
  };
  const entries = accounts.map((a) => ({
    key: keyBits("0x" + hex(a.id), 256),
    extra: BigInt(a.balance),
    store: (b) => b.storeRef(a.cell).storeBuffer(a.lastTransHash).storeUint(a.lastTransLt, 64),
  }));
  entries.sort((x, y) => (x.key < y.key ? -1 : 1));
  const { cell, extra } = buildAugEdge(entries, 256, storeExtra);
  const b = beginCell().storeBit(1).storeRef(cell);
  storeExtra(b, extra);
  return b.endCell();
}

export function buildShardState(st) {
  const b = beginCell().storeUint(0x9023afe2, 32).storeInt(st.globalId, 32);
  storeShardIdent(b, st.wc, st.shard);
  return b
    .storeUint(st.seqno, 32)
    .storeUint(0, 32)
    .storeUint(st.genUtime, 32)
    .storeUint(st.genLt, 64)
    .storeUint(0, 32)
    .storeRef(filler(0x0e0e0e0e, st.seqno)) // out_msg_queue_info, never read here
    .storeBit(0)
    .storeRef(buildShardAccounts(st.accounts))
    .storeRef(filler(0x7a7a7a7a, st.seqno))
    .storeBit(0)
    .endCell();
}

// shard_descr_new#a (what current blocks hold: the fees behind a reference) for one shard; the
// fields that matter here are seq_no and the hashes.
export function buildShardDescr(d) {
  const b = beginCell()
    .storeUint(0xa, 4)
    .storeUint(d.seqno, 32)
    .storeUint(d.regMcSeqno, 32)
    .storeUint(d.startLt, 64)
    .storeUint(d.startLt + 1000n, 64)
    .storeBuffer(d.rootHash)
    .storeBuffer(d.fileHash)
    .storeUint(0, 8) // before_split .. nx_cc_updated, flags
    .storeUint(d.catchainSeqno ?? 0, 32)
    .storeUint(0x8000000000000000n, 64)
    .storeUint(d.regMcSeqno, 32)
    .storeUint(d.genUtime, 32)
    .storeBit(0); // fsm_none
  const fees = beginCell();
  storeCurrency(fees, 0n);
  storeCurrency(fees, 0n);
  return b.storeRef(fees.endCell()).endCell();
}

// BinTree ShardDescr: bt_leaf$0 leaf:X, bt_fork$1 left:^(BinTree X) right:^(BinTree X).
export const btLeaf = (descr) => beginCell().storeBit(0).storeSlice(descr.beginParse()).endCell();
export const btFork = (left, right) => beginCell().storeBit(1).storeRef(left).storeRef(right).endCell();

// shard_hashes: HashmapE 32 ^(BinTree ShardDescr), one tree per workchain.
export function buildShardHashes(byWorkchain) {
  const d = Dictionary.empty(Dictionary.Keys.Int(32), Dictionary.Values.Cell());
  for (const [wc, tree] of byWorkchain) d.set(wc, tree);
  return d;
}

export function buildMcBlockExtra(m) {
  const b = beginCell().storeUint(0xcca5, 16).storeBit(m.keyBlock);
  b.storeDict(m.shardHashes ?? null);
  // shard_fees: HashmapAugE 96 ShardFeeCreated ShardFeeCreated, then its augmentation.
  if (m.feesRoot) b.storeBit(1).storeRef(m.feesRoot);
  else b.storeBit(0);
  storeCurrency(b, m.fees ?? 0n, m.feesExtra ?? null);
  storeCurrency(b, m.created ?? 0n, m.createdExtra ?? null);
  b.storeRef(beginCell().storeBit(0).storeBit(0).storeBit(0).endCell()); // prev_blk_signatures, recover, mint
  if (m.keyBlock) {
    const cfg = Dictionary.empty(Dictionary.Keys.Int(32), Dictionary.Values.Cell());
    for (const [k, v] of m.config) cfg.set(k, v);
    b.storeBuffer(Buffer.alloc(32, 0x55)).storeRef(beginCell().storeDictDirect(cfg).endCell());
  }
  return b.endCell();
}

export function buildBlockExtra(mcExtra, seed) {
  const b = beginCell()
    .storeUint(0x4a33f6fd, 32)
    .storeRef(filler(0x1a1a1a1a, seed))
    .storeRef(filler(0x2b2b2b2b, seed))
    .storeRef(filler(0x3c3c3c3c, seed))
    .storeBuffer(sha256(Buffer.from(`rand ${seed}`)))
    .storeBuffer(sha256(Buffer.from(`created ${seed}`)));
  if (mcExtra) b.storeBit(1).storeRef(mcExtra);
  else b.storeBit(0);
  return b.endCell();
}

// MERKLE_UPDATE ShardState with both states cut away: the new hash is what binds a state proof.
export function buildStateUpdate(oldState, newState) {
  const o = pruned(oldState);
  const n = pruned(newState);
  return beginCell()
    .storeUint(4, 8)
    .storeBuffer(oldState.hash(0))
    .storeBuffer(newState.hash(0))
    .storeUint(oldState.depth(0), 16)
    .storeUint(newState.depth(0), 16)
    .storeRef(o)
    .storeRef(n)
    .endCell({ exotic: true });
}

export function buildBlock({ globalId, info, stateUpdate, extra, seed }) {
  return beginCell()
    .storeUint(0x11ef55aa, 32)
    .storeInt(globalId, 32)
    .storeRef(info)
    .storeRef(filler(0xb8e48dfb, seed)) // value_flow, never read here
    .storeRef(stateUpdate)
    .storeRef(extra)
    .endCell();
}

