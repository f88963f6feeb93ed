// Writes the @ton/core fixtures that the C++ cell tests compare against: random cell trees and
// DAGs in every BoC variant, dictionaries, Merkle proofs and updates, Account cells and device
// data cells. Deterministic: a fixed seed, so a re-run writes the same bytes.
//
//   node tests/ton/gen/gen_cells.mjs [output folder]   (default: tests/ton/fixtures)
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import {
  Address,
  Cell,
  Dictionary,
  beginCell,
  generateMerkleProof,
  generateMerkleUpdate,
  storeAccount,
} from "@ton/core";
import { buildDeviceData, expectedDeviceData, rng, snake } from "./device_layout.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const outDir = process.argv[2] ?? join(here, "..", "fixtures");

const hex = (b) => Buffer.from(b).toString("hex");
const b64 = (b) => Buffer.from(b).toString("base64");

// Every distinct cell (by representation hash), parents before children, children in order:
// the order in which the C++ tests walk a parsed bag.
function preorder(root) {
  const seen = new Set();
  const out = [];
  const stack = [root];
  while (stack.length > 0) {
    const c = stack.pop();
    const key = hex(c.hash(3));
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(c);
    for (let i = c.refs.length - 1; i >= 0; i--) stack.push(c.refs[i]);
  }
  return out;
}

function bocVariants(cell) {
  return {
    plain: b64(cell.toBoc({ idx: false, crc32: false })),
    idx: b64(cell.toBoc({ idx: true, crc32: false })),
    crc: b64(cell.toBoc({ idx: false, crc32: true })),
    idx_crc: b64(cell.toBoc({ idx: true, crc32: true })),
  };
}

// ---------------------------------------------------------------- random trees and DAGs

function randomBits(r) {
  // The edges matter most: empty, one bit, byte boundaries, the maximum.
  const edge = [0, 1, 7, 8, 9, 255, 256, 257, 1016, 1022, 1023];
  return r.next() < 0.35 ? r.pick(edge) : r.int(0, 1023);
}

function randomCell(r, bits, refs) {
  const b = beginCell();
  let left = bits;
  while (left > 0) {
    const n = Math.min(left, 48);
    b.storeUint(r.big(n), n);
    left -= n;
  }
  for (const c of refs) b.storeRef(c);
  return b.endCell();
}

// A tree of `count` cells: the root takes up to four children and shares the rest out among them.
function randomTree(r, count) {
  const childCount = count <= 1 ? 0 : r.int(1, Math.min(4, count - 1));
  let left = count - 1;
  const refs = [];
  for (let k = 0; k < childCount; k++) {
    const size = k === childCount - 1 ? left : r.int(1, left - (childCount - 1 - k));
    refs.push(randomTree(r, size));
    left -= size;
  }
  return randomCell(r, randomBits(r), refs);
}

// A DAG built bottom-up: each new cell takes 0..4 references among the last few cells made, so
// subtrees are shared and most cells stay reachable from the last one, the root.
function randomDag(r, count) {
  const pool = [];
  for (let i = 0; i < count; i++) {
    const window = pool.slice(-5);
    const refCount = window.length === 0 ? 0 : r.int(i === count - 1 ? 1 : 0, Math.min(4, window.length));
    const refs = Array.from({ length: refCount }, () => r.pick(window));
    pool.push(randomCell(r, randomBits(r), refs));
  }
  return pool[pool.length - 1];
}

function cellsFixture() {
  const r = rng(0x5eed01);
  const cases = [];
  // A single empty cell, a single full cell, then trees and DAGs of growing size.
  cases.push({ name: "empty-cell", root: beginCell().endCell() });
  cases.push({ name: "full-cell-4-refs", root: randomCell(r, 1023, [0, 1, 2, 3].map(() => randomCell(r, 1023, []))) });
  for (let i = 0; i < 14; i++) {
    cases.push({ name: `tree-${i}`, root: randomTree(r, r.int(2, 16)) });
    cases.push({ name: `dag-${i}`, root: randomDag(r, r.int(3, 20)) });
  }
  // A chain as deep as the random cells allow in a modest fixture.
  let chain = randomCell(r, 3, []);
  for (let i = 0; i < 60; i++) chain = randomCell(r, r.pick([0, 1, 9]), [chain]);
  cases.push({ name: "chain-61", root: chain });
  return {
    source: "@ton/core 0.63.1 (Cell.toBoc with every idx/crc32 combination)",
    cases: cases.map(({ name, root }) => ({
      name,
      boc: bocVariants(root),
      cells: preorder(root).map((c) => [hex(c.hash(0)), c.depth(0), c.bits.length, c.refs.length]),
    })),
  };
}

