// The parties that talk to a device: its owners (signed, encrypted commands and signing requests)
// and its node (minute-stamped "/sync" and "/charge-nudge"), and the device's own identity as the
// key file holds it.
import { randomUUID } from "node:crypto";
import {
  b64, chachaOpen, chachaSeal, ed25519FromSeed, ed25519Sign, ed25519Verify, edPublicToX25519,
  edSeedToX25519, hex, naclBox, randomBytes, sha256, unb64, x25519Public, x25519Shared,
} from "./crypto.mjs";

export const nowSeconds = () => Math.floor(Date.now() / 1000);

// An Ed25519 identity with its X25519 forms.
export class Identity {
  constructor(seed = randomBytes(32)) {
    const k = ed25519FromSeed(seed);
    this.seed = k.seed;
    this.privateKey = k.privateKey;
    this.publicKey = k.publicKey;
    this.publicHex = hex(k.publicKey);
  }

  sign(message) {
    return ed25519Sign(this.privateKey, message);
  }

  // the ChaCha20-Poly1305 key this identity agrees with a peer named by its Ed25519 key
  chachaKeyFor(peerEdPublic) {
    return x25519Shared(edSeedToX25519(this.seed), edPublicToX25519(Buffer.from(peerEdPublic)));
  }
}

// The device identity of a key file: the seed is the Ed25519 seed and, used directly as an X25519
// scalar, the secret of the box identity ("public_nacl").
export class DeviceIdentity extends Identity {
  constructor(seed) {
    super(seed);
    this.naclPublic = x25519Public(this.seed);
  }

  keyFile() {
    return JSON.stringify({ public_nacl: hex(this.naclPublic), public_sign: this.publicHex, secret: hex(this.seed) });
  }

  static fromKeyFile(text) {
    const j = JSON.parse(text);
    const d = new DeviceIdentity(Buffer.from(j.secret, "hex"));
    if (d.publicHex !== j.public_sign || hex(d.naclPublic) !== j.public_nacl) {
      throw new Error("key file: public keys do not belong to the secret");
    }
    return d;
  }
}

const commandDigest = (c) => sha256(Buffer.from(`${c.uuid}${c.ts}${c.sender}${c.receiver}${c.body}`, "utf8"));

export class Owner extends Identity {
  constructor(seed) {
    super(seed);
    this.boxSecret = randomBytes(32);
    this.boxPublic = x25519Public(this.boxSecret);
  }

  // A "/cmd" body. `tamper` changes the encrypted body before (signed) or after (unsigned) signing.
  command({ text, device, receiver, uuid = randomUUID(), ts = nowSeconds(), sender = this.publicHex, tamper }) {
    let body = b64(chachaSeal(this.chachaKeyFor(device.publicKey), Buffer.from(text)));
    if (tamper === "before-signing") body = flipBase64(body);
    const c = { uuid, ts, sender, receiver, body };
    const digest = commandDigest(c);
    c.hash = hex(digest);
    c.sign = b64(this.sign(digest));
    if (tamper === "after-signing") c.body = flipBase64(c.body);
    return c;
  }

  // The record with hash and sign made again over its current members.
  resign(c) {
    const digest = commandDigest(c);
    return { ...c, hash: hex(digest), sign: b64(this.sign(digest)) };
  }

  // Checks a "/cmd" reply record the way an owner must before trusting it; returns the output bytes.
  openReply(reply, { device, receiver }) {
    for (const m of ["uuid", "ts", "sender", "receiver", "hash", "sign", "body"]) {
      if (!(m in reply)) throw new Error(`reply lacks "${m}"`);
    }
    if (!/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(reply.uuid)) {
      throw new Error(`reply uuid is not a version 4 UUID: ${reply.uuid}`);
    }
    if (!Number.isInteger(reply.ts) || Math.abs(reply.ts - nowSeconds()) > 120) throw new Error(`reply ts ${reply.ts} is not now`);
    if (reply.sender !== device.publicHex) throw new Error(`reply sender ${reply.sender} is not the device`);
    if (reply.receiver !== receiver) throw new Error(`reply receiver ${reply.receiver} is not ${receiver}`);
    const digest = commandDigest(reply);
    if (reply.hash !== hex(digest)) throw new Error("reply hash is not the digest of its members");
    if (!ed25519Verify(device.publicKey, digest, unb64(reply.sign))) throw new Error("reply signature does not verify");
    return chachaOpen(this.chachaKeyFor(device.publicKey), unb64(reply.body));
  }

  // A "/sign" body asking the device to sign `data`. `plain` replaces the boxed text (normally the
  // base64 of the data) and `b` the whole box, both still signed by the owner.
  signRequest({ data, device, address, uuid = randomUUID(), ts = nowSeconds(), plain, b }) {
    if (b === undefined) {
      const nonce = randomBytes(24);
      const boxed = naclBox(Buffer.from(plain ?? b64(data)), nonce, device.naclPublic, this.boxSecret);
      b = b64(Buffer.concat([nonce, boxed]));
    }
    const z = Buffer.from([0]);
    const message = sha256(Buffer.from("corvane-sign"), z, Buffer.from(address), z, Buffer.from(b), z,
      Buffer.from(String(ts)), z, Buffer.from(uuid));
    return { b, k: hex(this.boxPublic), ow: this.publicHex, os: b64(this.sign(message)), uuid, ts };
  }

  // The owner's authorisation of a first node-key pin ("oas" of "/sync").
  nodePinSignature({ address, nodePubKey, regEpoch }) {
    const z = Buffer.from([0]);
    const epoch = Buffer.alloc(8);
    epoch.writeBigUInt64BE(BigInt(regEpoch));
    return b64(this.sign(sha256(Buffer.from("corvane-node-pin"), z, Buffer.from(address), z, Buffer.from(nodePubKey), z, epoch)));
  }
}

export function minuteStamp(unixSeconds) {
  return new Date(unixSeconds * 1000).toISOString().slice(0, 16).replace("T", " ");
}

export class NodeKey extends Identity {
  stamp(unixSeconds = nowSeconds()) {
    return b64(this.sign(Buffer.from(minuteStamp(unixSeconds))));
  }
}

function flipBase64(text) {
  const raw = unb64(text);
  raw[raw.length - 20] ^= 0x01; // inside the ciphertext
  return b64(raw);
}
