// The service as a process: it owns its port, stops cleanly on a signal, and a long-running command
// does not hold up the rest of the device API.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Agent, startDevice } from "./lib/agent.mjs";
import { CONTENT } from "./lib/coap.mjs";
import { eventually } from "./lib/network.mjs";
import { assertReply, deviceWithClient, noAgent } from "./lib/suite.mjs";

test("a second agent on a taken port fails with the bind text and exit code 1", { skip: noAgent }, async (t) => {
  const first = await startDevice();
  t.after(() => first.stop());
  const second = new Agent({ port: first.port });
  t.after(() => second.stop());
  await second.start({ waitFor: null });
  const exit = await Promise.race([second.exited, new Promise((r) => setTimeout(() => r("still running"), 30000))]);
  assert.deepEqual(exit, { code: 1, signal: null }, second.log);
  assert.match(second.log, new RegExp(`\\[FATAL\\] bindUdpSocket: cannot bind port ${first.port}: Address already in use\\n`), second.log);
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

test("/info answers while /cmd runs a command that has not ended", { skip: noAgent }, async () => {
  const { agent, client, owner, device, address } = await deviceWithClient();
  // The command holds until the test lets it go, so a device that served nothing while a command
  // ran could not answer "/info" at all: no clock is involved.
  const [started, release] = [join(agent.dir, "cmd.started"), join(agent.dir, "cmd.release")];
  const text = `touch ${started}; while [ ! -e ${release} ]; do sleep 0.05; done; echo released`;
  let ended = false;
  const running = client.post("/cmd", JSON.stringify(owner.command({ text, device, receiver: address })));
  running.then(() => { ended = true; }, () => { ended = true; });
  await eventually(() => existsSync(started), Boolean, 30000, "the command's start");
  for (let i = 0; i < 3; i++) assertReply(await client.get("/info"), CONTENT);
  assert.equal(ended, false, "the command ended before it was let go");
  writeFileSync(release, "");
  const r = await running;
  assertReply(r, CONTENT);
  assert.equal(owner.openReply(r.json(), { device, receiver: address }).toString(), "released\n");
});