// ---------------------------------------------------------------- dictionaries

function dictCase(name, keyBits, dict, valueBits, { prefixBits = 0, prefixRefs = 0 } = {}) {
  const b = beginCell();
  if (prefixBits > 0) b.storeUint(0, prefixBits);
  for (let i = 0; i < prefixRefs; i++) b.storeRef(beginCell().storeUint(i, 8).endCell());
  b.storeDictDirect(dict);
  const cell = b.endCell();
  const entries = [...dict]
    .map(([k, v]) => [BigInt(typeof k === "number" ? k : k), BigInt(v)])
    .sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0))
    .map(([k, v]) => [k.toString(16).padStart(keyBits / 4, "0"), v.toString()]);
  return { name, keyBits, valueBits, startBit: prefixBits, startRef: prefixRefs, boc: b64(cell.toBoc()), entries };
}

function dictsFixture() {
  const r = rng(0x5eed02);
  const cases = [];
  const d16 = (entries) => {
    const d = Dictionary.empty(Dictionary.Keys.Uint(16), Dictionary.Values.Uint(32));
    for (const [k, v] of entries) d.set(k, v);
    return d;
  };
  const d256 = (entries) => {
    const d = Dictionary.empty(Dictionary.Keys.BigUint(256), Dictionary.Values.Uint(8));
    for (const [k, v] of entries) d.set(k, v);
    return d;
  };
  cases.push(dictCase("u16-single-0", 16, d16([[0, 7]]), 32));
  cases.push(dictCase("u16-single-ffff", 16, d16([[0xffff, 1]]), 32));
  cases.push(dictCase("u16-single-mid", 16, d16([[0x1234, 0xdeadbeef]]), 32));
  cases.push(dictCase("u16-pair-adjacent", 16, d16([[100, 1], [101, 2]]), 32));
  cases.push(dictCase("u16-run-0-63", 16, d16(Array.from({ length: 64 }, (_, i) => [i, i * 3])), 32));
  cases.push(dictCase("u16-run-1000-1299", 16, d16(Array.from({ length: 300 }, (_, i) => [1000 + i, r.int(0, 2 ** 31)])), 32));
  cases.push(dictCase("u16-keys-00-01-11", 16, d16([[0b00, 1], [0b01, 2], [0b11, 3]]), 32));
  cases.push(dictCase("u16-extremes", 16, d16([[0, 1], [1, 2], [0x7fff, 3], [0x8000, 4], [0xfffe, 5], [0xffff, 6]]), 32));
  cases.push(dictCase("u16-random-200", 16, d16(Array.from({ length: 200 }, () => [r.int(0, 0xffff), r.int(0, 2 ** 31)])), 32));
  cases.push(dictCase("u16-inline-7-bits-1-ref", 16, d16(Array.from({ length: 20 }, (_, i) => [i * 97, i])), 32, { prefixBits: 7, prefixRefs: 1 }));
  const top = (1n << 256n) - 1n;
  cases.push(dictCase("u256-single", 256, d256([[r.big(256), 5]]), 8));
  cases.push(dictCase("u256-single-top-bit", 256, d256([[1n << 255n, 9]]), 8));
  cases.push(dictCase("u256-extremes", 256, d256([[0n, 1], [1n, 2], [top - 1n, 3], [top, 4]]), 8));
  const base = r.big(256) & ~0xffffn;
  cases.push(dictCase("u256-run-40", 256, d256(Array.from({ length: 40 }, (_, i) => [base + BigInt(i), i])), 8));
  cases.push(dictCase("u256-random-60", 256, d256(Array.from({ length: 60 }, () => [r.big(256), r.int(0, 255)])), 8));
  cases.push(dictCase("u256-inline-3-bits-2-refs", 256, d256(Array.from({ length: 5 }, () => [r.big(256), r.int(0, 255)])), 8, { prefixBits: 3, prefixRefs: 2 }));
  return { source: "@ton/core 0.63.1 Dictionary (storeDictDirect)", cases };
}

// ---------------------------------------------------------------- Merkle proofs and updates

function describe(root) {
  return preorder(root).map((c) => ({
    type: c.type < 0 ? 0 : c.type, // @ton/core numbers ordinary cells -1
    level: c.level(),
    // Levels above the cell's own level repeat its top hash and depth: listed up to it.
    hashes: [0, 1, 2, 3].slice(0, c.level() + 1).map((l) => hex(c.hash(l))),
    depths: [0, 1, 2, 3].slice(0, c.level() + 1).map((l) => c.depth(l)),
  }));
}

