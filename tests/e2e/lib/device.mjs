// A client of the device API: one request at a time or several at once, in the clear or sealed,
// with request bodies above one block sent as Block1 blocks and long replies taken in as Block2
// blocks (each block its own confirmable message, acknowledged one by one, as the device's block
// layers do it).
import {
  ACK, BAD_REQUEST, CON, CONTENT, CONTINUE, EMPTY, GET, NON, OPT, RST, UNAUTHORIZED, blockValue, codeText, encode,
  opt, pathOptions, readBlock, readUint, uintBytes,
} from "./coap.mjs";
import { UdpEndpoint, exchangeLimitMs, newToken, takeMid } from "./endpoint.mjs";
import { KeyPair, clientHandshake, isSealed, uriText } from "./secure.mjs";

export const BLOCK = 1024;
const SZX = 6;

export class Reply {
  constructor(message, stats) {
    this.message = message;
    this.code = message.code;
    this.payload = message.payload;
    this.stats = stats;
  }
  get codeText() { return codeText(this.code); }
  get text() { return this.payload.toString(); }
  json() { return JSON.parse(this.text); }
  option(n) { return opt(this.message, n); }
}

export class DeviceClient {
  constructor(ep, peer, session) {
    this.ep = ep;
    this.peer = peer;
    this.session = session;
  }

  get secure() { return this.session !== null; }

  // transport: "auto" (ask the device in the clear; a 4.01 with Session-Not-Found means it wants
  // the security layer), "clear" or "secure". CORVANE_E2E_TRANSPORT overrides "auto".
  static async connect(peer, { transport = "auto", keys = new KeyPair(), host = "127.0.0.1" } = {}) {
    const ep = await new UdpEndpoint({ host }).open();
    try {
      const probe = transport === "auto" && !process.env.CORVANE_E2E_TRANSPORT ? await probeTransport(ep, peer) : null;
      const mode = probe?.mode ?? (transport === "auto" ? process.env.CORVANE_E2E_TRANSPORT : transport);
      const client = new DeviceClient(ep, peer, null);
      client.probe = probe;
      if (mode === "clear") return client;
      client.handshake = await clientHandshake(ep, peer, keys);
      client.session = client.handshake.session;
      return client;
    } catch (e) {
      ep.close();
      throw e;
    }
  }

  close() { this.ep.close(); }

