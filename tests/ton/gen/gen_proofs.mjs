// Writes the state-proof fixtures of the verifier tests: one JSON file per case, each a whole
// state-proof bundle (the node's JSON), the checkpoint it is checked against, the clock and the
// status the verifier must give. Real testnet key blocks and their validators' real signatures
// are read from the real chain data (tests/ton/fixtures/chain) and assembled into lite-server
// block proofs; what real data cannot give (our own contract's account, simplex sets, extreme weights, forged bindings) comes
// from synthetic chains signed with keys from fixed seeds. Deterministic: a re-run writes the same
// bytes.
//
//   node tests/ton/gen/gen_proofs.mjs [output folder]   (default: tests/ton/fixtures/proofs)
//   CORVANE_TON_DATA overrides where the real chain data lives (default: tests/ton/fixtures/chain)
import { createPrivateKey, createPublicKey, sign as edSign, verify as edVerify } from "node:crypto";
import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { Address, Cell, Dictionary, beginCell, storeAccount } from "@ton/core";
import { buildDeviceData, expectedDeviceData, rng, snake } from "./device_layout.mjs";
import * as tl from "./tl.mjs";
import {
  boc,
  bocOf,
  buildBlock,
  buildBlockExtra,
  buildBlockInfo,
  buildMcBlockExtra,
  buildShardDescr,
  buildShardHashes,
  buildShardState,
  buildStateUpdate,
  buildValidatorSetCell,
  btFork,
  btLeaf,
  hex,
  loadLabel,
  merkleProof,
  nodeIdShort,
  parseValidatorSetCell,
  prunedHash,
  readBlockInfo,
  sha256,
  validatorSetOfBlock,
} from "./ton_blocks.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const project = join(here, "..", "..", "..");
const outDir = process.argv[2] ?? join(project, "tests", "ton", "fixtures", "proofs");
const dataDir = process.env.CORVANE_TON_DATA ?? join(project, "tests", "ton", "fixtures", "chain");
const rsquad = join(dataDir, "testnet", "rsquad");

// The one contract code the agent accepts; its cell is not ours to hold, so accounts carry it as a
// pruned branch with that hash.
export const DEVICE_CODE_HASH = Buffer.from("e822c31e2865bd34b632145f966d0a603259aabf407fa184ac58f8414fe5c370", "hex");
const MAX_AGE = 1800;
const MAX_DRIFT = 60;

const b64 = (b) => Buffer.from(b).toString("base64");
const check = (cond, what) => {
  if (!cond) throw new Error(`generator self-check failed: ${what}`);
};

// ---------------------------------------------------------------- Ed25519

const PKCS8 = Buffer.from("302e020100300506032b657004220420", "hex");
const SPKI = Buffer.from("302a300506032b6570032100", "hex");
export function keyFromSeed(seed) {
  const priv = createPrivateKey({ key: Buffer.concat([PKCS8, seed]), format: "der", type: "pkcs8" });
  const publicKey = createPublicKey(priv).export({ format: "der", type: "spki" }).subarray(SPKI.length);
  return { priv, publicKey: Buffer.from(publicKey) };
}
const edSignWith = (key, msg) => edSign(null, msg, key.priv);
const edCheck = (publicKey, msg, sig) =>
  sig.length === 64 && edVerify(null, msg, createPublicKey({ key: Buffer.concat([SPKI, publicKey]), format: "der", type: "spki" }), sig);

// ---------------------------------------------------------------- payloads and weights

function ordinaryPayload(to) {
  return Buffer.concat([tl.u32(0xc50b6e70), Buffer.from(to.root_hash, "hex"), Buffer.from(to.file_hash, "hex")]);
}

function simplexPayload(id, number, candidate) {
  const inner = Buffer.concat([tl.u32(0xb691cd3f), tl.u32(number), sha256(candidate)]);
  const object = Buffer.concat([tl.u32(0x40a7e105), inner]);
  return Buffer.concat([tl.u32(0xa8e33df8), id, tl.bytes(object)]);
}

// The weight rule the verifier applies, used here only to state the numbers a refusal reports and
// to make sure every case tests what its name says.
function committeeWeight(set, payload, signatures) {
  const n = Math.min(set.validators.length, set.main);
  let signed = 0n;
  let total = 0n;
  for (const v of set.validators.slice(0, n)) {
    total += BigInt(v.weight);
    const id = nodeIdShort(v.publicKey);
    const s = signatures.find((x) => x.nodeIdShort.equals(id) && x.signature.length === 64);
    if (s && edCheck(v.publicKey, payload, s.signature)) signed += BigInt(v.weight);
  }
  return { signed, total, ok: 3n * signed > 2n * total };
}

// ---------------------------------------------------------------- JSON shapes

export const blockIdJson = (wc, shard, seqno, rootHash, fileHash) => ({
  wc,
  shard: BigInt(shard).toString(16).padStart(16, "0"),
  seqno,
  root_hash: hex(rootHash),
  file_hash: hex(fileHash),
});

export const setJson = (set) => ({
  utimeSince: set.utimeSince,
  utimeUntil: set.utimeUntil,
  total: set.total,
  main: set.main,
  totalWeight: set.totalWeight.toString(),
  validators: set.validators.map((v) => ({ publicKey: hex(v.publicKey), weight: v.weight.toString() })),
});

function checkpointJson({ anchorId, set, seqno = 0, lastTxLt = 0n, configSeqno = 0 }) {
  return {
    seqno,
    lastTxLt: lastTxLt.toString(),
    configSeqno,
    anchor: {
      present: true,
      workchain: anchorId.wc,
      shard: anchorId.shard,
      seqno: anchorId.seqno,
      rootHash: anchorId.root_hash,
      fileHash: anchorId.file_hash,
      validatorSet: set ? setJson(set) : null,
    },
  };
}

// ---------------------------------------------------------------- our contract's account

// Every world draws from a generator of its own, so adding a case leaves the others' bytes alone.
const rngFor = (label) => rng(sha256(Buffer.from(`corvane proofs ${label}`)).readUInt32LE(0));

// An active account of the device contract at `address`, with its data cell built from `layout`.
export function deviceAccount(address, layout, { lastTransLt, balance = 1_000_000_000n }) {
  const data = buildDeviceData(rngFor(`data ${address.toRawString()} ${hex(layout.key)} ${layout.owners.length}`), layout);
  const acc = {
    addr: address,
    storageStats: { used: { cells: 17n, bits: 4242n }, storageExtra: null, lastPaid: 1738380000, duePayment: null },
    storage: {
      lastTransLt,
      balance: { coins: balance },
      state: { type: "active", state: { code: prunedHash(DEVICE_CODE_HASH, 9), data } },
    },
  };
  const cell = beginCell().storeBit(1).store(storeAccount(acc)).endCell();
  return { address, cell, lastTransLt, balance, lastTransHash: sha256(Buffer.from(`tx ${lastTransLt}`)), layout };
}

function otherAccount(wc, seed) {
  const r = rng(seed);
  const address = new Address(wc, r.bytes(32));
  const acc = {
    addr: address,
    storageStats: { used: { cells: 1n, bits: 8n }, storageExtra: null, lastPaid: 1738000000, duePayment: null },
    storage: { lastTransLt: 5n, balance: { coins: 77n }, state: { type: "uninit" } },
  };
  const cell = beginCell().storeBit(1).store(storeAccount(acc)).endCell();
  return { address, cell, lastTransLt: 5n, balance: 77n, lastTransHash: sha256(Buffer.from(`other ${seed}`)) };
}

function deviceLayout(label, text = "*/10 * * * * /usr/bin/report") {
  const layoutRng = rngFor(`layout ${label}`);
  return {
    key: layoutRng.bytes(32),
    node: new Address(0, layoutRng.bytes(32)),
    lock: true,
    stat: true,
    events: false,
    schedule: snake(text),
    scheduleText: text,
    owners: [
      [layoutRng.big(256), 1],
      [layoutRng.big(256), 2],
    ],
    dict: false,
  };
}

