// The development node on its own, against the suite's client playing the device: its signed
// message checks against the @ton/core fixture, and every request a device makes of a master and a
// node. Runs without an agent.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Address, Cell, beginCell } from "@ton/core";
import { BAD_REQUEST, CONTENT, FORBIDDEN, NOT_FOUND, POST, UNAUTHORIZED } from "./lib/coap.mjs";
import { ed25519Verify, hex, sha256, unb64 } from "./lib/crypto.mjs";
import { DeviceClient } from "./lib/device.mjs";
import { DeviceIdentity, Owner, minuteStamp, nowSeconds } from "./lib/owner.mjs";
import { CoapServer } from "./lib/server.mjs";
import { clientHandshake } from "./lib/secure.mjs";
import { assertReply, sessionOption } from "./lib/suite.mjs";
import { CONFLICT, CONFLICT_TEXT, DevNode, NOT_FOUND_TEXT, randomAddress } from "./devnode/node.mjs";
import { MessageError, OP, checkSigned } from "./devnode/messages.mjs";
import { ProofChain } from "./devnode/chain.mjs";
import { validatorSetOfBlock } from "../ton/gen/ton_blocks.mjs";

const fixture = JSON.parse(readFileSync(new URL("../ton/fixtures/messages.json", import.meta.url), "utf8"));

// A fixture case as the device puts it into JSON for the node.
function wireForm(c) {
  const m = { a: c.contract, k: c.publicKey, sn: c.seqno, vu: c.validUntil, s: c.signature };
  if (c.kind === "setNode") m.n = c.nodeAddress;
  if (c.kind === "registerInfo") Object.assign(m, { dt: c.dtype, ver: c.version });
  if (c.kind === "reportStart") m.ver = c.version;
  if (c.kind === "charge") Object.assign(m, { q: c.queryId, tf: c.tariff });
  return m;
}

test("signed messages: the node accepts what @ton/core signed and refuses any change", async (t) => {
  await t.test("every fixture message verifies, with the fixture's envelope hash", () => {
    assert.equal(new Set(fixture.messages.map((c) => c.kind)).size, 4);
    for (const c of fixture.messages) {
      const r = checkSigned(c.kind, wireForm(c));
      assert.equal(r.hash.toString("hex"), c.envelopeHash, `${c.kind} ${c.contract}`);
    }
  });

  await t.test("a change to any signed member breaks the signature; malformed members are named", () => {
    const pick = (kind) => wireForm(fixture.messages.find((c) => c.kind === kind && c.seqno === "7"));
    const flip = (s) => { const b = unb64(s); b[10] ^= 1; return b.toString("base64"); };
    const other = randomAddress();
    const cases = [
      ["setNode", { sn: "8" }, /signature does not verify/],
      ["setNode", { vu: pick("setNode").vu + 1 }, /signature does not verify/],
      ["setNode", { n: other }, /signature does not verify/],
      ["setNode", { a: other }, /signature does not verify/],
      ["setNode", { s: flip(pick("setNode").s) }, /signature does not verify/],
      ["registerInfo", { dt: "other" }, /signature does not verify/],
      ["registerInfo", { ver: "9.9" }, /signature does not verify/],
      ["reportStart", { ver: "x" }, /signature does not verify/],
      ["charge", { q: "1" }, /signature does not verify/],
      ["charge", { tf: { ...pick("charge").tf, period: 1 } }, /signature does not verify/],
      ["setNode", { sn: 8 }, /"sn" must be a decimal string/],
      ["setNode", { sn: "-1" }, /"sn" must be a decimal string/],
      ["setNode", { sn: (1n << 64n).toString() }, /"sn" out of range/],
      ["setNode", { vu: "1" }, /"vu" must be an unsigned 32-bit number/],
      ["setNode", { k: "AB".repeat(32) }, /"k" must be 64 lower-case hex digits/],
      ["setNode", { s: "c2ln" }, /"s" must be the base64 of 64 bytes/],
      ["setNode", { n: "nonsense" }, /"n" is not a contract address/],
      ["charge", { tf: "cheap" }, /"tf" must be an object/],
      ["charge", { tf: { ...pick("charge").tf, fee: "1e9" } }, /"tf.fee" must be a decimal string/],
    ];
    for (const [kind, change, want] of cases) {
      const m = { ...pick(kind), ...change };
      assert.throws(() => checkSigned(kind, m), (e) => e instanceof MessageError && want.test(e.message), `${kind} ${JSON.stringify(change)}`);
    }
  });
});

