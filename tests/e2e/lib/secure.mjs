// The CoAP security layer as a peer sees it: an anonymous X25519 handshake (hello CON with option
// 3999 = 1 and the client's public key, answered by an ACK 2.05 with 3999 = 2 and the server's key),
// HKDF-SHA-256 of the shared secret into two AES-128-GCM keys and two 4-byte salts, and sealing of
// payload, URI (moved into option 4005) and Cookie options with a 12-byte tag, under a nonce made of
// the direction's salt and the message id.
import { ACK, CON, CONTENT, GET, OPT, encode, hasOpt, opt, opts, readUint } from "./coap.mjs";
import { gcmOpen, gcmSeal, hkdfSha256, randomBytes, x25519Public, x25519Shared } from "./crypto.mjs";
import { exchangeLimitMs, newToken, takeMid } from "./endpoint.mjs";

export class SealError extends Error {}

export function nonceFor(salt, mid) {
  const n = Buffer.alloc(12);
  salt.copy(n, 0);
  n.writeUInt16LE(mid, 4);
  return n;
}

export class SecureSession {
  // role "client": the side that sent the hello
  constructor(role, ourSecret, peerPublic) {
    const okm = hkdfSha256(x25519Shared(ourSecret, peerPublic), 40);
    const k1 = okm.subarray(0, 16), k2 = okm.subarray(16, 32), iv1 = okm.subarray(32, 36), iv2 = okm.subarray(36, 40);
    this.role = role;
    this.peerPublic = Buffer.from(peerPublic);
    [this.sealKey, this.sealSalt, this.openKey, this.openSalt] = role === "client" ? [k2, iv2, k1, iv1] : [k1, iv1, k2, iv2];
  }

  // A copy of m in its protected form. `uri` is the URI text the sender seals into option 4005
  // (requests carry their Uri-Path and Uri-Query only there).
  seal(m, uri) {
    const n = nonceFor(this.sealSalt, m.mid);
    const options = m.options.filter(([k]) => k !== OPT.URI_PATH && k !== OPT.URI_QUERY && k !== OPT.URI_SCHEME && k !== OPT.COOKIE);
    options.push([OPT.URI_SCHEME, Buffer.from([1])]);
    if (uri) options.push([OPT.COAPS_URI, gcmSeal(this.sealKey, n, Buffer.from(uri))]);
    for (const c of opts(m, OPT.COOKIE)) options.push([OPT.COOKIE, gcmSeal(this.sealKey, n, c)]);
    const payload = m.payload.length > 0 ? gcmSeal(this.sealKey, n, m.payload) : m.payload;
    return { ...m, options, payload };
  }

  // The opened copy of a sealed message, with Uri-Path and Uri-Query restored from option 4005
  // (and the URI text in `uri`); throws SealError when any part fails its tag.
  open(m) {
    const n = nonceFor(this.openSalt, m.mid);
    const open = (what, b) => {
      const plain = gcmOpen(this.openKey, n, b);
      if (plain === null) throw new SealError(`${what} does not open`);
      return plain;
    };
    const payload = m.payload.length > 0 ? open("payload", m.payload) : m.payload;
    let options = m.options.filter(([k]) => k !== OPT.COAPS_URI && k !== OPT.COOKIE);
    let uri;
    const sealedUri = opt(m, OPT.COAPS_URI);
    if (sealedUri !== undefined) {
      uri = open("URI", sealedUri).toString();
      const { path, query } = splitUri(uri);
      options = options.filter(([k]) => k !== OPT.URI_PATH && k !== OPT.URI_QUERY);
      for (const s of path) options.push([OPT.URI_PATH, Buffer.from(s)]);
      for (const q of query) options.push([OPT.URI_QUERY, Buffer.from(q)]);
    }
    for (const c of opts(m, OPT.COOKIE)) options.push([OPT.COOKIE, open("Cookie", c)]);
    return { ...m, options, payload, uri };
  }
}

export const isSealed = (m) => (readUint(opt(m, OPT.URI_SCHEME)) ?? 0) !== 0;

