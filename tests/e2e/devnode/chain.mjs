// A masterchain of the development node's own, for serving state-proof bundles that a device with a
// trust anchor can verify: validator sets from fixed seeds, key blocks carrying them, and for each
// bundle a fresh masterchain block whose state holds the device's contract, signed by the set in
// force. Blocks, proofs and envelopes come from the state-proof fixture generator, so the node and
// the recorded cases agree on every layout.
import { Address } from "@ton/core";
import { snake } from "../../ton/gen/device_layout.mjs";
import {
  GLOBAL_ID, anchorProof, bundleJson, deviceAccount, makeSet, mcBlock, rawAddress, stateProof, stateWith, synLink,
} from "../../ton/gen/gen_proofs.mjs";
import { bocOf, boc, merkleProof, sha256 } from "../../ton/gen/ton_blocks.mjs";
import * as tl from "../../ton/gen/tl.mjs";
import { nowSeconds } from "../lib/owner.mjs";

const b64 = (b) => Buffer.from(b).toString("base64");
const WEIGHTS = [100n, 90n, 80n, 70n, 60n];
const MAIN = 4; // the committee: the first four sign, 340 of 340
const WINDOW = 10000;
const KEY_STEP = 100; // seqnos between key blocks

// What the contract's data says about the device, as a test sets it.
function layoutOf(c, nodeAddress) {
  return {
    key: Buffer.from(c.deviceKey, "hex"),
    node: Address.parse(nodeAddress),
    lock: !!c.lock,
    stat: !!c.stat,
    events: !!c.events,
    schedule: snake(c.schedule ?? ""),
    scheduleText: c.schedule ?? "",
    owners: Object.entries(c.owners ?? {}).map(([k, v]) => [BigInt("0x" + k), Number(v)]),
    dict: false,
  };
}

export class ProofChain {
  // label: the seed of the validator keys (two chains with one label are the same chain).
  constructor({ label = "devnode", since = nowSeconds() - 40000 } = {}) {
    this.label = label;
    this.since = since;
    this.keyBlocks = [];
    this.lastSeqno = 0;
    this.lastTxLt = 1_000_000n;
    this.#addKeyBlock();
  }

  // The key block that the chain's first anchor pins.
  get first() { return this.keyBlocks[0]; }
  get latest() { return this.keyBlocks[this.keyBlocks.length - 1]; }

  // A new key block with a new validator set, signed by the set before it: the validators rotate.
  rotate() {
    return this.#addKeyBlock().block.id;
  }

  #addKeyBlock() {
    const i = this.keyBlocks.length;
    const since = this.since + i * WINDOW;
    const set = makeSet(`${this.label} S${i}`, { weights: WEIGHTS, main: MAIN, since, until: since + WINDOW });
    const seqno = 1000 + i * KEY_STEP;
    const block = mcBlock({ seqno, genUtime: since + 5, keyBlock: true, catchain: 500 + 10 * i, set: set.cell, prevKey: i ? seqno - KEY_STEP : 0 });
    const k = { block, set, catchain: 500 + 10 * i };
    this.keyBlocks.push(k);
    this.lastSeqno = Math.max(this.lastSeqno, seqno);
    return k;
  }

  // The trust-anchor file for key block `index` (the first by default), as an operator provisions it.
  anchorFile(index = 0) {
    const k = this.keyBlocks[index];
    return { block_id: k.block.id, configProof: b64(boc(anchorProof(k.block.cell))) };
  }

  // Index of the key block that `checkpoint` ("wc:shard:seqno:root:file", as the device sends it)
  // names, or -1.
  keyIndexOf(checkpoint) {
    const parts = String(checkpoint ?? "").split(":");
    if (parts.length !== 5) return -1;
    return this.keyBlocks.findIndex((k) => k.block.id.seqno === Number(parts[2]) && k.block.id.root_hash === parts[3].toLowerCase());
  }

  // A bundle for the contract at `address` holding `contract` ({deviceKey, owners, lock, stat,
  // events, schedule}), proved from key block `fromIndex` through every later key block to a new
  // masterchain block made now. `forge` changes the account after the block was signed (the proof
  // then no longer binds it); `lastTxLt` and `genUtime` override the new block's values.
  bundle({ address, nodeAddress, contract, fromIndex = 0, forge = false, genUtime = nowSeconds() - 5, lastTxLt } = {}) {
    const addr = Address.parse(address);
    const seqno = this.lastSeqno + 1;
    this.lastSeqno = seqno;
    this.lastTxLt = lastTxLt ?? this.lastTxLt + 1000n;
    const layout = layoutOf(contract, nodeAddress);
    const device = deviceAccount(addr, layout, { lastTransLt: this.lastTxLt });
    const state = stateWith({ wc: -1, seqno, genUtime, device, globalId: GLOBAL_ID });
    const last = this.latest;
    const M = mcBlock({ seqno, genUtime, catchain: last.catchain + 5, state, prevKey: last.block.id.seqno });
    const links = [];
    for (let i = fromIndex; i < this.keyBlocks.length; i++) {
      const signer = this.keyBlocks[i];
      const to = i + 1 < this.keyBlocks.length ? this.keyBlocks[i + 1].block : M;
      links.push(synLink(signer.block, to, signer.set.keys.slice(0, MAIN)));
    }
    let account = device;
    if (forge) {
      // The same contract with another key and no lock: what a node that invents state would send.
      const forged = { ...layout, key: sha256(Buffer.from("forged key")), lock: !layout.lock, owners: [] };
      account = deviceAccount(addr, forged, { lastTransLt: this.lastTxLt });
    }
    return bundleJson({
      contract: rawAddress(addr),
      account: account.cell,
      proof: bocOf(merkleProof(M.cell, { 0: {}, 2: {} }), stateProof(state, addr.hash)),
      blockProof: tl.partialBlockProof({ complete: true, from: this.keyBlocks[fromIndex].block.id, to: M.id, steps: links }),
      master: M.id,
      blockUtime: genUtime,
      lastTxLt: this.lastTxLt,
      lastTxHash: device.lastTransHash,
      configSeqno: last.block.id.seqno,
    });
  }
}

// A bundle without any proof, the account alone: what a node that cannot or will not prove the
// state sends. A device must not take it for a proved one.
export function unprovedBundle({ address, nodeAddress, contract, lastTxLt = 5000n }) {
  const addr = Address.parse(address);
  const device = deviceAccount(addr, layoutOf(contract, nodeAddress), { lastTransLt: lastTxLt });
  const zero = { wc: -1, shard: "8000000000000000", seqno: 0, root_hash: "0".repeat(64), file_hash: "0".repeat(64) };
  return {
    version: 1,
    contract_address: rawAddress(addr),
    account_state_boc: b64(boc(device.cell)),
    shard_proof_boc: "",
    proof_boc: "",
    block_proof_boc: "",
    master_block_id: zero,
    shard_block_id: zero,
    block_utime: nowSeconds(),
    last_tx_lt: lastTxLt.toString(),
    last_tx_hash: device.lastTransHash.toString("hex"),
    config_seqno: 0,
  };
}


