// The device talks to its node as a client from two sockets of its own (the alive loop's and the
// node client's). Anyone learns the node's public key by saying hello to the node, and anyone can
// send a datagram with the node's address and port. So after one hello forged at the node from
// each of those sockets (the node then holds sessions with them under keys the device does not
// know, and refuses what they seal next), an attacker sprays hellos under the node's own key from
// the node's address and port at both sockets, a few a second. A client socket must not take them
// as if the node had started a session with the device there: the device then sealed its alives
// as the node's server, the node refused them all, and the next forged hello got in again. Here the
// alives go on reaching the node at 80 % of their rate or more while the spray lasts.
//
// Two more attacks on the same sockets. A flood of hellos to both client sockets (50,000 a second
// each, from many addresses and from other ports of the node's own address) costs the device no
// key exchange but the few its hello limit lets through from the node's address: at least 80 % of
// the alives of a quiet window as long, and every relayed command answered. And a stranger who
// says hello to the server socket from the node's address and port, while the device's own client
// sessions with the node wait for their next hello (forged hellos at the node ended them), gets no
// session there: the node's own hello from that address and port is then taken within its
// retransmission schedule (6 transmissions a second apart).
import { test } from "node:test";
import assert from "node:assert/strict";
import { Owner, contractAddress } from "./lib/agent.mjs";
import { ACK, CON, GET, OPT, encode, opt, readUint } from "./lib/coap.mjs";
import { newToken, takeMid } from "./lib/endpoint.mjs";
import { KeyPair } from "./lib/secure.mjs";
import { peerOf } from "./devnode/node.mjs";
import { noAgent } from "./lib/suite.mjs";
import { eventually, startTalkingAgent } from "./lib/network.mjs";
import { startHelloFlood } from "./lib/hello-flood.mjs";
import { FLOOD_SECONDS, cpuSeconds, loadAverage } from "./lib/owner-probe.mjs";

// Alives counted in each window: the rate is the time they take, measured from the window's start.
// The forged hellos at the node cost the alive socket one exchange (its next alive says hello
// again): a window of 20 keeps that one-off cost well inside the margin, however slow the machine.
const ALIVES = 20;
const SPRAY_EVERY_MS = 200; // to each of the two sockets
// Generous: a window on a loaded machine (or a sanitizer's build) takes a fraction of this.
const LIMIT_MS = 120000;

const alive = (e) => e.path === "/l" && e.code === "2.05";
const relayPoll = (e) => e.path === "/relay/poll" && e.signature === "verified";

// Resolves with the time the `count`-th alive logged after `since` (a length of the node's log) was
// received, waiting on the node's events.
function nthAliveAfter(node, since, count, what) {
  const seen = () => node.log.slice(since).filter(alive);
  return new Promise((resolve, reject) => {
    const check = () => {
      const got = seen();
      if (got.length < count) return false;
      clearTimeout(timer);
      node.off("request", check);
      resolve(got[count - 1].received ?? got[count - 1].at);
      return true;
    };
    const timer = setTimeout(() => {
      node.off("request", check);
      reject(new Error(`timed out after ${LIMIT_MS} ms waiting for ${what}: ${seen().length} of ${count} alives`));
    }, LIMIT_MS);
    node.on("request", check);
    check();
  });
}

// Hellos under the node's own public key, from the node's socket, to each target in turn.
function sprayNodeKey(node, targets) {
  const ep = node.server.ep;
  let sent = 0;
  const shot = () => {
    for (const to of targets) {
      const hello = {
        type: CON, code: GET, mid: takeMid(), token: newToken(),
        options: [[OPT.HANDSHAKE_TYPE, Buffer.from([1])]], payload: node.server.keys.publicKey,
      };
      ep.send(hello, to);
      sent++;
    }
  };
  shot();
  const timer = setInterval(shot, SPRAY_EVERY_MS);
  return { stop: () => clearInterval(timer), sent: () => sent };
}

