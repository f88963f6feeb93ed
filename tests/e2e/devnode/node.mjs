// A development node: plays a master node and a node of the network for one or more devices, over the
// suite's own secured CoAP (server role for what the device asks, client role for what the node
// sends to the device). It keeps what a node keeps (pairing codes, bindings, registrations, contract
// sequence numbers, balances, relay queues), checks the device's signed contract messages the way
// the contract will, and logs every request it answered. Tests drive it through its methods; the
// command line in cli.mjs drives it for a person.
import { EventEmitter } from "node:events";
import { randomBytes, randomUUID } from "node:crypto";
import {
  BAD_REQUEST, CONTENT, FORBIDDEN, GET, INTERNAL_ERROR, NOT_FOUND, OPT, POST, code as codeOf, codeText, opts,
} from "../lib/coap.mjs";
import { ed25519Verify, sha256 } from "../lib/crypto.mjs";
import { DeviceClient } from "../lib/device.mjs";
import { NodeKey, nowSeconds } from "../lib/owner.mjs";
import { KeyPair } from "../lib/secure.mjs";
import { CoapServer } from "../lib/server.mjs";
import { MessageError, checkSigned, sameAddress } from "./messages.mjs";

export const CONFLICT = codeOf(4, 9);
export const NOT_FOUND_TEXT = "pairing record not found";
export const CONFLICT_TEXT = "pairing code already in use";
const LOG_LIMIT = 5000;

export const randomAddress = () => "0:" + randomBytes(32).toString("hex");
// One map key per account, whatever text form the device used.
function addressKey(text) {
  const m = /^(-?\d+):([0-9a-fA-F]{64})$/.exec(text);
  if (m) return `${Number(m[1])}:${m[2].toLowerCase()}`;
  const b = Buffer.from(text.replace(/-/g, "+").replace(/_/g, "/"), "base64");
  if (b.length !== 36) throw new Error("not an address");
  return `${b.readInt8(1)}:${b.subarray(2, 34).toString("hex")}`;
}
function accountOrNull(text) {
  try {
    return addressKey(text);
  } catch {
    return null;
  }
}

const reply = (code, payload = "") => ({ code, payload: typeof payload === "string" || Buffer.isBuffer(payload) ? payload : JSON.stringify(payload) });
const isHex64 = (v) => typeof v === "string" && /^[0-9a-f]{64}$/.test(v);
const peerText = (peer) => (peer.host.includes(":") ? `[${peer.host}]:${peer.port}` : `${peer.host}:${peer.port}`);
// The peer of a text that peerText wrote.
export function peerOf(text) {
  const m = /^\[?(.*?)\]?:(\d+)$/.exec(text);
  if (!m) throw new Error(`not a peer: ${JSON.stringify(text)}`);
  return { host: m[1], port: Number(m[2]) };
}

class RequestError extends Error {
  constructor(code, text) {
    super(text);
    this.code = code;
  }
}
const refuse = (code, text) => { throw new RequestError(code, text); };

function jsonObject(req) {
  let v;
  try {
    v = JSON.parse(req.payload.toString());
  } catch (e) {
    refuse(BAD_REQUEST, `body is not JSON: ${e.message}`);
  }
  if (v === null || typeof v !== "object" || Array.isArray(v)) refuse(BAD_REQUEST, "body is not a JSON object");
  return v;
}

// A signed message as the contract takes it: envelope and signature, then the sequence number the
// contract expects next and the expiry. `beforeSeqno` adds the caller's own checks in between.
function verifySigned(kind, m, expected, { beforeSeqno } = {}) {
  let r;
  try {
    r = checkSigned(kind, m);
  } catch (e) {
    if (e instanceof MessageError) refuse(BAD_REQUEST, e.message);
    throw e;
  }
  beforeSeqno?.();
  if (r.seqno !== expected) refuse(BAD_REQUEST, `${kind}: seqno ${r.seqno} where the contract expects ${expected}`);
  const now = nowSeconds();
  if (r.validUntil < now) refuse(BAD_REQUEST, `${kind}: expired (vu ${r.validUntil} < now ${now})`);
  return r;
}

