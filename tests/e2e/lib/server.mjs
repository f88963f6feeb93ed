// The server side of the device's CoAP dialect, for playing a node (or a master node) that the agent
// calls: answers hellos, refuses clear or unopenable requests the way the security layer does, takes
// in Block1 uploads, sends long replies as Block2 blocks, and answers repeated requests from a reply
// cache. Routes are handlers (request) -> {code, payload} | null (no reply).
import {
  ACK, CON, CONTINUE, EMPTY, NOT_FOUND, OPT, RST, UNAUTHORIZED, blockValue, codeText, describe, encode, hasOpt, opt,
  pathOf, readBlock, readUint, uintBytes,
} from "./coap.mjs";
import { UdpEndpoint, takeMid } from "./endpoint.mjs";
import { KeyPair, SealError, SecureSession, isSealed, serverHandshake } from "./secure.mjs";
import { BLOCK } from "./device.mjs";

const keyOf = (peer) => `${peer.host}:${peer.port}`;
const REFUSAL_LIMIT = 4096;

export class CoapServer {
  constructor({ secure = true, keys = new KeyPair(), host = "127.0.0.1", port = 0, window = 70 } = {}) {
    this.secure = secure;
    this.keys = keys;
    this.window = window;
    // A hostile node: every block of a long reply goes out at once, whatever the window announced.
    this.burst = false;
    this.ep = new UdpEndpoint({ host, port });
    this.routes = [];
    this.sessions = new Map();
    this.cache = new Map();
    this.uploads = new Map();
    this.downloads = new Map();
    this.pending = new Set(); // requests whose handler answers later: their retransmissions wait too
    this.log = []; // {peer, request (opened), sealed, uri}
    this.hellos = [];
    // The requests refused 4.01 (sealed under keys this server does not have, or without a
    // session): {at, peer, mid, option: "session-expired" | "session-not-found"}, oldest first.
    this.refusals = [];
  }

