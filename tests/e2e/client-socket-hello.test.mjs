// The device talks to its node as a client from two sockets of its own (the alive loop's and the
// node client's). Anyone learns the node's public key by saying hello to the node, and anyone can
// send a datagram with the node's address and port. So after one hello forged at the node from
// each of those sockets (the node then holds sessions with them under keys the device does not
// know, and refuses what they seal next), an attacker sprays hellos under the node's own key from
// the node's address and port at both sockets, a few a second. A client socket must not take them
// as if the node had started a session with the device there: the device then sealed its alives
// as the node's server, the node refused them all, and the next forged hello got in again. Here the
// alives go on reaching the node at 80 % of their rate or more while the spray lasts.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Owner, contractAddress } from "./lib/agent.mjs";
import { CON, GET, OPT } from "./lib/coap.mjs";
import { newToken, takeMid } from "./lib/endpoint.mjs";
import { peerOf } from "./devnode/node.mjs";
import { noAgent } from "./lib/suite.mjs";
import { startTalkingAgent } from "./lib/network.mjs";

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