// A shard state holding `device` among a few other accounts, and its Merkle proof down to the
// device's account (the rest pruned).
export function stateWith({ wc, shard = 0x8000000000000000n, seqno, genUtime, device, others = 3, globalId }) {
  const accounts = [device, ...Array.from({ length: others }, (_, i) => otherAccount(wc, 0x0a0 + i + seqno))].map((a) => ({
    id: a.address.hash,
    cell: a.cell,
    balance: a.balance,
    lastTransHash: a.lastTransHash,
    lastTransLt: a.lastTransLt,
  }));
  const state = buildShardState({ globalId, wc, shard, seqno, genUtime, genLt: BigInt(seqno) * 1000000n, accounts });
  return state;
}

// The cut that keeps a dictionary's edges from `cell` down to the key (`n` key bits, `want` as a
// '0'/'1' text), and `leaf` of the leaf's references.
function dictPathSpec(cell, n, want, leaf, pos = 0) {
  const label = loadLabel(cell.beginParse(), n - pos);
  pos += label.length;
  if (pos === n) return leaf;
  const bit = want[pos] === "1" ? 1 : 0;
  return { [bit]: dictPathSpec(cell.refs[bit], n, want, leaf, pos + 1) };
}

// Keep the path from the state's root to one account: accounts (ref 1) -> the dictionary edges
// whose labels lead to the key -> the leaf's Account reference in full.
export function stateProof(state, id) {
  const want = BigInt("0x" + hex(id)).toString(2).padStart(256, "0");
  return merkleProof(state, { 1: { 0: dictPathSpec(state.refs[1].refs[0], 256, want, { 0: true }) } });
}

// A key block's BlockInfo and, through BlockExtra -> McBlockExtra -> the configuration dictionary,
// parameter 34 (everything else pruned): what pins a trust anchor.
export function anchorProof(block) {
  const mc = block.refs[3].refs[3];
  const last = mc.refs.length - 1;
  const want = (34).toString(2).padStart(32, "0");
  return merkleProof(block, { 0: {}, 3: { 3: { [last]: dictPathSpec(mc.refs[last], 32, want, { 0: true }) } } });
}

function anchorCase(add, name, about, id, block, set) {
  const proof = anchorProof(block);
  const derived = validatorSetOfBlock(proof.refs[0]);
  check(JSON.stringify(setJson(derived)) === JSON.stringify(setJson(set)), `${name}: the proof gives the set`);
  add(name, {
    about,
    checkpointFile: {
      configSeqno: 0,
      fileHash: id.file_hash,
      lastTxLt: 0,
      rootHash: id.root_hash,
      seqno: id.seqno,
      shard: id.shard,
      workchain: id.wc,
    },
    block_id: id,
    configProof: b64(boc(proof)),
    validatorSet: setJson(set),
  });
}

export function bundleJson({ contract, account, shardProof = null, proof, blockProof, master, shardBlock = null, blockUtime, lastTxLt, lastTxHash, configSeqno = 0 }) {
  return {
    version: 1,
    contract_address: contract,
    account_state_boc: b64(boc(account)),
    shard_proof_boc: shardProof ? b64(shardProof) : "",
    proof_boc: b64(proof),
    block_proof_boc: b64(blockProof),
    master_block_id: master,
    shard_block_id: shardBlock ?? master,
    block_utime: blockUtime,
    last_tx_lt: lastTxLt.toString(),
    last_tx_hash: hex(lastTxHash),
    config_seqno: configSeqno,
  };
}

export const rawAddress = (a) => `${a.workChain}:${hex(a.hash)}`;

// ---------------------------------------------------------------- real testnet chain

function loadReal() {
  const expected = JSON.parse(readFileSync(join(rsquad, "expected.json"), "utf8")).blocks;
  const blocks = {};
  for (const name of ["1_keyblock", "2_keyblock_36", "3_keyblock", "3_check_block"]) {
    const file = readFileSync(join(rsquad, `${name}.boc`));
    const cell = Cell.fromBoc(file)[0];
    const e = expected[name];
    check(hex(cell.hash(0)) === e.rootHash && hex(sha256(file)) === e.fileHash, `${name} hashes`);
    const info = readBlockInfo(cell.refs[0]);
    check(
      info.seqno === e.seqno && info.keyBlock === e.keyBlock && info.genUtime === e.genUtime &&
        info.validatorListHash === e.genValidatorListHashShort && info.catchainSeqno === e.genCatchainSeqno,
      `${name} BlockInfo`,
    );
    const configProof = readFileSync(join(rsquad, `${name}_pruned.boc`));
    const sigCell = Cell.fromBoc(readFileSync(join(rsquad, `${name}_sig.boc`)))[0];
    const sigDict = Dictionary.loadDirect(Dictionary.Keys.Buffer(32), { serialize: () => {}, parse: (s) => s.loadBuffer(64) }, sigCell);
    const signatures = [...sigDict.keys()].map((k) => ({ publicKey: k, nodeIdShort: nodeIdShort(k), signature: sigDict.get(k) }));
    const id = blockIdJson(-1, 0x8000000000000000n, e.seqno, cell.hash(0), sha256(file));
    blocks[name] = {
      name,
      cell,
      id,
      info: e,
      configProof,
      signatures,
      // BlockInfo kept, everything else pruned: what proves the link's destination.
      destProof: boc(merkleProof(cell, { 0: {} })),
    };
    if (e.param34) {
      const set = validatorSetOfBlock(Cell.fromBoc(configProof)[0].refs[0]);
      check(set.validators.length === e.param34.count && set.main === e.param34.main, `${name} parameter 34`);
      check(set.totalWeight.toString() === e.param34.totalWeight, `${name} total weight`);
      blocks[name].set = set;
    }
  }
  return blocks;
}

function realLink(B, from, to, { configFrom = from, signatures = B[to].signatures, destProof = B[to].destProof } = {}) {
  const t = B[to];
  return {
    toKeyBlock: t.info.keyBlock,
    from: B[from].id,
    to: t.id,
    destProof,
    configProof: B[configFrom].configProof,
    signatures: {
      kind: "ordinary",
      validatorSetHash: t.info.genValidatorListHashShort,
      catchainSeqno: t.info.genCatchainSeqno,
      signatures: signatures.map(({ nodeIdShort, signature }) => ({ nodeIdShort, signature })),
    },
  };
}

