// Writes tests/ton/fixtures/messages.json: what an independent TON library (@ton/core, with
// @ton/crypto for Ed25519) makes of the device's builder cells and signed contract messages.
//
//   node tests/ton/gen/gen_messages.mjs [output path]
//
// The output depends only on this script and the pinned packages (a seeded generator, no clock,
// no system randomness), so CI can re-run it and require the committed file byte for byte.
//
// Sections:
//   addresses: raw and friendly forms (base64url and standard base64, bounceable or not,
//              test-only or not) of accounts in workchains 0 and -1, with the parsed fields.
//   messages:  the four signed messages with their inputs, the body cell (bits, references,
//              BOC, hash), the envelope (BOC, hash = the signed digest) and the signature.
//   cells:     random builder cells (0..1023 bits, 0..4 references to earlier cells, so trees and
//              shared sub-cells) as the store operations that built them, with hash and depth.
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { Address, beginCell } from '@ton/core';
import { keyPairFromSeed, sign } from '@ton/crypto';

const OP_CHARGE = 0x0dad5429;
const OP_SET_NODE = 0xb745ca92;
const OP_REPORT_START = 0x56e50c06;
const OP_REGISTER_INFO = 0xec7e4852;
const U64_MAX = (1n << 64n) - 1n;
const U128_MAX = (1n << 128n) - 1n;
const U32_MAX = 0xffffffff;

// splitmix64: small, seedable and the same on every machine.
function makeRng(seed) {
  let state = BigInt.asUintN(64, seed);
  const rng = {
    next64() {
      state = BigInt.asUintN(64, state + 0x9e3779b97f4a7c15n);
      let z = state;
      z = BigInt.asUintN(64, (z ^ (z >> 30n)) * 0xbf58476d1ce4e5b9n);
      z = BigInt.asUintN(64, (z ^ (z >> 27n)) * 0x94d049bb133111ebn);
      return z ^ (z >> 31n);
    },
    int(n) { return Number(rng.next64() % BigInt(n)); },  // 0 .. n-1
    bits(n) {  // a BigInt of n random bits
      let v = 0n;
      for (let got = 0; got < n; got += 64) v = (v << 64n) | rng.next64();
      return BigInt.asUintN(n, v);
    },
    bytes(n) {
      const out = Buffer.alloc(n);
      for (let i = 0; i < n; i++) out[i] = rng.int(256);
      return out;
    },
    pick(list) { return list[rng.int(list.length)]; },
  };
  return rng;
}

const rng = makeRng(0x636f7276616e65n);  // "corvane"

const hex = (buf) => Buffer.from(buf).toString('hex');
const cellBits = (cell) => {
  // The data bytes with the unused low bits of the last byte zero, as the C++ builder keeps them.
  const out = Buffer.alloc(Math.ceil(cell.bits.length / 8));
  for (let i = 0; i < cell.bits.length; i++) if (cell.bits.at(i)) out[i >> 3] |= 0x80 >> (i & 7);
  return out;
};
const boc = (cell) => cell.toBoc({ idx: false, crc32: true }).toString('base64');
const describeCell = (cell) => ({
  bitLength: cell.bits.length,
  data: hex(cellBits(cell)),
  refs: cell.refs.map(describeCell),
  hash: hex(cell.hash()),
  depth: cell.depth(),
});

// --- addresses -------------------------------------------------------------------------------

// A random account whose friendly forms differ between the two alphabets, so parsing each form
// really exercises its alphabet.
function randomAccount(workchain) {
  for (;;) {
    const address = new Address(workchain, rng.bytes(32));
    const url = address.toString({ urlSafe: true, bounceable: true });
    if (/[-_]/.test(url)) return address;
  }
}

function addressForms(address) {
  return {
    workchain: address.workChain,
    hash: hex(address.hash),
    raw: address.toRawString(),
    friendly: [
      address.toString({ urlSafe: true, bounceable: true }),
      address.toString({ urlSafe: true, bounceable: false }),
      address.toString({ urlSafe: false, bounceable: true }),
      address.toString({ urlSafe: false, bounceable: false, testOnly: true }),
    ],
  };
}

const accounts = [randomAccount(0), randomAccount(-1), randomAccount(0), randomAccount(-1)];
const addresses = accounts.map(addressForms);

