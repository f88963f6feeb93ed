// A flood of handshake hellos at a high rate, from many source addresses on loopback, sent from
// worker threads so that the test's own exchanges (an owner's requests, a node's replies) keep
// their event loop. Each hello carries a fresh random key (32 bytes), a message id and token of its
// own and, with `peerIds`, a Proxy-Security-Id of its own: to the device each one is a new peer
// that would cost a key exchange and a session.
//
//   const flood = await startHelloFlood({ targets: [agent.peer], rate: 20000, seconds: 10 });
//   ...; const { sent, perSecond } = await flood.stop();
//
// Loopback only (the targets and the sources), and bounded: at most MAX_RATE a second for at most
// MAX_SECONDS, however long the caller waits; it stops by itself at the end of `seconds`.
import { Worker } from "node:worker_threads";

const MAX_RATE = 200000;
const MAX_SECONDS = 60;
// Hellos a worker sends a second at most: two workers share the highest rates.
const PER_WORKER = 60000;

const isLoopback = (host) => /^127\./.test(host) || host === "::1";

// sources: the addresses the hellos come from (each gets `portsPerSource` sockets of its own).
// targets: [{host, port}], sent to in turn.
export async function startHelloFlood({ targets, rate, seconds, sources = defaultSources(64), portsPerSource = 1, peerIds = true }) {
  if (!targets.every((t) => isLoopback(t.host)) || !sources.every(isLoopback)) throw new Error("hello flood: loopback only");
  const total = Math.min(rate, MAX_RATE);
  const workers = Math.max(1, Math.ceil(total / PER_WORKER));
  const limitMs = Math.min(seconds, MAX_SECONDS) * 1000;
  const started = Date.now();
  const runs = Array.from({ length: workers }, (_, w) => {
    // Each worker its share of the sources; with fewer sources than workers, all of them (each
    // socket on a port of its own).
    const mine = sources.filter((_, i) => i % workers === w);
    const worker = new Worker(new URL("./hello-flood-worker.mjs", import.meta.url), {
      workerData: { targets, rate: total / workers, limitMs, portsPerSource, peerIds, sources: mine.length ? mine : sources },
    });
    const done = new Promise((resolve, reject) => {
      worker.on("message", (m) => { if (m.done) resolve(m.sent); });
      worker.on("error", reject);
      worker.on("exit", () => resolve(0));
    });
    const ready = new Promise((resolve) => worker.on("message", (m) => { if (m.ready) resolve(); }));
    return { worker, done, ready };
  });
  await Promise.all(runs.map((r) => r.ready));
  return {
    async stop() {
      for (const r of runs) r.worker.postMessage("stop");
      const sent = (await Promise.all(runs.map((r) => r.done))).reduce((a, b) => a + b, 0);
      await Promise.all(runs.map((r) => r.worker.terminate()));
      return { sent, perSecond: Math.round(sent / ((Date.now() - started) / 1000)) };
    },
  };
}

// n addresses of 127.1.0.0/16, none of which any test binds otherwise.
export function defaultSources(n) {
  return Array.from({ length: n }, (_, i) => `127.1.${(i >> 8) & 0xff}.${(i & 0xff) + 1}`);
}
