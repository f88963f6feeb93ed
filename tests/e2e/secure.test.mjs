// The security layer seen from outside: the suite handshakes with the device (client role) and
// lets the device handshake with it as a node (server role), and checks what the device does with
// clear, unopenable and foreign messages.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { startDevice } from "./lib/agent.mjs";
import { ACK, CON, CONTENT, GET, OPT, UNAUTHORIZED, opt, readUint, uintBytes } from "./lib/coap.mjs";
import { DeviceClient } from "./lib/device.mjs";
import { UdpEndpoint, newToken, takeMid } from "./lib/endpoint.mjs";
import { KeyPair, SecureSession, clientHandshake, isSealed, uriText } from "./lib/secure.mjs";
import { CoapServer } from "./lib/server.mjs";
import { assertReply, deviceWithClient, noAgent, sessionOption } from "./lib/suite.mjs";

const CLEAR_AGENT = "the agent speaks CoAP in the clear (no security layer in this build)";

test("security layer, client role", { skip: noAgent }, async (t) => {
  const { agent, client, owner, device, address } = await deviceWithClient();
  if (!client.secure) { t.skip(CLEAR_AGENT); return; }
  const runCmd = (c, text) => c.post("/cmd", JSON.stringify(owner.command({ text, device, receiver: address })));

  await t.test("the hello reply carries the device's static key; a repeated hello gets the same bytes", async () => {
    const ep = await new UdpEndpoint().open();
    t.after(() => ep.close());
    const keys = new KeyPair();
    const hello = { type: CON, code: GET, mid: takeMid(), token: newToken(), options: [[OPT.HANDSHAKE_TYPE, Buffer.from([1])]], payload: keys.publicKey };
    const raws = [];
    for (let i = 0; i < 2; i++) {
      ep.send(hello, agent.peer);
      const { m, raw } = await ep.waitFor((m) => m.type === ACK && m.mid === hello.mid, 5000, "the hello reply");
      raws.push(raw);
      assert.equal(m.code, CONTENT);
      assert.ok(m.token.equals(hello.token));
      assert.equal(readUint(opt(m, OPT.HANDSHAKE_TYPE)), 2);
      assert.ok(!isSealed(m));
      assert.deepEqual(m.payload, device.naclPublic, "the device's X25519 key is the key file's public_nacl");
    }
    assert.deepEqual(raws[1], raws[0]);
  });

  await t.test("sealed GET and POST: requests and replies travel sealed and open", async () => {
    const seen = [];
    const untap = client.ep.tap((m) => seen.push(m));
    const info = await client.get("/info");
    assertReply(info, CONTENT, JSON.stringify({ address, publicKey: device.publicHex }));
    const r = await runCmd(client, "echo sealed");
    assertReply(r, CONTENT);
    assert.equal(owner.openReply(r.json(), { device, receiver: address }).toString(), "sealed\n");
    untap();
    const replies = seen.filter((m) => m.type === ACK && m.payload.length > 0);
    assert.ok(replies.length >= 2, `saw ${replies.length} replies`);
    for (const m of replies) {
      assert.ok(isSealed(m), "a reply with payload is marked sealed");
      assert.ok(!m.payload.toString().includes(address), "the reply payload is not in the clear");
    }
  });

  await t.test("a request in the clear is answered 4.01 Session-Not-Found and reaches no resource", async () => {
    const clear = await DeviceClient.connect(agent.peer, { transport: "clear" });
    t.after(() => clear.close());
    const cmd = owner.command({ text: "echo once", device, receiver: address });
    for (const r of [await clear.get("/info"), await clear.post("/cmd", JSON.stringify(cmd))]) {
      assertReply(r, UNAUTHORIZED);
      assert.deepEqual(sessionOption(r), { notFound: 1, expired: undefined });
    }
    // the clear copy never reached the handler: the sealed one is not a replay
    assertReply(await client.post("/cmd", JSON.stringify(cmd)), CONTENT);
  });

  await t.test("a sealed request from a peer without a session is answered 4.01 Session-Not-Found", async () => {
    const stranger = new DeviceClient(await new UdpEndpoint().open(), agent.peer, new SecureSession("client", new KeyPair().secret, device.naclPublic));
    t.after(() => stranger.close());
    const r = await stranger.get("/info");
    assertReply(r, UNAUTHORIZED);
    assert.deepEqual(sessionOption(r), { notFound: 1, expired: undefined });
  });

  await t.test("a flipped bit or a too short seal is answered 4.01 Session-Expired and runs nothing", async () => {
    const cmd = owner.command({ text: "echo x", device, receiver: address });
    const flip = (where) => (m) => {
      const c = { ...m, payload: Buffer.from(m.payload), options: m.options.map(([n, v]) => [n, Buffer.from(v)]) };
      if (where === "payload") c.payload[5] ^= 0x10;
      if (where === "uri") c.options.find(([n]) => n === OPT.COAPS_URI)[1][0] ^= 0x01;
      if (where === "tag") c.payload[c.payload.length - 1] ^= 0x80;
      if (where === "short") c.payload = c.payload.subarray(0, 12);
      return c;
    };
    for (const where of ["payload", "uri", "tag", "short"]) {
      const r = await client.post("/cmd", JSON.stringify(cmd), { mutate: flip(where) });
      assertReply(r, UNAUTHORIZED, undefined, `${where}:`);
      assert.deepEqual(sessionOption(r), { notFound: undefined, expired: 1 }, where);
    }
    // nothing ran, and the session still serves
    assertReply(await client.post("/cmd", JSON.stringify(cmd)), CONTENT);
  });

  await t.test("a new hello from the same peer under its own key starts the session over; under another key it is dropped", async () => {
    const c = await DeviceClient.connect(agent.peer);
    t.after(() => c.close());
    assertReply(await c.get("/info"), CONTENT);
    const again = await clientHandshake(c.ep, agent.peer, c.handshake.keys);
    c.session = again.session;
    assertReply(await c.get("/info"), CONTENT);
    // Anyone can send from this address and port: a hello under a key of someone else's gets no
    // reply, and the session it was aimed at serves on.
    await assert.rejects(clientHandshake(c.ep, agent.peer, new KeyPair(), { timeoutMs: 3000, shortOfSchedule: true }), /hello reply/);
    assertReply(await c.get("/info"), CONTENT, undefined, "the session after a hello under another key:");
  });

  await t.test("a clear reply injected for a sealed block of a long reply is ignored", async () => {
    let arrivals = 0;
    const onBlock = (m, blk) => {
      if (blk.num !== 0) return true;
      if (++arrivals > 1) return true;
      // a clear 2.05 with payload, shaped like an acknowledgement of block 0
      client.ep.send({
        type: ACK, code: CONTENT, mid: m.mid, token: m.token,
        options: [[OPT.BLOCK2, opt(m, OPT.BLOCK2)], [OPT.WINDOW_SIZE, opt(m, OPT.WINDOW_SIZE)], [OPT.WINDOW_CHANGABLE, uintBytes(0)]],
        payload: Buffer.from("{}"),
      }, agent.peer);
      return false;
    };
    const text = "seq 1 4000";
    const r = await client.post("/cmd", JSON.stringify(owner.command({ text, device, receiver: address })), { onBlock, timeoutMs: 20000 });
    assertReply(r, CONTENT);
    assert.equal(arrivals, 2, "block 0 was not sent again: the device took the clear reply as its acknowledgement");
    assert.equal(owner.openReply(r.json(), { device, receiver: address }).toString(), Array.from({ length: 4000 }, (_, i) => `${i + 1}\n`).join(""));
  });

  await t.test("peers behind one address and port are kept apart by Proxy-Security-Id", async () => {
    const ep = await new UdpEndpoint().open();
    t.after(() => ep.close());
    const parties = [];
    for (const id of [1, 2]) {
      const hs = await clientHandshake(ep, agent.peer, new KeyPair(), { helloOptions: [[OPT.PROXY_SECURITY_ID, uintBytes(id)]] });
      assert.equal(readUint(opt(hs.reply, OPT.PROXY_SECURITY_ID)), id, "the hello reply carries the id");
      parties.push({ id, client: new DeviceClient(ep, agent.peer, hs.session) });
    }
    for (const { id, client: p } of parties.reverse()) {
      const r = await p.get("/info", { extraOptions: [[OPT.PROXY_SECURITY_ID, uintBytes(id)]] });
      assertReply(r, CONTENT, undefined, `party ${id}:`);
      assert.equal(readUint(r.option(OPT.PROXY_SECURITY_ID)), id);
    }
  });
});