// How a case passes an address: each text form the device may hold.
function addressText(address, form) {
  switch (form) {
    case 'raw': return address.toRawString();
    case 'rawUpper': return `${address.workChain}:${hex(address.hash).toUpperCase()}`;
    case 'url': return address.toString({ urlSafe: true, bounceable: true });
    case 'std': return address.toString({ urlSafe: false, bounceable: false });
    case 'test': return address.toString({ urlSafe: true, bounceable: false, testOnly: true });
    default: throw new Error(`unknown form ${form}`);
  }
}

// --- signed messages -------------------------------------------------------------------------

function envelope(contract, publicKey, seqno, validUntil, innerHash) {
  const terms = beginCell().storeUint(seqno, 64).storeUint(validUntil, 32).storeBuffer(innerHash);
  return beginCell().storeAddress(contract).storeBuffer(publicKey).storeRef(terms).endCell();
}

function chargeBody(queryId, tariff) {
  return beginCell()
    .storeUint(OP_CHARGE, 32)
    .storeUint(queryId, 64)
    .storeUint(BigInt(tariff.fee), 128)
    .storeUint(tariff.period, 32)
    .storeUint(tariff.profitShare, 8)
    .storeUint(tariff.validUntil, 32)
    .storeUint(BigInt(tariff.minBalance), 128)
    .storeBuffer(Buffer.from(tariff.signature, 'base64'))
    .endCell();
}

const textCell = (text) => beginCell().storeBuffer(Buffer.from(text, 'utf8')).endCell();

const BODIES = {
  charge: (c) => chargeBody(BigInt(c.queryId), c.tariff),
  setNode: (c) => beginCell().storeUint(OP_SET_NODE, 32).storeAddress(Address.parse(c.nodeAddress)).endCell(),
  reportStart: (c) => beginCell().storeUint(OP_REPORT_START, 32).storeRef(textCell(c.version)).endCell(),
  registerInfo: (c) =>
    beginCell().storeUint(OP_REGISTER_INFO, 32).storeRef(textCell(c.dtype)).storeRef(textCell(c.version)).endCell(),
};

function signCase(kind, inputs) {
  const seed = rng.bytes(32);
  const keys = keyPairFromSeed(seed);
  const c = { kind, seed: hex(seed), publicKey: hex(keys.publicKey), ...inputs };
  const body = BODIES[kind](c);
  const env = envelope(Address.parse(c.contract), keys.publicKey, BigInt(c.seqno), c.validUntil, body.hash());
  const signature = sign(env.hash(), keys.secretKey);
  return {
    ...c,
    body: describeCell(body),
    bodyBoc: boc(body),
    envelopeHash: hex(env.hash()),
    envelopeBoc: boc(env),
    signature: signature.toString('base64'),
  };
}

const tariffSignature = () => rng.bytes(64).toString('base64');
const randomU128 = () => rng.bits(rng.pick([8, 40, 64, 100, 128])).toString();
const text127 = 'v' + 'é'.repeat(63);  // 127 bytes of UTF-8, mostly two-byte characters
const [acc0, accM1, acc0b, accM1b] = accounts;

const messages = [];
const commonCases = [
  // contract form, seqno, validUntil
  { account: acc0, form: 'raw', seqno: '0', validUntil: 0 },
  { account: accM1, form: 'raw', seqno: U64_MAX.toString(), validUntil: U32_MAX },
  { account: acc0, form: 'url', seqno: '7', validUntil: 1700000300 },
  { account: accM1, form: 'std', seqno: rng.next64().toString(), validUntil: 1800000000 },
  { account: acc0b, form: 'test', seqno: '1', validUntil: 12345 },
  { account: accM1b, form: 'rawUpper', seqno: '4294967296', validUntil: 1 },
];

const chargeTariffs = [
  { fee: '0', minBalance: U128_MAX.toString(), period: 0, profitShare: 0, validUntil: 0 },
  { fee: U128_MAX.toString(), minBalance: '0', period: U32_MAX, profitShare: 255, validUntil: U32_MAX },
  { fee: '1000000000', minBalance: '500000000', period: 2592000, profitShare: 30, validUntil: 1700086400 },
];
const QUERY_IDS = [0n, U64_MAX, 1700000000n];
commonCases.forEach((cc, i) => {
  const tariff = i < chargeTariffs.length
    ? { ...chargeTariffs[i] }
    : { fee: randomU128(), minBalance: randomU128(), period: rng.int(U32_MAX), profitShare: rng.int(256),
        validUntil: rng.int(U32_MAX) };
  messages.push(signCase('charge', {
    contract: addressText(cc.account, cc.form),
    queryId: (i < QUERY_IDS.length ? QUERY_IDS[i] : rng.next64()).toString(),
    tariff: {
      fee: tariff.fee,
      period: tariff.period,
      profitShare: tariff.profitShare,
      validUntil: tariff.validUntil,
      minBalance: tariff.minBalance,
      signature: tariffSignature(),
    },
    seqno: cc.seqno,
    validUntil: cc.validUntil,
  }));
});

