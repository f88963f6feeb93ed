// The sending side of startHelloFlood (hello-flood.mjs): paced to its rate, a batch every turn of
// its own event loop, until told to stop or its time is up.
import dgram from "node:dgram";
import { randomBytes } from "node:crypto";
import { parentPort, workerData } from "node:worker_threads";
import { CON, GET, OPT, encode, uintBytes } from "./coap.mjs";

const { targets, rate, limitMs, sources, portsPerSource, peerIds } = workerData;
const POOL = 2048;
const MAX_BATCH = 500;

const sockets = [];
for (const host of sources) {
  for (let p = 0; p < portsPerSource; p++) {
    const s = dgram.createSocket(host.includes(":") ? "udp6" : "udp4");
    await new Promise((resolve, reject) => { s.once("error", reject); s.bind(0, host, resolve); });
    s.on("message", () => {}); // replies are read and dropped
    s.on("error", () => {});
    sockets.push(s);
  }
}
let peerId = 1;
const pool = Array.from({ length: POOL }, () => encode({
  type: CON, code: GET, mid: 0, token: randomBytes(8),
  options: [[OPT.HANDSHAKE_TYPE, Buffer.from([1])], ...(peerIds ? [[OPT.PROXY_SECURITY_ID, uintBytes(peerId++)]] : [])],
  payload: randomBytes(32),
}));

let stopped = false;
let sent = 0;
parentPort.on("message", (m) => { if (m === "stop") stopped = true; });
parentPort.postMessage({ ready: true });

const started = Date.now();
const budget = Math.ceil(rate * (limitMs / 1000));
let mid = Math.floor(Math.random() * 0x10000);
while (!stopped && sent < budget && Date.now() - started < limitMs) {
  const owed = Math.min(MAX_BATCH, Math.floor(((Date.now() - started) * rate) / 1000) - sent);
  for (let i = 0; i < owed; i++, sent++) {
    const raw = pool[sent % POOL];
    raw.writeUInt16BE(mid++ & 0xffff, 2); // a message id of its own: no reply cache answers it
    const to = targets[sent % targets.length];
    sockets[sent % sockets.length].send(raw, to.port, to.host);
  }
  // Nothing owed: wait a millisecond rather than spin.
  await new Promise((resolve) => (owed > 0 ? setImmediate(resolve) : setTimeout(resolve, 1)));
}
for (const s of sockets) s.close();
parentPort.postMessage({ done: true, sent });
