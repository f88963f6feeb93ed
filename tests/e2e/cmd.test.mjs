// "/cmd": an owner's signed command with an encrypted body runs once, and its output comes back
// signed by the device and encrypted for the owner; every check of the handler refuses what it must,
// in its order.
import { randomUUID } from "node:crypto";
import { test } from "node:test";
import assert from "node:assert/strict";
import { Owner, contractAddress } from "./lib/agent.mjs";
import { BAD_REQUEST, CONTENT, FORBIDDEN, INTERNAL_ERROR, UNAUTHORIZED } from "./lib/coap.mjs";
import { b64, unb64 } from "./lib/crypto.mjs";
import { Identity, nowSeconds } from "./lib/owner.mjs";
import { assertReply, deviceWithClient, noAgent } from "./lib/suite.mjs";

const REPLAYED = "replayed or stale command";

async function run(client, owner, cmd) {
  return client.post("/cmd", JSON.stringify(cmd));
}

test("/cmd", { skip: noAgent }, async (t) => {
  const second = new Owner();
  const keyholder = new Owner(); // named by the contract's device key, which counts as an owner
  const { agent, client, owner, device, address } = await deviceWithClient({
    owners: [new Owner(), second], contract: { devicePublicKey: keyholder.publicHex },
  });
  const ctx = { device, receiver: address };
  const cmd = (text, extra = {}) => owner.command({ text, ...ctx, ...extra });
  const ok = async (c, by = owner) => {
    const r = await run(client, by, c);
    assertReply(r, CONTENT);
    return by.openReply(r.json(), ctx);
  };

  await t.test("the output decrypts to what the shell printed, both streams in order", async () => {
    const out = await ok(cmd("printf 'out\\n'; printf 'err\\n' >&2; printf '\\001\\377'"));
    assert.deepEqual(out, Buffer.from("out\nerr\n\x01\xff", "latin1"));
  });

  await t.test("a command without output and a failing command still answer 2.05", async () => {
    assert.equal((await ok(cmd("true"))).length, 0);
    assert.equal((await ok(cmd("echo nope; exit 3"))).toString(), "nope\n");
  });

  await t.test("the contract's device key counts as an owner", async () => {
    assert.equal((await ok(keyholder.command({ text: "echo k", ...ctx }), keyholder)).toString(), "k\n");
  });

  await t.test("the command's process inherits no socket of the agent", async () => {
    const out = (await ok(cmd("for f in /proc/$$/fd/*; do readlink \"$f\"; done"))).toString();
    assert.ok(out.length > 0, "no descriptors listed");
    assert.deepEqual(out.split("\n").filter((l) => l.startsWith("socket:")), [], `descriptors of the shell:\n${out}`);
  });

  await t.test("copies of one command arriving together run it once and share its reply", async () => {
    const { DeviceClient } = await import("./lib/device.mjs");
    const others = await Promise.all([1, 2, 3].map(() => DeviceClient.connect(agent.peer)));
    t.after(() => others.forEach((c) => c.close()));
    const c = cmd("echo race");
    const replies = await Promise.all([client, ...others].map((x) => run(x, owner, c)));
    for (const r of replies) assertReply(r, CONTENT, replies[0].text);
  });

  await t.test("a command sent again gets its first reply; another under its uuid is refused, and so is one outside the time window", async () => {
    const c = cmd("echo once");
    const first = await run(client, owner, c);
    assertReply(first, CONTENT);
    assertReply(await run(client, owner, c), CONTENT, first.text, "sent again:");
    assertReply(await run(client, owner, cmd("echo twice", { uuid: c.uuid })), UNAUTHORIZED, REPLAYED, "replay:");
    assertReply(await run(client, owner, cmd("echo old", { ts: nowSeconds() - 301 })), UNAUTHORIZED, REPLAYED, "301 s old:");
    assertReply(await run(client, owner, cmd("echo ahead", { ts: nowSeconds() + 40 })), UNAUTHORIZED, REPLAYED, "40 s ahead:");
    await ok(cmd("echo late", { ts: nowSeconds() - 290 }));
    await ok(cmd("echo early", { ts: nowSeconds() + 20 }));
  });

  await t.test("the same uuid from a second owner is a new request; a change of hex case is not", async () => {
    const uuid = randomUUID();
    await ok(cmd("echo a", { uuid }));
    await ok(second.command({ text: "echo b", ...ctx, uuid }), second);
    const upper = cmd("echo c", { uuid, sender: owner.publicHex.toUpperCase() });
    assertReply(await run(client, owner, upper), UNAUTHORIZED, REPLAYED, "upper-case sender:");
  });

  await t.test("refusals come with the handler's texts, in the order of its checks", async () => {
    const stranger = new Owner();
    const badSig = (c) => ({ ...c, sign: b64(Buffer.alloc(64, 7)) });
    const without = (c, m) => { const x = { ...c }; delete x[m]; return x; };
    const cases = [
      ["wrong receiver", cmd("echo x", { receiver: contractAddress() }), UNAUTHORIZED, "receiver mismatch"],
      ["body changed after signing", cmd("echo x", { tamper: "after-signing" }), UNAUTHORIZED, "invalid signature"],
      ["signature of another key", badSig(cmd("echo x")), UNAUTHORIZED, "invalid signature"],
      ["not an owner", stranger.command({ text: "echo x", ...ctx }), UNAUTHORIZED, "invalid sender"],
      ["not an owner and a bad signature", badSig(stranger.command({ text: "echo x", ...ctx })), UNAUTHORIZED, "invalid signature"],
      ["empty uuid", cmd("echo x", { uuid: "" }), UNAUTHORIZED, "invalid cmd params"],
      ["ts 0", cmd("echo x", { ts: 0 }), UNAUTHORIZED, "invalid cmd params"],
      ["empty receiver", cmd("echo x", { receiver: "" }), UNAUTHORIZED, "invalid cmd params"],
      ["empty hash", { ...cmd("echo x"), hash: "" }, UNAUTHORIZED, "invalid cmd params"],
      ["uuid of 129 characters", cmd("echo x", { uuid: "u".repeat(129) }), UNAUTHORIZED, "invalid cmd params"],
      ["no hash member", without(cmd("echo x"), "hash"), BAD_REQUEST, /.+/],
      ["ts as text", { ...cmd("echo x"), ts: String(nowSeconds()) }, BAD_REQUEST, /.+/],
    ];
    for (const [what, c, code, text] of cases) assertReply(await run(client, owner, c), code, text, `${what}:`);
    assertReply(await client.post("/cmd", "not json"), BAD_REQUEST, /.+/, "not JSON:");
    assertReply(await client.post("/cmd", ""), BAD_REQUEST, /.+/, "empty body:");
  });

  await t.test("a body that does not decrypt is 5.00, and its uuid is spent", async () => {
    const c = cmd("echo x", { tamper: "before-signing" });
    assertReply(await run(client, owner, c), INTERNAL_ERROR, /^command\.Execute: .+/);
    assertReply(await run(client, owner, c), UNAUTHORIZED, REPLAYED, "resent:");
    // encrypted for another identity than the device's
    const other = new Identity();
    const alien = owner.command({ text: "echo x", device: other, receiver: address });
    assertReply(await run(client, owner, alien), INTERNAL_ERROR, /^command\.Execute: .+/);
    // a body too short to hold nonce and tag, signed as it is
    const short = owner.command({ text: "", ...ctx });
    const cut = owner.resign({ ...short, body: b64(unb64(short.body).subarray(0, 27)) });
    assertReply(await run(client, owner, cut), INTERNAL_ERROR, /^command\.Execute: .+/);
  });
});

test("/cmd on a locked device is 4.03 before the body is read; /sign still works", { skip: noAgent }, async () => {
  const { client, owner, device, address } = await deviceWithClient({ contract: { lock: true } });
  assertReply(await client.post("/cmd", "not even json"), FORBIDDEN, "device is locked");
  const c = owner.command({ text: "echo x", device, receiver: address });
  assertReply(await client.post("/cmd", JSON.stringify(c)), FORBIDDEN, "device is locked");
  const r = await client.post("/sign", JSON.stringify(owner.signRequest({ data: Buffer.from("hi"), device, address })));
  assertReply(r, CONTENT, /^[0-9a-f]{128}$/);
});

test("/cmd to a device without an address is a receiver mismatch", { skip: noAgent }, async () => {
  const owner = new Owner();
  const { client, device } = await deviceWithClient({ owners: [owner], contract: { address: "" } });
  const c = owner.command({ text: "echo x", device, receiver: contractAddress() });
  assertReply(await client.post("/cmd", JSON.stringify(c)), UNAUTHORIZED, "receiver mismatch");
});