export class DevNode extends EventEmitter {
  // endpoints: what "/endpoints" lists, as [{ip_port, address}] (the string "self" stands for this
  // node); null lists this node alone. initialSeqno: a contract's sequence number when first asked.
  // balance: the balance text of every device unless setBalance said otherwise. codeLifetimeMs: a
  // pending pairing code older than this is forgotten (null: kept until bound or forgotten).
  constructor({
    host = "127.0.0.1", port = 0, address = randomAddress(), nodeKey = new NodeKey(), keys = new KeyPair(),
    endpoints = null, initialSeqno = 1, balance = "42.5", codeLifetimeMs = null,
  } = {}) {
    super();
    this.server = new CoapServer({ host, port, keys });
    this.address = address;
    this.nodeKey = nodeKey;
    this.endpoints = endpoints;
    this.initialSeqno = BigInt(initialSeqno);
    this.balance = balance;
    this.codeLifetimeMs = codeLifetimeMs;
    this.log = [];
    this.pairings = new Map(); // code -> {code, k, n, nm, t, ver, boundTo, at}
    this.keyBindings = new Map(); // device key hex -> contract address, bound without a code
    this.devices = new Map(); // device key hex -> {k, n, address, regEpoch, registrations, peer, observed}
    this.seqnos = new Map(); // account -> BigInt
    this.balances = new Map(); // account -> text
    this.relayQueues = new Map(); // account -> [{id, path, body}]
    this.relayResults = [];
    this.events = []; // start reports and forwarded local events, checked
    // Knobs a test turns to make the node misbehave the way real nodes may.
    this.conflicts = { left: 0, text: CONFLICT_TEXT }; // the next `left` pairing offers are refused
    this.registerRefusal = null; // {code, text}: "/register" refused with it
    this.registerReplyNode = null; // a text answered as "/register"'s "n" instead of this node's address
    this.silent = new Set(); // "METHOD /path" entries that get no reply at all (a node that hangs)
    this.seqnoReply = null; // a "/device/seqno" body to answer instead of the contract's number
    this.withheldCommits = 0; // this many valid RegisterInfo messages are not reported committed
    this.stateProof = null; // () => bundle text for "state-proof"; null answers an empty payload
    this.aliveRefusal = null; // {code, text}: alives are answered with it (the device forgets its address)
    this.relayHoldMs = 5000; // an empty relay poll is held this long unless a request arrives for it
    this.relayWaiters = new Map(); // account -> [wake] of held polls
    this.charges = []; // charges taken, checked
    this.chargeRefusals = []; // {code, text} each: the next Charges are refused with them, untaken
    // For each of the next Charges taken, what becomes of its reply: "held" (never sent; the
    // retransmissions wait with it) or "forgotten" (never sent nor remembered: a retransmission
    // is handled anew, and refused, since the contract has moved past its seqno).
    this.lostChargeReplies = [];
    // This many of the next valid Charges are answered 2.05 as taken but never reach the chain (a
    // node that drops them): the contract's sequence number does not move, and they are kept in
    // `dropped` instead of `charges` ("charge-dropped" event).
    this.droppedCharges = 0;
    this.dropped = [];
    // The next Charges, if valid, are refused with these {code, text} each all the same, but kept:
    // applyPassedOnCharges() takes them onto the chain later (a node that passed a Charge on before
    // it refused it). Kept in `passedOn` until then.
    this.passedOnRefusals = [];
    this.passedOn = [];
    // This many of the next registrations are answered as usual, but their signed messages never
    // reach the chain: the contract's sequence number does not move.
    this.droppedRegistrations = 0;
  }

