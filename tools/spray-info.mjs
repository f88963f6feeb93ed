// An owner's "/info" latency while the device gets a spray of datagrams it cannot open from the
// owner's own address and port: what a spoofed flood costs the owner the device answers. Loopback
// only (127.0.0.1), bounded in time and count.
//
//   CORVANE_BINARY=build/corvane node tools/spray-info.mjs [--rate 20000] [--seconds 40]
//
// Starts an agent bound to a contract with one owner, opens the owner's secured session, then
// measures "/info" round trips (one every 500 ms, each given at most 5 s) for 10 s without a spray
// and for --seconds under one. The spray goes out from the owner's socket itself, which is what a
// forged source looks like to the device: sealed requests under no key of the session, each with a
// message id and token of its own, in batches every millisecond. Prints the medians, the 90th
// percentiles, the requests answered, the spray rate reached, the 4.01 replies that reached the
// owner's socket, and the load average.
import { readFileSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { BINARY, Owner, startDevice } from "../tests/e2e/lib/agent.mjs";
import { CON, GET, OPT, UNAUTHORIZED, encode } from "../tests/e2e/lib/coap.mjs";
import { DeviceClient } from "../tests/e2e/lib/device.mjs";

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const RATE = Math.min(arg("rate", 20000), 50000);
const SECONDS = Math.min(arg("seconds", 40), 120);
const QUIET_SECONDS = 10;
const EVERY_MS = 500;
const LIMIT_MS = 5000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const percentile = (sorted, p) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] : NaN);

// "/info" every EVERY_MS for `seconds`: the latencies of the answered ones (ms) and the count asked.
async function measure(client, seconds) {
  const latencies = [];
  let asked = 0;
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    const started = process.hrtime.bigint();
    asked++;
    try {
      const r = await client.get("/info", {
        timeoutMs: LIMIT_MS, lingerMs: 0, retransmit: { ackTimeoutMs: 1000, backoff: 1, maxTransmit: 5 }, shortOfSchedule: true,
      });
      if (r && r.code !== undefined) latencies.push(Number(process.hrtime.bigint() - started) / 1e6);
    } catch {
      // Unanswered within the limit: counted as asked, not answered.
    }
    const spent = Number(process.hrtime.bigint() - started) / 1e6;
    if (spent < EVERY_MS) await sleep(EVERY_MS - spent);
  }
  latencies.sort((a, b) => a - b);
  return { asked, answered: latencies.length, median: percentile(latencies, 0.5), p90: percentile(latencies, 0.9) };
}

// Sealed-looking requests that open under no key, from the client's own socket, RATE a second.
// Made beforehand, so that the spray costs the owner's event loop little more than the sends; at
// most MAX_BATCH go out in one turn of the loop, so a late turn does not stall the owner's
// exchange (the rate reached is reported).
const POOL = 4096;
const MAX_BATCH = 200;
function startSpray(client, peer) {
  const socket = client.ep.socket;
  const pool = Array.from({ length: POOL }, (_, i) => encode({
    type: CON, code: GET, mid: (0x8000 + i) & 0xffff, token: randomBytes(8),
    options: [[OPT.URI_SCHEME, Buffer.from([1])]], payload: randomBytes(40),
  }));
  const perMs = RATE / 1000;
  const budget = RATE * (SECONDS + 5); // a hard bound on what this run may send
  let sent = 0;
  let owed = 0;
  const started = Date.now();
  let last = started;
  const timer = setInterval(() => {
    const now = Date.now();
    owed = Math.min(owed + (now - last) * perMs, MAX_BATCH);
    last = now;
    for (; owed >= 1 && sent < budget; owed--, sent++) socket.send(pool[sent % POOL], peer.port, peer.host);
  }, 1);
  return {
    stop() {
      clearInterval(timer);
      return { sent, perSecond: Math.round(sent / ((Date.now() - started) / 1000)) };
    },
  };
}

const owner = new Owner();
const agent = await startDevice({ owners: [owner] });
let client = null;
try {
  client = await DeviceClient.connect(agent.peer, { transport: "secure" });
  const quiet = await measure(client, QUIET_SECONDS);
  let refusals = 0;
  const untap = client.ep.tap((m) => { if (m.code === UNAUTHORIZED) refusals++; });
  const spray = startSpray(client, agent.peer);
  const loaded = await measure(client, SECONDS);
  const sprayed = spray.stop();
  untap();
  const fmt = (r) => `median ${r.median.toFixed(2)} ms, p90 ${r.p90.toFixed(2)} ms, ${r.answered} of ${r.asked} answered`;
  console.log(`binary: ${BINARY}`);
  console.log(`without spray (${QUIET_SECONDS} s): ${fmt(quiet)}`);
  console.log(`under spray (${SECONDS} s, ${sprayed.perSecond}/s, ${sprayed.sent} datagrams): ${fmt(loaded)}; `
    + `4.01 replies to the owner's socket: ${refusals} (${Math.round(refusals / SECONDS)}/s)`);
  console.log(`load average: ${readFileSync("/proc/loadavg", "utf8").trim()}`);
} finally {
  client?.close();
  await agent.stop();
}
