// "/sign": an owner boxes data for the device's box identity and signs the request; the device
// answers its Ed25519 signature of the data, once per uuid and owner.
import { randomUUID } from "node:crypto";
import { test } from "node:test";
import assert from "node:assert/strict";
import { Owner } from "./lib/agent.mjs";
import { BAD_REQUEST, CONTENT, UNAUTHORIZED } from "./lib/coap.mjs";
import { b64, ed25519Verify, randomBytes } from "./lib/crypto.mjs";
import { DeviceIdentity, nowSeconds } from "./lib/owner.mjs";
import { assertReply, deviceWithClient, noAgent } from "./lib/suite.mjs";

const MISSING = "missing required field (b, k, ow, os, uuid, ts)";

test("/sign", { skip: noAgent }, async (t) => {
  const { client, owner, device, address } = await deviceWithClient();
  const ctx = { device, address };
  const send = (body) => client.post("/sign", JSON.stringify(body));

  await t.test("signs the boxed data with the device key; the same request again gets the same answer, another under its uuid is a replay", async () => {
    const data = randomBytes(300);
    const req = owner.signRequest({ data, ...ctx });
    const r = await send(req);
    assertReply(r, CONTENT, /^[0-9a-f]{128}$/);
    assert.ok(ed25519Verify(device.publicKey, data, Buffer.from(r.text, "hex")), "the signature is over the data itself");
    assertReply(await send(req), CONTENT, r.text);
    assertReply(await send(owner.signRequest({ data: randomBytes(8), ...ctx, uuid: req.uuid })), UNAUTHORIZED, "replayed or stale request");
  });

  await t.test("shares the replay guard with /cmd", async () => {
    const uuid = randomUUID();
    const c = owner.command({ text: "true", device, receiver: address, uuid });
    assertReply(await client.post("/cmd", JSON.stringify(c)), CONTENT);
    assertReply(await send(owner.signRequest({ data: Buffer.from("x"), ...ctx, uuid })), UNAUTHORIZED, "replayed or stale request");
  });

  await t.test("the replay guard holds 2048 requests and then lets the oldest go", async () => {
    const owner2 = new Owner();
    const { agent: a2, client: c2, device: d2, address: addr2 } = await deviceWithClient({ owners: [owner2] });
    void a2;
    const reqs = Array.from({ length: 2049 }, (_, i) => owner2.signRequest({ data: Buffer.from(String(i)), device: d2, address: addr2 }));
    const post = (b) => c2.post("/sign", JSON.stringify(b), { lingerMs: 0 });
    for (let i = 0; i < reqs.length; i += 64) {
      const rs = await Promise.all(reqs.slice(i, i + 64).map(post));
      rs.forEach((r, j) => assertReply(r, CONTENT, undefined, `request ${i + j}:`));
    }
    // Other data under a remembered uuid is a replay; under the evicted oldest one it is new.
    const under = (i) => owner2.signRequest({ data: Buffer.from("other"), device: d2, address: addr2, uuid: reqs[i].uuid, ts: reqs[i].ts });
    assertReply(await post(under(2048)), UNAUTHORIZED, "replayed or stale request", "under the newest:");
    assertReply(await post(under(2)), UNAUTHORIZED, "replayed or stale request", "under a remembered one:");
    assertReply(await post(under(0)), CONTENT, undefined, "under the evicted oldest:");
  });

  await t.test("refusals", async () => {
    const good = () => owner.signRequest({ data: Buffer.from("payload"), ...ctx });
    const without = (m) => { const x = good(); delete x[m]; return x; };
    const stranger = new Owner();
    const cases = [
      ["no b", without("b"), BAD_REQUEST, MISSING],
      ["no ts", without("ts"), BAD_REQUEST, MISSING],
      ["ts as text", { ...good(), ts: String(nowSeconds()) }, BAD_REQUEST, MISSING],
      ["k as a number", { ...good(), k: 5 }, BAD_REQUEST, MISSING],
      ["empty uuid", owner.signRequest({ data: Buffer.from("x"), ...ctx, uuid: "" }), BAD_REQUEST, "uuid must not be empty"],
      ["not an owner", stranger.signRequest({ data: Buffer.from("x"), ...ctx }), UNAUTHORIZED, "caller is not a registered owner"],
      ["signature over another address", owner.signRequest({ data: Buffer.from("x"), device, address: "0:" + "ab".repeat(32) }), UNAUTHORIZED, "invalid owner signature"],
      ["another owner's signature", { ...good(), os: stranger.signRequest({ data: Buffer.from("x"), ...ctx }).os }, UNAUTHORIZED, "invalid owner signature"],
      ["301 s old", owner.signRequest({ data: Buffer.from("x"), ...ctx, ts: nowSeconds() - 301 }), UNAUTHORIZED, "replayed or stale request"],
      ["boxed for another device", owner.signRequest({ data: Buffer.from("x"), device: new DeviceIdentity(), address }), BAD_REQUEST, /.+/],
      ["box too short", owner.signRequest({ ...ctx, b: b64(randomBytes(23)) }), BAD_REQUEST, /.+/],
      ["box does not open", owner.signRequest({ ...ctx, b: b64(randomBytes(60)) }), BAD_REQUEST, /.+/],
      ["boxed text is not base64", owner.signRequest({ ...ctx, plain: "*** not base64 ***" }), BAD_REQUEST, /.+/],
    ];
    for (const [what, body, code, text] of cases) assertReply(await send(body), code, text, `${what}:`);
    assertReply(await client.post("/sign", "{"), BAD_REQUEST, /.+/, "not JSON:");
  });
});