// The device's side of the signed messages, written out for these tests.
function signed(kind, device, { a, sn, vu = nowSeconds() + 300, ...fields }) {
  const text = (t) => beginCell().storeBuffer(Buffer.from(t)).endCell();
  const body = kind === "setNode"
    ? beginCell().storeUint(OP.setNode, 32).storeAddress(Address.parse(fields.n)).endCell()
    : beginCell().storeUint(OP.registerInfo, 32).storeRef(text(fields.dt)).storeRef(text(fields.ver)).endCell();
  const terms = beginCell().storeUint(BigInt(sn), 64).storeUint(vu, 32).storeBuffer(body.hash());
  const env = beginCell().storeAddress(Address.parse(a)).storeBuffer(device.publicKey).storeRef(terms).endCell();
  return { a, ...fields, k: device.publicHex, sn: String(sn), vu, s: device.sign(env.hash()).toString("base64") };
}

let node, client;
before(async () => {
  node = await new DevNode({ initialSeqno: 40, balance: "12.75" }).start();
  client = await DeviceClient.connect(node.server.peer, { transport: "secure" });
});
after(() => { client?.close(); node?.stop(); });

const getJson = async (path, query = []) => {
  const r = await client.get(path, { query });
  assertReply(r, CONTENT, undefined, `GET ${path}:`);
  return r.json();
};

test("master and node: node list, timing, sequence number, balance, state proof", async () => {
  assert.deepEqual(await getJson("/endpoints"), [{ ip_port: node.ipPort, address: node.address }]);
  node.endpoints = [{ ip_port: "127.0.0.1:9" }, "self"];
  assert.deepEqual(await getJson("/endpoints"), [{ ip_port: "127.0.0.1:9" }, { ip_port: node.ipPort, address: node.address }]);
  node.endpoints = null;
  assert.equal((await getJson("/info")).address, node.address);

  const address = randomAddress();
  assert.deepEqual(await getJson("/device/seqno", [`a=${address}`]), { sn: "40" });
  assertReply(await client.get("/device/seqno", { query: ["a=0:12"] }), BAD_REQUEST, "a is not a contract address");
  assertReply(await client.get("/balance", { query: [`address=${address}`] }), CONTENT, "12.75");
  node.setBalance(address, "0.5");
  assertReply(await client.get("/balance", { query: [`address=${address}`] }), CONTENT, "0.5");
  assertReply(await client.get("/device/info", { query: [`address=${address}`] }), NOT_FOUND, "device not found");
  assertReply(await client.get("/state-proof", { query: [`a=${address}`] }), CONTENT, "");
  assertReply(await client.get("/nothing"), NOT_FOUND);
  const logged = node.requests("/device/seqno");
  assert.deepEqual(logged.map((e) => e.code), ["2.05", "4.00"]);
  assert.equal(logged[0].query.a, address);
});