const decodePart = (s) => decodeURIComponent(s.replace(/\+/g, " "));
export function encodePart(s) {
  return Array.from(Buffer.from(s)).map((b) => {
    const c = String.fromCharCode(b);
    if (/[A-Za-z0-9\-._~]/.test(c)) return c;
    if (c === " ") return "+";
    return "%" + b.toString(16).toUpperCase().padStart(2, "0");
  }).join("");
}

// Path segments and query items of a coap:// or coaps:// URI text (the host may be bracketed).
export function splitUri(text) {
  const m = /^coaps?:\/\/([^/?#]*)([^?#]*)(\?[^#]*)?/.exec(text);
  if (!m) throw new SealError(`not a CoAP URI: ${JSON.stringify(text)}`);
  const path = (m[2] ?? "").split("/").filter((s) => s.length > 0).map(decodePart);
  const query = (m[3] ?? "").slice(1).split("&").filter((s) => s.length > 0).map(decodePart);
  return { path, query };
}

export function uriText(peer, path, query = []) {
  const host = peer.host.includes(":") ? `[${peer.host}]` : peer.host;
  const port = peer.port === 5683 ? "" : `:${peer.port}`;
  const p = path.split("/").filter((s) => s.length > 0).map((s) => "/" + encodePart(s)).join("");
  const q = query.length ? "?" + query.map(encodePart).join("&") : "";
  return `coaps://${host}${port}${p}${q}`;
}

export class KeyPair {
  constructor(secret = randomBytes(32)) {
    this.secret = secret;
    this.publicKey = x25519Public(secret);
  }
}

// Client side of the handshake; resolves with the established session and the hello's exchange.
// The wait covers the hello's whole retransmission schedule unless shortOfSchedule is set.
export async function clientHandshake(ep, peer, keys = new KeyPair(), { timeoutMs = 15000, retransmit = {}, helloOptions = [], shortOfSchedule = false } = {}) {
  const hello = { type: CON, code: GET, mid: takeMid(), token: newToken(), options: [[OPT.HANDSHAKE_TYPE, Buffer.from([1])], ...helloOptions], payload: keys.publicKey };
  const schedule = { ackTimeoutMs: 1000, backoff: 1.5, maxTransmit: 8, ...retransmit };
  const again = ep.transmit(encode(hello), peer, schedule);
  const limitMs = exchangeLimitMs(timeoutMs, schedule, { shortOfSchedule });
  try {
    const { m } = await ep.waitFor((r) => r.type === ACK && r.mid === hello.mid && hasOpt(r, OPT.HANDSHAKE_TYPE), limitMs, "the hello reply");
    return { session: new SecureSession("client", keys.secret, checkHelloReply(m, hello)), hello, reply: m, keys };
  } finally {
    again.stop();
  }
}

function checkHelloReply(m, hello) {
  if (readUint(opt(m, OPT.HANDSHAKE_TYPE)) !== 2) throw new Error("hello reply: option 3999 is not 2");
  if (m.code !== CONTENT) throw new Error(`hello reply: code byte ${m.code}, not 2.05`);
  if (!m.token.equals(hello.token)) throw new Error("hello reply: token differs from the hello's");
  if (m.payload.length !== 32) throw new Error(`hello reply: payload of ${m.payload.length} bytes, not a public key`);
  if (isSealed(m)) throw new Error("hello reply: marked as sealed");
  return m.payload;
}

// Server side: answers a hello and returns the session it establishes.
export function serverHandshake(ep, hello, peer, keys) {
  if (readUint(opt(hello, OPT.HANDSHAKE_TYPE)) !== 1 || hello.type !== CON) throw new Error("not a hello");
  if (hello.payload.length !== 32) throw new Error(`hello: payload of ${hello.payload.length} bytes`);
  const reply = { type: ACK, code: CONTENT, mid: hello.mid, token: hello.token, options: [[OPT.HANDSHAKE_TYPE, Buffer.from([2])]], payload: keys.publicKey };
  const pid = opt(hello, OPT.PROXY_SECURITY_ID);
  if (pid !== undefined) reply.options.push([OPT.PROXY_SECURITY_ID, pid]);
  ep.send(reply, peer);
  return new SecureSession("server", keys.secret, hello.payload);
}