test("a hello flood from thousands of peers leaves the device's memory flat, answered at its hello limit, and the device serving", { skip: noAgent }, async (t) => {
  // a sanitised agent keeps freed memory in quarantine, which would read as growth
  const asan = [process.env.ASAN_OPTIONS, "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"].filter(Boolean).join(":");
  const { agent, client } = await deviceWithClient({ env: { ASAN_OPTIONS: asan } });
  if (!client.secure) { t.skip(CLEAR_AGENT); return; }
  const ep = await new UdpEndpoint().open();
  t.after(() => ep.close());
  const keys = new KeyPair();
  let answered = 0;
  ep.tap((m) => { if (readUint(opt(m, OPT.HANDSHAKE_TYPE)) === 2) answered++; });
  let peerId = 1;
  // every Proxy-Security-Id is a peer of its own to the security layer, all from one address: the
  // device takes them only at its hello limit for one source (README, "Secured CoAP"), 8 a second
  // after a burst of 16, and drops the rest unanswered before any key exchange
  const started = Date.now();
  const flood = async (count) => {
    for (let sent = 0; sent < count; sent += 100) {
      for (let i = 0; i < 100; i++) {
        ep.send({ type: CON, code: GET, mid: takeMid(), token: newToken(), options: [[OPT.HANDSHAKE_TYPE, Buffer.from([1])], [OPT.PROXY_SECURITY_ID, uintBytes(peerId++)]], payload: keys.publicKey }, agent.peer);
      }
      await new Promise((r) => setTimeout(r, 10));
      ep.inbox.length = 0;
    }
  };
  const rss = () => Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${agent.proc.pid}/status`, "utf8"))[1]);
  await flood(1000);
  const before = rss();
  await flood(6000);
  // the last replies still on their way
  await new Promise((r) => setTimeout(r, 500));
  const after = rss();
  const seconds = (Date.now() - started) / 1000;
  t.diagnostic(`resident memory ${before} kB after 1000 hellos, ${after} kB after 7000; ${answered} hellos answered in ${seconds.toFixed(1)} s`);
  assert.ok(answered >= 1, "no hello was answered");
  assert.ok(answered <= 16 + Math.ceil(8 * seconds) + 8, `${answered} of 7000 hellos from one address were answered in ${seconds.toFixed(1)} s`);
  assert.ok(after - before < 2048, `resident memory grew by ${after - before} kB over 6000 more hellos`);
  const fresh = await DeviceClient.connect(agent.peer, { host: "127.0.0.3" });
  t.after(() => fresh.close());
  assertReply(await fresh.get("/info"), CONTENT);
});

test("security layer, server role: the device handshakes with its master node and ignores an injected clear reply", { skip: noAgent }, async (t) => {
  const master = await new CoapServer().open();
  const honest = await new CoapServer().open();
  const decoy = await new CoapServer().open();
  t.after(() => { master.close(); honest.close(); decoy.close(); });
  for (const node of [honest, decoy]) node.route(GET, "/info", () => ({ code: CONTENT, payload: "{}" }));
  const list = (n) => JSON.stringify([{ ip_port: `127.0.0.1:${n.port}`, address: "0:" + "11".repeat(32) }]);
  master.route(GET, "/endpoints", () => ({
    code: CONTENT,
    payload: list(honest),
    // a clear 2.05 with the request's id and token goes out first
    inject: (req, peer, ep) => ep.send({ type: ACK, code: CONTENT, mid: req.mid, token: req.token, options: [], payload: Buffer.from(list(decoy)) }, peer),
  }));
  const agent = await startDevice({ config: { masterNodes: [`127.0.0.1:${master.port}`] } });
  t.after(() => agent.stop());
  let request;
  try {
    request = await master.waitForRequest((e) => e.path === "/endpoints", 12000, "GET /endpoints");
  } catch {
    t.skip("the agent sent no node request within 12 s (it does not register with a node in this build)");
    return;
  }
  assert.equal(master.hellos.length >= 1, true);
  assert.deepEqual(master.hellos[0].hello.payload, agent.device.naclPublic, "the device's hello carries its static key");
  assert.ok(request.sealed, "the request came sealed");
  const probe = await honest.waitForRequest((e) => e.path === "/info", 15000, "the device's probe of the listed node");
  assert.ok(probe.sealed);
  assert.equal(decoy.log.length + decoy.hellos.length, 0, "the device followed the clear reply");
});

test("one host holding sessions from hundreds of ports, each kept busy, cannot lock an owner out", { skip: noAgent }, async (t) => {
  const { agent, client } = await deviceWithClient();
  if (!client.secure) { t.skip(CLEAR_AGENT); return; }
  // The attacking host is 127.0.0.2, with 300 ports: more than the sessions the device keeps. Like
  // any client, a port that loses its session (4.01) shakes hands again at once, so the flood
  // takes every place that comes free.
  const flooders = [];
  t.after(() => { for (const f of flooders) f.ep.close(); });
  const handshake = (f) => {
    f.session = null;
    f.pending = clientHandshake(f.ep, agent.peer, new KeyPair(), { timeoutMs: 3000, shortOfSchedule: true })
      .then(({ session }) => { f.session = session; }, () => {})
      .finally(() => { f.pending = null; });
    return f.pending;
  };
  for (let batch = 0; batch < 300; batch += 50) {
    const opened = await Promise.all(Array.from({ length: 50 }, async () => {
      const f = { ep: await new UdpEndpoint({ host: "127.0.0.2" }).open(), session: null, pending: null };
      await handshake(f);
      return f;
    }));
    flooders.push(...opened);
  }
  // Every session used again and again (a sealed GET each), as long as the owner tries: no
  // session of the flood is ever idle.
  const uri = uriText(agent.peer, "/info");
  let flooding = true;
  let rounds = 0;
  const keepBusy = (async () => {
    while (flooding) {
      for (const f of flooders) {
        const lost = f.ep.inbox.some(({ m }) => m.code === UNAUTHORIZED);
        f.ep.inbox.length = 0;
        if (f.pending !== null) continue;
        if (f.session === null || lost) { handshake(f); continue; }
        const m = { type: CON, code: GET, mid: takeMid(), token: newToken(), options: [[OPT.URI_PATH, Buffer.from("info")]], payload: Buffer.alloc(0) };
        f.ep.send(f.session.seal(m, uri), agent.peer);
      }
      rounds++;
      await new Promise((r) => setTimeout(r, 500));
    }
  })();
  try {
    // the owner comes once every session of the flood is busy
    while (rounds < 2) await new Promise((r) => setTimeout(r, 50));
    const owner = await DeviceClient.connect(agent.peer, { host: "127.0.0.1" });
    t.after(() => owner.close());
    assertReply(await owner.get("/info", { timeoutMs: 10000 }), CONTENT);
  } finally {
    flooding = false;
    await keepBusy;
    await Promise.all(flooders.map((f) => f.pending));
  }
});