test("pairing: a code per device, conflicts, binding and forgotten codes", async () => {
  const device = new DeviceIdentity(), rival = new DeviceIdentity();
  const offer = (who, code, extra = {}) => client.post("/device/pairing", { k: who.publicHex, n: hex(who.naclPublic), code, ...extra });
  const poll = (who) => client.get("/device/pairing", { query: [`k=${who.publicHex}`] });

  assertReply(await poll(device), NOT_FOUND, NOT_FOUND_TEXT, "before any offer:");
  assertReply(await offer(device, "00042", { nm: "kitchen", t: "e2e", ver: "1.0" }), CONTENT, JSON.stringify({ s: "pending" }));
  assert.deepEqual(node.pairings.get("00042"), { ...node.pairings.get("00042"), k: device.publicHex, nm: "kitchen", t: "e2e", boundTo: null });
  const conflict = await offer(rival, "00042");
  assert.equal(conflict.code, CONFLICT);
  assert.equal(conflict.text, CONFLICT_TEXT);

  node.conflictNext(2, "409 Conflict");
  for (const code of ["11111", "22222"]) assertReply(await offer(rival, code), CONFLICT, "409 Conflict");
  assertReply(await offer(rival, "33333"), CONTENT, JSON.stringify({ s: "pending" }));
  assert.equal(node.pairings.has("11111"), false);

  for (const [what, body] of [["short code", { code: "123" }], ["code as a number", { code: 12345 }], ["no nacl key", { n: undefined }], ["name as a number", { nm: 5 }]]) {
    const r = await client.post("/device/pairing", { k: device.publicHex, n: hex(device.naclPublic), code: "54321", ...body });
    assertReply(r, BAD_REQUEST, /.+/, `${what}:`);
  }

  assertReply(await poll(device), CONTENT, JSON.stringify({ s: "pending" }));
  const address = randomAddress();
  assert.throws(() => node.bind("99999", address), /no pairing code 99999/);
  node.bind("00042", address);
  assertReply(await poll(device), CONTENT, JSON.stringify({ s: "bound", a: address }));
  assertReply(await offer(device, "77777"), CONTENT, JSON.stringify({ s: "bound", a: address }), "a bound device offering again:");
  assert.throws(() => node.bind("00042"), /already bound/);

  const known = new DeviceIdentity(), preBound = node.bindDevice(known.publicHex);
  assertReply(await offer(known, "86420"), CONTENT, JSON.stringify({ s: "bound", a: preBound }), "bound by key:");
  assert.equal(node.pairings.has("86420"), false);

  node.forget("33333");
  assertReply(await poll(rival), NOT_FOUND, NOT_FOUND_TEXT, "forgotten:");
  const expiring = await new DevNode({ codeLifetimeMs: 0 }).start();
  try {
    const c = await DeviceClient.connect(expiring.server.peer, { transport: "secure" });
    await c.post("/device/pairing", { k: rival.publicHex, n: hex(rival.naclPublic), code: "12345" });
    await new Promise((r) => setTimeout(r, 5));
    assertReply(await c.get("/device/pairing", { query: [`k=${rival.publicHex}`] }), NOT_FOUND, NOT_FOUND_TEXT, "expired:");
    c.close();
  } finally {
    expiring.stop();
  }
});