  async start() {
    try {
      await this.server.open();
    } catch (e) {
      this.server.close();
      throw e;
    }
    const routes = [
      [GET, "/endpoints", this.#endpoints], [GET, "/info", this.#info], [POST, "/register", this.#register],
      [GET, "/device/seqno", this.#seqno], [POST, "/device/pairing", this.#offerCode], [GET, "/device/pairing", this.#pollCode],
      [GET, "/l", this.#alive], [GET, "/relay/poll", this.#relayPoll], [POST, "/relay/result", this.#relayResult],
      [POST, "/device/charge", this.#charge], [POST, "/event", this.#event], [GET, "/state-proof", this.#stateProofReply],
      [GET, "/balance", this.#balanceReply], [GET, "/device/info", this.#deviceInfo],
    ];
    for (const [method, path, fn] of routes) this.server.route(method, path, (req, peer) => this.#handle(method, path, fn, req, peer));
    return this;
  }

  stop() {
    for (const list of this.relayWaiters.values()) for (const wake of list) wake();
    this.relayWaiters.clear();
    this.server.close();
  }

  get host() { return this.server.ep.host; }
  get port() { return this.server.port; }
  get ipPort() { return peerText({ host: this.host, port: this.port }); }

  // ---- what a test or a person does --------------------------------------------------------

  // Binds a pending pairing code to a contract address, as the owner's app does when the owner
  // enters the code. Answers the pairing record. With `anyText` the node answers "bound" with
  // whatever text it was given (a broken or hostile node), and a later bind may replace it.
  bind(code, address = randomAddress(), { anyText = false } = {}) {
    const p = this.pairings.get(code);
    if (!p) throw new Error(`bind: no pairing code ${code}`);
    if (p.boundTo && !p.boundToAnyText) throw new Error(`bind: code ${code} is already bound to ${p.boundTo}`);
    if (!anyText) addressKey(address);
    p.boundTo = address;
    p.boundToAnyText = anyText;
    p.delivered = false;
    this.emit("bound", p);
    return p;
  }

  // Binds a device by its Ed25519 key (an app that read the key off the device): its next pairing
  // offer is answered "bound" at once.
  bindDevice(k, address = randomAddress()) {
    addressKey(address);
    this.keyBindings.set(k, address);
    return address;
  }

  // A hello forged with the address and port of one of the device's sockets, as the node takes it:
  // its session with that port is replaced by one under keys the device does not know (peer:
  // {host, port}, or the "host:port" text the log holds).
  forgedHelloFrom(peer) {
    this.server.replaceSession(typeof peer === "string" ? peerOf(peer) : peer);
  }

  // The requests from `peer` ("host:port" as the log holds it) that the node could not open and
  // answered 4.01, received at or after `since` (ms): the server's records {at, peer, mid,
  // option}, oldest first (the same objects each time, so a caller can tell which it has seen).
  refusalsFrom(peer, since = 0) {
    return this.server.refusals.filter((r) => r.at >= since && peerText(r.peer) === peer);
  }

  // Forgets a pairing code (as a node does when a code expires): the device's next poll is "not found".
  forget(code) {
    return this.pairings.delete(code);
  }

  // The pending or bound code of a device, by its Ed25519 key.
  pairingOf(k) {
    for (const p of this.pairings.values()) if (p.k === k) return p;
    return null;
  }

  conflictNext(n, text = CONFLICT_TEXT) {
    this.conflicts = { left: n, text };
  }

  seqnoOf(address) {
    const key = addressKey(address);
    if (!this.seqnos.has(key)) this.seqnos.set(key, this.initialSeqno);
    return this.seqnos.get(key);
  }

  setBalance(address, text) {
    this.balances.set(addressKey(address), String(text));
  }

  enqueueRelay(address, { path, body }) {
    const key = addressKey(address);
    const id = randomUUID();
    if (!this.relayQueues.has(key)) this.relayQueues.set(key, []);
    this.relayQueues.get(key).push({ id, path, body: typeof body === "string" ? body : JSON.stringify(body) });
    const held = this.relayWaiters.get(key)?.shift();
    held?.();
    return id;
  }

  // Logged requests (optionally only those for `path`), oldest first.
  requests(path) {
    return path ? this.log.filter((e) => e.path === path) : [...this.log];
  }

  // Resolves with the first logged request, from index `since` on, that matches.
  waitForRequest(match, timeoutMs, { since = 0, what = "a request" } = {}) {
    const test = typeof match === "string" ? (e) => e.path === match : match;
    const seen = this.log.slice(since).find(test);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const on = (e) => { if (test(e)) { done(); resolve(e); } };
      const timer = setTimeout(() => { done(); reject(new Error(`devnode: no ${what} within ${timeoutMs} ms`)); }, timeoutMs);
      const done = () => { clearTimeout(timer); this.off("request", on); };
      this.on("request", on);
    });
  }

  // "/sync" to the device at `peer`, signed with the node key over the minute of `at`. With an owner
  // (an Owner of the suite) the body carries that owner's authorisation to pin this node's key for
  // the registration epoch `regEpoch` (the device's own, as the node learnt it from "/register").
  async sendSync(peer, { address, owner, regEpoch, at = nowSeconds() } = {}) {
    // The device refuses a body it has already accepted while its minute stamp lasts, so each
    // signal the node means to send carries a fresh nonce of its own.
    const body = { address, nodePubKey: this.nodeKey.publicHex, signature: this.nodeKey.stamp(at), nonce: randomBytes(8).toString("hex") };
    if (owner) {
      body.oapk = owner.publicHex;
      body.oas = owner.nodePinSignature({ address, nodePubKey: this.nodeKey.publicHex, regEpoch });
    }
    return this.#toDevice(peer, "/sync", body);
  }

  // "/charge-nudge" with a tariff (the node's signature over the tariff is its own business; the
  // device only passes it on in its Charge).
  // With `body` (one that chargeNudgeBody made earlier), that body is sent as it is.
  async sendChargeNudge(peer, { body, ...options } = {}) {
    return this.#toDevice(peer, "/charge-nudge", body ?? this.chargeNudgeBody(options));
  }

  // The body of a "/charge-nudge" as sendChargeNudge sends it, for a test that delivers it another
  // way or later (through the relay, or as a retransmission after a newer one).
  chargeNudgeBody({ address, paidUntil, group = "dev", tariff = {}, at = nowSeconds() } = {}) {
    return {
      address, nodePubKey: this.nodeKey.publicHex, signature: this.nodeKey.stamp(at), nonce: randomBytes(8).toString("hex"),
      paidUntil: paidUntil ?? nowSeconds() + 3600, group,
      tariff: {
        fee: "1000000000", period: 86400, profitShare: 30, validUntil: nowSeconds() + 86400, minBalance: "50000000",
        signature: this.nodeKey.sign(Buffer.from("dev tariff")).toString("base64"), ...tariff,
      },
    };
  }

  async #toDevice(peer, path, body) {
    const client = await DeviceClient.connect(peer, { transport: "secure", host: peer.host.includes(":") ? "::1" : "127.0.0.1" });
    try {
      // No limit of its own: the client waits out the whole retransmission schedule, so a device
      // behind a lossy path is not given up on while its answer may still come.
      const r = await client.post(path, JSON.stringify(body), { lingerMs: 0 });
      this.#record({ direction: "to-device", peer, method: "POST", path, query: {}, body, code: codeText(r.code), reply: r.text });
      return r;
    } finally {
      client.close();
    }
  }

  // ---- request handling ---------------------------------------------------------------------

  #record(entry) {
    const e = { at: Date.now(), direction: "from-device", ...entry };
    this.log.push(e);
    if (this.log.length > LOG_LIMIT) this.log.splice(0, this.log.length - LOG_LIMIT);
    this.emit("request", e);
    return e;
  }

  #handle(method, path, fn, req, peer) {
    // The server keeps its own record of opened requests; this log replaces it. Its reply cache
    // only has to outlive a peer's retransmissions: the oldest entries go once it is large.
    this.server.log.length = 0;
    if (this.server.cache.size > 4096) {
      for (const key of [...this.server.cache.keys()].slice(0, 1024)) this.server.cache.delete(key);
    }
    const query = Object.create(null); // keys come from the peer: no prototype to reach
    for (const item of opts(req, OPT.URI_QUERY).map((b) => b.toString())) {
      const i = item.indexOf("=");
      if (i < 0) query[item] = "";
      else query[item.slice(0, i)] = item.slice(i + 1);
    }
    const entry = { received: Date.now(), peer: peerText(peer), method: method === GET ? "GET" : "POST", path, query, body: req.payload.toString() };
    if (this.silent.has(`${entry.method} ${path}`)) {
      entry.code = "none";
      this.#record(entry);
      return null;
    }
    const failed = (e) => (e instanceof RequestError ? reply(e.code, e.message) : reply(INTERNAL_ERROR, `devnode: ${e.message}`));
    const finish = (out) => {
      entry.code = codeText(out.code);
      entry.reply = Buffer.from(out.payload ?? "").toString();
      this.#record(entry);
      return out;
    };
    let out;
    try {
      out = fn.call(this, { req, peer, query, entry });
    } catch (e) {
      out = failed(e);
    }
    if (entry.lostReply) {
      entry.code = "lost";
      this.#record(entry);
      return entry.lostReply === "held" ? new Promise(() => {}) : null;
    }
    // A held request is logged when it is answered.
    if (out instanceof Promise) return out.then(finish, (e) => finish(failed(e)));
    return finish(out);
  }

  #endpoints() {
    const list = (this.endpoints ?? ["self"]).map((e) => (e === "self" ? { ip_port: this.ipPort, address: this.address } : e));
    return reply(CONTENT, list);
  }

