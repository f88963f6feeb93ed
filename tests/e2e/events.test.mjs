// Local events and the start report reach the development node, which checks the device's
// signatures: `corvane emit` through the local socket while the contract's events switch is on, and
// nothing while it is off; one start report per process; the socket of a killed agent replaced, that
// of a live one left alone; a client that sends nothing holds the channel for at most a few seconds.
import { test } from "node:test";
import assert from "node:assert/strict";
import { connect } from "node:net";
import { existsSync, lstatSync } from "node:fs";
import { join } from "node:path";
import { Agent, contractAddress } from "./lib/agent.mjs";
import { noAgent } from "./lib/suite.mjs";
import { eventually, nodeClientMissing, runCommand, startAgentOn, startNode } from "./lib/network.mjs";

const registered = (e) => e.path === "/register" && e.code === "2.05";
const emit = (agent, name, data) => runCommand(agent, ["emit", "--name", name, ...(data === undefined ? [] : ["--data", data])], { timeoutMs: 20000 });

async function eventsAgent(t, node, { events = true } = {}) {
  const address = contractAddress();
  const agent = await startAgentOn(node, { contract: { address, events } });
  agent.address = address;
  return agent;
}

// The channel serves a Unix socket at events.socketPath (./corvane.sock in the agent's directory).
async function channelMissing(agent) {
  const sock = join(agent.dir, "corvane.sock");
  try {
    await eventually(() => existsSync(sock) && lstatSync(sock).isSocket(), Boolean, 10000, "the socket");
    return false;
  } catch {
    return "the agent made no socket at events.socketPath within 10 s: this build has no local event channel";
  }
}

test("local events and the start report, signed and checked by the node", { skip: noAgent }, async (t) => {
  const node = await startNode();
  const on = await eventsAgent(t, node, { events: true });
  const missing = (await nodeClientMissing(node)) || (await channelMissing(on));
  if (missing) return t.skip(missing);
  const off = await eventsAgent(t, node, { events: false });
  await node.waitForRequest((e) => registered(e) && JSON.parse(e.body).a === on.address, 30000, { what: "the registration" });
  await node.waitForRequest((e) => registered(e) && JSON.parse(e.body).a === off.address, 30000, { what: "the second registration" });
  const eventsOf = (agent) => node.events.filter((e) => e.address === agent.address);

  await t.test("the start report: a signed ReportStart, once per process, none with events off", async () => {
    await eventually(() => eventsOf(on).filter((e) => e.ev === "start").length, (n) => n === 1, 15000, "the start report");
    const e = node.requests("/event").find((x) => JSON.parse(x.body).a === on.address);
    assert.equal(e.checks.reportStart.signature, "verified");
    assert.equal(e.code, "2.05");
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(eventsOf(on).filter((x) => x.ev === "start").length, 1);
    assert.equal(eventsOf(off).length, 0);
  });

  await t.test("emit with events on: the node verifies the signature over address, time and name", async () => {
    const r = await emit(on, "door", '{"open":true}');
    assert.equal(r.code, 0, r.err);
    const got = await eventually(() => eventsOf(on).find((e) => e.name === "door"), Boolean, 15000, "the door event");
    assert.deepEqual(got.data, { open: true });
    assert.equal(got.ev, "door");
    const logged = node.requests("/event").find((x) => x.body.includes('"name":"door"'));
    assert.equal(logged.checks.event.signature, "verified");
    assert.deepEqual(Object.keys(JSON.parse(logged.body)), ["address", "data", "ev", "name", "sig", "ts"]);
    // Data that is no JSON object still goes, as an empty object.
    assert.equal((await emit(on, "bare")).code, 0);
    assert.deepEqual((await eventually(() => eventsOf(on).find((e) => e.name === "bare"), Boolean, 15000, "the bare event")).data, {});
  });

  await t.test("emit with events off: nothing reaches the node", async () => {
    await channelMissing(off);
    const r = await emit(off, "door", '{"open":true}');
    assert.equal(r.code, 0, r.err);
    await eventually(() => off.log, (l) => /events flag off, skipping 'door'/.test(l), 10000, "the skip logged");
    assert.equal(eventsOf(off).length, 0);
  });

  await t.test("a client that sends nothing does not hold the channel for long", async () => {
    const silent = connect(join(on.dir, "corvane.sock"));
    await new Promise((resolve, reject) => { silent.once("connect", resolve); silent.once("error", reject); });
    const r = await emit(on, "after-silence", "{}");
    assert.equal(r.code, 0, r.err);
    // The silent client is dropped after 5 s; one that held the channel for good would keep the
    // event out for as long as it stayed connected.
    await eventually(() => eventsOf(on).find((e) => e.name === "after-silence"), Boolean, 45000, "the event after the silent client");
    silent.destroy();
  });

  await t.test("a socket left by a killed agent is replaced; a live agent's is not taken over", async () => {
    const sock = join(on.dir, "corvane.sock");
    // A second agent at the first one's socket while the first serves (from a directory of its
    // own: in the same one it would end at start, its files being the first one's): the socket
    // stays the first's.
    const second = new Agent({ keys: "suite", contract: { address: on.address, events: true }, config: { masterNodes: [node.ipPort], extra: `events:\n  socketPath: ${sock}\n` } });
    await second.start();
    try {
      await new Promise((r) => setTimeout(r, 1500));
      const before = node.events.length;
      assert.equal((await emit(on, "still-first", "{}")).code, 0);
      await eventually(() => on.log, (l) => /sent event 'still-first'/.test(l), 15000, "the first agent forwarded it");
      assert.doesNotMatch(second.log, /sent event 'still-first'/);
      assert.ok(node.events.length > before);
    } finally {
      await second.stop();
    }
    // Killed, the first leaves its socket behind; the next agent replaces it and serves.
    await on.stop({ signal: "SIGKILL", keepDir: true });
    assert.ok(existsSync(sock) && lstatSync(sock).isSocket(), "the killed agent's socket is left");
    on.log = "";
    const since = node.log.length;
    const startsBefore = eventsOf(on).filter((e) => e.ev === "start").length;
    await on.start();
    await channelMissing(on);
    await node.waitForRequest(registered, 30000, { since, what: "the registration after the restart" });
    assert.equal((await emit(on, "after-restart", "{}")).code, 0);
    await eventually(() => eventsOf(on).find((e) => e.name === "after-restart"), Boolean, 15000, "the event after the restart");
    await eventually(() => eventsOf(on).filter((e) => e.ev === "start").length, (n) => n === startsBefore + 1, 15000, "one start report for the new process");
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(eventsOf(on).filter((e) => e.ev === "start").length, startsBefore + 1);
  });
});