function realCases(add) {
  const B = loadReal();
  const anchorId = B["1_keyblock"].id;
  const setA = B["1_keyblock"].set;
  const target = B["3_check_block"];
  const chain = ["1_keyblock", "2_keyblock_36", "3_keyblock", "3_check_block"];
  const goodSteps = () => chain.slice(1).map((to, i) => realLink(B, chain[i], to));
  const envelope = (steps, over = {}) =>
    tl.partialBlockProof({ complete: true, from: anchorId, to: target.id, steps, ...over });

  // Our contract in the masterchain, in a state that is not the real block's: the chain is real, the
  // state cannot be bound to it, so a sound chain ends in the binding refusal and a broken chain
  // stops at the chain check first.
  const device = deviceAccount(synDeviceAddress(-1, "real"), deviceLayout("real"), { lastTransLt: 33000001n });
  const state = stateWith({ wc: -1, seqno: target.info.seqno, genUtime: target.info.genUtime, device, globalId: -3 });
  const blockProof = merkleProof(target.cell, { 0: {}, 2: {} });
  const proof = bocOf(blockProof, stateProof(state, device.address.hash));
  const now = target.info.genUtime + 10;
  const real = (name, about, steps, expect, over = {}) => {
    add(name, {
      about,
      bundle: bundleJson({
        contract: rawAddress(device.address),
        account: device.cell,
        proof,
        blockProof: over.envelope ?? envelope(steps, over.proof),
        master: over.master ?? target.id,
        blockUtime: target.info.genUtime,
        lastTxLt: device.lastTransLt,
        lastTxHash: device.lastTransHash,
      }),
      checkpoint: checkpointJson({ anchorId: over.anchorId ?? anchorId, set: over.anchorSet === undefined ? setA : over.anchorSet }),
      now,
      max_age: MAX_AGE,
      max_drift: MAX_DRIFT,
      expect: { ...expect, unverified: unverifiedOf(device, rawAddress(device.address)) },
    });
  };
  const chainRefused = (code, detail) => ({
    status: code === 13 ? 6 : 4,
    ...(detail === undefined ? {} : { message: `block chain: ${chainText[code]}${detail ? ` (${detail})` : ""}` }),
    chain: { code, ...(detail === undefined ? {} : { detail }) },
  });

  // The weights the real signatures carry, as the chain data's own checks count them.
  const steps = goodSteps();
  for (const [i, s] of steps.entries()) {
    const set = B[chain[i]].set;
    const w = committeeWeight(set, ordinaryPayload(s.to), s.signatures.signatures);
    check(w.ok, `real link ${i} verifies`);
  }

  real("real-chain-unbound-state", "the real chain 1_keyblock -> 2_keyblock_36 -> 3_keyblock -> 3_check_block verifies; the state in proof_boc root 1 is ours, not the block's", goodSteps(), {
    status: 5,
    chain: { code: 0, detail: "" },
  });
  real("real-chain-shortcut", "1_keyblock -> 3_keyblock directly (signed by set A, which 1_keyblock proves) -> 3_check_block: a sound chain too", [realLink(B, "1_keyblock", "3_keyblock"), realLink(B, "3_keyblock", "3_check_block")], { status: 5, chain: { code: 0, detail: "" } });

  // Broken signatures on link 0: each takes one validator's weight out, which brings the real
  // 9-of-15 committee below two thirds.
  const heaviest = (() => {
    const set = setA;
    const sigs = B["2_keyblock_36"].signatures;
    const inMain = set.validators.slice(0, set.main).filter((v) => sigs.some((s) => s.publicKey.equals(v.publicKey)));
    return inMain.reduce((a, v) => (v.weight > a.weight ? v : a));
  })();
  const withSig = (mutate) => {
    const st = goodSteps();
    const sigs = B["2_keyblock_36"].signatures.flatMap((s) => (s.publicKey.equals(heaviest.publicKey) ? mutate(s) : [s]));
    st[0] = realLink(B, "1_keyblock", "2_keyblock_36", { signatures: sigs });
    const w = committeeWeight(setA, ordinaryPayload(st[0].to), st[0].signatures.signatures);
    return { st, w };
  };
  for (const [name, about, mutate] of [
    ["real-dropped-signature", "link 0 without the signature of its heaviest signer", () => []],
    ["real-flipped-signature", "link 0 with one bit of the heaviest signer's signature flipped", (s) => [{ ...s, signature: Buffer.from(s.signature.map((x, i) => (i === 10 ? x ^ 0x04 : x))) }]],
    ["real-63-byte-signature", "link 0 with the heaviest signer's signature cut to 63 bytes", (s) => [{ ...s, signature: s.signature.subarray(0, 63) }]],
  ]) {
    const { st, w } = withSig(mutate);
    check(!w.ok, `${name} falls below two thirds`);
    real(name, about, st, chainRefused(12, `step 0: signed committee weight ${w.signed} of ${w.total}`));
  }
  {
    // A 63-byte entry before the good one is passed over, not taken as the signer's only entry.
    const { st, w } = withSig((s) => [{ ...s, signature: s.signature.subarray(0, 63) }, s]);
    check(w.ok, "63 then 64 bytes counts");
    real("real-63-then-64-byte-signature", "the heaviest signer listed twice: first 63 bytes, then its real signature, which counts", st, { status: 5, chain: { code: 0, detail: "" } });
    const { st: st2, w: w2 } = withSig((s) => [{ ...s, signature: Buffer.from(s.signature.map((x, i) => (i === 0 ? x ^ 1 : x))) }, s]);
    check(!w2.ok, "a failing first entry ends the scan");
    real("real-bad-then-good-signature", "the heaviest signer listed twice: first a failing 64-byte signature, then the real one, which is not looked at", st2, chainRefused(12, `step 0: signed committee weight ${w2.signed} of ${w2.total}`));
  }

  {
    const st = goodSteps();
    st.splice(1, 1);
    real("real-link-skipped", "link 1 (2_keyblock_36 -> 3_keyblock) left out", st, chainRefused(5, "step 1 from != previous to"));
  }
  {
    const st = goodSteps();
    st[1] = realLink(B, "2_keyblock_36", "3_keyblock", { configFrom: "3_keyblock" });
    real("real-other-config-proof", "link 1 carries 3_keyblock's configuration proof instead of 2_keyblock_36's", st, chainRefused(7, "step 1: config_proof virtual root != link.from.rootHash (unbound set)"));
    // 1_keyblock proves the very set 2_keyblock_36 does: only the proof's root binds it to the link.
    const st2 = goodSteps();
    st2[1] = realLink(B, "2_keyblock_36", "3_keyblock", { configFrom: "1_keyblock" });
    real("real-same-set-other-block-config-proof", "link 1 carries 1_keyblock's configuration proof: the same set A, proved for another block", st2, chainRefused(7, "step 1: config_proof virtual root != link.from.rootHash (unbound set)"));
  }
  real("real-anchor-set-differs", "the checkpoint pins 1_keyblock with the set of 3_keyblock: link 0's configuration proof re-derives another set", goodSteps(), chainRefused(8, "step 0: config_proof-derived set != pinned checkpoint set"), { anchorSet: B["3_keyblock"].set });
  real("real-incomplete-proof", "the envelope says complete = false", goodSteps(), chainRefused(3, ""), { proof: { complete: false } });
  real("real-from-not-anchor", "the envelope starts at 2_keyblock_36, the checkpoint pins 1_keyblock", goodSteps().slice(1), chainRefused(1, "proof.from != pinned checkpoint (all 5 fields must match)"), { proof: { from: B["2_keyblock_36"].id } });
  real("real-to-not-master-block", "the envelope ends at 3_check_block, the bundle names 3_keyblock as its masterchain block", goodSteps(), chainRefused(2, "proof.to != master_block_id"), { master: B["3_keyblock"].id });
  real("real-no-validator-set", "the checkpoint pins 1_keyblock without a validator set", goodSteps(), {
    status: 6,
    message: "no pinned checkpoint / validator set (fresh firmware, fail-closed)",
    chain: { code: 13, detail: "device has no pinned checkpoint/validator set (fresh firmware)" },
  }, { anchorSet: null });
  {
    const st = goodSteps();
    st.push({ back: true, toKeyBlock: false, from: target.id, to: target.id, destProof: Buffer.alloc(0), proof: Buffer.alloc(0), stateProof: Buffer.alloc(0) });
    real("real-back-link", "a blockLinkBack after the three good links", st, chainRefused(4, "step 3 is a blockLinkBack"));
  }
  // Destinations that are claimed, not proved.
  {
    const st = goodSteps();
    st[2] = realLink(B, "3_keyblock", "3_check_block", { destProof: B["3_keyblock"].destProof });
    real("real-dest-proof-of-other-block", "link 2's destination proof is 3_keyblock's BlockInfo, not 3_check_block's", st, chainRefused(5));
    // The chain data's configuration proof of 3_keyblock has the right virtual root but its
    // BlockInfo pruned: it names the block without telling its seqno or flags.
    const stInfo = goodSteps();
    stInfo[1] = realLink(B, "2_keyblock_36", "3_keyblock", { destProof: B["3_keyblock"].configProof });
    real("real-dest-proof-blockinfo-pruned", "link 1's destination proof is 3_keyblock's own proof with BlockInfo pruned", stInfo, chainRefused(5));
    const st2 = goodSteps();
    st2[2] = realLink(B, "3_keyblock", "3_check_block", { destProof: Buffer.alloc(0) });
    real("real-dest-proof-missing", "link 2 has an empty destination proof", st2, chainRefused(5));
    const st3 = goodSteps();
    st3[1] = { ...realLink(B, "2_keyblock_36", "3_keyblock"), toKeyBlock: false };
    real("real-dest-key-flag-wrong", "link 1 says its destination is not a key block; 3_keyblock's BlockInfo says it is", st3, chainRefused(5));
    const st4 = goodSteps();
    st4[2] = realLink(B, "3_keyblock", "3_check_block");
    st4[2].signatures = { ...st4[2].signatures, catchainSeqno: st4[2].signatures.catchainSeqno + 1 };
    real("real-dest-catchain-claim-wrong", "link 2's signature set claims a catchain seqno one above its destination's BlockInfo", st4, chainRefused(5));
    // A forged sequence number: the signatures bind hashes only, so a node could present an old
    // signed block under a newer number; the destination proof's BlockInfo gives it away.
    const forged = { ...target.id, seqno: target.id.seqno + 1000 };
    const st5 = goodSteps();
    st5[2] = { ...realLink(B, "3_keyblock", "3_check_block"), to: forged };
    real("real-forged-seqno", "link 2 and the bundle name 3_check_block's hashes under seqno + 1000", st5, chainRefused(5), { proof: { to: forged }, master: forged });
  }
  // TL faults of the envelope itself.
  const good = envelope(goodSteps());
  const tlRefused = (what) => ({ status: 1, message: `block_proof_boc (TL): ${what}` });
  real("real-tl-truncated", "the good envelope without its last byte", null, tlRefused("truncated TL input"), { envelope: good.subarray(0, good.length - 1) });
  real("real-tl-trailing-byte", "the good envelope with one byte more", null, tlRefused("trailing bytes after partialBlockProof"), { envelope: Buffer.concat([good, Buffer.from([0])]) });
  {
    const st = goodSteps();
    st[0].signatures.signatures[0] = { ...st[0].signatures.signatures[0], signature: Buffer.alloc(129, 7) };
    real("real-tl-129-byte-signature", "a signature field of 129 bytes", st, tlRefused("signature bytes too long"));
  }
  {
    // A real mainnet account in a real basechain state proof: every account check of the bundle
    // passes on chain data, and the missing validator set stops it there.
    const dir = join(dataDir, "mainnet", "basechain_71398500_accounts");
    const e = JSON.parse(readFileSync(join(dir, "expected.json"), "utf8")).accounts[0];
    const id = e.address.split(":")[1].slice(0, 8);
    const accountCell = Cell.fromBoc(readFileSync(join(dir, `account_${id}.boc`)))[0];
    const stateProofBoc = Cell.fromBoc(readFileSync(join(dir, `state_proof_${id}.boc`)))[0];
    check(hex(accountCell.hash(0)) === e.accountRootHash, "real account hash");
    const w = synWorld("real-account-holder");
    const account = { address: Address.parseRaw(e.address), cell: accountCell, codeHash: e.codeHash };
    add("real-basechain-account-no-anchor", {
      about: "mainnet account 0:0116acf8... in the real state proof of basechain block 71398500 (proof_boc root 1); the checkpoint has no validator set",
      bundle: bundleJson({
        contract: e.address,
        account: accountCell,
        proof: bocOf(merkleProof(w.M.cell, { 0: {}, 2: {} }), stateProofBoc),
        blockProof: tl.partialBlockProof({ complete: true, from: w.K0.id, to: w.M.id, steps: w.links }),
        master: w.M.id,
        blockUtime: w.M.info.genUtime,
        lastTxLt: BigInt(e.lastTransLt),
        lastTxHash: Buffer.from(e.lastTransHash, "hex"),
      }),
      checkpoint: checkpointJson({ anchorId: w.K0.id, set: null }),
      now: T0,
      max_age: MAX_AGE,
      max_drift: MAX_DRIFT,
      expect: {
        status: 6,
        message: "no pinned checkpoint / validator set (fresh firmware, fail-closed)",
        chain: { code: 13, detail: "device has no pinned checkpoint/validator set (fresh firmware)" },
        unverified: unverifiedOf(account, e.address),
      },
    });
  }
  anchorCase(add, "anchor-testnet-1_keyblock", "testnet key block 27678205 (set A): BlockInfo and parameter 34 proved from the block file", anchorId, B["1_keyblock"].cell, setA);
  return { B, anchorId, setA };
}

