// A node keeps one session per device port and replaces it whenever a hello comes from that port,
// and anyone can send a hello with the device's address and port. Such a forged hello must cost
// the device's socket on that port no more than the exchange it hit: the socket's next exchange
// says hello again, and the device's other socket is not concerned.
//
// The node here answers relay polls at once (none is held across a forgery, so no relayed item
// goes out under the forged keys), and each round replaces the node's session with one device
// port (forgedHelloFrom), then hands the node an owner's command for the device. The round ends on
// events: the device's first verified request from that port after the forgery, the command's
// result, and the next alive. Counted against the node's refusals (the requests it could not open
// and answered 4.01): at most one exchange per forgery from the forged port, none from the other.
// The rates of polls, results and alives per phase are printed, not asserted.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Owner, contractAddress } from "./lib/agent.mjs";
import { noAgent } from "./lib/suite.mjs";
import { startTalkingAgent } from "./lib/network.mjs";

const FORGERIES = 5;
const WARM_UP_COMMANDS = 3;
// One recovery on a loaded machine: the refused exchange, the relay loop's pause after a failed
// poll, a hello and the next exchange, each with its whole retransmission schedule, many times over.
const LIMIT_MS = 60000;

const alive = (e) => e.path === "/l" && e.code === "2.05";
const relayPoll = (e) => e.path === "/relay/poll" && e.signature === "verified";

// What the node had logged and refused up to now: later requests and refusals are those not in it.
function mark(node) {
  return { at: Date.now(), logged: new Set(node.log), refused: new Set(node.server.refusals) };
}

// The first request logged after `since` (a mark) that matches, already seen or still to come.
function requestAfter(node, since, match, what) {
  const matches = (e) => !since.logged.has(e) && match(e);
  const seen = node.log.find(matches);
  if (seen) return Promise.resolve(seen);
  return new Promise((resolve, reject) => {
    const on = (e) => {
      if (!matches(e)) return;
      clearTimeout(timer);
      node.off("request", on);
      resolve(e);
    };
    const timer = setTimeout(() => {
      node.off("request", on);
      reject(new Error(`timed out after ${LIMIT_MS} ms waiting for ${what}`));
    }, LIMIT_MS);
    node.on("request", on);
  });
}

// Hands the node one owner's command for the device; resolves with its result.
function relayCommand(ctx, text) {
  const { node, owner, address, agent } = ctx;
  let id = null;
  const result = new Promise((resolve, reject) => {
    const on = (r) => {
      if (r.id !== id) return;
      clearTimeout(timer);
      node.off("relay-result", on);
      resolve(r);
    };
    const timer = setTimeout(() => {
      node.off("relay-result", on);
      reject(new Error(`timed out after ${LIMIT_MS} ms waiting for the result of "${text}"`));
    }, LIMIT_MS);
    node.on("relay-result", on);
  });
  id = node.enqueueRelay(address, { path: "cmd", body: owner.command({ text, device: agent.device, receiver: address }) });
  return result;
}

// Distinct exchanges from `peer` the node refused 4.01 after the mark `from`, up to `upTo` (a
// logged request: those refused before it was received; null: all so far).
function refusedExchanges(node, peer, from, upTo = null) {
  const refused = node.refusalsFrom(peer, from.at).filter((r) => !from.refused.has(r));
  const before = upTo === null ? refused : refused.filter((r) => r.at <= (upTo.received ?? upTo.at));
  return new Set(before.map((r) => r.mid)).size;
}

// Polls, results and alives a second over [from, to): a diagnostic of each phase.
function rates(ctx, from, to) {
  const { node, results } = ctx;
  const inPhase = (t) => t >= from && t < to;
  const logged = node.log.filter((e) => inPhase(e.received ?? e.at));
  const perSecond = (n) => Number((n / Math.max((to - from) / 1000, 0.001)).toFixed(2));
  return {
    seconds: Number(((to - from) / 1000).toFixed(1)),
    polls: perSecond(logged.filter(relayPoll).length),
    results: perSecond(results.filter(inPhase).length),
    alives: perSecond(logged.filter(alive).length),
  };
}

