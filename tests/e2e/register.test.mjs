// Registration of a bound device with the development node: the node checks the signed SetNode and
// RegisterInfo (envelope hashes with @ton/core, Ed25519 signatures) before it answers; the
// RegisterInfo goes out again until a node reports it committed; each registration raises the
// epoch and opens the window in which the node's "/sync" pins its key. Masters and nodes that do not
// answer are passed over.
import dgram from "node:dgram";
import { test } from "node:test";
import assert from "node:assert/strict";
import { CHANGED, CONTENT } from "./lib/coap.mjs";
import { freePort, contractAddress, Owner } from "./lib/agent.mjs";
import { nowSeconds } from "./lib/owner.mjs";
import { assertReply, noAgent } from "./lib/suite.mjs";
import { contractFileOrNull, eventually, nodeClientMissing, startAgentOn, startNode } from "./lib/network.mjs";
import { Address } from "@ton/core";
import { randomAddress } from "./devnode/node.mjs";

const VERSION = "9.8.7-e2e";
const registered = (e) => e.path === "/register" && e.code === "2.05";

test("registration: signed messages checked by the node, RegisterInfo until committed, epoch and pin window", { skip: noAgent }, async (t) => {
  const node = await startNode({ initialSeqno: 100 });
  node.withheldCommits = 1;
  const owner = new Owner();
  const address = contractAddress();
  const agent = await startAgentOn(node, { owners: [owner], contract: { address, regEpoch: 4 }, env: { CORVANE_VERSION: VERSION } });
  const missing = await nodeClientMissing(node);
  if (missing) return t.skip(missing);

  // One registration per start of the service: restart it for the next one.
  const restart = async () => {
    await agent.stop({ keepDir: true });
    agent.log = "";
    await agent.start();
  };
  const nextRegistration = (since) => node.waitForRequest(registered, 30000, { since, what: "a successful registration" });

  let since = 0;
  await t.test("first registration: RegisterInfo at the contract's seqno, SetNode after it, both verified", async () => {
    const reg = await nextRegistration(since);
    const body = JSON.parse(reg.body);
    assert.deepEqual(Object.keys(body), ["a", "k", "n", "re", "ri", "sx"]);
    assert.equal(reg.query.a, address);
    assert.equal(body.re, "5");
    assert.deepEqual({ dt: body.ri.dt, ver: body.ri.ver }, { dt: "e2e", ver: VERSION });
    assert.deepEqual(reg.checks.registerInfo && [reg.checks.registerInfo.seqno, reg.checks.setNode.seqno], ["100", "101"]);
    assert.equal(reg.checks.setNode.signature, "verified");
    assert.equal(reg.checks.registerInfo.signature, "verified");
    assert.ok(body.sx.vu >= nowSeconds() + 240 && body.sx.vu <= nowSeconds() + 310, `vu ${body.sx.vu}`);
    assert.equal(reg.committed, false);
    assert.ok(node.requests("/device/seqno").some((e) => e.query.a === address), "the seqno was asked of the node");

    const c = await eventually(() => contractFileOrNull(agent), (x) => x?.regEpoch === 5, 10000, "regEpoch 5");
    assert.equal(c.nodeIpPort, node.ipPort);
    assert.equal(c.node, node.address);
    assert.ok(Math.abs(c.nodePinWindowUntil - (nowSeconds() + 120)) <= 10, `window until ${c.nodePinWindowUntil}`);
    assert.equal(c.nodePubKey, undefined);
    assert.ok(!c.lastStampedDtype, "nothing is stamped before the node commits");
    since = node.log.length;
  });

  await t.test("the window is open: the node's /sync with the owner's authorisation pins its key", async () => {
    const r = await node.sendSync(agent.peer, { address, owner, regEpoch: 5 });
    assertReply(r, CONTENT, JSON.stringify({ re: "5" }));
    assert.equal(agent.contractFile().nodePubKey, node.nodeKey.publicHex);
    const nudge = await node.sendChargeNudge(agent.peer, { address, paidUntil: nowSeconds() + 7200, group: "dev-group" });
    assertReply(nudge, CHANGED, "{}");
    assert.equal(agent.contractFile().group, "dev-group");
  });

  await t.test("the RegisterInfo is sent again, with a fresh seqno, until the node commits it", async () => {
    await restart();
    const reg = await nextRegistration(since);
    const body = JSON.parse(reg.body);
    assert.equal(body.re, "6");
    assert.deepEqual([reg.checks.registerInfo.seqno, reg.checks.setNode.seqno], ["102", "103"]);
    assert.equal(reg.committed, true);
    const c = await eventually(() => contractFileOrNull(agent), (x) => x?.regEpoch === 6, 10000, "regEpoch 6");
    assert.deepEqual([c.lastStampedDtype, c.lastStampedVersion], ["e2e", VERSION]);
    assert.equal(c.nodePubKey, undefined, "a registration forgets the pinned node key");
    since = node.log.length;
  });

  await t.test("once committed, only the SetNode goes out", async () => {
    await restart();
    const reg = await nextRegistration(since);
    const body = JSON.parse(reg.body);
    assert.equal(body.re, "7");
    assert.equal(body.ri, undefined);
    assert.deepEqual(Object.keys(reg.checks), ["setNode"]);
    assert.equal(reg.checks.setNode.seqno, "104");
    await eventually(() => contractFileOrNull(agent), (x) => x?.regEpoch === 7, 10000, "regEpoch 7");
  });
});