const chainText = {
  0: "ok",
  1: "proof.from != pinned checkpoint",
  2: "proof.to != master_block_id",
  3: "proof.complete == false",
  4: "blockLinkBack present in accept path (forward-only)",
  5: "block chain does not connect (seqno gap)",
  6: "config_proof invalid / param-34 unparseable",
  7: "config_proof virtual root != link.from.rootHash (unbound set)",
  8: "link-0 derived set != pinned checkpoint set (node redefining anchor)",
  9: "link carries no/unknown signature-set kind",
  10: "simplex candidate block-id != link.to",
  11: "validator-set window/catchain does not chain across links",
  12: "signed weight below 2/3 threshold",
  13: "no pinned validator set (fail-closed)",
};

// ---------------------------------------------------------------- synthetic chains

export const GLOBAL_ID = -217;
export const MC_SHARD = 0x8000000000000000n;
const T0 = 1765000000; // the clock of the synthetic world

// Validators with keys from fixed seeds. `weights` as BigInt.
export function makeSet(label, { weights, main, since, until, tag = 0x12, total, declaredTotal }) {
  const keys = weights.map((_, i) => keyFromSeed(sha256(Buffer.from(`corvane validator ${label} ${i}`))));
  const validators = keys.map((k, i) => ({ publicKey: k.publicKey, weight: weights[i] }));
  const set = {
    utimeSince: since,
    utimeUntil: until,
    total: total ?? validators.length,
    main,
    totalWeight: weights.reduce((a, w) => a + w, 0n),
    validators,
  };
  const cell = buildValidatorSetCell({ ...set, tag, declaredTotal });
  return { keys, set, cell };
}

const fillerState = (tag) => beginCell().storeUint(0x5157, 16).storeBuffer(sha256(Buffer.from(tag))).endCell();

// A masterchain block. `state`: the shard state its state_update leads to; `set`: the parameter-34
// cell of a key block; `shardHashes`: the shard descriptions a block lists.
export function mcBlock({ seqno, genUtime, keyBlock = false, catchain, set = null, state = null, shardHashes = null, feesExtra = null, prevKey = 0 }) {
  const info = buildBlockInfo({
    wc: -1,
    shard: MC_SHARD,
    seqno,
    keyBlock,
    genUtime,
    startLt: BigInt(seqno) * 1000000n,
    validatorListHash: (seqno * 2654435761) >>> 0,
    catchainSeqno: catchain,
    prevKeyBlockSeqno: prevKey,
    prev: { endLt: BigInt(seqno - 1) * 1000000n + 1000n, seqno: seqno - 1, rootHash: sha256(Buffer.from(`prev ${seqno}`)), fileHash: sha256(Buffer.from(`prev file ${seqno}`)) },
  });
  const newState = state ?? fillerState(`mc state ${seqno}`);
  const mcExtra = buildMcBlockExtra({
    keyBlock,
    shardHashes,
    fees: 1234n,
    feesExtra,
    created: 5678n,
    config: keyBlock ? [[0, beginCell().storeBuffer(Buffer.alloc(32, 0x55)).endCell()], [34, set]] : [],
  });
  const cell = buildBlock({
    globalId: GLOBAL_ID,
    info,
    stateUpdate: buildStateUpdate(fillerState(`mc state ${seqno - 1}`), newState),
    extra: buildBlockExtra(mcExtra, seqno),
    seed: seqno,
  });
  const record = blockRecord(cell, -1, MC_SHARD, seqno, { keyBlock, catchain, genUtime, validatorListHash: (seqno * 2654435761) >>> 0 });
  if (keyBlock) {
    try {
      record.set = parseValidatorSetCell(set);
    } catch {
      record.set = null; // a set the agent must refuse may not read here either
    }
  }
  return record;
}

