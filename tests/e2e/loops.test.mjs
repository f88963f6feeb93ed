// A registered device keeps itself present, reachable and paid at the development node: alive
// messages that learn and then sign the observed address (and send the device back to registration
// when the node goes quiet), device API requests relayed through the node's held poll, and the
// tariff charged with a signed Charge that the node checks with @ton/core.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Owner, contractAddress } from "./lib/agent.mjs";
import { CONTENT, FORBIDDEN } from "./lib/coap.mjs";
import { ed25519Verify } from "./lib/crypto.mjs";
import { nowSeconds } from "./lib/owner.mjs";
import { noAgent } from "./lib/suite.mjs";
import { eventually, nodeClientMissing, requestMissing, startAgentOn, startNode } from "./lib/network.mjs";

const registered = (e) => e.path === "/register" && e.code === "2.05";
const alive = (e) => e.path === "/l";

// An agent bound to `address` and registered with a fresh node; skips the test when this build has
// no node client or no alive loop.
async function registeredAgent(t, { nodeOptions = {}, contract = {}, owners = [new Owner()], config = {} } = {}) {
  const node = await startNode(nodeOptions);
  const address = contract.address ?? contractAddress();
  const agent = await startAgentOn(node, { owners, contract: { address, ...contract }, config: { alive: "1s", ...config } });
  agent.address = address;
  agent.owners = owners;
  const missing = await nodeClientMissing(node);
  if (missing) return { skip: missing };
  await node.waitForRequest(registered, 30000, { what: "a registration" });
  return { node, agent, address };
}

test("alive: the observed address learnt, then signed; a refusal forgets it; the node reaches the device there; silence sends it back to registration", { skip: noAgent }, async (t) => {
  const owner = new Owner();
  const r = await registeredAgent(t, { owners: [owner] });
  if (r.skip) return t.skip(r.skip);
  const { node, agent, address } = r;
  const missing = await requestMissing(node, alive, 15000, 'the registered agent sent no "/l"', "alive loop");
  if (missing) return t.skip(missing);

  await t.test("the first alive carries only a=, the next a signature the node verifies", async () => {
    const first = node.requests("/l")[0];
    assert.deepEqual(Object.keys(first.query), ["a"]);
    assert.equal(first.query.a, address);
    assert.equal(first.code, "2.05");
    const signed = await node.waitForRequest((e) => alive(e) && e.query.sig !== undefined, 10000, { what: "a signed alive" });
    assert.equal(signed.signature, "verified");
    assert.equal(signed.code, "2.05");
    assert.equal(signed.peer, first.reply, "the device is seen from the address it was told");
  });

  await t.test("a \"/sync\" that the node sends to the observed address is answered there", async () => {
    const observed = node.requests("/l").at(-1).reply;
    const m = /^(.*):(\d+)$/.exec(observed);
    assert.notEqual(Number(m[2]), agent.port, "the alive socket is not the server's");
    const c = agent.contractFile();
    const reply = await node.sendSync({ host: m[1], port: Number(m[2]) }, { address, owner, regEpoch: c.regEpoch });
    assert.equal(reply.code, CONTENT, reply.text);
    assert.deepEqual(JSON.parse(reply.text), { re: String(c.regEpoch) });
  });

  await t.test("a refused alive clears the observed address: the next goes without a signature", async () => {
    const since = node.log.length;
    node.aliveRefusal = { code: FORBIDDEN, text: "who are you" };
    await node.waitForRequest((e) => alive(e) && e.code === "4.03", 10000, { since, what: "a refused alive" });
    node.aliveRefusal = null;
    const refused = node.log.findIndex((e, i) => i >= since && alive(e) && e.code === "4.03");
    const next = await node.waitForRequest((e) => alive(e) && e.code === "2.05", 10000, { since: refused + 1, what: "an alive after the refusal" });
    assert.equal(next.query.sig, undefined);
    await eventually(() => agent.log, (l) => /alive rejected \(code 131\)/.test(l), 5000, "the refusal logged");
    const signed = await node.waitForRequest((e) => alive(e) && e.query.sig !== undefined, 10000, { since: refused + 1, what: "a signed alive again" });
    assert.equal(signed.signature, "verified");
  });

  await t.test("three unanswered alives send the device back to \"/register\"", async () => {
    const since = node.log.length;
    node.silent.add("GET /l");
    const reg = await node.waitForRequest(registered, 60000, { since, what: "a second registration" });
    const unanswered = node.log.slice(since, node.log.indexOf(reg)).filter((e) => alive(e) && e.code === "none");
    assert.ok(unanswered.length >= 3, `${unanswered.length} unanswered alives before registering again`);
    assert.match(agent.log, /3 consecutive undelivered alives to .* returning for re-registration/);
    node.silent.delete("GET /l");
    await node.waitForRequest((e) => alive(e) && e.code === "2.05", 15000, { since: node.log.indexOf(reg), what: "alives after registering again" });
  });
});