test("hellos under the node's key from its address leave the alives going", { skip: noAgent, timeout: 600000 }, async (t) => {
  const { node, agent, skip } = await startTalkingAgent({ owners: [new Owner()], address: contractAddress() });
  if (skip) return t.skip(skip);
  const alivePort = node.log.filter(alive).at(-1).peer;
  const pollPort = node.log.filter(relayPoll).at(-1).peer;
  assert.notEqual(alivePort, pollPort, "alives and relay polls come from two sockets");

  // The alives' own rate, from one alive to the ALIVES-th after it.
  const baseFrom = node.log.length;
  const baseStart = await nthAliveAfter(node, baseFrom, 1, "a first alive");
  const baseEnd = await nthAliveAfter(node, baseFrom, ALIVES + 1, "alives without the attack");
  const baseRate = ALIVES / ((baseEnd - baseStart) / 1000);

  // The attack, started right after an alive, as the window is.
  const attackFrom = node.log.length;
  const attackStart = await nthAliveAfter(node, attackFrom, 1, "an alive before the attack");
  const since = node.log.length;
  node.forgedHelloFrom(alivePort);
  node.forgedHelloFrom(pollPort);
  const spray = sprayNodeKey(node, [peerOf(alivePort), peerOf(pollPort)]);
  t.after(() => spray.stop());
  const attackEnd = await nthAliveAfter(node, since, ALIVES, "alives under the spray");
  spray.stop();
  const attackRate = ALIVES / ((attackEnd - attackStart) / 1000);

  t.diagnostic(`alives a second: ${baseRate.toFixed(2)} without the attack, ${attackRate.toFixed(2)} under it `
    + `(${spray.sent()} hellos under the node's key sprayed)`);
  assert.ok(attackRate >= 0.8 * baseRate, `alives under the spray at ${attackRate.toFixed(2)}/s, below 80 % of ${baseRate.toFixed(2)}/s`);
  // Still the same two sockets, both still talking to the node.
  assert.equal(node.log.filter(alive).at(-1).peer, alivePort);
  await node.waitForRequest(relayPoll, LIMIT_MS, { since, what: "a relay poll after the forged hellos" });
  assert.equal(agent.exit, null, "the agent still runs");
});

// The alives the node logged in the next `seconds`.
async function alivesIn(node, seconds) {
  const since = node.log.length;
  await new Promise((r) => setTimeout(r, seconds * 1000));
  return node.log.slice(since).filter(alive).length;
}

test("a hello flood at both client sockets leaves the alives and relayed commands answered", { skip: noAgent, timeout: 600000 }, async (t) => {
  const owner = new Owner();
  const address = contractAddress();
  const { node, agent, skip } = await startTalkingAgent({ owners: [owner], address });
  if (skip) return t.skip(skip);
  const alivePort = peerOf(node.log.filter(alive).at(-1).peer);
  const pollPort = peerOf(node.log.filter(relayPoll).at(-1).peer);
  const quiet = await alivesIn(node, FLOOD_SECONDS);

  const cpu0 = cpuSeconds(agent.proc.pid);
  const strangers = await startHelloFlood({ targets: [alivePort, pollPort], rate: 2 * 50000 - 5000, seconds: FLOOD_SECONDS + 5, portsPerSource: 2 });
  // The node's own address, from ports that are not the node's: the one source a client socket
  // takes hellos from, so these reach the hello limit.
  const nodeHost = await startHelloFlood({ targets: [alivePort, pollPort], rate: 5000, seconds: FLOOD_SECONDS + 5, sources: ["127.0.0.1"], portsPerSource: 8, peerIds: false });
  const device = agent.device;
  const ids = [];
  let flooded, sent;
  try {
    for (let i = 0; i < 3; i++) {
      ids.push(node.enqueueRelay(address, { path: "cmd", body: owner.command({ text: `echo flood-${i}`, device, receiver: address }) }));
    }
    flooded = await alivesIn(node, FLOOD_SECONDS);
  } finally {
    sent = await strangers.stop();
    sent.sent += (await nodeHost.stop()).sent;
  }
  const cpu = cpuSeconds(agent.proc.pid) - cpu0;
  for (const [i, id] of ids.entries()) {
    const res = await eventually(() => node.relayResults.find((x) => x.id === id), Boolean, 60000, `the result of relayed command ${i}`);
    assert.equal(res.code, 205, res.body);
    assert.equal(owner.openReply(JSON.parse(res.body), { device, receiver: address }).toString(), `flood-${i}\n`);
  }
  t.diagnostic(`alives in ${FLOOD_SECONDS} s: ${quiet} quiet, ${flooded} under ${sent.sent} hellos (${sent.perSecond}/s to the two sockets); agent CPU ${cpu.toFixed(2)} s; load ${loadAverage()}`);
  assert.ok(flooded >= 0.8 * quiet, `${flooded} alives under the flood against ${quiet} without`);
  assert.equal(agent.exit, null, "the agent still runs");
});

