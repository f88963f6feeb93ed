// Contract addresses a node hands the device: a "bound" pairing reply and a "/register" reply whose
// address is no contract address (here an address followed by a second line) are not stored; the
// device goes on pairing, or counts the registration as failed, logs one escaped WARN, and takes
// the next good reply.
import { test } from "node:test";
import assert from "node:assert/strict";
import { contractAddress } from "./lib/agent.mjs";
import { noAgent } from "./lib/suite.mjs";
import { contractFileOrNull, eventually, nodeClientMissing, setupFile, startAgentOn, startNode } from "./lib/network.mjs";
import { randomAddress } from "./devnode/node.mjs";

const offered = (e) => e.path === "/device/pairing" && e.method === "POST" && e.code === "2.05";
const polled = (e) => e.path === "/device/pairing" && e.method === "GET";
// A line of its own in the log that the node wrote, not the agent.
const FORGED = "2026-01-01T00:00:00Z [INFO ] forged";
const forgedLine = (log) => log.split("\n").some((line) => line.startsWith(FORGED));

test("a pairing node binding to no contract address leaves the device pairing until a good bind", { skip: noAgent }, async (t) => {
  const node = await startNode();
  const agent = await startAgentOn(node, { contract: {} });
  const missing = await nodeClientMissing(node);
  if (missing) return t.skip(missing);

  const offer = await node.waitForRequest(offered, 20000, { what: "an accepted pairing code" });
  const code = offer.code5;
  await eventually(() => setupFile(agent), (s) => s?.pairing?.code === code, 10000, "the code in the setup file");

  const bad = `${randomAddress()}\n${FORGED}`;
  const since = node.log.length;
  node.bind(code, bad, { anyText: true });
  const delivered = await node.waitForRequest((e) => polled(e) && e.reply === JSON.stringify({ s: "bound", a: bad }), 20000, { since, what: "a poll answered with the bad binding" });
  assert.equal(delivered.code, "2.05");
  // Whichever the device does first: store the address, or refuse it.
  const stored = () => contractFileOrNull(agent)?.address;
  await eventually(() => stored() || /not a contract address/.test(agent.log), (v) => v, 20000, "the bad binding handled");
  assert.equal(stored(), undefined, "the bad address was stored");
  await agent.waitForLog(/\[WARN \] PairingService: "bound" reply's "a" is not a contract address, still pairing: 0:[0-9a-f]{64}\\x0a2026-01-01T00:00:00Z \[INFO \] forged\n/, 20000);
  assert.ok(!forgedLine(agent.log), "the node's second line reached the log as a line");

  // Still pairing: the same code is polled again, and nothing names the bad address.
  const after = node.log.length;
  await node.waitForRequest(polled, 20000, { since: after, what: "another poll after the bad binding" });
  assert.ok(!contractFileOrNull(agent)?.address, `contract address ${JSON.stringify(contractFileOrNull(agent)?.address)}`);
  const session = setupFile(agent);
  assert.equal(session.pairing.code, code);
  assert.ok(!session.address, `setup file address ${JSON.stringify(session.address)}`);

  const good = randomAddress();
  node.bind(code, good);
  await eventually(() => contractFileOrNull(agent), (c) => c?.address === good, 20000, "the good address stored");
  await eventually(() => setupFile(agent), (s) => s?.address === good && !s.pairing?.code, 10000, "the session ended");
});

test("a /register reply whose node is no contract address fails that registration and stores nothing", { skip: noAgent }, async (t) => {
  const node = await startNode();
  node.registerReplyNode = `${randomAddress()}\n${FORGED}`;
  const address = contractAddress();
  const agent = await startAgentOn(node, { contract: { address, regEpoch: 7 } });
  const missing = await nodeClientMissing(node);
  if (missing) return t.skip(missing);

  await node.waitForRequest((e) => e.path === "/register" && e.code === "2.05", 30000, { what: "a registration answered" });
  await eventually(() => contractFileOrNull(agent)?.regEpoch === 8 || /not a contract address/.test(agent.log), (v) => v, 20000, "the reply handled");
  assert.equal(contractFileOrNull(agent).node, undefined, "the bad node address was stored");
  await agent.waitForLog(/\[WARN \] RegistrationService: register reply's "n" is not a contract address: 0:[0-9a-f]{64}\\x0a2026-01-01T00:00:00Z \[INFO \] forged\n/, 20000);
  await agent.waitForLog(/DeviceAgent: error in main loop: RegistrationService: register reply's "n" is not a contract address\n/, 10000);
  assert.ok(!forgedLine(agent.log), "the node's second line reached the log as a line");
  const c = contractFileOrNull(agent);
  assert.equal(c.address, address);
  assert.equal(c.regEpoch, 7, "a failed registration does not count");
  assert.equal(c.node, undefined);
  assert.equal(c.nodeIpPort, undefined);
  assert.doesNotMatch(agent.log, /RegistrationService: registered, node=/);

  // The same node answering with its own address: the next attempt registers.
  node.registerReplyNode = null;
  const done = await eventually(() => contractFileOrNull(agent), (x) => x?.regEpoch === 8, 30000, "a registration that counts");
  assert.equal(done.node, node.address);
  assert.equal(done.nodeIpPort, node.ipPort);
});
