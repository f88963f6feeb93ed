// A node keeps one session per device port and replaces it whenever a hello comes from that port,
// and anyone can send a hello with the device's address and port. Such a forged hello must cost
// the device's socket on that port no more than the exchange it hit: the socket's next exchange
// says hello again, and the device's other socket is not concerned. The node here replaces its
// session with one port (forgedHelloFrom) every 10 s while owners' commands are relayed at a steady
// pace; relay polls, relayed commands and alives are counted over a window and compared with a
// window without forgery in the same run.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Owner, contractAddress } from "./lib/agent.mjs";
import { noAgent } from "./lib/suite.mjs";
import { startTalkingAgent } from "./lib/network.mjs";

const WINDOW_MS = 30000;
const FORGERY_EVERY_MS = 10000;
const COMMAND_EVERY_MS = 1000;
const SHARE = 0.8;

const alive = (e) => e.path === "/l" && e.code === "2.05";
const relayPoll = (e) => e.path === "/relay/poll" && e.signature === "verified";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Owners' commands handed to the node for the device, one every COMMAND_EVERY_MS, and the times
// their results (run, signed) came back.
class CommandFeed {
  constructor(node, owner, address, device) {
    Object.assign(this, { node, owner, address, device });
    this.enqueued = 0;
    this.results = [];
    this.onResult = (r) => { if (r.code === 205) this.results.push(Date.now()); };
  }

  start() {
    this.node.on("relay-result", this.onResult);
    const one = () => {
      const text = `echo relayed-${this.enqueued++}`;
      this.node.enqueueRelay(this.address, { path: "cmd", body: this.owner.command({ text, device: this.device, receiver: this.address }) });
    };
    one();
    this.timer = setInterval(one, COMMAND_EVERY_MS);
    return this;
  }

  stop() {
    clearInterval(this.timer);
    this.node.off("relay-result", this.onResult);
  }
}

// Counts over [from, to) of the node's log and the feed's results.
function countsIn(node, feed, from, to) {
  const inWindow = (t) => t >= from && t < to;
  const logged = node.log.filter((e) => inWindow(e.received ?? e.at));
  return {
    polls: logged.filter(relayPoll).length,
    results: feed.results.filter(inWindow).length,
    alives: logged.filter(alive).length,
  };
}

// One window: `forge` (if any) runs at its start and every FORGERY_EVERY_MS; the counts of the
// window, with the number of forgeries.
async function measure(node, feed, forge) {
  const from = Date.now();
  let forged = 0;
  const shot = () => { forge(); forged++; };
  let timer = null;
  if (forge) {
    shot();
    timer = setInterval(shot, FORGERY_EVERY_MS);
  }
  await sleep(WINDOW_MS);
  clearInterval(timer);
  const counts = countsIn(node, feed, from, Date.now());
  return { ...counts, forged };
}

function assertShare(what, measured, baseline, name) {
  const share = measured[what] / baseline[what];
  assert.ok(share >= SHARE, `${name}: ${what} at ${(share * 100).toFixed(0)} % of their rate without forgery `
    + `(${measured[what]} against ${baseline[what]} in ${WINDOW_MS / 1000} s; window ${JSON.stringify(measured)}, baseline ${JSON.stringify(baseline)})`);
}

test("a hello forged at the node for one of the device's ports costs that port one exchange", { skip: noAgent, timeout: 240000 }, async (t) => {
  const owner = new Owner();
  const address = contractAddress();
  const { node, agent, skip } = await startTalkingAgent({ owners: [owner], address });
  if (skip) return t.skip(skip);

  // The device's two sockets as the node sees them: the alive loop's and the node client's.
  const alivePort = node.log.filter(alive).at(-1).peer;
  const pollPort = node.log.filter(relayPoll).at(-1).peer;
  assert.notEqual(alivePort, pollPort, "alives and relay polls come from two sockets");

  const feed = new CommandFeed(node, owner, address, agent.device).start();
  t.after(() => feed.stop());
  // The first results show that commands flow before the baseline starts.
  await node.waitForRequest((e) => e.path === "/relay/result", 30000, { what: "a relay result" });

  const baseline = await measure(node, feed, null);
  assert.ok(baseline.results > 0 && baseline.polls > 0 && baseline.alives > 0, `nothing to compare with: ${JSON.stringify(baseline)}`);

  const atPollPort = await measure(node, feed, () => node.forgedHelloFrom(pollPort));
  t.diagnostic(`without forgery ${JSON.stringify(baseline)}; forged at the poll port ${JSON.stringify(atPollPort)}`);
  assertShare("polls", atPollPort, baseline, "hellos forged for the poll port");
  assertShare("results", atPollPort, baseline, "hellos forged for the poll port");
  assertShare("alives", atPollPort, baseline, "hellos forged for the poll port");

  const atAlivePort = await measure(node, feed, () => node.forgedHelloFrom(alivePort));
  t.diagnostic(`forged at the alive port ${JSON.stringify(atAlivePort)}`);
  assertShare("alives", atAlivePort, baseline, "hellos forged for the alive port");
  assertShare("polls", atAlivePort, baseline, "hellos forged for the alive port");
  assertShare("results", atAlivePort, baseline, "hellos forged for the alive port");

  // The device kept both sockets: the node still sees them on the same ports.
  assert.equal(node.log.filter(alive).at(-1).peer, alivePort);
  assert.equal(node.log.filter(relayPoll).at(-1).peer, pollPort);
  assert.equal(agent.exit, null, "the agent still runs");
});
