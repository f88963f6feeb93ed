// Cryptography the suite needs to talk to a device as an owner, a node or a CoAP peer. Everything is
// OpenSSL through node:crypto, except two pieces OpenSSL does not offer: the Ed25519 -> X25519 key
// conversion (@noble/curves) and the NaCl box (XSalsa20-Poly1305), written out below from the NaCl
// definitions so that the suite shares no code with the device.
import crypto from "node:crypto";
import { ed25519 } from "@noble/curves/ed25519.js";

const ED25519_PKCS8 = Buffer.from("302e020100300506032b657004220420", "hex");
const ED25519_SPKI = Buffer.from("302a300506032b6570032100", "hex");
const X25519_PKCS8 = Buffer.from("302e020100300506032b656e04220420", "hex");
const X25519_SPKI = Buffer.from("302a300506032b656e032100", "hex");

export const randomBytes = (n) => crypto.randomBytes(n);
export const sha256 = (...parts) => {
  const h = crypto.createHash("sha256");
  for (const p of parts) h.update(p);
  return h.digest();
};
export const hex = (b) => Buffer.from(b).toString("hex");
export const b64 = (b) => Buffer.from(b).toString("base64");
export const unb64 = (s) => Buffer.from(s, "base64");

function expect32(bytes, what) {
  const b = Buffer.from(bytes);
  if (b.length !== 32) throw new Error(`${what}: need 32 bytes, got ${b.length}`);
  return b;
}

// ---- Ed25519 -------------------------------------------------------------------------------

export function ed25519FromSeed(seed) {
  const s = expect32(seed, "ed25519FromSeed");
  const privateKey = crypto.createPrivateKey({ key: Buffer.concat([ED25519_PKCS8, s]), format: "der", type: "pkcs8" });
  const spki = crypto.createPublicKey(privateKey).export({ format: "der", type: "spki" });
  return { seed: s, privateKey, publicKey: Buffer.from(spki.subarray(spki.length - 32)) };
}

export function ed25519Sign(privateKey, message) {
  return crypto.sign(null, Buffer.from(message), privateKey);
}

export function ed25519Verify(publicKey, message, signature) {
  const key = crypto.createPublicKey({ key: Buffer.concat([ED25519_SPKI, expect32(publicKey, "ed25519Verify")]), format: "der", type: "spki" });
  return crypto.verify(null, Buffer.from(message), key, Buffer.from(signature));
}

// ---- X25519 --------------------------------------------------------------------------------

function x25519Private(secret) {
  return crypto.createPrivateKey({ key: Buffer.concat([X25519_PKCS8, expect32(secret, "x25519 secret")]), format: "der", type: "pkcs8" });
}

export function x25519Public(secret) {
  const spki = crypto.createPublicKey(x25519Private(secret)).export({ format: "der", type: "spki" });
  return Buffer.from(spki.subarray(spki.length - 32));
}

export function x25519Shared(secret, peerPublic) {
  const publicKey = crypto.createPublicKey({ key: Buffer.concat([X25519_SPKI, expect32(peerPublic, "x25519 peer")]), format: "der", type: "spki" });
  return crypto.diffieHellman({ privateKey: x25519Private(secret), publicKey });
}

// The X25519 forms of an Ed25519 identity: the public key by the birational map, the secret as the
// clamped first half of SHA-512(seed).
export const edPublicToX25519 = (edPublic) => Buffer.from(ed25519.utils.toMontgomery(expect32(edPublic, "edPublicToX25519")));
export const edSeedToX25519 = (seed) => Buffer.from(ed25519.utils.toMontgomerySecret(expect32(seed, "edSeedToX25519")));

// ---- HKDF, AES-128-GCM with a 12-byte tag, ChaCha20-Poly1305 ---------------------------------

export function hkdfSha256(ikm, length, salt = Buffer.alloc(0), info = Buffer.alloc(0)) {
  return Buffer.from(crypto.hkdfSync("sha256", Buffer.from(ikm), salt, info, length));
}

export const GCM_TAG = 12;

export function gcmSeal(key, nonce, plain) {
  const c = crypto.createCipheriv("aes-128-gcm", key, nonce, { authTagLength: GCM_TAG });
  return Buffer.concat([c.update(plain), c.final(), c.getAuthTag()]);
}

// null when the tag does not match
export function gcmOpen(key, nonce, sealed) {
  if (sealed.length < GCM_TAG + 1) return null;
  const d = crypto.createDecipheriv("aes-128-gcm", key, nonce, { authTagLength: GCM_TAG });
  d.setAuthTag(sealed.subarray(sealed.length - GCM_TAG));
  try {
    return Buffer.concat([d.update(sealed.subarray(0, sealed.length - GCM_TAG)), d.final()]);
  } catch {
    return null;
  }
}

export function chachaSeal(key, plain, nonce = randomBytes(12)) {
  const c = crypto.createCipheriv("chacha20-poly1305", key, nonce, { authTagLength: 16 });
  return Buffer.concat([nonce, c.update(plain), c.final(), c.getAuthTag()]);
}

