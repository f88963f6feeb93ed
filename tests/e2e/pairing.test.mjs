// Pairing through the development node: an unbound device registers a pairing code, shows it in its
// setup file and in `corvane setup`, and stores the contract address once the owner binds the code;
// refused codes, codes the node forgot, nodes that do not answer and sessions stored without a node.
import { after, test } from "node:test";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { code as codeOf } from "./lib/coap.mjs";
import { hex } from "./lib/crypto.mjs";
import { Agent } from "./lib/agent.mjs";
import { nowSeconds } from "./lib/owner.mjs";
import { noAgent } from "./lib/suite.mjs";
import { contractFileOrNull, eventually, heartbeatOf, nodeClientMissing, runCommand, setupFile, startAgentOn, startNode } from "./lib/network.mjs";
import { NOT_FOUND_TEXT, randomAddress } from "./devnode/node.mjs";

const VERSION = "9.8.7-e2e";
const offered = (e) => e.path === "/device/pairing" && e.method === "POST";
const accepted = (e) => offered(e) && e.code === "2.05";

async function unboundAgent(t, node, options = {}) {
  const agent = await startAgentOn(node, { contract: {}, env: { CORVANE_VERSION: VERSION }, ...options });
  const missing = await nodeClientMissing(node);
  if (missing) t.skip(missing);
  return missing ? null : agent;
}

test("pairing: code in the setup file and in `corvane setup`, bound by the owner, address stored", { skip: noAgent }, async (t) => {
  const node = await startNode();
  // Registration waits until the binding has been looked at, so that the cleared node endpoint shows.
  node.registerRefusal = { code: codeOf(5, 3), text: "node busy" };
  // A stale node endpoint from an earlier life of the device: binding must clear it.
  const agent = await unboundAgent(t, node, { contract: { nodeIpPort: "127.0.0.1:9" } });
  if (!agent) return;

  const offer = await node.waitForRequest(accepted, 20000, { what: "an accepted pairing code" });
  const body = JSON.parse(offer.body);
  assert.deepEqual(Object.keys(body), [...("nm" in body ? ["nm"] : []), "t", "ver", "k", "n", "code"].sort());
  assert.equal(body.k, agent.device.publicHex);
  assert.equal(body.n, hex(agent.device.naclPublic));
  assert.equal(body.t, "e2e");
  assert.equal(body.ver, VERSION);
  assert.match(body.code, /^[0-9]{5}$/);

  await node.waitForRequest((e) => e.path === "/device/pairing" && e.method === "GET" && e.query.k === agent.device.publicHex, 10000, { what: "a poll" });
  const session = await eventually(() => setupFile(agent), (s) => s?.pairing?.code === body.code, 10000, "the code in the setup file");
  assert.equal(session.pairing.nodeIpPort, node.ipPort);
  assert.equal(session.pairing.nodeAddress, node.address);
  assert.equal(session.pairing.status, "pending");
  // The heartbeat beats beside the setup file, never over the pairing record.
  const beat = await eventually(() => heartbeatOf(agent), (b) => b > 0, 10000, "a heartbeat");
  assert.ok(Math.abs(beat - nowSeconds()) <= 5, `heartbeatAt ${beat}`);

  const address = randomAddress();
  const setup = runCommand(agent, ["setup"], {
    onOut: (out) => {
      if (out.includes(`|     ${body.code}     |`) && !node.pairings.get(body.code).boundTo) node.bind(body.code, address);
    },
  });
  const { code, out } = await setup;
  assert.equal(code, 0);
  assert.match(out, new RegExp(`\\|     ${body.code}     \\|\\n\\+-+\\+\\n\\nEnter this code in the app to bind the device\\.\\n`));
  assert.match(out, new RegExp(`Device pairing completed\\.\\nAddress: ${address}\\n$`));

  assert.equal(contractFileOrNull(agent).address, address);
  // The contract file is saved before the session is cleared from the setup file.
  await eventually(() => setupFile(agent), (s) => s?.address === address && !s.pairing?.code && !s.pairing?.nodeIpPort, 5000, "the setup file holding the address and no session");
  await node.waitForRequest((e) => e.path === "/register", 15000, { what: "a registration attempt" });
  assert.equal(contractFileOrNull(agent).nodeIpPort, undefined, "the node endpoint is cleared until a registration succeeds");

  await t.test("the heartbeat stops once the device is bound", async () => {
    // A binding during the heartbeat's 2 s sleep is followed by one last refresh.
    await new Promise((r) => setTimeout(r, 2500));
    const beat = heartbeatOf(agent);
    await new Promise((r) => setTimeout(r, 5000));
    assert.equal(heartbeatOf(agent), beat);
  });

  await t.test("the bound device then registers with the address it was given", async () => {
    const since = node.log.length;
    node.registerRefusal = null;
    const reg = await node.waitForRequest((e) => e.path === "/register" && e.code === "2.05", 20000, { since, what: "a registration" });
    assert.equal(JSON.parse(reg.body).a, address);
    await eventually(() => contractFileOrNull(agent), (c) => c?.nodeIpPort === node.ipPort, 10000, "nodeIpPort after registration");
    assert.equal(node.requests("/device/pairing").filter(offered).length, 1, "one code was offered");
  });
});

