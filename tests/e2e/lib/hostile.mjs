// What a few hosts on the internet send an exposed device: from a handful of ports on another
// loopback address (127.0.0.2 by default), every 50 ms a batch of
//   - random bytes that are not CoAP,
//   - clear requests for the device API (the device answers only sealed ones),
//   - handshake hellos, each under a new Proxy-Security-Id (a peer of its own to the security layer),
//   - messages marked sealed whose payload opens under no session,
//   - first blocks of uploads that never go on.
// Whatever comes back is read and dropped. The target is asked for at each batch, so that the flood
// follows an agent that restarts on another port.
import { CON, GET, OPT, POST, blockValue, uintBytes } from "./coap.mjs";
import { randomBytes } from "./crypto.mjs";
import { UdpEndpoint, newToken, takeMid } from "./endpoint.mjs";
import { KeyPair } from "./secure.mjs";

const KINDS = ["junk", "clear", "hello", "unopenable", "upload"];

export class HostileTraffic {
  // target: () => {host, port}. rate: datagrams per second, spread over `ports` sockets.
  constructor(target, { rate = 200, ports = 8, host = "127.0.0.2" } = {}) {
    this.target = target;
    this.rate = rate;
    this.ports = ports;
    this.host = host;
    this.keys = new KeyPair();
    this.peerId = 1;
    this.stats = { sent: 0, answers: 0, ...Object.fromEntries(KINDS.map((k) => [k, 0])) };
  }

  async start() {
    this.eps = await Promise.all(Array.from({ length: this.ports }, () => new UdpEndpoint({ host: this.host }).open()));
    for (const ep of this.eps) ep.tap(() => { this.stats.answers++; });
    const perBatch = Math.max(1, Math.round(this.rate / 20));
    let n = 0;
    this.timer = setInterval(() => {
      const peer = this.target();
      for (let i = 0; i < perBatch; i++, n++) {
        const kind = KINDS[n % KINDS.length];
        this.eps[n % this.eps.length][kind === "junk" ? "sendRaw" : "send"](this.#message(kind), peer);
        this.stats[kind]++;
        this.stats.sent++;
      }
      for (const ep of this.eps) ep.inbox.length = 0;
    }, 50);
    return this;
  }

  #message(kind) {
    const base = { type: CON, mid: takeMid(), token: newToken() };
    switch (kind) {
      case "junk":
        return randomBytes(1 + (this.stats.junk % 200));
      case "clear":
        return { ...base, code: GET, options: [[OPT.URI_PATH, Buffer.from("info")]], payload: Buffer.alloc(0) };
      case "hello":
        return { ...base, code: GET, options: [[OPT.HANDSHAKE_TYPE, Buffer.from([1])], [OPT.PROXY_SECURITY_ID, uintBytes(this.peerId++)]], payload: this.keys.publicKey };
      case "unopenable":
        return { ...base, code: POST, options: [[OPT.URI_SCHEME, Buffer.from([1])]], payload: randomBytes(64) };
      default: // a first block of 1024 bytes with more to come, never followed
        return { ...base, code: POST, options: [[OPT.URI_PATH, Buffer.from("cmd")], [OPT.BLOCK1, blockValue({ num: 0, more: true, szx: 6 })]], payload: randomBytes(1024) };
    }
  }

  stop() {
    clearInterval(this.timer);
    for (const ep of this.eps ?? []) ep.close();
  }
}