  #info() {
    return reply(CONTENT, { address: this.address, nodePubKey: this.nodeKey.publicHex });
  }

  #seqno({ query }) {
    if (!query.a) refuse(BAD_REQUEST, "missing a");
    if (accountOrNull(query.a) === null) refuse(BAD_REQUEST, "a is not a contract address");
    if (this.seqnoReply !== null) return reply(CONTENT, this.seqnoReply);
    return reply(CONTENT, { sn: this.seqnoOf(query.a).toString() });
  }

  #offerCode({ req, peer, entry }) {
    const b = jsonObject(req);
    for (const m of ["k", "n"]) if (!isHex64(b[m])) refuse(BAD_REQUEST, `"${m}" must be 64 lower-case hex digits`);
    if (typeof b.code !== "string" || !/^[0-9]{5}$/.test(b.code)) refuse(BAD_REQUEST, '"code" must be five digits');
    for (const m of ["nm", "t", "ver"]) if (m in b && typeof b[m] !== "string") refuse(BAD_REQUEST, `"${m}" must be a string`);
    entry.code5 = b.code;
    if (this.conflicts.left > 0) {
      this.conflicts.left--;
      refuse(CONFLICT, this.conflicts.text);
    }
    const held = this.pairings.get(b.code);
    if (held && held.k !== b.k) refuse(CONFLICT, CONFLICT_TEXT);
    const mine = this.pairingOf(b.k);
    if (mine?.boundTo) return reply(CONTENT, { s: "bound", a: mine.boundTo });
    if (this.keyBindings.has(b.k)) return reply(CONTENT, { s: "bound", a: this.keyBindings.get(b.k) });
    if (mine) this.pairings.delete(mine.code);
    const p = { code: b.code, k: b.k, n: b.n, nm: b.nm ?? "", t: b.t ?? "", ver: b.ver ?? "", boundTo: null, at: Date.now(), peer: peerText(peer) };
    this.pairings.set(b.code, p);
    this.emit("code", p);
    return reply(CONTENT, { s: "pending" });
  }

  #pollCode({ query }) {
    if (!isHex64(query.k)) refuse(BAD_REQUEST, "k must be 64 lower-case hex digits");
    const p = this.pairingOf(query.k);
    if (p && !p.boundTo && this.codeLifetimeMs !== null && Date.now() - p.at > this.codeLifetimeMs) this.pairings.delete(p.code);
    if (!p || !this.pairings.has(p.code)) refuse(NOT_FOUND, NOT_FOUND_TEXT);
    if (!p.boundTo) return reply(CONTENT, { s: "pending" });
    if (!p.delivered) {
      p.delivered = true;
      this.emit("delivered", p);
    }
    return reply(CONTENT, { s: "bound", a: p.boundTo });
  }

  // The contract's address for a registering device: the one it names, else the one its owner
  // bound to its pairing code.
  #register({ req, peer, query, entry }) {
    if (this.registerRefusal) refuse(this.registerRefusal.code, this.registerRefusal.text);
    const b = jsonObject(req);
    for (const m of ["k", "n"]) if (!isHex64(b[m])) refuse(BAD_REQUEST, `"${m}" must be 64 lower-case hex digits`);
    if (typeof b.re !== "string" || !/^[0-9]+$/.test(b.re)) refuse(BAD_REQUEST, '"re" must be a decimal string');
    if ("a" in b && (typeof b.a !== "string" || accountOrNull(b.a) === null)) refuse(BAD_REQUEST, '"a" is not a contract address');
    if (query.a !== undefined && b.a !== undefined && query.a !== b.a) refuse(BAD_REQUEST, "query and body name different contracts");
    const address = b.a ?? this.pairingOf(b.k)?.boundTo ?? this.keyBindings.get(b.k) ?? "";
    const checks = {};
    entry.checks = checks;
    let expected = address ? this.seqnoOf(address) : null;
    const check = (kind, m, extra) => {
      if (!address) refuse(BAD_REQUEST, `${kind}: signed message without a contract address`);
      const r = verifySigned(kind, m, expected, { beforeSeqno: () => {
        if (!sameAddress(m.a, address)) refuse(BAD_REQUEST, `${kind}: signed for another contract`);
        if (m.k !== b.k) refuse(BAD_REQUEST, `${kind}: signed with another key than "k"`);
      } });
      extra?.(r);
      checks[kind] = { seqno: r.seqno.toString(), validUntil: r.validUntil, hash: r.hash.toString("hex"), signature: "verified" };
      expected++;
      return r;
    };
    if (b.ri !== undefined) check("registerInfo", b.ri);
    if (b.sx !== undefined) {
      check("setNode", b.sx, () => {
        if (!sameAddress(b.sx.n, this.address)) refuse(BAD_REQUEST, "setNode: names another node");
      });
    }
    // The contract takes the messages: its sequence number moves past them.
    const droppedRegistration = this.droppedRegistrations > 0;
    if (droppedRegistration) this.droppedRegistrations--;
    else if (address) this.seqnos.set(addressKey(address), expected);
    if (droppedRegistration) entry.dropped = true;
    let committed = false;
    if (checks.registerInfo) {
      if (this.withheldCommits > 0) this.withheldCommits--;
      else committed = true;
    }
    const d = this.devices.get(b.k) ?? { k: b.k, registrations: 0 };
    Object.assign(d, { n: b.n, address, regEpoch: Number(b.re), peer: peerText(peer), registrations: d.registrations + 1 });
    if (checks.registerInfo) d.stamped = { dtype: b.ri.dt, version: b.ri.ver, committed };
    this.devices.set(b.k, d);
    entry.committed = committed;
    this.emit("registered", { device: d, checks, committed });
    const out = { n: this.registerReplyNode ?? this.address, riCommitted: committed };
    if (address) out.a = address;
    return reply(CONTENT, out);
  }

  // One signed message on its own: the contract's sequence number moves past it once it checks.
  #takeSigned(kind, m) {
    const address = typeof m?.a === "string" && accountOrNull(m.a) !== null ? m.a : refuse(BAD_REQUEST, `${kind}: "a" is not a contract address`);
    const r = verifySigned(kind, m, this.seqnoOf(address));
    this.seqnos.set(addressKey(address), r.seqno + 1n);
    return r;
  }

  #deviceByAddress(address) {
    let key;
    try {
      key = addressKey(address);
    } catch {
      return null;
    }
    for (const d of this.devices.values()) if (d.address && addressKey(d.address) === key) return d;
    return null;
  }

  // An alive message: answers the address the device is seen from, and checks the device's
  // signature over its contract address and the address it was told last time.
  #alive({ query, peer, entry }) {
    if (!query.a) refuse(BAD_REQUEST, "missing a");
    const d = this.#deviceByAddress(query.a);
    if (!d) refuse(NOT_FOUND, "device not registered");
    if (query.sig !== undefined) {
      const ok = /^[0-9a-f]{128}$/.test(query.sig) && d.observed !== undefined
        && ed25519Verify(Buffer.from(d.k, "hex"), sha256(Buffer.from(query.a + d.observed)), Buffer.from(query.sig, "hex"));
      entry.signature = ok ? "verified" : "bad";
      if (!ok) refuse(FORBIDDEN, "bad alive signature");
    }
    d.lastAlive = Date.now();
    if (this.aliveRefusal) refuse(this.aliveRefusal.code, this.aliveRefusal.text ?? "alive refused");
    d.observed = peerText(peer);
    return reply(CONTENT, d.observed);
  }

  // The device's signature over its address and a time stamp (relay polls) or over its address,
  // the item's id and a time stamp (relay results), checked with its registered key.
  #deviceSigned(what, address, signed, sig) {
    const d = this.#deviceByAddress(address);
    if (!d) refuse(NOT_FOUND, "device not registered");
    const ok = typeof sig === "string" && /^[0-9a-f]{128}$/.test(sig)
      && ed25519Verify(Buffer.from(d.k, "hex"), sha256(Buffer.from(signed)), Buffer.from(sig, "hex"));
    if (!ok) refuse(FORBIDDEN, `bad ${what} signature`);
    return d;
  }

  // Hands out the oldest waiting request, or holds the poll until one arrives or relayHoldMs pass
  // (then "{}"). The device retransmits a held poll; the server swallows those until the reply.
  #relayPoll({ query, entry }) {
    if (!query.a || accountOrNull(query.a) === null) refuse(BAD_REQUEST, "missing a");
    if (typeof query.ts !== "string" || !/^-?[0-9]+$/.test(query.ts)) refuse(BAD_REQUEST, "missing ts");
    this.#deviceSigned("relay poll", query.a, query.a + query.ts, query.sig);
    entry.signature = "verified";
    const key = addressKey(query.a);
    const take = () => reply(CONTENT, this.relayQueues.get(key)?.shift() ?? {});
    if (this.relayQueues.get(key)?.length || this.relayHoldMs <= 0) return take();
    return new Promise((resolve) => {
      if (!this.relayWaiters.has(key)) this.relayWaiters.set(key, []);
      const list = this.relayWaiters.get(key);
      const wake = () => {
        clearTimeout(timer);
        const i = list.indexOf(wake);
        if (i >= 0) list.splice(i, 1);
        resolve(take());
      };
      const timer = setTimeout(wake, this.relayHoldMs);
      list.push(wake);
    });
  }

  #relayResult({ req, entry }) {
    const b = jsonObject(req);
    for (const m of ["address", "id", "ts", "sig", "body"]) if (typeof b[m] !== "string") refuse(BAD_REQUEST, `"${m}" must be a string`);
    if (!Number.isInteger(b.code)) refuse(BAD_REQUEST, '"code" must be an integer');
    this.#deviceSigned("relay result", b.address, b.address + b.id + b.ts, b.sig);
    entry.signature = "verified";
    const result = { ...b, signature: "verified" };
    this.relayResults.push(result);
    this.emit("relay-result", result);
    return reply(CONTENT, "{}");
  }

  #charge({ req, entry }) {
    const b = jsonObject(req);
    const refusal = this.chargeRefusals.shift();
    if (refusal) refuse(refusal.code, refusal.text);
    const passedOn = this.passedOnRefusals.shift();
    if (passedOn) {
      // Checked as the contract would, kept for later, and refused.
      if (typeof b.a !== "string" || accountOrNull(b.a) === null) refuse(BAD_REQUEST, 'charge: "a" is not a contract address');
      verifySigned("charge", b, this.seqnoOf(b.a));
      this.passedOn.push(b);
      refuse(passedOn.code, passedOn.text);
    }
    if (this.droppedCharges > 0) {
      // Checked as the contract would, answered as taken, and never applied.
      if (typeof b.a !== "string" || accountOrNull(b.a) === null) refuse(BAD_REQUEST, 'charge: "a" is not a contract address');
      const r = verifySigned("charge", b, this.seqnoOf(b.a));
      this.droppedCharges--;
      entry.checks = { charge: { seqno: r.seqno.toString(), signature: "verified" } };
      entry.dropped = true;
      const charge = { address: b.a, seqno: r.seqno, queryId: b.q, validUntil: r.validUntil, tariff: b.tf, at: Date.now() };
      this.dropped.push(charge);
      this.emit("charge-dropped", charge);
      return reply(CONTENT, "{}");
    }
    const r = this.#takeSigned("charge", b);
    entry.checks = { charge: { seqno: r.seqno.toString(), signature: "verified" } };
    const charge = { address: b.a, seqno: r.seqno, queryId: b.q, validUntil: r.validUntil, tariff: b.tf, at: Date.now() };
    this.charges.push(charge);
    if (this.charges.length > LOG_LIMIT) this.charges.shift();
    this.emit("charge", charge);
    entry.lostReply = this.lostChargeReplies.shift();
    return reply(CONTENT, "{}");
  }

  // Takes the Charges kept by `passedOnRefusals` onto the chain, as the contract would (each must
  // still be valid and carry the seqno the contract expects); returns them as `charges` has them.
  applyPassedOnCharges() {
    const taken = [];
    for (const b of this.passedOn.splice(0)) {
      const r = this.#takeSigned("charge", b);
      const charge = { address: b.a, seqno: r.seqno, queryId: b.q, validUntil: r.validUntil, tariff: b.tf, at: Date.now() };
      this.charges.push(charge);
      this.emit("charge", charge);
      taken.push(charge);
    }
    return taken;
  }

  // Either the start report (a signed ReportStart that the contract takes like any other signed
  // message) or a local event forwarded by the device, signed over address, time and name.
  #event({ req, entry }) {
    const b = jsonObject(req);
    if (b.ev === "start" && "s" in b) {
      const r = this.#takeSigned("reportStart", b);
      entry.checks = { reportStart: { seqno: r.seqno.toString(), signature: "verified" } };
      this.#keepEvent({ ev: "start", address: b.a, version: b.ver });
      return reply(CONTENT, "{}");
    }
    for (const m of ["address", "name", "ts", "sig"]) if (typeof b[m] !== "string") refuse(BAD_REQUEST, `"${m}" must be a string`);
    const d = this.#deviceByAddress(b.address);
    if (!d) refuse(NOT_FOUND, "device not registered");
    const ok = /^[0-9a-f]{128}$/.test(b.sig)
      && ed25519Verify(Buffer.from(d.k, "hex"), sha256(Buffer.from(b.address + b.ts + b.name)), Buffer.from(b.sig, "hex"));
    if (!ok) refuse(FORBIDDEN, "bad event signature");
    entry.checks = { event: { signature: "verified" } };
    this.#keepEvent({ ev: b.ev, name: b.name, address: b.address, data: b.data, ts: b.ts });
    return reply(CONTENT, "{}");
  }

  #keepEvent(e) {
    this.events.push(e);
    if (this.events.length > LOG_LIMIT) this.events.shift();
    this.emit("event", e);
  }

  #stateProofReply({ query }) {
    return reply(CONTENT, this.stateProof ? this.stateProof(query) : "");
  }

  #balanceReply({ query }) {
    if (!query.address || accountOrNull(query.address) === null) refuse(BAD_REQUEST, "missing address");
    return reply(CONTENT, this.balances.get(addressKey(query.address)) ?? this.balance);
  }

  #deviceInfo({ query }) {
    if (!query.address) refuse(BAD_REQUEST, "missing address");
    const d = this.#deviceByAddress(query.address);
    if (!d) refuse(NOT_FOUND, "device not found");
    return reply(CONTENT, { address: d.address, node: this.address, regEpoch: String(d.regEpoch), registrations: d.registrations });
  }
}
