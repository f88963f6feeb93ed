// `corvane status` of a bound device asks its registered node: Online with the node's balance while
// the node answers, Offline with a balance of 0 once it is gone.
import { test } from "node:test";
import assert from "node:assert/strict";
import { contractAddress } from "./lib/agent.mjs";
import { noAgent } from "./lib/suite.mjs";
import { contractFileOrNull, eventually, nodeClientMissing, runCommand, startAgentOn, startNode } from "./lib/network.mjs";

test("status: Online with the balance while the node answers, Offline once it is stopped", { skip: noAgent }, async (t) => {
  const node = await startNode();
  const address = contractAddress();
  const agent = await startAgentOn(node, { contract: { address, name: "kitchen", group: "g7" } });
  const missing = await nodeClientMissing(node);
  if (missing) return t.skip(missing);
  await eventually(() => contractFileOrNull(agent), (c) => c?.nodeIpPort === node.ipPort, 30000, "registration");
  node.setBalance(address, "17.25");

  await t.test("online", async () => {
    const since = node.log.length;
    const { code, out } = await runCommand(agent, ["status"]);
    assert.equal(code, 0);
    const lines = out.split("\n");
    assert.deepEqual(lines.slice(0, 2), ["Status:  Online", "Name:    kitchen"]);
    assert.ok(lines.includes(`Address: ${address}`), out);
    assert.ok(lines.includes(`Node:    ${node.address}`), out);
    assert.ok(lines.includes("Group:   g7"), out);
    assert.equal(lines.at(-2), "Balance: 17.25 TON");
    const asked = node.log.slice(since);
    assert.ok(asked.some((e) => e.path === "/device/info" && e.query.address === address && e.code === "2.05"), "device/info was asked");
    assert.ok(asked.some((e) => e.path === "/balance" && e.query.address === address), "balance was asked");
  });

  await t.test("a node that does not know the device is no proof of being online", async () => {
    const known = new Map(node.devices);
    node.devices.clear();
    try {
      const { out } = await runCommand(agent, ["status"]);
      assert.equal(out.split("\n")[0], "Status:  Offline");
      assert.match(out, /\nBalance: 17\.25 TON\n$/, "the balance still comes from the node");
    } finally {
      for (const [k, d] of known) node.devices.set(k, d);
    }
  });

  await t.test("offline", async () => {
    node.stop();
    const { code, out } = await runCommand(agent, ["status"]);
    assert.equal(code, 0);
    assert.equal(out.split("\n")[0], "Status:  Offline");
    assert.match(out, /\nBalance: 0 TON\n$/);
  });
});
