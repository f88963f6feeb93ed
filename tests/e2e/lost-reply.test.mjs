// A reply lost on the way must not cost the owner the output of a command that already ran. When
// the endpoint's reply cache cannot answer (64 other exchanges fill it), a retransmission of a "/cmd" or
// "/sign" request that was answered, or the same request sent anew from another address, gets the
// reply that went out the first time, and nothing runs twice; another body under the same uuid
// is still a replay.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { ACK, CONTENT, UNAUTHORIZED, encode } from "./lib/coap.mjs";
import { DeviceClient } from "./lib/device.mjs";
import { assertReply, deviceWithClient, noAgent } from "./lib/suite.mjs";

const REPLAYED = "replayed or stale command";

// Sends `path` through `client` and returns its reply and the first datagram of the request, as
// it went out, so that it can be sent again byte for byte.
async function requestKeepingWire(client, path, body) {
  let wire = null;
  const reply = await client.post(path, body, { lingerMs: 0, mutate: (m) => { wire ??= m; return m; } });
  return { reply, wire };
}

// Sends a captured request datagram again and returns the device's answer, opened.
async function retransmit(client, wire) {
  const raw = Buffer.from(encode(wire));
  const answer = client.ep.waitFor((m) => m.type === ACK && m.mid === wire.mid, 10000, `the answer to message ${wire.mid}`);
  client.ep.sendRaw(raw, client.peer);
  const { m } = await answer;
  return client.session && m.payload.length ? client.session.open(m) : m;
}

// 64 exchanges and some. Done before the request (a full cache keeps no new reply) and after it
// (a cache that makes room would drop the oldest), so the request's answer is not cached.
async function fillReplyCache(client) {
  for (let i = 0; i < 70; i++) assertReply(await client.get("/info", { lingerMs: 0 }), CONTENT);
}

test("/cmd: a retransmission after the reply cache moved on gets the output, and the command runs once", { skip: noAgent }, async (t) => {
  const { agent, client, owner, device, address } = await deviceWithClient();
  const ctx = { device, receiver: address };
  // Each run appends a line to a file; the output is the count so far.
  const c = owner.command({ text: "echo ran >> runs.txt; wc -l < runs.txt", ...ctx });
  await fillReplyCache(client);
  const { reply: first, wire } = await requestKeepingWire(client, "/cmd", JSON.stringify(c));
  assertReply(first, CONTENT);
  assert.equal(owner.openReply(first.json(), ctx).toString().trim(), "1");

  await fillReplyCache(client);

  await t.test("the same datagram again", async () => {
    const again = await retransmit(client, wire);
    assert.equal(again.code, CONTENT, again.payload.toString());
    assert.equal(again.payload.toString(), first.text, "the reply that went out the first time");
  });
  await t.test("the same command in a new request from another address", async () => {
    const other = await DeviceClient.connect(agent.peer);
    t.after(() => other.close());
    const again = await other.post("/cmd", JSON.stringify(c));
    assertReply(again, CONTENT, first.text);
  });
  await t.test("another body under the same uuid is still a replay", async () => {
    const changed = owner.command({ text: "echo other", ...ctx, uuid: c.uuid, ts: c.ts });
    assertReply(await client.post("/cmd", JSON.stringify(changed)), UNAUTHORIZED, REPLAYED);
  });
  assert.equal(readFileSync(join(agent.dir, "runs.txt"), "utf8"), "ran\n", "the command ran once");
});

test("/cmd: copies of one command arriving together run it once and all get its reply", { skip: noAgent }, async (t) => {
  const { agent, client, owner, device, address } = await deviceWithClient();
  const others = await Promise.all([1, 2, 3].map(() => DeviceClient.connect(agent.peer)));
  t.after(() => others.forEach((c) => c.close()));
  const c = owner.command({ text: "sleep 1; echo ran >> runs.txt; echo done", device, receiver: address });
  const replies = await Promise.all([client, ...others].map((x) => x.post("/cmd", JSON.stringify(c))));
  for (const r of replies) assertReply(r, CONTENT, replies[0].text);
  assert.equal(owner.openReply(replies[0].json(), { device, receiver: address }).toString(), "done\n");
  assert.equal(readFileSync(join(agent.dir, "runs.txt"), "utf8"), "ran\n");
});

test("/sign: a retransmission after the reply cache moved on gets the signature", { skip: noAgent }, async () => {
  const { client, owner, device, address } = await deviceWithClient();
  const req = owner.signRequest({ data: Buffer.from("sign me"), device, address });
  await fillReplyCache(client);
  const { reply: first, wire } = await requestKeepingWire(client, "/sign", JSON.stringify(req));
  assertReply(first, CONTENT, /^[0-9a-f]{128}$/);
  await fillReplyCache(client);
  const again = await retransmit(client, wire);
  assert.equal(again.code, CONTENT, again.payload.toString());
  assert.equal(again.payload.toString(), first.text);
  const changed = owner.signRequest({ data: Buffer.from("something else"), device, address, uuid: req.uuid, ts: req.ts });
  assertReply(await client.post("/sign", JSON.stringify(changed)), UNAUTHORIZED, "replayed or stale request");
});