// One forgery at `forged` (the other device port is `other`): the node replaces its session with
// that port, a command is handed to it meanwhile. Ends when the device has made its first verified
// request from the forged port since, the command's result is back and an alive after the
// forgery was taken.
async function forgeryRound(ctx, round, forged, other, firstFromForged) {
  const { node } = ctx;
  const since = mark(node);
  node.forgedHelloFrom(forged);
  const [recovered, result, nextAlive] = await Promise.all([
    requestAfter(node, since, (e) => e.peer === forged && firstFromForged(e), `the first verified request from ${forged} after forgery ${round}`),
    relayCommand(ctx, `echo forged-${round}`),
    requestAfter(node, since, (e) => alive(e) && e.peer === ctx.alivePort, `an alive after forgery ${round}`),
  ]);
  return {
    result,
    lostAtForged: refusedExchanges(node, forged, since, recovered),
    lostAtOther: refusedExchanges(node, other, since),
    nextAliveAfterMs: (nextAlive.received ?? nextAlive.at) - since.at,
  };
}

test("a hello forged at the node for one of the device's ports costs that port one exchange", { skip: noAgent, timeout: 900000 }, async (t) => {
  const owner = new Owner();
  const address = contractAddress();
  const { node, agent, skip } = await startTalkingAgent({ owners: [owner], address });
  if (skip) return t.skip(skip);
  node.relayHoldMs = 0;

  // The device's two sockets as the node sees them: the alive loop's and the node client's.
  const alivePort = node.log.filter(alive).at(-1).peer;
  const pollPort = node.log.filter(relayPoll).at(-1).peer;
  assert.notEqual(alivePort, pollPort, "alives and relay polls come from two sockets");
  const results = [];
  const onResult = (r) => results.push(Date.now());
  node.on("relay-result", onResult);
  t.after(() => node.off("relay-result", onResult));
  const ctx = { node, owner, address, agent, alivePort, pollPort, results };

  const warmUp = Date.now();
  for (let i = 0; i < WARM_UP_COMMANDS; i++) {
    const r = await relayCommand(ctx, `echo warm-up-${i}`);
    assert.equal(r.code, 205, `the command before any forgery: ${JSON.stringify(r)}`);
  }
  t.diagnostic(`without forgery ${JSON.stringify(rates(ctx, warmUp, Date.now()))}`);

  const phases = [
    { name: "poll port", forged: pollPort, other: alivePort, first: relayPoll },
    { name: "alive port", forged: alivePort, other: pollPort, first: alive },
  ];
  for (const phase of phases) {
    const from = Date.now();
    const rounds = [];
    for (let i = 0; i < FORGERIES; i++) {
      const r = await forgeryRound(ctx, `${phase.name} ${i}`, phase.forged, phase.other, phase.first);
      rounds.push(r);
      const where = `hello forged for the ${phase.name}, round ${i}`;
      assert.equal(r.result.code, 205, `${where}: the command enqueued meanwhile got ${JSON.stringify(r.result)}`);
      assert.ok(r.lostAtForged <= 1, `${where}: the node refused ${r.lostAtForged} exchanges from that port before the device said hello again`);
      assert.equal(r.lostAtOther, 0, `${where}: the node refused exchanges from the device's other port`);
    }
    t.diagnostic(`forged at the ${phase.name}: ${JSON.stringify(rates(ctx, from, Date.now()))}; `
      + `refused exchanges per forgery ${JSON.stringify(rounds.map((r) => r.lostAtForged))}; `
      + `first alive after each forgery (ms) ${JSON.stringify(rounds.map((r) => r.nextAliveAfterMs))}`);
  }

  // The device kept both sockets: the node still sees them on the same ports.
  assert.equal(node.log.filter(alive).at(-1).peer, alivePort);
  assert.equal(node.log.filter(relayPoll).at(-1).peer, pollPort);
  assert.equal(agent.exit, null, "the agent still runs");
});
