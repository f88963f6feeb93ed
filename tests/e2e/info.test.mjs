// "/info" and the CoAP basics of the device API, on a bound device with our key file and on a fresh
// device that makes its own identity.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { Agent } from "./lib/agent.mjs";
import { CON, EMPTY, GET, NOT_FOUND, POST, RST, CONTENT, encode } from "./lib/coap.mjs";
import { takeMid, newToken } from "./lib/endpoint.mjs";
import { assertReply, deviceWithClient, noAgent } from "./lib/suite.mjs";

test("/info answers the contract address and the device's public key", { skip: noAgent }, async () => {
  const { client, device, address } = await deviceWithClient();
  const r = await client.get("/info");
  assertReply(r, CONTENT, JSON.stringify({ address, publicKey: device.publicHex }));
});

test("a device without key file or contract makes its identity and answers /info with an empty address", { skip: noAgent }, async () => {
  const { agent, client } = await deviceWithClient(new Agent({ keys: "agent", contract: null }));
  const keyFile = join(agent.dir, "corvane.keys.json");
  const text = readFileSync(keyFile, "utf8");
  assert.match(text, /^\{"public_nacl":"[0-9a-f]{64}","public_sign":"[0-9a-f]{64}","secret":"[0-9a-f]{64}"\}$/);
  assert.equal(statSync(keyFile).mode & 0o777, 0o600);
  // agent.device was read from the key file and checked against its secret
  const r = await client.get("/info");
  assertReply(r, CONTENT, JSON.stringify({ address: "", publicKey: agent.device.publicHex }));
  assert.equal(agent.contractFile().address, undefined);
});

test("other methods and paths are answered 4.04, and an empty CON is answered with a reset", { skip: noAgent }, async (t) => {
  const { client, agent } = await deviceWithClient();
  for (const [method, path] of [[POST, "/info"], [GET, "/cmd"], [GET, "/sync"], [GET, "/nothing"], [POST, "/info/x"]]) {
    assertReply(await client.request(method, path, { payload: method === POST ? "{}" : "" }), NOT_FOUND, undefined, `${method} ${path}:`);
  }
  await t.test("ping", async () => {
    const ping = { type: CON, code: EMPTY, mid: takeMid(), token: newToken(), options: [], payload: Buffer.alloc(0) };
    const tx = client.ep.transmit(encode(ping), agent.peer, { ackTimeoutMs: 1000 });
    try {
      const { m } = await client.ep.waitFor((m) => m.mid === ping.mid && m.type === RST, 5000, "the reset");
      assert.equal(m.code, EMPTY);
      assert.ok(m.token.equals(ping.token));
    } finally {
      tx.stop();
    }
  });
});