function shardBlock({ seqno, genUtime, state, master, shard = MC_SHARD }) {
  const info = buildBlockInfo({
    wc: 0,
    shard,
    seqno,
    keyBlock: false,
    genUtime,
    startLt: BigInt(seqno) * 1000000n,
    validatorListHash: 0x51a4d,
    catchainSeqno: 77,
    prevKeyBlockSeqno: 0,
    masterRef: { endLt: 1n, seqno: master, rootHash: sha256(Buffer.from(`mref ${master}`)), fileHash: sha256(Buffer.from(`mref file ${master}`)) },
    prev: { endLt: 1n, seqno: seqno - 1, rootHash: sha256(Buffer.from(`sprev ${seqno}`)), fileHash: sha256(Buffer.from(`sprev file ${seqno}`)) },
  });
  const cell = buildBlock({
    globalId: GLOBAL_ID,
    info,
    stateUpdate: buildStateUpdate(fillerState(`bc state ${seqno - 1}`), state),
    extra: buildBlockExtra(null, 100000 + seqno),
    seed: 100000 + seqno,
  });
  return blockRecord(cell, 0, shard, seqno, { genUtime });
}

function blockRecord(cell, wc, shard, seqno, info) {
  const proved = readBlockInfo(cell.refs[0]);
  check(proved.seqno === seqno && proved.genUtime === info.genUtime, `block ${seqno}: BlockInfo as built`);
  if (info.catchain !== undefined) check(proved.catchainSeqno === info.catchain && proved.validatorListHash === info.validatorListHash, `block ${seqno}: catchain`);
  const file = boc(cell);
  return { cell, file, info: { seqno, ...info }, id: blockIdJson(wc, shard, seqno, cell.hash(0), sha256(file)) };
}

// A forward link from block `from` (whose configuration proof gives the signing set) to `to`,
// signed by `signers` (keys of that set).
export function synLink(from, to, signers, { simplex = null, configFrom = from, catchain = to.info.catchain, sign = null } = {}) {
  const payload = simplex ? simplexPayload(simplex.id, simplex.number, simplex.candidate) : ordinaryPayload(to.id);
  const signatures = signers.map((k) => ({ nodeIdShort: nodeIdShort(k.publicKey), signature: sign ? sign(k, payload) : edSignWith(k, payload) }));
  const set = simplex
    ? { kind: "simplex", catchainSeqno: catchain, validatorSetHash: to.info.validatorListHash, signatures, simplexId: simplex.id, simplexNumber: simplex.number, candidate: simplex.candidate }
    : { kind: "ordinary", validatorSetHash: to.info.validatorListHash, catchainSeqno: catchain, signatures };
  return {
    signingSet: configFrom.set,
    toKeyBlock: to.info.keyBlock,
    from: from.id,
    to: to.id,
    destProof: boc(merkleProof(to.cell, { 0: {} })),
    configProof: boc(merkleProof(configFrom.cell, { 3: { 3: { [configFrom.cell.refs[3].refs[3].refs.length - 1]: true } } })),
    signatures: set,
  };
}

// The candidate a simplex set signs: its head names the block (tag, workchain, shard, seqno and
// both hashes, little-endian), then the candidate's own bytes.
function candidateFor(id, tail = Buffer.from("candidate body")) {
  return Buffer.concat([
    tl.u32(0xe8f9bcdc),
    tl.u32(id.wc),
    tl.u64(BigInt("0x" + id.shard)),
    tl.u32(id.seqno),
    Buffer.from(id.root_hash, "hex"),
    Buffer.from(id.file_hash, "hex"),
    tail,
  ]);
}

const synDeviceAddress = (wc, label) => new Address(wc, sha256(Buffer.from(`corvane device ${label}`)));

// One synthetic world: key block K0 (pinned, set S0) -> key block K1 (set S1, signed by S0) ->
// masterchain block M (signed by S1) whose state, or whose listed basechain shard block's state,
// holds our contract. Options change one thing at a time.
function synWorld(label, o = {}) {
  const w = {};
  const since = T0 - 20000;
  w.S0 = o.S0 ?? makeSet(`${label} S0`, { weights: [100n, 90n, 80n, 70n, 60n], main: 4, since, until: since + 10000 });
  w.S1 = o.S1 ?? makeSet(`${label} S1`, { weights: [50n, 50n, 50n, 40n], main: 4, since: w.S0.set.utimeUntil, until: w.S0.set.utimeUntil + 10000 });
  const genUtime = o.genUtime ?? T0 - 100;
  w.K0 = mcBlock({ seqno: 1000, genUtime: since + 5, keyBlock: true, catchain: 500, set: w.S0.cell });
  w.K1 = mcBlock({ seqno: 1100, genUtime: w.S0.set.utimeUntil + 5, keyBlock: true, catchain: o.k1Catchain ?? 510, set: w.S1.cell, feesExtra: o.feesExtra ?? null, prevKey: 1000 });
  const wc = o.wc ?? -1;
  w.device = deviceAccount(synDeviceAddress(wc, label), o.layout ?? deviceLayout(label), { lastTransLt: o.lastTransLt ?? 1150000123n });
  // With `split`, workchain 0 has two shards and the contract lives in the one its id's top bit
  // names; `wrongSide` lists our shard block under the other one.
  const high = (w.device.address.hash[0] & 0x80) !== 0;
  const shard = o.split ? (high ? 0xc000000000000000n : 0x4000000000000000n) : MC_SHARD;
  w.state = stateWith({ wc, shard, seqno: wc === -1 ? 1150 : 8800, genUtime, device: w.device, globalId: GLOBAL_ID });
  if (wc === -1) {
    w.M = mcBlock({ seqno: 1150, genUtime, catchain: o.mCatchain ?? 520, state: w.state, prevKey: 1100 });
  } else {
    w.shardBlock = shardBlock({ seqno: 8800, genUtime: genUtime - 3, state: w.state, master: 1149, shard });
    const listed = o.listedShardBlock ?? w.shardBlock;
    const descr = (b) => buildShardDescr({ seqno: b.info.seqno, regMcSeqno: 1149, startLt: 8800000000n, rootHash: b.cell.hash(0), fileHash: sha256(b.file), genUtime: genUtime - 3 });
    let tree = btLeaf(descr(listed));
    if (o.split) {
      const sibling = shardBlock({ seqno: 8790, genUtime: genUtime - 4, state: fillerState(`sibling ${label}`), master: 1149, shard: high ? 0x4000000000000000n : 0xc000000000000000n });
      const ours = btLeaf(descr(listed));
      const theirs = btLeaf(descr(sibling));
      tree = high !== !!o.wrongSide ? btFork(theirs, ours) : btFork(ours, theirs);
    }
    w.M = mcBlock({ seqno: 1150, genUtime, catchain: o.mCatchain ?? 520, shardHashes: buildShardHashes([[0, tree]]), prevKey: 1100 });
  }
  // The bindings an accepted bundle rests on.
  const update = (w.shardBlock ?? w.M).cell.refs[2];
  check(update.bits.subbuffer(8 + 256, 256).equals(w.state.hash(0)), `${label}: state_update leads to the state`);
  w.links = [synLink(w.K0, w.K1, w.S0.keys.slice(0, 3)), synLink(w.K1, w.M, w.S1.keys.slice(0, 3))];
  return w;
}

// The bundle of a world, as the node would send it for its block M.
function synBundle(w, o = {}) {
  const M = o.M ?? w.M;
  let proof;
  let shardProof = null;
  if (!w.shardBlock) {
    proof = bocOf(merkleProof(o.blockFor ?? M.cell, { 0: {}, 2: {} }), o.stateProof ?? stateProof(w.state, w.device.address.hash));
  } else {
    proof = bocOf(merkleProof(w.shardBlock.cell, { 0: {}, 2: {} }), o.stateProof ?? stateProof(w.state, w.device.address.hash));
    shardProof = boc(merkleProof(M.cell, { 0: {}, 3: { 3: { 0: true } } }));
  }
  if (o.shardProof !== undefined) shardProof = o.shardProof;
  if (o.proof) proof = o.proof;
  const steps = o.steps ?? w.links;
  return bundleJson({
    contract: o.contract ?? rawAddress(w.device.address),
    account: (o.account ?? w.device).cell,
    shardProof,
    proof,
    blockProof: tl.partialBlockProof({ complete: true, from: w.K0.id, to: M.id, steps }),
    master: M.id,
    shardBlock: w.shardBlock ? w.shardBlock.id : M.id,
    blockUtime: o.blockUtime ?? M.info.genUtime,
    lastTxLt: o.lastTxLt ?? w.device.lastTransLt,
    lastTxHash: w.device.lastTransHash,
    configSeqno: 1100,
  });
}