test("a stranger's hello from the node's address and port leaves the node's own hello taken on the server socket", { skip: noAgent, timeout: 600000 }, async (t) => {
  const { node, agent, skip } = await startTalkingAgent({ owners: [new Owner()], address: contractAddress() });
  if (skip) return t.skip(skip);
  const ep = node.server.ep;
  const stranger = new KeyPair();
  const strangerMids = new Set();
  let taken = 0;
  const untap = ep.tap((m) => {
    if (m.type === ACK && readUint(opt(m, OPT.HANDSHAKE_TYPE)) === 2 && strangerMids.has(m.mid)) taken++;
  });
  t.after(untap);
  // The node's sessions with both client ports replaced (a forged hello from each): the device's
  // next exchanges there end its sessions, and it says hello again.
  node.forgedHelloFrom(node.log.filter(alive).at(-1).peer);
  node.forgedHelloFrom(node.log.filter(relayPoll).at(-1).peer);
  const since = node.log.length;
  const shot = () => {
    const mid = takeMid();
    strangerMids.add(mid);
    ep.send({ type: CON, code: GET, mid, token: newToken(), options: [[OPT.HANDSHAKE_TYPE, Buffer.from([1])]], payload: stranger.publicKey }, agent.peer);
  };
  const timer = setInterval(shot, 50);
  t.after(() => clearInterval(timer));
  // Until both client sockets have talked to the node again under new sessions.
  await node.waitForRequest(alive, 60000, { since, what: "an alive after the forged hellos" });
  await node.waitForRequest(relayPoll, 60000, { since, what: "a relay poll after the forged hellos" });
  await new Promise((r) => setTimeout(r, 2000));
  clearInterval(timer);
  t.diagnostic(`${strangerMids.size} hellos under a stranger's key from the node's address and port; ${taken} answered`);
  // The node's own hello from its address and port, under its key, retransmitted as a client
  // does. (The node's server takes every message off its socket, so the reply is seen on a tap.)
  const hello = { type: CON, code: GET, mid: takeMid(), token: newToken(), options: [[OPT.HANDSHAKE_TYPE, Buffer.from([1])]], payload: node.server.keys.publicKey };
  let stopTap = () => {};
  const answered = new Promise((resolve) => {
    stopTap = ep.tap((m) => { if (m.type === ACK && m.mid === hello.mid && readUint(opt(m, OPT.HANDSHAKE_TYPE)) === 2) resolve(m); });
  });
  const again = ep.transmit(encode(hello), agent.peer, { ackTimeoutMs: 1000, backoff: 1, maxTransmit: 6 });
  // Waited for over the whole schedule: six transmissions a second apart and a second for the last.
  const reply = await Promise.race([answered, new Promise((r) => setTimeout(() => r(null), 7000))]);
  again.stop();
  stopTap();
  assert.ok(reply, `the node's own hello was not answered within its retransmission schedule, 7 s (${taken} of the stranger's were)`);
  assert.equal(taken, 0, "the device answered a stranger's hello from the node's address and port");
});