function merkleFixture() {
  const r = rng(0x5eed03);
  const cases = [];
  const dict = Dictionary.empty(Dictionary.Keys.Uint(16), Dictionary.Values.Uint(32));
  for (let i = 0; i < 120; i++) dict.set(r.int(0, 0xffff), r.int(0, 2 ** 31));
  const keys = [...dict.keys()].sort((a, b) => a - b);
  const add = (name, cell, extra = {}) =>
    cases.push({ name, boc: b64(cell.toBoc()), virtualRoot: hex(cell.type === 3 ? cell.refs[0].hash(0) : cell.hash(0)), cells: describe(cell), ...extra });

  add("proof-one-key", generateMerkleProof(dict, [keys[5]], Dictionary.Keys.Uint(16)));
  add("proof-first-last", generateMerkleProof(dict, [keys[0], keys[keys.length - 1]], Dictionary.Keys.Uint(16)));
  add("proof-ten-keys", generateMerkleProof(dict, keys.filter((_, i) => i % 12 === 0), Dictionary.Keys.Uint(16)));
  const wide = Dictionary.empty(Dictionary.Keys.BigUint(256), Dictionary.Values.Uint(8));
  for (let i = 0; i < 50; i++) wide.set(r.big(256), r.int(0, 255));
  const wideKeys = [...wide.keys()];
  add("proof-u256", generateMerkleProof(wide, [wideKeys[3], wideKeys[17]], Dictionary.Keys.BigUint(256)));

  // An update's children are level-1 cells (they hold pruned branches), so the update's level-0
  // hash depends on how level-1 hashes are formed.
  const d1 = Dictionary.empty(Dictionary.Keys.Uint(16), Dictionary.Values.Uint(32));
  for (const k of keys) d1.set(k, dict.get(k));
  add("update-one-key", generateMerkleUpdate(d1, keys[7], Dictionary.Keys.Uint(16), 424242));
  const d2 = Dictionary.empty(Dictionary.Keys.BigUint(256), Dictionary.Values.Uint(8));
  for (const k of wideKeys) d2.set(k, wide.get(k));
  add("update-u256", generateMerkleUpdate(d2, wideKeys[9], Dictionary.Keys.BigUint(256), 77));

  // Ordinary cells above exotic ones: a cell holding an update and a proof, and a proof whose
  // subject holds that cell (nesting raises the levels).
  const update = generateMerkleUpdate(d1, keys[11], Dictionary.Keys.Uint(16), 5);
  const proof = generateMerkleProof(dict, [keys[20]], Dictionary.Keys.Uint(16));
  const holder = beginCell().storeUint(0xabcdef, 24).storeRef(update).storeRef(proof).endCell();
  add("ordinary-above-update-and-proof", holder);
  const inner = generateMerkleProof(d1, [keys[30]], Dictionary.Keys.Uint(16));
  const wrap = Dictionary.empty(Dictionary.Keys.Uint(8), Dictionary.Values.Cell());
  wrap.set(1, inner);
  wrap.set(2, beginCell().storeUint(1, 1).endCell());
  wrap.set(3, beginCell().storeUint(3, 2).endCell());
  add("proof-of-dict-holding-a-proof", generateMerkleProof(wrap, [1], Dictionary.Keys.Uint(8)));
  return { source: "@ton/core 0.63.1 generateMerkleProof / generateMerkleUpdate", cases };
}

// ---------------------------------------------------------------- Account cells