test("registration: signed SetNode and RegisterInfo checked before the node answers", async (t) => {
  const device = new DeviceIdentity();
  const a = randomAddress();
  const base = () => ({ a, k: device.publicHex, n: hex(device.naclPublic), re: "1" });
  const register = (body, query = [`a=${a}`]) => client.request(POST, "/register", { payload: JSON.stringify(body), query });
  const sx = (sn, o = {}) => signed("setNode", device, { a, n: node.address, sn, ...o });
  const ri = (sn, o = {}) => signed("registerInfo", device, { a, dt: "e2e", ver: "1.2.3", sn, ...o });
  const stranger = new DeviceIdentity();
  const seqno = () => node.seqnoOf(a);

  await t.test("refusals leave the contract's sequence number alone", async () => {
    const n = seqno();
    const cases = [
      ["SetNode one ahead", { sx: sx(n + 1n) }, /setNode: seqno 41 where the contract expects 40/],
      ["SetNode without the RegisterInfo before it", { sx: sx(n + 1n), ri: undefined }, /expects 40/],
      ["RegisterInfo and SetNode with one seqno", { ri: ri(n), sx: sx(n) }, /setNode: seqno 40 where the contract expects 41/],
      ["SetNode naming another node", { sx: signed("setNode", device, { a, n: randomAddress(), sn: n }) }, /setNode: names another node/],
      ["SetNode signed by another key", { sx: { ...signed("setNode", stranger, { a, n: node.address, sn: n }) } }, /signed with another key/],
      ["SetNode for another contract", { sx: signed("setNode", device, { a: randomAddress(), n: node.address, sn: n }) }, /signed for another contract/],
      ["expired RegisterInfo", { ri: ri(n, { vu: nowSeconds() - 1 }) }, /registerInfo: expired/],
      ["RegisterInfo with a changed version", { ri: { ...ri(n), ver: "6.6.6" } }, /registerInfo: signature does not verify/],
      ["epoch as a number", { re: 1 }, /"re" must be a decimal string/],
      ["no nacl key", { n: undefined }, /"n" must be 64/],
    ];
    for (const [what, change, want] of cases) assertReply(await register({ ...base(), ...change }), BAD_REQUEST, want, `${what}:`);
    assertReply(await register({ ...base(), a: randomAddress() }), BAD_REQUEST, "query and body name different contracts");
    assert.equal(seqno(), n);
    assert.equal(node.devices.has(device.publicHex), false);
  });

  await t.test("RegisterInfo at n and SetNode at n + 1: committed, and the contract moves past both", async () => {
    const n = seqno();
    const r = await register({ ...base(), ri: ri(n), sx: sx(n + 1n) });
    assertReply(r, CONTENT, JSON.stringify({ n: node.address, riCommitted: true, a }));
    assert.equal(seqno(), n + 2n);
    const e = node.requests("/register").at(-1);
    assert.deepEqual(Object.keys(e.checks), ["registerInfo", "setNode"]);
    assert.equal(e.checks.setNode.signature, "verified");
    assert.deepEqual(node.devices.get(device.publicHex).stamped, { dtype: "e2e", version: "1.2.3", committed: true });
    const info = await getJson("/device/info", [`address=${a}`]);
    assert.equal(info.regEpoch, "1");
  });

  await t.test("a withheld commit answers riCommitted false; SetNode alone is never committed", async () => {
    node.withheldCommits = 1;
    let n = seqno();
    assert.equal((await register({ ...base(), re: "2", ri: ri(n), sx: sx(n + 1n) })).json().riCommitted, false);
    n = seqno();
    assert.equal((await register({ ...base(), re: "3", ri: ri(n), sx: sx(n + 1n) })).json().riCommitted, true);
    n = seqno();
    assert.equal((await register({ ...base(), re: "4", sx: sx(n) })).json().riCommitted, false);
    assert.equal(node.devices.get(device.publicHex).registrations, 4);
  });

  await t.test("a device without an address registers unsigned and learns its address from its binding", async () => {
    const fresh = new DeviceIdentity();
    const body = { k: fresh.publicHex, n: hex(fresh.naclPublic), re: "1" };
    assertReply(await register(body, []), CONTENT, JSON.stringify({ n: node.address, riCommitted: false }));
    assertReply(await register({ ...body, sx: sx(0n) }, []), BAD_REQUEST, /signed message without a contract address/);
    await client.post("/device/pairing", { k: fresh.publicHex, n: hex(fresh.naclPublic), code: "24680" });
    const bound = randomAddress();
    node.bind("24680", bound);
    assert.equal((await register(body, [])).json().a, bound);
  });

  await t.test("a refusing node answers what it was told to", async () => {
    node.registerRefusal = { code: BAD_REQUEST, text: "registrations closed" };
    assertReply(await register(base()), BAD_REQUEST, "registrations closed");
    node.registerRefusal = null;
  });

  await t.test("alive: the observed address, then a signature over it", async () => {
    const r = await client.get("/l", { query: [`a=${a}`] });
    assertReply(r, CONTENT, `127.0.0.1:${client.ep.port}`);
    const sig = hex(device.sign(sha256(Buffer.from(a + r.text))));
    assertReply(await client.get("/l", { query: [`a=${a}`, `sig=${sig}`] }), CONTENT, r.text);
    assert.equal(node.requests("/l").at(-1).signature, "verified");
    const forged = hex(stranger.sign(sha256(Buffer.from(a + r.text))));
    assertReply(await client.get("/l", { query: [`a=${a}`, `sig=${forged}`] }), FORBIDDEN, "bad alive signature");
    assertReply(await client.get("/l", { query: [`a=${randomAddress()}`] }), NOT_FOUND, "device not registered");
    node.aliveRefusal = { code: FORBIDDEN, text: "unknown to this node" };
    assertReply(await client.get("/l", { query: [`a=${a}`] }), FORBIDDEN, "unknown to this node");
    node.aliveRefusal = null;
  });

  await t.test("events: the signed start report moves the contract's seqno; local events need the device's signature", async () => {
    const n = seqno();
    const text = (v) => beginCell().storeBuffer(Buffer.from(v)).endCell();
    const body = beginCell().storeUint(OP.reportStart, 32).storeRef(text("1.2.3")).endCell();
    const vu = nowSeconds() + 300;
    const terms = beginCell().storeUint(n, 64).storeUint(vu, 32).storeBuffer(body.hash());
    const env = beginCell().storeAddress(Address.parse(a)).storeBuffer(device.publicKey).storeRef(terms).endCell();
    const start = { a, ev: "start", k: device.publicHex, s: device.sign(env.hash()).toString("base64"), sn: String(n), ver: "1.2.3", vu };
    assertReply(await client.post("/event", { ...start, ver: "1.2.4" }), BAD_REQUEST, /reportStart: signature does not verify/);
    assertReply(await client.post("/event", start), CONTENT, "{}");
    assert.equal(seqno(), n + 1n);
    assertReply(await client.post("/event", start), BAD_REQUEST, /seqno \d+ where the contract expects/, "the same report again:");

    const ts = String(nowSeconds());
    const local = { address: a, data: { door: "open" }, ev: "door", name: "door", ts, sig: hex(device.sign(sha256(Buffer.from(a + ts + "door")))) };
    assertReply(await client.post("/event", local), CONTENT, "{}");
    assertReply(await client.post("/event", { ...local, name: "window" }), FORBIDDEN, "bad event signature");
    assertReply(await client.post("/event", { ...local, address: randomAddress() }), NOT_FOUND, "device not registered");
    assert.deepEqual(node.events.map((e) => e.ev), ["start", "door"]);
    assert.deepEqual(node.events[1].data, { door: "open" });
  });

  await t.test("relay: polls and results signed by the device; queued requests come out once, in order; an empty poll is held", async () => {
    const signedPoll = (who = device) => {
      const ts = String(nowSeconds());
      return [`a=${a}`, `sig=${hex(who.sign(sha256(Buffer.from(a + ts))))}`, `ts=${ts}`];
    };
    const ids = [node.enqueueRelay(a, { path: "info", body: "" }), node.enqueueRelay(a, { path: "cmd", body: { x: 1 } })];
    const polled = [await getJson("/relay/poll", signedPoll()), await getJson("/relay/poll", signedPoll())];
    assert.deepEqual(polled.map((p) => p.id), ids);
    assert.deepEqual(polled[1], { id: ids[1], path: "cmd", body: '{"x":1}' });
    assertReply(await client.get("/relay/poll", { query: signedPoll(stranger) }), FORBIDDEN, "bad relay poll signature");

    // Held: an empty queue answers "{}" after the hold, or the request enqueued meanwhile at once.
    node.relayHoldMs = 300;
    let t0 = Date.now();
    assert.deepEqual(await getJson("/relay/poll", signedPoll()), {});
    assert.ok(Date.now() - t0 >= 250, "an empty poll is held");
    // A hold far longer than any busy machine's delay, so that an answer before it ends can only
    // have come from the request enqueued meanwhile.
    node.relayHoldMs = 120000;
    t0 = Date.now();
    const held = getJson("/relay/poll", signedPoll());
    setTimeout(() => node.enqueueRelay(a, { path: "sign", body: "{}" }), 200);
    assert.equal((await held).path, "sign");
    assert.ok(Date.now() - t0 < 60000, "a held poll is answered when a request arrives");
    assert.equal(node.requests("/relay/poll").filter((e) => e.code === "2.05").length, 4, "a held poll is logged once, answered");

    const ts = String(nowSeconds());
    const result = { address: a, body: "ok", code: 205, id: ids[0], sig: hex(device.sign(sha256(Buffer.from(a + ids[0] + ts)))), ts };
    assertReply(await client.post("/relay/result", result), CONTENT, "{}");
    assertReply(await client.post("/relay/result", { ...result, id: ids[1] }), FORBIDDEN, "bad relay result signature");
    assertReply(await client.post("/relay/result", { ...result, code: "205" }), BAD_REQUEST, '"code" must be an integer');
    assert.deepEqual(node.relayResults, [{ ...result, signature: "verified" }]);
  });
});

