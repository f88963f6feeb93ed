// The node's side of the device's signed contract messages: rebuild the body and the envelope cell
// from the JSON members the device sent (with @ton/core, as the contract will see them), and check
// the device's Ed25519 signature over the envelope's hash. Everything here is a pure function of its
// inputs; a message that fails a check throws MessageError with a short reason.
import { Address, beginCell } from "@ton/core";
import { ed25519Verify, unb64 } from "../lib/crypto.mjs";

export const OP = { charge: 0x0dad5429, setNode: 0xb745ca92, reportStart: 0x56e50c06, registerInfo: 0xec7e4852 };

export class MessageError extends Error {}

const U64_MAX = (1n << 64n) - 1n;
const U128_MAX = (1n << 128n) - 1n;

function fail(kind, why) {
  throw new MessageError(`${kind}: ${why}`);
}

// A JSON string of decimal digits within `max` (the device writes sequence numbers, query ids and
// amounts this way).
function decimal(kind, name, v, max) {
  if (typeof v !== "string" || !/^[0-9]+$/.test(v)) fail(kind, `"${name}" must be a decimal string`);
  const n = BigInt(v);
  if (n > max) fail(kind, `"${name}" out of range`);
  return n;
}

function uint(kind, name, v, bits) {
  if (typeof v !== "number" || !Number.isInteger(v) || v < 0 || v >= 2 ** bits) fail(kind, `"${name}" must be an unsigned ${bits}-bit number`);
  return v;
}

function text(kind, name, v) {
  if (typeof v !== "string") fail(kind, `"${name}" must be a string`);
  return v;
}

function address(kind, name, v) {
  text(kind, name, v);
  try {
    return Address.parse(v);
  } catch (e) {
    return fail(kind, `"${name}" is not a contract address (${e.message})`);
  }
}

function publicKey(kind, v) {
  if (typeof v !== "string" || !/^[0-9a-f]{64}$/.test(v)) fail(kind, '"k" must be 64 lower-case hex digits');
  return Buffer.from(v, "hex");
}

const textCell = (t) => beginCell().storeBuffer(Buffer.from(t, "utf8")).endCell();

// The body cell of each kind, from the members the device sends for it.
const BODIES = {
  setNode: (m) => beginCell().storeUint(OP.setNode, 32).storeAddress(address("setNode", "n", m.n)).endCell(),
  registerInfo: (m) => beginCell().storeUint(OP.registerInfo, 32)
    .storeRef(textCell(text("registerInfo", "dt", m.dt))).storeRef(textCell(text("registerInfo", "ver", m.ver))).endCell(),
  reportStart: (m) => beginCell().storeUint(OP.reportStart, 32).storeRef(textCell(text("reportStart", "ver", m.ver))).endCell(),
  charge: (m) => {
    const tf = m.tf;
    if (tf === null || typeof tf !== "object" || Array.isArray(tf)) fail("charge", '"tf" must be an object');
    const sig = unb64(text("charge", "tf.signature", tf.signature));
    if (sig.length !== 64) fail("charge", "tariff signature must be 64 bytes");
    return beginCell()
      .storeUint(OP.charge, 32)
      .storeUint(decimal("charge", "q", m.q, U64_MAX), 64)
      .storeUint(decimal("charge", "tf.fee", tf.fee, U128_MAX), 128)
      .storeUint(uint("charge", "tf.period", tf.period, 32), 32)
      .storeUint(uint("charge", "tf.profitShare", tf.profitShare, 8), 8)
      .storeUint(uint("charge", "tf.validUntil", tf.validUntil, 32), 32)
      .storeUint(decimal("charge", "tf.minBalance", tf.minBalance, U128_MAX), 128)
      .storeBuffer(sig)
      .endCell();
  },
};

// The envelope the device signs: the contract and the device key, with a reference to the terms
// (sequence number, expiry, hash of the body).
export function envelopeCell(contract, key, seqno, validUntil, body) {
  const terms = beginCell().storeUint(seqno, 64).storeUint(validUntil, 32).storeBuffer(body.hash());
  return beginCell().storeAddress(contract).storeBuffer(key).storeRef(terms).endCell();
}

// Checks one signed message of the given kind ("setNode", "registerInfo", "reportStart", "charge")
// as the device sends it in JSON: members "a", "k", "sn", "vu", "s" and the body's own. Answers
// {contract, key, seqno (BigInt), validUntil, body, envelope, hash}; throws MessageError.
export function checkSigned(kind, m) {
  if (!(kind in BODIES)) throw new Error(`checkSigned: unknown kind ${kind}`);
  if (m === null || typeof m !== "object" || Array.isArray(m)) fail(kind, "not a JSON object");
  const contract = address(kind, "a", m.a);
  const key = publicKey(kind, m.k);
  const seqno = decimal(kind, "sn", m.sn, U64_MAX);
  const validUntil = uint(kind, "vu", m.vu, 32);
  const signature = unb64(text(kind, "s", m.s));
  if (signature.length !== 64 || m.s !== signature.toString("base64")) fail(kind, '"s" must be the base64 of 64 bytes');
  const body = BODIES[kind](m);
  const envelope = envelopeCell(contract, key, seqno, validUntil, body);
  const hash = envelope.hash();
  if (!ed25519Verify(key, hash, signature)) fail(kind, "signature does not verify");
  return { contract, key, seqno, validUntil, body, envelope, hash };
}

// The same address in any of its text forms.
export function sameAddress(a, b) {
  try {
    return Address.parse(a).equals(Address.parse(b));
  } catch {
    return false;
  }
}