test("a dead master and a dead listed node are passed over", { skip: noAgent }, async (t) => {
  // The master's port is held by a socket that never answers until the master comes up on it, so
  // no other test's socket can take it in between.
  const holder = dgram.createSocket("udp4");
  await new Promise((resolve, reject) => { holder.once("error", reject); holder.bind(0, "127.0.0.1", resolve); });
  holder.unref();  // a test that ends early leaves nothing running
  const masterPort = holder.address().port;
  const deadNode = `127.0.0.1:${await freePort()}`;
  const address = contractAddress();
  const agent = await startAgentOn(null, { masters: [`127.0.0.1:${masterPort}`], contract: { address } });
  try {
    await agent.waitForLog(/all masters failed: .*127\.0\.0\.1:\d+/, 40000);
  } catch (e) {
    if (/RegistrationService|NodeClient|selectFastestNode/.test(agent.log)) throw e;
    return t.skip("the agent never tried its master: this build has no node client");
  }
  assert.match(agent.log, new RegExp(`masterNode=127\\.0\\.0\\.1:${masterPort} err=`));

  // The master comes up, listing a node that does not answer before itself.
  await new Promise((resolve) => holder.close(resolve));
  const node = await startNode({ port: masterPort, endpoints: [{ ip_port: deadNode, address: randomAddress() }, "self"] });
  const reg = await node.waitForRequest(registered, 60000, { what: "a registration once the master answers" });
  assert.ok(node.requests("/info").length >= 1, "the live node was timed");
  assert.equal(reg.checks.setNode.signature, "verified");
  const c = await eventually(() => contractFileOrNull(agent), (x) => x?.nodeIpPort === node.ipPort, 10000, "the live node chosen");
  assert.equal(c.node, node.address);

  await t.test("with every listed node dead the master itself is used, and nothing is signed for it", async () => {
    node.endpoints = [{ ip_port: deadNode, address: randomAddress() }];
    await agent.stop({ keepDir: true });
    agent.log = "";
    const since = node.log.length;
    await agent.start();
    const again = await node.waitForRequest(registered, 60000, { since, what: "a registration at the master" });
    const body = JSON.parse(again.body);
    assert.equal(body.sx, undefined);
    assert.equal(body.ri, undefined);
    assert.equal(node.log.slice(since).filter((e) => e.path === "/device/seqno").length, 0, "no seqno is fetched for nothing to sign");
    await eventually(() => contractFileOrNull(agent), (x) => x?.regEpoch === c.regEpoch + 1, 10000, "the second registration saved");
    assert.equal(agent.contractFile().nodeIpPort, `127.0.0.1:${masterPort}`);
  });
});

