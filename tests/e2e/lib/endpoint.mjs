// A CoAP endpoint over one UDP socket: sends messages, keeps an inbox of what arrives and lets
// callers wait for a message that matches, or subscribe to a stream of them. Confirmable messages
// are retransmitted by `transmit` until the caller says they are answered.
import dgram from "node:dgram";
import { decode, describe, encode } from "./coap.mjs";
import { randomBytes } from "./crypto.mjs";

let nextMid = Math.floor(Math.random() * 65536);
export const takeMid = () => (nextMid = (nextMid + 1) & 0xffff);
export const newToken = () => randomBytes(8);

// RFC 7252's confirmable schedule: ACK_TIMEOUT 2 s, doubled each time, five transmissions in all.
export const TRANSMIT_DEFAULTS = Object.freeze({ ackTimeoutMs: 2000, backoff: 2, maxTransmit: 5 });
// The random factor's upper end: the first wait is ackTimeoutMs x 1 to 1.5.
const RANDOM_FACTOR_MAX = 1.5;

// How long `transmit` can go on before it gives up with the given settings, at the worst random
// factor: every wait of the schedule, the last one (for the last transmission's answer) included.
// With the defaults, 2 s x 1.5 x (1 + 2 + 4 + 8 + 16) = 93 s. A time limit on an exchange that is
// shorter than this can fail a healthy peer on a lossy path: the fourth transmission alone may go
// out 21 s after the first.
export function scheduleMs({ ackTimeoutMs = TRANSMIT_DEFAULTS.ackTimeoutMs, backoff = TRANSMIT_DEFAULTS.backoff, maxTransmit = TRANSMIT_DEFAULTS.maxTransmit } = {}) {
  let total = 0;
  for (let i = 0, wait = ackTimeoutMs * RANDOM_FACTOR_MAX; i < maxTransmit; i++, wait *= backoff) total += wait;
  return Math.ceil(total);
}

// The limit to put on one exchange that was given `timeoutMs`: never shorter than its schedule,
// unless the caller means to give up early (a hostile client of a test does; `shortOfSchedule`).
export function exchangeLimitMs(timeoutMs, retransmit, { shortOfSchedule = false } = {}) {
  return shortOfSchedule ? timeoutMs : Math.max(timeoutMs, scheduleMs(retransmit));
}

export class UdpEndpoint {
  constructor({ host = "127.0.0.1", port = 0, trace = process.env.CORVANE_E2E_TRACE === "1" } = {}) {
    this.host = host;
    this.port = port;
    this.trace = trace;
    this.inbox = [];
    this.listeners = new Set();
    this.waiters = new Set();
    this.taps = new Set();
    this.sent = null; // set to [] to keep every datagram sent
    this.undecodable = 0;
    this.closed = false;
  }

  async open() {
    this.socket = dgram.createSocket(this.host.includes(":") ? "udp6" : "udp4");
    this.socket.on("message", (raw, rinfo) => this.#arrive(raw, rinfo));
    await new Promise((resolve, reject) => {
      this.socket.once("error", reject);
      this.socket.bind(this.port, this.host, () => { this.socket.off("error", reject); resolve(); });
    });
    this.port = this.socket.address().port;
    return this;
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    for (const w of this.waiters) w.fail(new Error("endpoint closed"));
    this.socket?.close();
  }

  #arrive(raw, rinfo) {
    let m;
    try {
      m = decode(raw);
    } catch {
      this.undecodable++;
      return;
    }
    const peer = { host: rinfo.address, port: rinfo.port };
    if (this.trace) console.error(`<- ${peer.host}:${peer.port} ${describe(m)}`);
    for (const tap of this.taps) tap(m, peer, raw);
    for (const l of this.listeners) if (l.match(m, peer)) { l.take(m, peer, raw); return; }
    for (const w of this.waiters) if (w.match(m, peer)) { w.take(m, peer, raw); return; }
    this.inbox.push({ m, peer, raw });
    if (this.inbox.length > 2000) this.inbox.shift();
  }

  sendRaw(raw, peer) {
    if (this.closed) return;
    this.sent?.push(Buffer.from(raw));
    if (this.trace) console.error(`-> ${peer.host}:${peer.port} ${describe(decode(raw))}`);
    this.socket.send(raw, peer.port, peer.host);
  }

  send(m, peer) {
    this.sendRaw(encode(m), peer);
  }

  // Resolves with {m, peer, raw} of the first message (already arrived or arriving) that matches.
  waitFor(match, timeoutMs, what = "a matching message") {
    const i = this.inbox.findIndex(({ m, peer }) => match(m, peer));
    if (i >= 0) return Promise.resolve(this.inbox.splice(i, 1)[0]);
    return new Promise((resolve, reject) => {
      const w = {
        match,
        take: (m, peer, raw) => { done(); resolve({ m, peer, raw }); },
        fail: (e) => { done(); reject(e); },
      };
      const timer = setTimeout(() => w.fail(new Error(`timed out after ${timeoutMs} ms waiting for ${what}`)), timeoutMs);
      const done = () => { clearTimeout(timer); this.waiters.delete(w); };
      this.waiters.add(w);
    });
  }

  // Calls fn for every message that matches, before waiters see it; returns the unsubscribe call.
  subscribe(match, fn) {
    const l = { match, take: fn };
    for (let i = 0; i < this.inbox.length;) {
      const e = this.inbox[i];
      if (match(e.m, e.peer)) { this.inbox.splice(i, 1); fn(e.m, e.peer, e.raw); } else i++;
    }
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  // Calls fn for every message that arrives, without taking it; returns the call that stops it.
  tap(fn) {
    this.taps.add(fn);
    return () => this.taps.delete(fn);
  }

  // Sends `raw` now and again on a back-off schedule until stop() is called or the tries run out;
  // onGiveUp runs once when they do (see scheduleMs for how long that can take).
  transmit(raw, peer, { ackTimeoutMs = TRANSMIT_DEFAULTS.ackTimeoutMs, backoff = TRANSMIT_DEFAULTS.backoff, maxTransmit = TRANSMIT_DEFAULTS.maxTransmit, onGiveUp = () => {} } = {}) {
    let tries = 0;
    let timer;
    let stopped = false;
    const stop = () => { stopped = true; clearTimeout(timer); };
    const shot = (wait) => {
      if (stopped) return;
      if (tries >= maxTransmit) { stopped = true; onGiveUp(); return; }
      tries++;
      this.sendRaw(raw, peer);
      timer = setTimeout(() => shot(wait * backoff), wait);
    };
    shot(ackTimeoutMs * (1 + Math.random() * 0.5));
    return { stop, tries: () => tries };
  }
}
