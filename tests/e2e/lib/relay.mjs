// A UDP relay that stands between the suite and the agent and spoils the traffic on purpose: it
// drops, duplicates and reorders (delays) datagrams in both directions, driven by a seeded
// generator so that a failing run can be repeated with its seed. Each client address gets an
// upstream socket of its own, so the agent sees one peer per client.
import dgram from "node:dgram";

export function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export class LossRelay {
  constructor(target, { seed = 1, drop = 0.1, duplicate = 0.05, reorder = 0.1, maxDelayMs = 40 } = {}) {
    this.target = target;
    this.seed = seed;
    this.rates = { drop, duplicate, reorder, maxDelayMs };
    this.random = mulberry32(seed);
    this.upstreams = new Map();
    this.stats = { forwarded: 0, dropped: 0, duplicated: 0, delayed: 0 };
    this.closed = false;
  }

  async open() {
    this.socket = dgram.createSocket("udp4");
    this.socket.on("message", (msg, r) => this.#fromClient(msg, { host: r.address, port: r.port }));
    await new Promise((resolve) => this.socket.bind(0, "127.0.0.1", resolve));
    this.port = this.socket.address().port;
    return this;
  }

  get peer() { return { host: "127.0.0.1", port: this.port }; }

  #fromClient(msg, client) {
    const key = `${client.host}:${client.port}`;
    let up = this.upstreams.get(key);
    if (!up) {
      up = dgram.createSocket("udp4");
      up.on("message", (reply) => this.#spoil(reply, (d) => this.socket.send(d, client.port, client.host)));
      up.bind(0, "127.0.0.1");
      this.upstreams.set(key, up);
    }
    this.#spoil(msg, (d) => up.send(d, this.target.port, this.target.host));
  }

  #spoil(datagram, send) {
    if (this.closed) return;
    const { drop, duplicate, reorder, maxDelayMs } = this.rates;
    if (this.random() < drop) { this.stats.dropped++; return; }
    const copies = this.random() < duplicate ? 2 : 1;
    if (copies === 2) this.stats.duplicated++;
    for (let i = 0; i < copies; i++) {
      if (this.random() < reorder) {
        this.stats.delayed++;
        const d = Buffer.from(datagram);
        setTimeout(() => { if (!this.closed) send(d); }, 1 + Math.floor(this.random() * maxDelayMs));
      } else {
        send(datagram);
      }
      this.stats.forwarded++;
    }
  }

  close() {
    this.closed = true;
    for (const up of this.upstreams.values()) up.close();
    this.socket?.close();
  }
}