test("a hello forged from one device port replaces the node's session with that port only, until the port says hello", async () => {
  const forgedPort = await DeviceClient.connect(node.server.peer, { transport: "secure" });
  after(() => forgedPort.close());
  assertReply(await forgedPort.get("/info"), CONTENT);
  node.forgedHelloFrom(`127.0.0.1:${forgedPort.ep.port}`);
  const refused = await forgedPort.get("/info");
  assertReply(refused, UNAUTHORIZED);
  assert.equal(sessionOption(refused).expired, 1);
  assertReply(await client.get("/info"), CONTENT, undefined, "the other port:");
  forgedPort.session = (await clientHandshake(forgedPort.ep, node.server.peer)).session;
  assertReply(await forgedPort.get("/info"), CONTENT, undefined, "after a new hello:");
});

test("node-signed /sync and /charge-nudge reach the device with the node's minute stamp", async () => {
  const device = new CoapServer();
  await device.open();
  after(() => device.close());
  const got = [];
  for (const path of ["/sync", "/charge-nudge"]) device.route(POST, path, (req) => { got.push(JSON.parse(req.payload.toString())); return { code: CONTENT, payload: '{"re":"3"}' }; });
  const owner = new Owner();
  const address = randomAddress();
  const r = await node.sendSync(device.peer, { address, owner, regEpoch: 3 });
  assertReply(r, CONTENT, '{"re":"3"}');
  await node.sendChargeNudge(device.peer, { address, paidUntil: 1234 });
  const [sync, nudge] = got;
  const stampOk = (b) => [0, 60].some((d) => ed25519Verify(node.nodeKey.publicKey, Buffer.from(minuteStamp(nowSeconds() - d)), unb64(b.signature)));
  assert.ok(stampOk(sync) && stampOk(nudge));
  assert.equal(sync.nodePubKey, node.nodeKey.publicHex);
  assert.equal(sync.oas, owner.nodePinSignature({ address, nodePubKey: node.nodeKey.publicHex, regEpoch: 3 }));
  assert.equal(nudge.paidUntil, 1234);
  assert.equal(unb64(nudge.tariff.signature).length, 64);
  assert.deepEqual(node.requests("/sync").map((e) => [e.direction, e.code]), [["to-device", "2.05"]]);
});