function accountsFixture() {
  const r = rng(0x5eed04);
  const cases = [];
  const code = beginCell().storeUint(0xc0de, 16).storeRef(beginCell().storeUint(1, 1).endCell()).endCell();
  const data = beginCell().storeUint(0xda7a, 16).endCell();
  const maxCoins = (1n << 120n) - 1n;
  const account = (addr, { balance = 0n, state, extra = null, due = null, other = null } = {}) => ({
    addr,
    storageStats: {
      used: { cells: BigInt(r.int(0, 1000)), bits: BigInt(r.int(0, 100000)) },
      storageExtra: extra,
      lastPaid: r.int(0, 2 ** 31),
      duePayment: due,
    },
    storage: {
      lastTransLt: r.big(63),
      balance: other ? { coins: balance, other } : { coins: balance },
      state,
    },
  });
  const cell = (acc) => beginCell().storeBit(1).store(storeAccount(acc)).endCell();
  const add = (name, c, expected) => cases.push({ name, boc: b64(c.toBoc()), ...expected });
  const addrOf = (wc) => new Address(wc, r.bytes(32));

  const a0 = addrOf(0);
  const active = { type: "active", state: { code, data } };
  const expActive = (a) => ({ active: true, workchain: a.workChain, address: hex(a.hash), codeHash: hex(code.hash(0)), dataHash: hex(data.hash(0)) });
  add("active-balance-0", cell(account(a0, { balance: 0n, state: active })), expActive(a0));
  const a1 = addrOf(-1);
  add("active-balance-max-masterchain", cell(account(a1, { balance: maxCoins, state: active })), expActive(a1));
  const a2 = addrOf(0);
  const other = Dictionary.empty(Dictionary.Keys.Uint(32), Dictionary.Values.BigVarUint(5));
  other.set(1, 1000n);
  other.set(7, maxCoins);
  add(
    "active-extra-currencies-storage-extra-due",
    cell(account(a2, { balance: 123456789n, state: active, extra: { dictHash: r.big(256) }, due: maxCoins, other })),
    expActive(a2),
  );
  const a3 = addrOf(0);
  const full = { type: "active", state: { splitDepth: 5, special: { tick: true, tock: false }, code, data, libraries: undefined } };
  add("active-split-depth-ticktock", cell(account(a3, { balance: 1n, state: full })), expActive(a3));
  const a4 = addrOf(0);
  add("uninit", cell(account(a4, { balance: 5n, state: { type: "uninit" } })), { active: false, workchain: 0, address: hex(a4.hash) });
  const a5 = addrOf(127);
  add("frozen-workchain-127", cell(account(a5, { balance: 0n, state: { type: "frozen", stateHash: r.big(256) } })), { active: false, workchain: 127, address: hex(a5.hash) });
  add("account-none", beginCell().storeBit(0).endCell(), { active: false, workchain: 0, address: "00".repeat(32) });
  const a6 = addrOf(0);
  add("active-no-code", cell(account(a6, { state: { type: "active", state: { data } } })), { error: "StateInit: active account with no code" });
  add("active-no-data", cell(account(a6, { state: { type: "active", state: { code } } })), { error: "StateInit: active account with no data" });
  return { source: "@ton/core 0.63.1 storeAccount (with the account$1 tag bit in front)", cases };
}

// ---------------------------------------------------------------- device data cells

function deviceDataFixture() {
  const r = rng(0x5eed05);
  const cases = [];
  const build = (layout) => buildDeviceData(r, layout);
  const add = (name, layout, expectedError) => {
    const cell = build(layout);
    const expected = expectedError ? { error: expectedError } : expectedDeviceData(layout);
    cases.push({ name, boc: b64(cell.toBoc()), ...expected });
  };
  const owners = (n) => Array.from({ length: n }, () => [r.big(256), r.int(0, 255)]);
  const text = "*/5 * * * * /usr/bin/collect --quick";
  add("node-and-owners", { key: r.bytes(32), node: new Address(0, r.bytes(32)), lock: true, stat: false, events: true, schedule: snake(text), scheduleText: text, owners: owners(3), dict: true });
  add("no-node-no-owners", { key: r.bytes(32), node: null, lock: false, stat: true, events: false, schedule: snake(""), scheduleText: "", owners: [], dict: false });
  add("masterchain-node-one-owner-top-bit", { key: r.bytes(32), node: new Address(-1, r.bytes(32)), lock: false, stat: false, events: false, schedule: snake(text), scheduleText: text, owners: [[(1n << 255n) | 5n, 200]], dict: true });
  const long = Array.from({ length: 20 * 127 }, (_, i) => String.fromCharCode(97 + (i % 26))).join("");
  add("schedule-of-20-cells-keeps-16", { key: r.bytes(32), node: null, lock: true, stat: true, events: true, schedule: snake(long), scheduleText: long.slice(0, 16 * 127), owners: owners(2), dict: false });
  add("owners-513", { key: r.bytes(32), node: null, lock: false, stat: true, events: true, schedule: snake(text), scheduleText: text, owners: owners(513), dict: false }, "hashmap: leaf count exceeds device bound");
  add("state-prefix-0", { key: r.bytes(32), node: null, lock: false, stat: false, events: false, schedule: snake(""), scheduleText: "", owners: [], dict: false, statePrefix: 0 }, "device data cell: state prefix bit == 0 (not-yet-run account)");
  return { source: "@ton/core 0.63.1 Builder (device contract data layout)", cases };
}

const fixtures = {
  "cells.json": cellsFixture(),
  "dicts.json": dictsFixture(),
  "merkle.json": merkleFixture(),
  "accounts.json": accountsFixture(),
  "device_data.json": deviceDataFixture(),
};
mkdirSync(outDir, { recursive: true });
for (const [name, value] of Object.entries(fixtures)) {
  writeFileSync(join(outDir, name), JSON.stringify(value, null, 1) + "\n");
}