  // Sends one request and resolves with its Reply. Options: payload (Buffer or text), query (list of
  // items), type (CON or NON), timeoutMs (raised to the retransmission schedule's length unless
  // shortOfSchedule is set: see exchangeLimitMs), window (Block1 blocks in flight), retransmit (see
  // UdpEndpoint.transmit), extraOptions, mutate (changes the wire form of each message before it is
  // sent, for tampering), lingerMs (how long late Block2 blocks are still acknowledged), onBlock
  // (sees each new Block2 block, opened; false drops it unacknowledged).
  request(method, path, o = {}) {
    const {
      payload = Buffer.alloc(0), query = [], type = CON, timeoutMs = 30000, window = 32,
      extraOptions = [], mutate = (m) => m, lingerMs = 3000,
    } = o;
    const body = Buffer.from(payload);
    const blocks = body.length > BLOCK;
    const retransmit = o.retransmit ?? (blocks ? { ackTimeoutMs: 1000, backoff: 1, maxTransmit: 10 } : {});
    const limitMs = exchangeLimitMs(timeoutMs, retransmit, o);
    const token = newToken();
    const base = [...pathOptions(path), ...query.map((q) => [OPT.URI_QUERY, Buffer.from(q)]), ...extraOptions];
    const units = [];
    if (!blocks) units.push({ bytes: body, options: base });
    for (let i = 0; blocks && i * BLOCK < body.length; i++) {
      const more = (i + 1) * BLOCK < body.length;
      units.push({
        bytes: body.subarray(i * BLOCK, (i + 1) * BLOCK),
        options: [...base, [OPT.BLOCK1, blockValue({ num: i, more, szx: SZX })],
          [OPT.WINDOW_SIZE, uintBytes(window)], [OPT.WINDOW_CHANGABLE, uintBytes(0)]],
      });
    }
    const uri = uriText(this.peer, path, query);
    const stats = { sent: 0, transmissions: 0, blocksIn: 0, duplicatesIn: 0, unopenable: 0 };

    return new Promise((resolve, reject) => {
      const inFlight = new Map(); // mid -> {unit, tx, acked}
      let lowest = 0, next = 0, finished = false;
      const received = new Map(); let last = -1; let complete = false;

      const finish = (err, reply) => {
        if (finished) return;
        finished = true;
        clearTimeout(timer);
        for (const f of inFlight.values()) f.tx.stop();
        stats.transmissions = [...inFlight.values()].reduce((s, f) => s + f.tx.tries(), 0);
        setTimeout(unsubscribe, lingerMs).unref?.();
        if (err) reject(err); else resolve(new Reply(reply, stats));
      };
      const timer = setTimeout(() => finish(new Error(`${codeText(method)} ${path}: no reply within ${limitMs} ms`)), limitMs);

      const pump = () => {
        while (!finished && next < units.length && next < lowest + window) {
          const u = units[next++];
          const m = { type, code: method, mid: takeMid(), token, options: u.options, payload: u.bytes };
          const wire = mutate(this.session ? this.session.seal(m, uri) : m);
          const raw = encode(wire);
          const f = { u, acked: false };
          u.f = f;
          f.tx = this.ep.transmit(raw, this.peer, {
            ...retransmit,
            onGiveUp: () => finish(new Error(`${codeText(method)} ${path}: no acknowledgement of message ${m.mid} after ${f.tx.tries()} transmissions`)),
          });
          inFlight.set(m.mid, f);
          stats.sent++;
          if (type !== CON) f.tx.stop();
        }
      };

      const open = (m) => {
        if (!this.session || !isSealed(m)) return m;
        try {
          return this.session.open(m);
        } catch (e) {
          stats.unopenable++;
          return null;
        }
      };

      const acked = (mid) => {
        const f = inFlight.get(mid);
        if (!f || f.acked) return;
        f.acked = true;
        f.tx.stop();
        while (lowest < next && units[lowest].f.acked) lowest++;
        pump();
      };

      const ackBlock = (m, blk, codeByte) => {
        this.ep.send({
          type: ACK, code: codeByte, mid: m.mid, token: m.token,
          options: [[OPT.BLOCK2, blockValue(blk)], [OPT.WINDOW_SIZE, opt(m, OPT.WINDOW_SIZE) ?? Buffer.alloc(0)],
            [OPT.WINDOW_CHANGABLE, uintBytes((readUint(opt(m, OPT.WINDOW_CHANGABLE)) ?? 0) !== 0 ? 1 : 0)]],
          payload: Buffer.alloc(0),
        }, this.peer);
      };

      const onMessage = (raw) => {
        const m = open(raw);
        if (m === null) return;
        if (m.type === ACK || m.type === RST) {
          if (!inFlight.has(m.mid) || finished) return;
          acked(m.mid);
          if (m.type === RST) return finish(new Error(`${path}: reset by the device`));
          if (m.code !== CONTINUE && m.code !== EMPTY) return finish(null, m);
          return; // block acknowledgement, empty ACK or Block2 announcement: more follows
        }
        // CON or NON with our token: a block of the reply or a separate reply
        const blk = readBlock(opt(m, OPT.BLOCK2));
        if (!blk) {
          if (m.type === CON) this.ep.send({ type: ACK, code: EMPTY, mid: m.mid, token: Buffer.alloc(0), options: [], payload: Buffer.alloc(0) }, this.peer);
          for (const f of inFlight.values()) f.tx.stop();
          return finish(null, m);
        }
        if (complete || received.has(blk.num)) {
          stats.duplicatesIn++;
          ackBlock(m, blk, complete || !blk.more ? EMPTY : CONTINUE);
          return;
        }
        if (m.payload.length === 0) return;
        if (o.onBlock?.(m, blk) === false) return; // the caller takes this arrival as lost
        stats.blocksIn++;
        for (const f of inFlight.values()) f.tx.stop(); // the reply is under way
        received.set(blk.num, m.payload);
        if (!blk.more) last = blk.num;
        complete = last >= 0 && Array.from({ length: last + 1 }, (_, i) => received.has(i)).every(Boolean);
        ackBlock(m, blk, complete || !blk.more ? EMPTY : CONTINUE);
        if (complete) {
          const whole = Buffer.concat(Array.from({ length: last + 1 }, (_, i) => received.get(i)));
          finish(null, { ...m, payload: whole });
        }
      };

      const unsubscribe = this.ep.subscribe((m) => m.token.equals(token) || ((m.type === ACK || m.type === RST) && inFlight.has(m.mid)), onMessage);
      pump();
    });
  }

  get(path, o) { return this.request(GET, path, o); }
  post(path, payload, o = {}) { return this.request(2, path, { ...o, payload: typeof payload === "string" || Buffer.isBuffer(payload) ? payload : JSON.stringify(payload) }); }
}

// The device's answer to a clear GET "/info" tells which transport it speaks.
export async function probeTransport(ep, peer) {
  const client = new DeviceClient(ep, peer, null);
  const r = await client.get("/info", { timeoutMs: 15000, lingerMs: 0, retransmit: { ackTimeoutMs: 1000, backoff: 1.5, maxTransmit: 6 } });
  const token = r.message.token;
  if (r.code === CONTENT) return { mode: "clear", token };
  if (r.code === UNAUTHORIZED && readUint(r.option(OPT.SESSION_NOT_FOUND)) === 1) return { mode: "secure", token };
  throw new Error(`clear GET /info answered ${r.codeText}: cannot tell the transport`);
}

export { ACK, BAD_REQUEST, CON, NON };