test("command line: a code bound after the given delay, typed commands, steps printed", async () => {
  const dir = mkdtempSync(join(tmpdir(), "corvane-devnode-"));
  const ready = join(dir, "ready");
  const bindTo = randomAddress();
  const cli = spawn(process.execPath, [new URL("./devnode/cli.mjs", import.meta.url).pathname, "--port", "0", "--bind-after", "1", "--bind-to", bindTo, "--ready-file", ready, "--anchor-out", join(dir, "anchor.json")], { stdio: ["pipe", "pipe", "pipe"] });
  let out = "";
  cli.stdout.on("data", (d) => { out += d; });
  cli.stderr.on("data", (d) => { out += d; });
  const closed = new Promise((r) => cli.on("close", r));
  const waitUntil = async (cond, what) => {
    for (let i = 0; i < 100 && !cond(); i++) await new Promise((r) => setTimeout(r, 100));
    assert.ok(cond(), `${what}; output:\n${out}`);
  };
  let c;
  try {
    await waitUntil(() => existsSync(ready) && readFileSync(ready, "utf8").includes(":"), "the node came up");
    const [host, port] = readFileSync(ready, "utf8").trim().split(":");
    c = await DeviceClient.connect({ host, port: Number(port) }, { transport: "secure" });
    const device = new DeviceIdentity(), other = new DeviceIdentity();
    const poll = (who) => c.get("/device/pairing", { query: [`k=${who.publicHex}`] });
    assertReply(await c.post("/device/pairing", { k: device.publicHex, n: hex(device.naclPublic), code: "13579" }), CONTENT);
    await waitUntil(() => out.includes(`code 13579 bound to ${bindTo}`), "auto-bound");
    assertReply(await poll(device), CONTENT, JSON.stringify({ s: "bound", a: bindTo }));
    assert.match(out, /pairing code 13579 offered by device [0-9a-f]{8}/);

    await c.post("/device/pairing", { k: other.publicHex, n: hex(other.naclPublic), code: "24680" });
    cli.stdin.write("forget 24680\ncodes\n");
    await waitUntil(() => out.includes("code 24680 forgotten"), "forgotten");
    assertReply(await poll(other), NOT_FOUND, NOT_FOUND_TEXT);
    await waitUntil(() => out.includes(`code 13579: device ${device.publicHex.slice(0, 8)}… bound to ${bindTo}`), "the codes listed");

    // The chain's anchor is written for the operator; alives can be muted and refused by hand.
    const anchor = JSON.parse(readFileSync(join(dir, "anchor.json"), "utf8"));
    assert.equal(anchor.block_id.seqno, 1000);
    assert.ok(anchor.configProof.length > 100);
    cli.stdin.write("alive refuse\nrotate\nlock on\n");
    await waitUntil(() => out.includes("validators rotated: key block 1100") && out.includes("the next bundles carry lock on"), "rotated, locked");
    } finally {
    c?.close();
    cli.kill("SIGTERM");
    await closed;
    rmSync(dir, { recursive: true, force: true });
  }
});

