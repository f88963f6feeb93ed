// Writes the state-proof fixtures of the verifier tests: one JSON file per case, each a whole
// state-proof bundle (the node's JSON), the checkpoint it is checked against, the clock and the
// status the verifier must give. Real testnet key blocks and their validators' real signatures
// are read from the shared chain data and assembled into lite-server block proofs; what real data
// cannot give (our own contract's account, simplex sets, extreme weights, forged bindings) comes
// from synthetic chains signed with keys from fixed seeds. Deterministic: a re-run writes the same
// bytes.
//
//   node tests/ton/gen/gen_proofs.mjs [output folder]   (default: tests/ton/fixtures/proofs)
//   CORVANE_TON_DATA overrides where the shared chain data lives (default: ../shared/fixtures/ton)
import { createPrivateKey, createPublicKey, sign as edSign, verify as edVerify } from "node:crypto";
import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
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
  hex,
  merkleProof,
  nodeIdShort,
  prunedHash,
  sha256,
  validatorSetOfBlock,
} from "./ton_blocks.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const project = join(here, "..", "..", "..");
const outDir = process.argv[2] ?? join(project, "tests", "ton", "fixtures", "proofs");
const dataDir = process.env.CORVANE_TON_DATA ?? join(project, "..", "shared", "fixtures", "ton");
const rsquad = join(dataDir, "testnet", "rsquad");

// The one contract code the agent accepts; its cell is not ours to hold, so accounts carry it as a
// pruned branch with that hash.
const DEVICE_CODE_HASH = Buffer.from("e822c31e2865bd34b632145f966d0a603259aabf407fa184ac58f8414fe5c370", "hex");
const MAX_AGE = 1800;
const MAX_DRIFT = 60;

const b64 = (b) => Buffer.from(b).toString("base64");
const check = (cond, what) => {
  if (!cond) throw new Error(`generator self-check failed: ${what}`);
};

// ---------------------------------------------------------------- Ed25519

const PKCS8 = Buffer.from("302e020100300506032b657004220420", "hex");
const SPKI = Buffer.from("302a300506032b6570032100", "hex");
function keyFromSeed(seed) {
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

const blockIdJson = (wc, shard, seqno, rootHash, fileHash) => ({
  wc,
  shard: BigInt(shard).toString(16).padStart(16, "0"),
  seqno,
  root_hash: hex(rootHash),
  file_hash: hex(fileHash),
});

const setJson = (set) => ({
  utimeSince: set.utimeSince,
  utimeUntil: set.utimeUntil,
  total: set.total,
  main: set.main,
  totalWeight: set.totalWeight.toString(),
  validators: set.validators.map((v) => ({ publicKey: hex(v.publicKey), weight: v.weight.toString() })),
});

function checkpointJson({ anchorId, set, seqno = 0, lastTxLt = 0n, configSeqno = 0, present = true }) {
  return {
    seqno,
    lastTxLt: lastTxLt.toString(),
    configSeqno,
    anchor: {
      present,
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

const accountRng = rng(0x5eed50);

// An active account of the device contract at `address`, with its data cell built from `layout`.
function deviceAccount(address, layout, { lastTransLt, balance = 1_000_000_000n }) {
  const data = buildDeviceData(accountRng, layout);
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

const layoutRng = rng(0x5eed51);
function deviceLayout(text = "*/10 * * * * /usr/bin/report") {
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
function stateWith({ wc, shard = 0x8000000000000000n, seqno, genUtime, device, others = 3, globalId }) {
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

// Keep the path from the state's root to one account: accounts (ref 1) -> the dictionary edges
// whose labels lead to the key -> the leaf's Account reference in full.
function stateProof(state, id) {
  const want = BigInt("0x" + hex(id)).toString(2).padStart(256, "0");
  const dictSpec = (cell, pos) => {
    const s = cell.beginParse();
    const label = readLabel(s, 256 - pos);
    pos += label.length;
    if (pos === 256) return { 0: true };
    const bit = want[pos] === "1" ? 1 : 0;
    return { [bit]: dictSpec(cell.refs[bit], pos + 1) };
  };
  const accountsCell = state.refs[1];
  return merkleProof(state, { 1: { 0: dictSpec(accountsCell.refs[0], 0) } });
}

import { loadLabel as readLabel } from "./ton_blocks.mjs";

function bundleJson({ contract, account, shardProof = null, proof, blockProof, master, shardBlock = null, blockUtime, lastTxLt, lastTxHash, configSeqno = 0 }) {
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

const rawAddress = (a) => `${a.workChain}:${hex(a.hash)}`;

// ---------------------------------------------------------------- real testnet chain

function loadReal() {
  const expected = JSON.parse(readFileSync(join(rsquad, "expected.json"), "utf8")).blocks;
  const blocks = {};
  for (const name of ["1_keyblock", "2_keyblock_36", "3_keyblock", "3_check_block"]) {
    const file = readFileSync(join(rsquad, `${name}.boc`));
    const cell = Cell.fromBoc(file)[0];
    const e = expected[name];
    check(hex(cell.hash(0)) === e.rootHash && hex(sha256(file)) === e.fileHash, `${name} hashes`);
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
  const device = deviceAccount(new Address(-1, layoutRng.bytes(32)), deviceLayout(), { lastTransLt: 33000001n });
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
      expect,
    });
  };
  const chainRefused = (code, detail) => ({
    status: code === 13 ? 6 : 4,
    ...(detail === undefined ? {} : { message: `block chain: ${chainText[code]}${detail ? ` (${detail})` : ""}` }),
    chain: { code, ...(detail === undefined ? {} : { detail }) },
  });

  // The weights the real signatures carry, as the shared data's own checks count them.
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

// ---------------------------------------------------------------- main

const cases = new Map();
const add = (name, c) => {
  check(!cases.has(name), `duplicate case ${name}`);
  cases.set(name, { name, ...c });
};
realCases(add);

mkdirSync(outDir, { recursive: true });
for (const f of readdirSync(outDir)) if (f.endsWith(".json")) rmSync(join(outDir, f));
for (const [name, c] of cases) writeFileSync(join(outDir, `${name}.json`), JSON.stringify(c, null, 1) + "\n");