  async open() {
    await this.ep.open();
    this.ep.subscribe(() => true, (m, peer, raw) => this.#receive(m, peer, raw));
    return this;
  }

  get peer() { return { host: this.ep.host, port: this.ep.port }; }
  get port() { return this.ep.port; }
  close() {
    for (const d of this.downloads.values()) d.stop();
    this.ep.close();
  }

  route(method, path, handler) { this.routes.push({ method, path, handler }); return this; }

  // What this server does on a hello from `peer` under a key that is not the peer's (anyone can
  // send one with the peer's address and port): its session with that address and port is
  // replaced, under keys the peer does not know. Everything it seals to that port from then on,
  // replies to requests it already took included, the peer cannot open, and what the peer seals
  // under its old keys it answers with 4.01 Session-Expired, until the peer says hello again.
  replaceSession(peer) {
    this.sessions.set(keyOf(peer), new SecureSession("server", this.keys.secret, new KeyPair().publicKey));
  }

  // Resolves with the first logged request that matches (already seen or still to come).
  waitForRequest(match, timeoutMs, what = "a request") {
    const seen = this.log.find(match);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => { this.onLog = null; reject(new Error(`timed out after ${timeoutMs} ms waiting for ${what}`)); }, timeoutMs);
      this.onLog = (e) => { if (match(e)) { clearTimeout(timer); this.onLog = null; resolve(e); } };
    });
  }

  #send(m, peer, { seal = false, cacheFor } = {}) {
    const session = this.sessions.get(keyOf(peer));
    const wire = seal && session ? session.seal(m) : m;
    const raw = encode(wire);
    if (cacheFor) this.cache.set(cacheFor, raw);
    this.ep.sendRaw(raw, peer);
    return raw;
  }

  #unauthorized(m, peer, option) {
    const reply = { type: ACK, code: UNAUTHORIZED, mid: m.mid, token: m.token, options: [[option, Buffer.from([1])]], payload: Buffer.alloc(0) };
    const pid = opt(m, OPT.PROXY_SECURITY_ID);
    if (pid !== undefined) reply.options.push([OPT.PROXY_SECURITY_ID, pid]);
    this.refusals.push({ at: Date.now(), peer: { ...peer }, mid: m.mid, option: option === OPT.SESSION_EXPIRED ? "session-expired" : "session-not-found" });
    if (this.refusals.length > REFUSAL_LIMIT) this.refusals.splice(0, this.refusals.length - REFUSAL_LIMIT);
    this.#send(reply, peer);
  }

  #receive(m, peer) {
    const cacheKey = `${keyOf(peer)}/${m.mid}/${m.token.toString("hex")}`;
    if ((m.type === CON || m.type === 1) && this.cache.has(cacheKey)) {
      this.ep.sendRaw(this.cache.get(cacheKey), peer);
      return;
    }
    if (this.pending.has(cacheKey)) return;
    if (m.type === CON && readUint(opt(m, OPT.HANDSHAKE_TYPE)) === 1) {
      if (m.payload.length !== 32) return;
      this.hellos.push({ peer, hello: m });
      this.sessions.set(keyOf(peer), serverHandshake(this.ep, m, peer, this.keys));
      return;
    }
    const sealed = isSealed(m);
    if (m.type === ACK || m.type === RST) {
      if (hasOpt(m, OPT.BLOCK2)) this.#blockAcked(m, peer);
      return;
    }
    if (m.code < 1 || m.code > 4) return; // responses and empty messages go nowhere here
    let req = m;
    if (this.secure) {
      if (!sealed) return this.#unauthorized(m, peer, OPT.SESSION_NOT_FOUND);
      const session = this.sessions.get(keyOf(peer));
      if (!session) return this.#unauthorized(m, peer, OPT.SESSION_NOT_FOUND);
      try {
        req = session.open(m);
      } catch (e) {
        if (e instanceof SealError) return this.#unauthorized(m, peer, OPT.SESSION_EXPIRED);
        throw e;
      }
    }
    const b1 = readBlock(opt(req, OPT.BLOCK1));
    if (b1 && hasOpt(req, OPT.WINDOW_SIZE)) {
      const whole = this.#upload(req, peer, b1, cacheKey);
      if (!whole) return;
      req = whole;
    }
    const entry = { peer, request: req, sealed, uri: req.uri, path: pathOf(req) };
    this.log.push(entry);
    this.onLog?.(entry);
    this.#dispatch(req, peer, cacheKey, sealed);
  }

  #upload(req, peer, b1, cacheKey) {
    const key = `${keyOf(peer)}/${req.token.toString("hex")}`;
    let u = this.uploads.get(key);
    if (!u) this.uploads.set(key, (u = { blocks: new Map(), last: -1, complete: false }));
    const ack = (codeByte) => this.#send({
      type: ACK, code: codeByte, mid: req.mid, token: req.token,
      options: [[OPT.BLOCK1, blockValue({ num: b1.num, more: false, szx: b1.szx })],
        [OPT.WINDOW_SIZE, opt(req, OPT.WINDOW_SIZE)], [OPT.WINDOW_CHANGABLE, uintBytes(1)]],
      payload: Buffer.alloc(0),
    }, peer, { cacheFor: cacheKey });
    if (u.complete) { ack(EMPTY); return null; }
    if (req.payload.length === 0) return null;
    u.blocks.set(b1.num, req.payload);
    if (!b1.more) u.last = b1.num;
    u.complete = u.last >= 0 && Array.from({ length: u.last + 1 }, (_, i) => u.blocks.has(i)).every(Boolean);
    if (!u.complete) { ack(CONTINUE); return null; }
    const payload = Buffer.concat(Array.from({ length: u.last + 1 }, (_, i) => u.blocks.get(i)));
    u.blocks.clear();
    return { ...req, payload };
  }

  #dispatch(req, peer, cacheKey, sealed) {
    const path = pathOf(req);
    const r = this.routes.find((x) => x.method === req.code && x.path === path);
    const answer = r ? r.handler(req, peer) : { code: NOT_FOUND };
    // A handler may hold the request (a Promise): the reply goes out, piggy-backed on the ACK of
    // the same message id, once it settles; until then retransmissions are swallowed.
    if (answer instanceof Promise) {
      this.pending.add(cacheKey);
      answer.then((a) => {
        this.pending.delete(cacheKey);
        if (a !== null && !this.ep.closed) this.#reply(a, req, peer, cacheKey, sealed);
      }, () => this.pending.delete(cacheKey));
      return;
    }
    if (answer === null) return;
    this.#reply(answer, req, peer, cacheKey, sealed);
  }

  #reply(answer, req, peer, cacheKey, sealed) {
    const payload = Buffer.from(answer.payload ?? "");
    const base = [];
    if (sealed) base.push([OPT.URI_SCHEME, Buffer.from([1])]);
    for (const n of [OPT.PROXY_SECURITY_ID, OPT.BLOCK1, OPT.WINDOW_SIZE, OPT.WINDOW_CHANGABLE]) {
      const v = opt(req, n);
      if (v !== undefined) base.push([n, v]);
    }
    if (answer.inject) answer.inject(req, peer, this.ep);
    if (payload.length <= BLOCK) {
      this.#send({ type: ACK, code: answer.code, mid: req.mid, token: req.token, options: base, payload }, peer, { seal: sealed, cacheFor: cacheKey });
      return;
    }
    this.#download(req, peer, cacheKey, sealed, answer.code, base.filter(([n]) => n !== OPT.BLOCK1 && n !== OPT.WINDOW_SIZE), payload);
  }

  // A long reply: the announcement (ACK 0.00 with 3001) and then CON blocks, a window at a time.
  #download(req, peer, cacheKey, sealed, codeByte, base, payload) {
    this.#send({ type: ACK, code: EMPTY, mid: req.mid, token: req.token, options: [[OPT.WINDOW_SIZE, uintBytes(this.window)]], payload: Buffer.alloc(0) }, peer, { cacheFor: cacheKey });
    const n = Math.ceil(payload.length / BLOCK);
    const d = { n, lowest: 0, next: 0, blocks: new Map(), acked: new Set(), timers: new Map() };
    const key = `${keyOf(peer)}/${req.token.toString("hex")}`;
    d.stop = () => { for (const t of d.timers.values()) t.stop(); this.downloads.delete(key); };
    d.pump = () => {
      while (d.next < n && (this.burst || d.next < d.lowest + this.window)) {
        const num = d.next++;
        const m = {
          type: CON, code: codeByte, mid: takeMid(), token: req.token,
          options: [...base, [OPT.BLOCK2, blockValue({ num, more: num < n - 1, szx: 6 })],
            [OPT.WINDOW_SIZE, uintBytes(this.window)], [OPT.WINDOW_CHANGABLE, uintBytes(0)]],
          payload: payload.subarray(num * BLOCK, (num + 1) * BLOCK),
        };
        const session = this.sessions.get(keyOf(peer));
        const raw = encode(sealed && session ? session.seal(m) : m);
        d.blocks.set(m.mid, num);
        d.timers.set(num, this.ep.transmit(raw, peer, { ackTimeoutMs: 1000, backoff: 1, maxTransmit: 6, onGiveUp: () => d.stop() }));
      }
    };
    this.downloads.set(key, d);
    d.pump();
  }

  #blockAcked(m, peer) {
    const d = this.downloads.get(`${keyOf(peer)}/${m.token.toString("hex")}`);
    if (!d || !d.blocks.has(m.mid)) return;
    const num = d.blocks.get(m.mid);
    d.acked.add(num);
    d.timers.get(num)?.stop();
    while (d.acked.has(d.lowest)) d.lowest++;
    if (d.lowest >= d.n) d.stop(); else d.pump();
  }
}

export { codeText, describe };