const nodeForms = ['raw', 'url', 'std', 'raw', 'test', 'url'];
commonCases.forEach((cc, i) => {
  const node = accounts[(i + 1) % accounts.length];
  messages.push(signCase('setNode', {
    contract: addressText(cc.account, cc.form),
    nodeAddress: addressText(node, nodeForms[i]),
    seqno: cc.seqno,
    validUntil: cc.validUntil,
  }));
});

const versions = ['', text127, '1.4.2', 'x'.repeat(127), '0.9.0-rc1+build.77', 'v'];
const dtypes = [text127, '', 'keenetic', 'linux-arm64', 'y'.repeat(127), 'mac'];
commonCases.forEach((cc, i) => {
  messages.push(signCase('reportStart', {
    contract: addressText(cc.account, cc.form),
    version: versions[i],
    seqno: cc.seqno,
    validUntil: cc.validUntil,
  }));
});
commonCases.forEach((cc, i) => {
  messages.push(signCase('registerInfo', {
    contract: addressText(cc.account, cc.form),
    dtype: dtypes[i],
    version: versions[(i + 1) % versions.length],
    seqno: cc.seqno,
    validUntil: cc.validUntil,
  }));
});

// --- random builder cells --------------------------------------------------------------------

// Bit counts that sit on byte and cell boundaries come first, then random ones.
const BIT_TARGETS = [0, 1, 7, 8, 9, 15, 16, 63, 64, 65, 267, 1016, 1017, 1022, 1023];

function randomOps(target) {
  const ops = [];
  let b = beginCell();
  let left = target;
  while (left > 0) {
    const kind = rng.int(10);
    if (kind === 0 && left >= 267) {
      const wc = rng.int(256) - 128;
      const hash = rng.bytes(32);
      b = b.storeAddress(new Address(wc, hash));
      ops.push({ op: 'addr', workchain: wc, hash: hex(hash) });
      left -= 267;
    } else if (kind <= 2 && left >= 8) {
      const n = rng.int(Math.min(left >> 3, 40) + 1);  // 0 bytes too
      const bytes = rng.bytes(n);
      b = b.storeBuffer(bytes);
      ops.push({ op: 'bytes', hex: hex(bytes) });
      left -= 8 * n;
    } else {
      const n = 1 + rng.int(Math.min(left, 64));
      // Values wider than the field check that only the low n bits are stored.
      const value = rng.next64();
      b = b.storeUint(BigInt.asUintN(n, value), n);
      ops.push({ op: 'uint', n, value: value.toString(16) });
      left -= n;
    }
  }
  return { ops, builder: b };
}

const cells = [];
const built = [];
const CELL_COUNT = 160;
for (let i = 0; i < CELL_COUNT; i++) {
  const target = i < BIT_TARGETS.length ? BIT_TARGETS[i] : rng.int(1024);
  const { ops, builder } = randomOps(target);
  // References go to earlier cells, preferring recent ones so that chains grow deep, and the
  // same cell may be named twice (a shared sub-cell).
  const refCount = i === 0 ? 0 : i < 5 ? i % 5 : rng.int(5);
  const refs = [];
  for (let r = 0; r < refCount; r++) {
    const back = rng.int(3) === 0 ? rng.int(i) : rng.int(Math.min(i, 4));
    refs.push(i - 1 - back);
  }
  let b = builder;
  for (const r of refs) b = b.storeRef(built[r]);
  const cell = b.endCell();
  built.push(cell);
  cells.push({ ops, refs, bitLength: cell.bits.length, data: hex(cellBits(cell)), hash: hex(cell.hash()),
               depth: cell.depth() });
}

const fixture = {
  about: 'Generated by tests/ton/gen/gen_messages.mjs with @ton/core and @ton/crypto; do not edit.',
  addresses,
  messages,
  cells,
};

const here = path.dirname(fileURLToPath(import.meta.url));
const out = process.argv[2] ?? path.join(here, '..', 'fixtures', 'messages.json');
writeFileSync(out, JSON.stringify(fixture, null, 1) + '\n');