test("the node's chain: the anchor proves its first validator set; bundles name newer blocks, proved from the key block asked for", async () => {
  const chain = new ProofChain({ label: "devnode unit" });
  const anchor = chain.anchorFile(0);
  const proof = Cell.fromBoc(Buffer.from(anchor.configProof, "base64"))[0];
  assert.equal(hex(proof.refs[0].hash(0)), anchor.block_id.root_hash, "the proof is bound to the key block");
  const set = validatorSetOfBlock(proof.refs[0]);
  assert.deepEqual(set.validators.map((v) => hex(v.publicKey)), chain.first.set.set.validators.map((v) => hex(v.publicKey)));

  const checkpointOf = (id) => `${id.wc}:${id.shard}:${id.seqno}:${id.root_hash}:${id.file_hash}`;
  const address = `-1:${"5a".repeat(32)}`;
  const contract = { deviceKey: "11".repeat(32), lock: true };
  const b1 = chain.bundle({ address, nodeAddress: randomAddress(), contract });
  const k1 = chain.rotate();
  assert.equal(chain.keyIndexOf(checkpointOf(k1)), 1);
  assert.equal(chain.keyIndexOf(checkpointOf({ ...k1, root_hash: "00".repeat(32) })), -1, "a pinned block of another chain");
  assert.equal(chain.keyIndexOf("not a checkpoint"), -1);
  const b2 = chain.bundle({ address, nodeAddress: randomAddress(), contract, fromIndex: 1 });
  assert.ok(b2.master_block_id.seqno > k1.seqno && k1.seqno > b1.master_block_id.seqno);
  assert.ok(BigInt(b2.last_tx_lt) > BigInt(b1.last_tx_lt));
  assert.equal(b2.contract_address, address);
});