// nonce(12) | ciphertext | tag(16); throws when the tag does not match
export function chachaOpen(key, box) {
  if (box.length < 28) throw new Error("chachaOpen: shorter than nonce and tag");
  const d = crypto.createDecipheriv("chacha20-poly1305", key, box.subarray(0, 12), { authTagLength: 16 });
  d.setAuthTag(box.subarray(box.length - 16));
  return Buffer.concat([d.update(box.subarray(12, box.length - 16)), d.final()]);
}

// ---- NaCl box: X25519, HSalsa20, XSalsa20-Poly1305 -----------------------------------------

const SIGMA = [0x61707865, 0x3320646e, 0x79622d32, 0x6b206574]; // "expand 32-byte k"

function salsaRounds(x) {
  const rotl = (v, c) => ((v << c) | (v >>> (32 - c))) >>> 0;
  const qr = (a, b, c, d) => {
    x[b] ^= rotl((x[a] + x[d]) >>> 0, 7);
    x[c] ^= rotl((x[b] + x[a]) >>> 0, 9);
    x[d] ^= rotl((x[c] + x[b]) >>> 0, 13);
    x[a] ^= rotl((x[d] + x[c]) >>> 0, 18);
  };
  for (let i = 0; i < 10; i++) {
    qr(0, 4, 8, 12); qr(5, 9, 13, 1); qr(10, 14, 2, 6); qr(15, 3, 7, 11);
    qr(0, 1, 2, 3); qr(5, 6, 7, 4); qr(10, 11, 8, 9); qr(15, 12, 13, 14);
  }
}

function salsaState(key, in16) {
  const k = (i) => key.readUInt32LE(i * 4);
  const n = (i) => in16.readUInt32LE(i * 4);
  return new Uint32Array([
    SIGMA[0], k(0), k(1), k(2), k(3), SIGMA[1], n(0), n(1),
    n(2), n(3), SIGMA[2], k(4), k(5), k(6), k(7), SIGMA[3],
  ]);
}

export function hsalsa20(key, nonce16) {
  const x = salsaState(key, nonce16);
  salsaRounds(x);
  const out = Buffer.alloc(32);
  [0, 5, 10, 15, 6, 7, 8, 9].forEach((w, i) => out.writeUInt32LE(x[w], i * 4));
  return out;
}

function salsa20Stream(key, nonce8, length) {
  const out = Buffer.alloc(length);
  const input = Buffer.alloc(16);
  nonce8.copy(input, 0);
  for (let block = 0, pos = 0; pos < length; block++, pos += 64) {
    input.writeUInt32LE(block >>> 0, 8);
    input.writeUInt32LE(Math.floor(block / 2 ** 32), 12);
    const init = salsaState(key, input);
    const x = Uint32Array.from(init);
    salsaRounds(x);
    const ks = Buffer.alloc(64);
    for (let i = 0; i < 16; i++) ks.writeUInt32LE((x[i] + init[i]) >>> 0, i * 4);
    ks.copy(out, pos, 0, Math.min(64, length - pos));
  }
  return out;
}

function le(bytes) {
  let v = 0n;
  for (let i = bytes.length - 1; i >= 0; i--) v = (v << 8n) | BigInt(bytes[i]);
  return v;
}

function poly1305(key, msg) {
  const p = (1n << 130n) - 5n;
  const r = le(key.subarray(0, 16)) & 0x0ffffffc0ffffffc0ffffffc0fffffffn;
  const s = le(key.subarray(16, 32));
  let acc = 0n;
  for (let i = 0; i < msg.length; i += 16) {
    const chunk = msg.subarray(i, Math.min(i + 16, msg.length));
    acc = ((acc + le(Buffer.concat([chunk, Buffer.from([1])]))) * r) % p;
  }
  let tag = (acc + s) & ((1n << 128n) - 1n);
  const out = Buffer.alloc(16);
  for (let i = 0; i < 16; i++, tag >>= 8n) out[i] = Number(tag & 0xffn);
  return out;
}

function boxKey(ourSecret, theirPublic) {
  return hsalsa20(x25519Shared(ourSecret, theirPublic), Buffer.alloc(16));
}

// crypto_box_easy: returns tag(16) | ciphertext
export function naclBox(plain, nonce24, theirPublic, ourSecret) {
  const subkey = hsalsa20(boxKey(ourSecret, theirPublic), nonce24.subarray(0, 16));
  const stream = salsa20Stream(subkey, nonce24.subarray(16, 24), 32 + plain.length);
  const cipher = Buffer.alloc(plain.length);
  for (let i = 0; i < plain.length; i++) cipher[i] = plain[i] ^ stream[32 + i];
  return Buffer.concat([poly1305(stream.subarray(0, 32), cipher), cipher]);
}

// crypto_box_open_easy; null when the tag does not match
export function naclBoxOpen(boxed, nonce24, theirPublic, ourSecret) {
  if (boxed.length < 16) return null;
  const subkey = hsalsa20(boxKey(ourSecret, theirPublic), nonce24.subarray(0, 16));
  const cipher = boxed.subarray(16);
  const stream = salsa20Stream(subkey, nonce24.subarray(16, 24), 32 + cipher.length);
  if (!crypto.timingSafeEqual(poly1305(stream.subarray(0, 32), cipher), boxed.subarray(0, 16))) return null;
  const plain = Buffer.alloc(cipher.length);
  for (let i = 0; i < cipher.length; i++) plain[i] = cipher[i] ^ stream[32 + i];
  return plain;
}