test("relay: owner's command, info and sign come back signed through relay/result; failures are results and the loop goes on", { skip: noAgent }, async (t) => {
  const owner = new Owner();
  const r = await registeredAgent(t, { owners: [owner] });
  if (r.skip) return t.skip(r.skip);
  const { node, agent, address } = r;
  const missing = await requestMissing(node, "/relay/poll", 15000, 'the registered agent never polled "relay/poll"', "relay loop");
  if (missing) return t.skip(missing);
  const device = agent.device;
  const resultOf = async (id) => eventually(() => node.relayResults.find((x) => x.id === id), Boolean, 20000, `the result of ${id}`);

  await t.test("polls are signed by the device and held by the node", async () => {
    const polls = node.requests("/relay/poll");
    assert.ok(polls.every((e) => e.signature === "verified"), "every poll verified");
    assert.deepEqual(Object.keys(polls[0].query), ["a", "sig", "ts"]);
    const held = await node.waitForRequest((e) => e.path === "/relay/poll" && e.reply === "{}", 10000, { what: "an empty poll answered" });
    assert.ok(held.at - held.received >= 4500, `held ${held.at - held.received} ms`);
  });

  await t.test("a node that answers empty polls at once is polled about once a second, not in a loop", async () => {
    const before = node.log.length;
    node.relayHoldMs = 0;
    try {
      // Counted from the first poll answered at once; a busy machine can only make the polls come
      // slower, so the time that five of them take is a floor that a loop would break.
      const first = await node.waitForRequest((e) => e.path === "/relay/poll" && e.at - e.received < 1000, 30000, { since: before, what: "a poll answered at once" });
      const since = node.log.indexOf(first) + 1;
      const polls = () => node.log.slice(since).filter((e) => e.path === "/relay/poll");
      const five = await eventually(polls, (l) => l.length >= 5, 60000, "five more polls");
      const took = five[4].received - first.received;
      assert.ok(took >= 3500, `five polls after the first in ${took} ms`);
    } finally {
      node.relayHoldMs = 5000;
    }
  });

  await t.test("an owner's signed command runs once; its encrypted, signed output comes back", async () => {
    const cmd = owner.command({ text: "echo relayed; echo x >> ran.txt", device, receiver: address });
    const id = node.enqueueRelay(address, { path: "cmd", body: cmd });
    const res = await resultOf(id);
    assert.equal(res.code, 205, res.body);
    assert.equal(res.signature, "verified");
    assert.equal(res.address, address);
    assert.equal(owner.openReply(JSON.parse(res.body), { device, receiver: address }).toString(), "relayed\n");
    // The same command relayed again (a lost result, say) gets its first reply and does not run
    // a second time.
    const again = await resultOf(node.enqueueRelay(address, { path: "cmd", body: cmd }));
    assert.equal(again.code, 205, again.body);
    assert.equal(owner.openReply(JSON.parse(again.body), { device, receiver: address }).toString(), "relayed\n");
    const { readFileSync } = await import("node:fs");
    assert.equal(readFileSync(`${agent.dir}/ran.txt`, "utf8"), "x\n");
  });

  await t.test("info and sign the same way", async () => {
    const info = await resultOf(node.enqueueRelay(address, { path: "info", body: "" }));
    assert.equal(info.code, 205);
    assert.equal(info.body, JSON.stringify({ address, publicKey: device.publicHex }));
    const data = Buffer.from("sign me through the node");
    const sign = await resultOf(node.enqueueRelay(address, { path: "sign", body: owner.signRequest({ data, device, address }) }));
    assert.equal(sign.code, 205, sign.body);
    assert.ok(ed25519Verify(device.publicKey, data, Buffer.from(sign.body, "hex")), "the device signed the data");
  });

  await t.test("a failing request is a result with its code; the next poll still runs", async () => {
    const cases = [
      { why: "a command whose body does not decrypt fails in its handler", path: "cmd", body: owner.command({ text: "echo x", device, receiver: address, tamper: "before-signing" }), code: 500, text: /^command\.Execute: .+/ },
      { why: "not JSON", path: "cmd", body: "{not json", code: 400 },
      { why: "the path with a slash", path: "/cmd", body: "", code: 404, text: /^unknown relay path: \/cmd$/ },
      { why: "a signing request without its members", path: "sign", body: { b: "x" }, code: (c) => c >= 400 && c < 500 },
    ];
    for (const c of cases) {
      const res = await resultOf(node.enqueueRelay(address, c));
      assert.ok(typeof c.code === "function" ? c.code(res.code) : res.code === c.code, `${c.why}: code ${res.code} (${res.body})`);
      if (c.text) assert.match(res.body, c.text, c.why);
      assert.equal(res.signature, "verified");
    }
    const info = await resultOf(node.enqueueRelay(address, { path: "info", body: "" }));
    assert.equal(info.code, 205);
    assert.equal(agent.exit, null, "the agent still runs");
  });
});