function synCase(add, name, about, w, expect, o = {}) {
  if (!expect.chain || expect.chain.code === 0) {
    for (const link of o.steps ?? w.links) {
      const sig = link.signatures;
      const payload = sig.kind === "simplex" ? simplexPayload(sig.simplexId, sig.simplexNumber, sig.candidate) : ordinaryPayload(link.to);
      check(committeeWeight(link.signingSet, payload, sig.signatures).ok, `${name}: every link carries two thirds`);
    }
  }
  add(name, {
    about,
    bundle: synBundle(w, o),
    checkpoint: checkpointJson({ anchorId: w.K0.id, set: o.anchorSet === undefined ? w.S0.set : o.anchorSet, seqno: o.cpSeqno ?? 1000, lastTxLt: o.cpLastTxLt ?? 0n }),
    now: o.now ?? T0,
    max_age: MAX_AGE,
    max_drift: MAX_DRIFT,
    // The envelope of every synthetic case reads; unless the case is about the chain, it is sound.
    expect: {
      ...expect,
      chain: expect.chain ?? { code: 0, detail: "" },
      unverified: unverifiedOf(o.account ?? w.device, o.contract ?? rawAddress(w.device.address)),
    },
  });
}

// What the trust-anchor-free parse of the same bundle must give: it sees only the account bag and
// the address text.
function unverifiedOf(account, contract) {
  const m = /^(-?\d+):([0-9a-fA-F]{64})$/.exec(contract);
  if (m && (Number(m[1]) !== account.address.workChain || m[2].toLowerCase() !== hex(account.address.hash))) {
    return { ok: false, error: "account_state_boc's own address != bundle.contract_address (unverified sanity check)" };
  }
  if (!account.layout) return { ok: false, error: `code_hash not in the allowlist: ${account.codeHash}` };
  return { ok: true, error: "unverified parse ok (no trust anchor — see parseAccountStateUnverified doc-comment)", state: expectedDeviceData(account.layout) };
}

function expectWeight(set, to, link, signed, total) {
  const w = committeeWeight(set, ordinaryPayload(to.id), link.signatures.signatures);
  check(w.signed === signed && w.total === total, `weight ${w.signed} of ${w.total}, not ${signed} of ${total}`);
}

const accepted = (w) => ({
  status: 0,
  message: "all steps 1-6 passed",
  chain: { code: 0, detail: "" },
  state: expectedDeviceData(w.device.layout),
  lastTransLt: w.device.lastTransLt.toString(),
});
const refusedChain = (code, detail) => ({
  status: code === 13 ? 6 : 4,
  ...(detail === undefined ? {} : { message: `block chain: ${chainText[code]}${detail ? ` (${detail})` : ""}` }),
  chain: { code, ...(detail === undefined ? {} : { detail }) },
});
const refusedBinding = (message) => ({ status: 5, ...(message ? { message } : {}), chain: { code: 0, detail: "" } });