test("a master on IPv6 loopback written with brackets, listing many nodes in a long reply", { skip: noAgent }, async (t) => {
  // About 40 listed endpoints make the "/endpoints" reply several blocks long.
  const node = await startNode({ host: "::1" });
  node.endpoints = Array.from({ length: 40 }, () => "self");
  const address = contractAddress();
  const agent = await startAgentOn(node, { contract: { address } });
  const missing = await nodeClientMissing(node, 20000);
  if (missing) return t.skip(missing);
  const listed = node.requests("/endpoints")[0];
  assert.ok(listed.reply.length > 2 * 1024, `reply of ${listed.reply.length} bytes`);
  const reg = await node.waitForRequest(registered, 60000, { what: "a registration over IPv6" });
  // A long list is probed at its head only: each dead entry would cost a whole exchange.
  assert.equal(node.requests("/info").length, 16, "the first 16 listed endpoints were timed");
  await agent.waitForLog(/\[WARN \] RegistrationService: masterNode=\[::1\]:\d+ listed 40 nodes; probing the first 16, 24 left out/, 10000);
  assert.equal(reg.checks.setNode.signature, "verified");
  assert.match(reg.peer, /^\[::1\]:\d+$/);
  const c = await eventually(() => contractFileOrNull(agent), (x) => x?.nodeIpPort === node.ipPort, 10000, "the IPv6 node stored");
  assert.equal(c.nodeIpPort, `[::1]:${node.port}`);
});

test("a contract address in its friendly base64 form reaches the node intact in every query", { skip: noAgent }, async (t) => {
  // "+" and "/" must survive the URI: "+" read as a blank or "/" as a path separator would garble it.
  let address;
  do address = Address.parse(contractAddress()).toString({ urlSafe: false }); while (!/\+/.test(address) || !/\//.test(address));
  const node = await startNode();
  const agent = await startAgentOn(node, { contract: { address } });
  const missing = await nodeClientMissing(node);
  if (missing) return t.skip(missing);
  const reg = await node.waitForRequest(registered, 30000, { what: "a registration" });
  assert.equal(reg.query.a, address);
  assert.equal(JSON.parse(reg.body).sx.a, address);
  assert.equal(reg.checks.setNode.signature, "verified");
  assert.ok(node.requests("/device/seqno").some((e) => e.query.a === address && e.code === "2.05"), "the seqno query carried the address");
  await eventually(() => contractFileOrNull(agent), (c) => c?.nodeIpPort === node.ipPort, 10000, "registered");
});

test("a sequence number the device cannot take leaves the signed messages out, and registration goes on", { skip: noAgent }, async (t) => {
  const cases = [
    ["a negative number", { sn: "-1" }],
    ["a JSON number", { sn: 5 }],
    ["no number", { sn: "" }],
  ];
  for (const [what, seqnoReply] of cases) {
    await t.test(what, async (st) => {
      const node = await startNode();
      node.seqnoReply = seqnoReply;
      const agent = await startAgentOn(node, { contract: { address: contractAddress() } });
      const missing = await nodeClientMissing(node);
      if (missing) return st.skip(missing);
      const reg = await node.waitForRequest(registered, 30000, { what: "a registration" });
      const body = JSON.parse(reg.body);
      assert.equal(body.sx, undefined);
      assert.equal(body.ri, undefined);
      await agent.waitForLog(/SetNode\/RegisterInfo build skipped/, 5000);
      await eventually(() => contractFileOrNull(agent), (c) => c?.regEpoch === 1, 10000, "registered");
    });
  }
});

test("a master on IPv6 that lists a node on IPv4: both families from one device", { skip: noAgent }, async (t) => {
  const master = await startNode({ host: "::1" });
  const node = await startNode();
  master.endpoints = [{ ip_port: node.ipPort, address: node.address }];
  const agent = await startAgentOn(master, { contract: { address: contractAddress() } });
  const missing = await nodeClientMissing(master);
  if (missing) return t.skip(missing);
  const reg = await node.waitForRequest(registered, 30000, { what: "a registration at the IPv4 node" });
  assert.equal(reg.checks.setNode.signature, "verified");
  assert.equal(master.requests("/register").length, 0);
  await eventually(() => contractFileOrNull(agent), (c) => c?.nodeIpPort === node.ipPort, 10000, "the IPv4 node stored");
});
