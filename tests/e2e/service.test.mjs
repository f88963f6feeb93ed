// The service as a process: it owns its port, stops cleanly on a signal, and a long-running command
// does not hold up the rest of the device API.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Agent, startDevice } from "./lib/agent.mjs";
import { CONTENT } from "./lib/coap.mjs";
import { assertReply, deviceWithClient, noAgent } from "./lib/suite.mjs";

test("a second agent on a taken port fails with the bind text and exit code 1", { skip: noAgent }, async (t) => {
  const first = await startDevice();
  t.after(() => first.stop());
  const second = new Agent({ port: first.port });
  t.after(() => second.stop());
  await second.start({ waitFor: null });
  const exit = await Promise.race([second.exited, new Promise((r) => setTimeout(() => r("still running"), 10000))]);
  assert.deepEqual(exit, { code: 1, signal: null }, second.log);
  assert.ok(second.log.includes(`bindUdpSocket: cannot bind port ${first.port}`), second.log);
  // the first one still serves
  const { DeviceClient } = await import("./lib/device.mjs");
  const client = await DeviceClient.connect(first.peer);
  t.after(() => client.close());
  assertReply(await client.get("/info"), CONTENT);
});

test("SIGTERM and SIGINT stop the service with exit code 0", { skip: noAgent }, async (t) => {
  for (const signal of ["SIGTERM", "SIGINT"]) {
    await t.test(signal, async () => {
      const agent = await startDevice();
      const exit = await agent.stop({ signal, graceMs: 5000 });
      assert.deepEqual(exit, { code: 0, signal: null }, agent.log);
    });
  }
});

test("/info answers promptly while /cmd runs sleep 5", { skip: noAgent }, async () => {
  const { client, owner, device, address } = await deviceWithClient();
  const started = Date.now();
  const slow = client.post("/cmd", JSON.stringify(owner.command({ text: "sleep 5; echo slept", device, receiver: address })), { timeoutMs: 60000 });
  await new Promise((r) => setTimeout(r, 500));
  for (let i = 0; i < 3; i++) {
    const t0 = Date.now();
    assertReply(await client.get("/info", { timeoutMs: 5000 }), CONTENT);
    const took = Date.now() - t0;
    assert.ok(took < 1500, `/info took ${took} ms while the command ran`);
  }
  const r = await slow;
  assertReply(r, CONTENT);
  assert.equal(owner.openReply(r.json(), { device, receiver: address }).toString(), "slept\n");
  assert.ok(Date.now() - started >= 5000, "the command's reply came before sleep 5 could end");
});
