// Long request and reply bodies cross a relay that drops, duplicates and reorders datagrams, as
// Block1 and Block2 blocks, and arrive byte for byte; the command behind them runs once.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { CONTENT } from "./lib/coap.mjs";
import { randomBytes, sha256 } from "./lib/crypto.mjs";
import { DeviceClient } from "./lib/device.mjs";
import { LossRelay } from "./lib/relay.mjs";
import { startDevice } from "./lib/agent.mjs";
import { assertReply, noAgent } from "./lib/suite.mjs";

const SEED = Number(process.env.CORVANE_E2E_SEED ?? 20240501);
const NO_BLOCKS = "the agent speaks CoAP in the clear: block transfer comes with the security layer, not in this build";
const LOSS = { drop: 0.08, duplicate: 0.05, reorder: 0.1, maxDelayMs: 40 };

test(`block transfers through a lossy relay (seed ${SEED})`, { skip: noAgent }, async (t) => {
  const agent = await startDevice();
  t.after(() => agent.stop());
  const [owner, device, address] = [agent.owners[0], agent.device, agent.address];
  const ctx = { device, receiver: address };
  const direct = await DeviceClient.connect(agent.peer);
  direct.close();
  if (!direct.secure) { t.skip(NO_BLOCKS); return; }
  let seed = SEED;

  // each case gets its own relay and client, so a stuck transfer cannot spoil the next one
  const viaRelay = async () => {
    const relay = await new LossRelay(agent.peer, { seed: seed++, ...LOSS }).open();
    const client = await DeviceClient.connect(relay.peer);
    t.after(() => { client.close(); relay.close(); });
    return { relay, client };
  };
  const runOnce = async (client, text) => {
    const c = owner.command({ text, ...ctx });
    const r = await client.post("/cmd", JSON.stringify(c), { timeoutMs: 60000 });
    assertReply(r, CONTENT);
    const runs = agent.log.split(`CommandExecution::execute uuid=${c.uuid}`).length - 1;
    assert.equal(runs, 1, `the command ran ${runs} times`);
    return { r, out: owner.openReply(r.json(), ctx) };
  };

  await t.test("Block1: a 60 KiB command arrives whole", async () => {
    const { relay, client } = await viaRelay();
    const data = randomBytes(45 * 1024).toString("base64");
    const { out } = await runOnce(client, `printf %s '${data}' | sha256sum`);
    assert.equal(out.toString(), `${sha256(Buffer.from(data)).toString("hex")}  -\n`);
    assert.ok(relay.stats.dropped > 0, `the relay dropped nothing: ${JSON.stringify(relay.stats)}`);
  });

  await t.test("Block2: a 130 KiB output arrives whole", async () => {
    const { relay, client } = await viaRelay();
    const text = "seq 1 25000";
    const { r, out } = await runOnce(client, text);
    assert.deepEqual(out, execFileSync("/bin/sh", ["-c", text]));
    assert.ok(r.stats.blocksIn > 100, `only ${r.stats.blocksIn} blocks came in`);
    assert.ok(relay.stats.dropped > 0, `the relay dropped nothing: ${JSON.stringify(relay.stats)}`);
  });

  await t.test("Block1 and Block2 in one exchange: 40 KiB out and back", async () => {
    const { client } = await viaRelay();
    const data = randomBytes(30 * 1024).toString("base64");
    const { out } = await runOnce(client, `printf %s '${data}'`);
    assert.equal(out.toString(), data);
  });
});