test("pairing code conflicts: five codes, then the failure; a later round goes on", { skip: noAgent }, async (t) => {
  const node = await startNode();
  node.conflictNext(5);
  const agent = await unboundAgent(t, node);
  if (!agent) return;

  await agent.waitForLog(/failed to allocate a unique pairing code after 5 attempts/, 30000);
  const refused = node.requests("/device/pairing").filter(offered);
  assert.equal(refused.length, 5);
  assert.ok(refused.every((e) => e.code === "4.09" && /^[0-9]{5}$/.test(e.code5)), JSON.stringify(refused.map((e) => [e.code, e.code5])));
  for (let i = 1; i <= 5; i++) assert.match(agent.log, new RegExp(`pairing code conflict, retrying \\(${i}/5\\)`));
  assert.ok(!setupFile(agent)?.pairing?.code, "no session after the failure");

  await t.test("a payload naming 409 counts as a conflict too", async () => {
    node.conflictNext(2, "409 Conflict");
    const ok = await node.waitForRequest(accepted, 30000, { since: 0, what: "an accepted code after two more conflicts" });
    const offers = node.requests("/device/pairing").filter(offered);
    assert.deepEqual(offers.slice(5).map((e) => e.code), ["4.09", "4.09", "2.05"]);
    await eventually(() => setupFile(agent), (s) => s?.pairing?.code === ok.code5, 10000, "the accepted code in the setup file");
  });
});

test("a code the node forgot is replaced by a new one on the same node", { skip: noAgent }, async (t) => {
  const node = await startNode();
  const agent = await unboundAgent(t, node);
  if (!agent) return;

  const first = await node.waitForRequest(accepted, 20000, { what: "an accepted code" });
  await eventually(() => setupFile(agent), (s) => s?.pairing?.code === first.code5, 10000, "the first code in the setup file");

  await t.test("a poll that goes unanswered keeps the code", async () => {
    node.silent.add("GET /device/pairing");
    try {
      await agent.waitForLog(/pairing result failed: NodeClient: no response from/, 30000);
    } finally {
      node.silent.delete("GET /device/pairing");
    }
    assert.equal(setupFile(agent).pairing.code, first.code5);
    assert.equal(node.requests("/device/pairing").filter(offered).length, 1, "no new code offered");
  });

  const since = node.log.length;
  node.forget(first.code5);
  const missed = await node.waitForRequest((e) => e.path === "/device/pairing" && e.method === "GET", 15000, { since, what: "a poll after forgetting" });
  assert.equal(missed.code, "4.04");
  assert.equal(missed.reply, NOT_FOUND_TEXT);
  const second = await node.waitForRequest(accepted, 15000, { since, what: "a new code" });
  await eventually(() => setupFile(agent), (s) => s?.pairing?.code === second.code5, 10000, "the new code in the setup file");
  assert.equal(setupFile(agent).pairing.nodeIpPort, node.ipPort);
  assert.match(agent.log, new RegExp(`pairing record missing on ${node.ipPort.replace(/\./g, "\\.")}, rotating code`));
  assert.equal(node.pairingOf(agent.device.publicHex).code, second.code5);
});

test("a pairing node that never answers is no conflict, even when its endpoint holds 409", { skip: noAgent }, async (t) => {
  let node;
  for (let port = 40900; !node && port < 41000; port++) node = await startNode({ port }).catch(() => null);
  assert.ok(node, "no free port with 409 in it");
  node.silent.add("POST /device/pairing");
  const agent = await unboundAgent(t, node);
  if (!agent) return;

  await agent.waitForLog(new RegExp(`error in main loop: NodeClient: no response from 127\\.0\\.0\\.1:${node.port}`), 40000);
  assert.doesNotMatch(agent.log, /pairing code conflict/);
  const codes = new Set(node.requests("/device/pairing").filter(offered).map((e) => JSON.parse(e.body).code));
  assert.equal(codes.size, 1, "one code offered in that round");
  assert.ok(!setupFile(agent)?.pairing?.code, "no session without an answer");
});

test("a device its owner bound before it offered a code stores the address at once, without a session", { skip: noAgent }, async (t) => {
  const node = await startNode();
  const agent = new Agent({ contract: {}, config: { masterNodes: [node.ipPort] } });
  const address = node.bindDevice(agent.device.publicHex);
  await agent.start();
  after(() => agent.stop());
  const missing = await nodeClientMissing(node);
  if (missing) return t.skip(missing);
  await eventually(() => contractFileOrNull(agent), (c) => c?.address === address, 20000, "the address stored");
  const offers = node.requests("/device/pairing").filter(offered);
  assert.equal(offers.length, 1);
  assert.equal(offers[0].reply, JSON.stringify({ s: "bound", a: address }));
  assert.ok(!setupFile(agent)?.pairing?.code, "no session was written");
  assert.equal(node.requests("/device/pairing").filter((e) => e.method === "GET").length, 0, "nothing to poll");
});

test("a stored session with a code but no node is no session: a node is chosen and a code offered", { skip: noAgent }, async (t) => {
  const node = await startNode();
  const agent = new Agent({ contract: {}, config: { masterNodes: [node.ipPort] } });
  writeFileSync(join(agent.dir, "corvane.setup.json"), JSON.stringify({ address: "", pairing: { code: "11111", nodeIpPort: "", nodeAddress: "", status: "pending", heartbeatAt: 0 } }));
  await agent.start();
  after(() => agent.stop());
  const missing = await nodeClientMissing(node);
  if (missing) return t.skip(missing);
  const offer = await node.waitForRequest(accepted, 20000, { what: "a code offered despite the stored one" });
  await eventually(() => setupFile(agent), (s) => s?.pairing?.code === offer.code5 && s.pairing.nodeIpPort === node.ipPort, 10000, "the new session stored");
});