function synthCases(add) {
  // ------------------------------------------------ accepted chains
  const mc = synWorld("mc");
  synCase(add, "syn-mc-accepted", "our contract in the masterchain: K0 -> K1 -> M, M's state_update leads to the proved state", mc, accepted(mc));
  anchorCase(add, "anchor-synthetic-k0", "the pinned key block K0 of syn-mc-accepted with its set S0", mc.K0.id, mc.K0.cell, mc.S0.set);
  const bc = synWorld("bc", { wc: 0 });
  synCase(add, "syn-basechain-accepted", "our contract in the basechain: the shard block and its state in proof_boc, M listing that shard block in shard_proof_boc", bc, accepted(bc));
  // The shard block is 3 s older than M: time must come from M, so this is not stale.
  synCase(add, "syn-basechain-fresh-at-max-age", "as syn-basechain-accepted with the clock max_age after M (max_age + 3 after the shard block)", bc, accepted(bc), { now: bc.M.info.genUtime + MAX_AGE });
  const split = synWorld("bc-fork", { wc: 0, split: true });
  check(split.shardBlock.id.shard === "c000000000000000", "the split case's contract lives in the right half");
  synCase(add, "syn-basechain-split-accepted", "workchain 0 split in two shards (a bt_fork); our contract's shard c000000000000000 is the right branch", split, accepted(split));
  const wrong = synWorld("bc-fork", { wc: 0, split: true, wrongSide: true });
  synCase(add, "syn-basechain-split-wrong-side", "as syn-basechain-split-accepted, but M lists our shard block under the left branch (shard 4000000000000000)", wrong, refusedBinding());
  {
    const w = synWorld("simplex");
    const simplex = { id: sha256(Buffer.from("simplex session")), number: 4242, candidate: candidateFor(w.M.id) };
    w.links[1] = synLink(w.K1, w.M, w.S1.keys.slice(0, 3), { simplex });
    synCase(add, "syn-simplex-accepted", "the last link signed as a simplex set over a candidate naming M", w, accepted(w));
    const other = { ...simplex, candidate: candidateFor(w.K1.id) };
    const w2 = { ...w, links: [w.links[0], synLink(w.K1, w.M, w.S1.keys.slice(0, 3), { simplex: other })] };
    synCase(add, "syn-simplex-candidate-other-block", "a simplex set whose candidate names K1, not the link's destination M", w2, refusedChain(10, "step 1: simplex candidate block-id != link.to"));
    const short = { ...simplex, candidate: candidateFor(w.M.id, Buffer.alloc(0)).subarray(0, 83) };
    const w3 = { ...w, links: [w.links[0], synLink(w.K1, w.M, w.S1.keys.slice(0, 3), { simplex: short })] };
    synCase(add, "syn-simplex-candidate-83-bytes", "a simplex candidate one byte short of a block id", w3, refusedChain(10, "step 1: simplex candidate block-id != link.to"));
  }
  {
    // The shard-fees augmentation carries extra currencies (two references) before the
    // configuration: a reader that does not skip it takes the wrong reference for the config.
    const extra = Dictionary.empty(Dictionary.Keys.Uint(32), Dictionary.Values.BigVarUint(5));
    extra.set(7, 1000n);
    const w = synWorld("fees", { feesExtra: beginCell().storeDictDirect(extra).endCell() });
    synCase(add, "syn-shard-fees-extra-currencies", "K1's McBlockExtra has shard fees with an extra-currency dictionary ahead of its configuration", w, accepted(w));
  }
  {
    // No links: the pinned block itself carries the contract.
    const w = synWorld("nolinks");
    const b = synBundle(w, { steps: [] });
    const pin = w.M;
    add("syn-no-links-accepted", {
      about: "the pinned block is the bundle's block: an envelope without links",
      bundle: { ...b, block_proof_boc: b64(tl.partialBlockProof({ complete: true, from: pin.id, to: pin.id, steps: [] })) },
      checkpoint: checkpointJson({ anchorId: pin.id, set: w.S1.set, seqno: pin.info.seqno }),
      now: T0,
      max_age: MAX_AGE,
      max_drift: MAX_DRIFT,
      expect: { ...accepted(w), unverified: unverifiedOf(w.device, rawAddress(w.device.address)) },
    });
  }

  // ------------------------------------------------ weights near 2^64
  {
    const top = (1n << 63n) - 1n;
    const S0 = makeSet("w64 S0", { weights: [top, top, 1n], main: 3, since: T0 - 20000, until: T0 - 10000 });
    const w = synWorld("w64", { S0 });
    w.links[0] = synLink(w.K0, w.K1, S0.keys.slice(0, 2));
    const weight = committeeWeight(S0.set, ordinaryPayload(w.K1.id), w.links[0].signatures.signatures);
    check(weight.ok && S0.set.totalWeight === (1n << 64n) - 1n, "weights summing to 2^64 - 1 verify");
    synCase(add, "syn-weights-sum-2p64-minus-1", "set weights 2^63-1, 2^63-1, 1 (sum 2^64-1); the two heavy validators sign: 3 x signed and 2 x total exceed 64 bits", w, accepted(w));
  }
  {
    // 3 x 2^62 <= 2 x (2^63 + 1000) = 2^64 + 2000: refused. Kept in 64 bits, 2 x total wraps to
    // 2000 and the signature would pass.
    const S0 = makeSet("wrap S0", { weights: [1n << 62n, 1n << 62n, 1000n], main: 3, since: T0 - 20000, until: T0 - 10000 });
    const w = synWorld("wrap", { S0 });
    w.links[0] = synLink(w.K0, w.K1, S0.keys.slice(0, 1));
    const weight = committeeWeight(S0.set, ordinaryPayload(w.K1.id), w.links[0].signatures.signatures);
    check(!weight.ok, "one of 2^62, 2^62, 1000 is below two thirds");
    synCase(add, "syn-two-thirds-wraps-64-bits", "one validator of 2^62 signs a set of 2^62, 2^62, 1000: below two thirds, although 2 x total wraps in 64 bits", w, refusedChain(12, `step 0: signed committee weight ${weight.signed} of ${weight.total}`));
  }
  {
    // Weights that add up past 2^64 - 1, in both layouts of parameter 34.
    const big = (1n << 63n) + 5n;
    const over = makeSet("over S1", { weights: [big, big, 10n], main: 3, since: T0 - 10000, until: T0 + 10000, tag: 0x11 });
    const w = synWorld("over11", { S1: over });
    synCase(add, "syn-weight-sum-over-2p64-validators", "K1's parameter 34 (validators, no declared total) weighs 2^64 + 20 in all", w, refusedChain(6, "step 1: config_proof invalid / param-34 unparseable"));
    const wrapped = makeSet("over S1 ext", { weights: [big, big, 10n], main: 3, since: T0 - 10000, until: T0 + 10000, declaredTotal: (big * 2n + 10n) & ((1n << 64n) - 1n) });
    const w2 = synWorld("over12", { S1: wrapped });
    synCase(add, "syn-weight-sum-over-2p64-declared-wrapped", "K1's parameter 34 (validators_ext) declares the weight sum modulo 2^64 (20)", w2, refusedChain(6, "step 1: config_proof invalid / param-34 unparseable"));
    const badMain = makeSet("main S1", { weights: [50n, 50n, 50n], main: 4, total: 3, since: T0 - 10000, until: T0 + 10000 });
    const w3 = synWorld("main", { S1: badMain });
    synCase(add, "syn-main-above-total", "K1's parameter 34 says main 4 of total 3", w3, refusedChain(6, "step 1: config_proof invalid / param-34 unparseable"));
  }
  {
    // Two thirds exactly is not enough; one unit more is.
    const edge = (label, weights, signers) => {
      const S0 = makeSet(`${label} S0`, { weights, main: weights.length, since: T0 - 20000, until: T0 - 10000 });
      const w = synWorld(label, { S0 });
      w.links[0] = synLink(w.K0, w.K1, signers.map((i) => S0.keys[i]));
      return w;
    };
    const exact = edge("two-thirds", [100n, 100n, 100n], [0, 1]);
    expectWeight(exact.S0.set, exact.K1, exact.links[0], 200n, 300n);
    synCase(add, "syn-exactly-two-thirds", "200 of 300 signs: 3 x 200 = 2 x 300 is not more than two thirds", exact, refusedChain(12, "step 0: signed committee weight 200 of 300"));
    const above = edge("above-two-thirds", [101n, 100n, 99n], [0, 1]);
    expectWeight(above.S0.set, above.K1, above.links[0], 201n, 300n);
    synCase(add, "syn-just-above-two-thirds", "201 of 300 signs", above, accepted(above));
    const zero = edge("zero-weights", [0n, 0n, 0n], [0, 1, 2]);
    synCase(add, "syn-zero-weights", "a committee whose weights are all 0 signs in full: nothing to count", zero, refusedChain(12, "step 0: signed committee weight 0 of 0"));
  }
  {
    // Signatures of validators past `main` count for nothing, even when they would tip the sum.
    const S0 = makeSet("beyond S0", { weights: [100n, 100n, 100n, 500n, 500n], main: 3, since: T0 - 20000, until: T0 - 10000 });
    const w = synWorld("beyond", { S0 });
    w.links[0] = synLink(w.K0, w.K1, [S0.keys[0], S0.keys[3], S0.keys[4]]);
    expectWeight(S0.set, w.K1, w.links[0], 100n, 300n);
    synCase(add, "syn-signers-beyond-main", "main is 3: one of the first three signs, with the two heaviest validators after them", w, refusedChain(12, "step 0: signed committee weight 100 of 300"));
  }

  {
    // A signature repeated, and signatures made for another block, count for nothing.
    const w = synWorld("dup");
    const twice = synLink(w.K0, w.K1, [w.S0.keys[0], w.S0.keys[1]]);
    twice.signatures.signatures.push({ ...twice.signatures.signatures[0] });
    w.links[0] = twice;
    expectWeight(w.S0.set, w.K1, twice, 190n, 340n);
    synCase(add, "syn-duplicate-signature", "validators 0 and 1 sign (190 of 340) and validator 0's signature is listed a second time", w, refusedChain(12, "step 0: signed committee weight 190 of 340"));
    const r = synWorld("replay");
    const replayed = synLink(r.K1, r.M, r.S1.keys.slice(0, 3));
    replayed.signatures.signatures = synLink(r.K0, r.K1, r.S1.keys.slice(0, 3)).signatures.signatures;
    r.links[1] = replayed;
    expectWeight(r.S1.set, r.M, replayed, 0n, 190n);
    synCase(add, "syn-signatures-of-another-block", "link 1 carries S1's signatures of K1, not of M", r, refusedChain(12, "step 1: signed committee weight 0 of 190"));
  }
  {
    // Sets of real size: one link, every validator of the committee signs.
    for (const n of [100, 400]) {
      const weights = Array.from({ length: n }, (_, i) => 1000000007n * BigInt(n - i));
      const S0 = makeSet(`size${n} S0`, { weights, main: n, since: T0 - 20000, until: T0 + 20000 });
      const w = synWorld(`size${n}`, { S0 });
      w.links = [synLink(w.K0, w.M, S0.keys)];
      synCase(add, `syn-${n}-validators`, `one link K0 -> M signed by all ${n} validators of K0's set (main ${n})`, w, accepted(w));
    }
  }

  // ------------------------------------------------ chain order across links
  {
    const w = synWorld("back");
    w.links[1] = synLink(w.K1, w.K0, w.S1.keys.slice(0, 3));
    synCase(add, "syn-link-goes-back", "link 1 leads from K1 back to K0", w, refusedChain(5, "step 1 does not advance seqno"));
    const s = synWorld("short");
    s.links = [s.links[0]];
    synCase(add, "syn-chain-stops-short", "the envelope names M as its end, its only link ends at K1", s, refusedChain(5, "chain does not terminate at proof.to"));
  }
  {
    const S1 = makeSet("gap S1", { weights: [50n, 50n, 50n, 40n], main: 4, since: T0 - 9999, until: T0 + 10000 });
    const w = synWorld("gap", { S1 });
    synCase(add, "syn-window-gap", "K1's set starts one second after K0's set ends", w, refusedChain(11, "step 1: validator-set window does not chain (prev.until != this.since)"));
    const w2 = synWorld("catchain", { mCatchain: 505 });
    synCase(add, "syn-catchain-backwards", "M was made in catchain 505, after K1 in catchain 510", w2, refusedChain(11, "step 1: catchain seqno went backwards"));
  }

  // ------------------------------------------------ binding of the state to the signed block
  {
    const w = synWorld("bind");
    const other = synWorld("bind-other");
    synCase(add, "syn-mc-state-of-another-block", "proof_boc root 1 proves the contract in the state of another masterchain block", w, refusedBinding(), {
      stateProof: stateProof(other.state, other.device.address.hash),
      contract: rawAddress(other.device.address),
      account: other.device,
    });
    synCase(add, "syn-mc-block-proof-of-another-block", "proof_boc root 0 proves another block (with the contract's state), not the signed M", w, refusedBinding("proof_boc[0] virtual root != verified proof.to.root_hash (account state not bound to the signed masterchain block)"), {
      blockFor: other.M.cell,
      stateProof: stateProof(other.state, other.device.address.hash),
      contract: rawAddress(other.device.address),
      account: other.device,
    });
    // A state the node made up, holding our account as it is, put where the shard state was once
    // read from: only the state under the signed block may count.
    const forged = stateWith({ wc: -1, seqno: 1150, genUtime: w.M.info.genUtime, device: w.device, others: 5, globalId: GLOBAL_ID });
    synCase(add, "syn-mc-unbound-shard-proof", "masterchain contract with a non-empty shard_proof_boc: a state of the node's making that holds the same account", w, refusedBinding(), {
      shardProof: boc(stateProof(forged, w.device.address.hash)),
    });
  }
  {
    const w = synWorld("bcbind", { wc: 0 });
    const other = synWorld("bcbind-other", { wc: 0 });
    synCase(add, "syn-bc-unbound-state", "basechain: proof_boc root 1 is a state other than the one the shard block's state_update leads to", w, refusedBinding(), {
      stateProof: stateProof(other.state, other.device.address.hash),
      contract: rawAddress(other.device.address),
      account: other.device,
    });
    synCase(add, "syn-bc-shard-proof-of-another-block", "basechain: shard_proof_boc proves another masterchain block, not the signed M", w, refusedBinding(), {
      shardProof: boc(merkleProof(other.M.cell, { 0: {}, 3: { 3: { 0: true } } })),
    });
    synCase(add, "syn-bc-no-shard-proof", "basechain: shard_proof_boc is empty", w, refusedBinding(), { shardProof: null });
    const unlisted = synWorld("bcbind-unlisted", { wc: 0, listedShardBlock: other.shardBlock });
    synCase(add, "syn-bc-shard-block-not-listed", "basechain: M's shard hashes list another shard block than the one proof_boc proves", unlisted, refusedBinding());
  }

  // ------------------------------------------------ time and sequence numbers
  {
    const w = synWorld("time");
    const g = w.M.info.genUtime;
    synCase(add, "syn-fresh-at-max-age", "M is exactly max_age old", w, accepted(w), { now: g + MAX_AGE });
    synCase(add, "syn-stale", "M is max_age + 1 old", w, { status: 8, message: "block_utime older than max_age" }, { now: g + MAX_AGE + 1 });
    synCase(add, "syn-stale-block-fresh-utime", "M is max_age + 1 old; the bundle's block_utime claims now", w, { status: 8 }, { now: g + MAX_AGE + 1, blockUtime: g + MAX_AGE + 1 });
    synCase(add, "syn-future-at-max-drift", "M is max_drift ahead of the clock", w, accepted(w), { now: g - MAX_DRIFT });
    synCase(add, "syn-future", "M is max_drift + 1 ahead of the clock", w, { status: 9, message: "block_utime too far in the future (beyond max_drift)" }, { now: g - MAX_DRIFT - 1 });
    synCase(add, "syn-checkpoint-ahead", "the checkpoint has already seen masterchain seqno 1151", w, { status: 10, message: "verified proof.to.seqno < last checkpoint seqno (rollback)" }, { cpSeqno: 1151 });
    synCase(add, "syn-checkpoint-same-seqno", "the checkpoint's seqno is M's: not a rollback", w, accepted(w), { cpSeqno: 1150 });
    const lt = w.device.lastTransLt;
    synCase(add, "syn-tx-lt-rollback", "the checkpoint's last_tx_lt is above the proved one (the bundle's own last_tx_lt claims it is not)", w, { status: 10, message: "verified last_trans_lt < last checkpoint last_tx_lt (rollback)" }, { cpLastTxLt: lt + 1n, lastTxLt: lt + 1n });
    synCase(add, "syn-tx-lt-prefilter", "the bundle's last_tx_lt is below the checkpoint's", w, { status: 10, message: "last_tx_lt (JSON pre-filter) < last checkpoint last_tx_lt" }, { cpLastTxLt: lt + 1n });
  }

  // ------------------------------------------------ cells the reader must take as they are
  {
    // Real accounts hold library cells (type 2: a hash standing for a cell kept elsewhere).
    const library = beginCell().storeUint(2, 8).storeBuffer(sha256(Buffer.from("corvane library"))).endCell({ exotic: true });
    const w = synWorld("library", { layout: { ...deviceLayout("library"), library } });
    synCase(add, "syn-library-cell-in-data-accepted", "the contract's data cell holds a library cell among the references the agent drops unread", w, accepted(w));
    // A pruned branch whose mask byte carries bits beyond the level mask (0x81 for 0x01): one more
    // way to write the same cell, refused.
    const bag = boc(w.device.cell);
    const at = bag.indexOf(Buffer.concat([Buffer.from([0x01, 0x01]), DEVICE_CODE_HASH]));
    check(at > 0 && bag.indexOf(Buffer.concat([Buffer.from([0x01, 0x01]), DEVICE_CODE_HASH]), at + 1) < 0, "one pruned code cell in the account bag");
    const odd = Buffer.from(bag);
    odd[at + 1] = 0x81;
    add("syn-pruned-mask-byte-0x81", {
      about: "the account bag's pruned code cell has the mask byte 0x81 instead of 0x01",
      bundle: { ...synBundle(w), account_state_boc: b64(odd) },
      checkpoint: checkpointJson({ anchorId: w.K0.id, set: w.S0.set, seqno: 1000 }),
      now: T0,
      max_age: MAX_AGE,
      max_drift: MAX_DRIFT,
      // The cell reader's text is its own; the anchor-free parse fails on the same bag.
      expect: { status: 1, chain: { code: 0, detail: "" }, unverified: { ok: false } },
    });
  }

  // ------------------------------------------------ the account itself
  {
    const w = synWorld("acct");
    // The node's own version of our contract: the owners changed, the proof left as it was.
    const forgedLayout = { ...w.device.layout, owners: [[0xbadn, 1]] };
    const forged = deviceAccount(w.device.address, forgedLayout, { lastTransLt: w.device.lastTransLt });
    synCase(add, "syn-account-forged-data", "account_state_boc is our contract with another owner list; the proved dictionary holds the real one", w, {
      status: 3,
      message: "accounts-dict leaf's account ref hash != account_state_boc root hash (account_state_boc does not correspond to the proved key)",
    }, { account: forged });
    const stranger = synDeviceAddress(-1, "stranger");
    synCase(add, "syn-account-other-address", "contract_address names another account than the account bag's own", w, { status: 3, message: "account_state_boc's own address != contract_address" }, { contract: rawAddress(stranger) });
    synCase(add, "syn-account-malformed-address", "contract_address has 63 hex digits", w, { status: 3, message: 'contract_address is malformed (expected "wc:64-hex-chars")' }, { contract: rawAddress(w.device.address).slice(0, -1) });
    const three = bocOf(merkleProof(w.M.cell, { 0: {}, 2: {} }), stateProof(w.state, w.device.address.hash), merkleProof(w.K1.cell, { 0: {} }));
    synCase(add, "syn-proof-three-roots", "proof_boc with a third root", w, { status: 1, message: "proof_boc: expected exactly 2 roots (Block, ShardStateUnsplit), got 3" }, { proof: three });
  }
}

// ---------------------------------------------------------------- main

// Run as a script it writes the cases; imported (by the development node) it only lends its builders.
if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const cases = new Map();
  const add = (name, c) => {
    check(!cases.has(name), `duplicate case ${name}`);
    cases.set(name, { name, ...c });
  };
  realCases(add);
  synthCases(add);

  mkdirSync(outDir, { recursive: true });
  for (const f of readdirSync(outDir)) if (f.endsWith(".json")) rmSync(join(outDir, f));
  for (const [name, c] of cases) writeFileSync(join(outDir, `${name}.json`), JSON.stringify(c, null, 1) + "\n");
}
