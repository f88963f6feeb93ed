// Strangers' hellos against an owner who has a session with the device. Anyone can send a hello,
// from any source address it cares to forge, and each one the device takes costs it a key exchange
// and a place in its session table. Two attacks, each measured against the same owner's quiet
// window a moment before (an "/info" every 500 ms, on the same machine and load):
// - the owner's own address: hellos under random keys from many of its ports and unreadable
//   datagrams that use up its 4.01 replies, with a spread of hellos from many addresses over the
//   whole table: the owner's session, whose peer has proved its key, is never pushed out for
//   theirs; it is answered at 90 % of its quiet share or more, with no stretch over 2 s unanswered
//   (or two retransmissions past the quiet window's longest);
// - hellos from many addresses at 20,000 and at 100,000 a second: the device takes only what its
//   hello limits let through, and the owner is answered at 90 % of its quiet share or more.
// Loopback only, bounded in rate and time (CORVANE_E2E_FLOOD_SECONDS, 10 by default, each window).
import { test } from "node:test";
import assert from "node:assert/strict";
import dgram from "node:dgram";
import { randomBytes } from "node:crypto";
import { Owner, startDevice } from "./lib/agent.mjs";
import { CON, POST, OPT, encode } from "./lib/coap.mjs";
import { DeviceClient } from "./lib/device.mjs";
import { startHelloFlood } from "./lib/hello-flood.mjs";
import { FLOOD_SECONDS as SECONDS, askInfo, cpuSeconds, describeAsked, loadAverage } from "./lib/owner-probe.mjs";
import { noAgent } from "./lib/suite.mjs";

// Sealed-looking requests that open under no session key, from `host`, `rate` a second: each draws
// a 4.01 Session-Expired until the address's share of those replies is used up.
function junkFrom(host, peer, rate) {
  const s = dgram.createSocket("udp4");
  s.bind(0, host);
  s.on("message", () => {});
  let n = 0;
  const timer = setInterval(() => {
    for (let i = 0; i < Math.max(1, Math.round(rate / 20)); i++) {
      s.send(encode({ type: CON, code: POST, mid: (0x4000 + n++) & 0xffff, token: randomBytes(8), options: [[OPT.URI_SCHEME, Buffer.from([1])]], payload: randomBytes(48) }), peer.port, peer.host);
    }
  }, 50);
  return { stop: () => { clearInterval(timer); s.close(); return n; } };
}

async function ownerWithSession(t) {
  const owner = new Owner();
  const agent = await startDevice({ owners: [owner] });
  t.after(() => agent.stop());
  const client = await DeviceClient.connect(agent.peer, { transport: "secure" });
  t.after(() => client.close());
  // The session proved: the owner's first sealed request opened at the device.
  assert.equal((await client.get("/info")).code, 69);
  return { agent, client };
}

test("hellos from the owner's address and over the whole table leave the owner's session answered", { skip: noAgent, timeout: 300000 }, async (t) => {
  const { agent, client } = await ownerWithSession(t);
  const quiet = await askInfo(client, { seconds: SECONDS });
  const cpu0 = cpuSeconds(agent.proc.pid);
  // 40 hellos a second under random keys from 40 ports of the owner's own address, 20 unreadable
  // datagrams a second from it, and 1,000 hellos a second from 64 other addresses.
  const fromOwner = await startHelloFlood({ targets: [agent.peer], rate: 40, seconds: SECONDS + 5, sources: ["127.0.0.1"], portsPerSource: 40, peerIds: false });
  const spread = await startHelloFlood({ targets: [agent.peer], rate: 1000, seconds: SECONDS + 5 });
  const junk = junkFrom("127.0.0.1", agent.peer, 20);
  let attacked;
  try {
    attacked = await askInfo(client, { seconds: SECONDS });
  } finally {
    junk.stop();
    await fromOwner.stop();
    await spread.stop();
  }
  const cpu = cpuSeconds(agent.proc.pid) - cpu0;
  t.diagnostic(`quiet: ${describeAsked(quiet)}; attacked: ${describeAsked(attacked)}; agent CPU ${cpu.toFixed(2)} s in the attack's window; load ${loadAverage()}`);
  assert.ok(attacked.share >= 0.9 * quiet.share, `answered ${(100 * attacked.share).toFixed(0)} % under the attack against ${(100 * quiet.share).toFixed(0)} % without`);
  // An owner pushed out loses a whole request's limit (5 s) and a hello; a datagram lost on a
  // loaded machine costs a retransmission (1 s). So the stretch may pass 2 s by two of those past
  // the quiet window's longest, never by a request's limit.
  const gapBound = Math.max(2000, quiet.maxGapMs + 2000);
  assert.ok(attacked.maxGapMs <= gapBound, `a stretch of ${attacked.maxGapMs} ms without an answer (bound ${gapBound} ms)`);
  assert.equal(agent.exit, null, "the agent still runs");
});

test("a hello flood from many addresses at 20,000 and 100,000 a second leaves the owner answered", { skip: noAgent, timeout: 300000 }, async (t) => {
  const { agent, client } = await ownerWithSession(t);
  const quiet = await askInfo(client, { seconds: SECONDS });
  t.diagnostic(`quiet: ${describeAsked(quiet)}`);
  for (const rate of [20000, 100000]) {
    const cpu0 = cpuSeconds(agent.proc.pid);
    const started = Date.now();
    const flood = await startHelloFlood({ targets: [agent.peer], rate, seconds: SECONDS + 5, sources: undefined, portsPerSource: 2 });
    let flooded, sent;
    try {
      flooded = await askInfo(client, { seconds: SECONDS });
    } finally {
      sent = await flood.stop();
    }
    const cpu = (cpuSeconds(agent.proc.pid) - cpu0) / ((Date.now() - started) / 1000);
    t.diagnostic(`${rate}/s asked (${sent.perSecond}/s sent, ${sent.sent} hellos): ${describeAsked(flooded)}; agent CPU ${(100 * cpu).toFixed(0)} % of a core; load ${loadAverage()}`);
    assert.ok(flooded.share >= 0.9 * quiet.share, `at ${rate}/s answered ${(100 * flooded.share).toFixed(0)} % against ${(100 * quiet.share).toFixed(0)} % without`);
  }
  assert.equal(agent.exit, null, "the agent still runs");
});