// Each case starts an agent whose contract file already holds a tariff and a paid-until time. The
// charge loop ticks once a minute; its first tick may come before the node endpoint is known, so the
// cases wait for the second one, all at once.
test("charge: due when the paid period runs out, not before; the node checks envelope and signature", { skip: noAgent }, async (t) => {
  const period = 86400;
  const quarter = period / 4;
  const node = await startNode({ initialSeqno: 40 });
  const tariff = (now, validUntil) => ({
    group: "dev", tariffFee: "1000000000", tariffPeriod: period, tariffProfitShare: 30, tariffValidUntil: validUntil ?? now + 86400,
    tariffMinBalance: "50000000", tariffSignature: node.nodeKey.sign(Buffer.from("dev tariff")).toString("base64"), nodeIpPort: node.ipPort,
  });
  const cases = [
    { name: "paid period over an hour ago", paidUntil: (n) => n - 3600, due: true, next: (n) => n + period },
    { name: "inside the last quarter", paidUntil: (n) => n + quarter - 600, due: true, next: (n, p) => p + period },
    { name: "just outside the last quarter", paidUntil: (n) => n + quarter + 120, due: false },
    { name: "a day ahead", paidUntil: (n) => n + period, due: false },
    { name: "due, but the tariff expired", paidUntil: (n) => n - 60, validUntil: (n) => n - 10, due: false, log: /cached tariff expired/ },
  ];
  const now = nowSeconds();
  const runs = await Promise.all(cases.map(async (c) => {
    const address = contractAddress();
    const paidUntil = c.paidUntil(now);
    const agent = await startAgentOn(node, { contract: { address, paidUntil, ...tariff(now, c.validUntil?.(now)) } });
    return { c, agent, address, paidUntil };
  }));
  const missing = await nodeClientMissing(node);
  if (missing) return t.skip(missing);
  try {
    await eventually(() => runs.every((r) => /ChargeLoop: starting/.test(r.agent.log)), Boolean, 10000, "the charge loops");
  } catch {
    return t.skip('not every agent logged "ChargeLoop: starting" within 10 s: this build has no charge loop');
  }
  await eventually(() => node.charges.length, (n) => n >= cases.filter((c) => c.due).length, 80000, "the due charges");
  // The ticks of the agents that are not due came with those of the others (same minute, +- a few s).
  await new Promise((r) => setTimeout(r, 3000));

  for (const { c, agent, address, paidUntil } of runs) {
    await t.test(c.name, async () => {
      const mine = node.charges.filter((x) => x.address === address);
      if (!c.due) {
        assert.equal(mine.length, 0, "no charge");
        assert.equal(agent.contractFile().paidUntil, paidUntil, "paidUntil unchanged");
        if (c.log) await eventually(() => agent.log, (l) => c.log.test(l), 5000, String(c.log));
        return;
      }
      assert.equal(mine.length, 1, "one charge");
      const ch = mine[0];
      const e = node.requests("/device/charge").find((x) => JSON.parse(x.body).a === address);
      assert.equal(e.code, "2.05", e.reply);
      assert.equal(e.checks.charge.signature, "verified");
      assert.deepEqual(Object.keys(JSON.parse(e.body)), ["a", "k", "q", "s", "sn", "tf", "vu"]);
      assert.deepEqual(ch.tariff, { fee: "1000000000", minBalance: "50000000", period, profitShare: 30, signature: tariff(now).tariffSignature, validUntil: now + 86400 });
      assert.ok(Math.abs(Number(ch.queryId) - nowSeconds()) < 60 && Math.abs(ch.validUntil - nowSeconds() - 300) < 60);
      const want = c.next(Number(ch.queryId), paidUntil);
      await eventually(() => agent.contractFile().paidUntil, (p) => p === want, 5000, "paidUntil advanced by one period");
    });
  }
});
