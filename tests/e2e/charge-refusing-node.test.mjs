// A node that refuses every Charge (a balance below the minimum: an ordinary state of a contract)
// does not keep the device from registering with a SetNode, nor from reporting its start. A
// refused Charge may still land (a node may have passed it on), so no other message may carry its
// seqno until it cannot any more; the device lets the charge loop sign no new Charge meanwhile, so
// that the seqno comes free, and registers and reports then.
//
// The device charges about a minute after its first start and is refused; the power goes, and the
// device comes back as if four minutes later (the refused Charge's record aged while it was down,
// rather than waiting those minutes: what decides stays the device's own rule). Within 5 minutes
// of the restart the node has a SetNode and a start report, and no two messages the device signed
// could each land with one seqno: no SetNode or start report was posted while a Charge with its
// seqno was still valid (with the chain's minute of margin).
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { FORBIDDEN } from "./lib/coap.mjs";
import { noAgent } from "./lib/suite.mjs";
import { ageRecord, chargingDevice, RECORD, registered, startAgain, TICK_MS } from "./lib/charging.mjs";
import { nodeClientMissing } from "./lib/network.mjs";

const MARGIN_S = 60;
const REFUSAL = { code: FORBIDDEN, text: "balance below the minimum" };

const bodyOf = (e) => { try { return JSON.parse(e.body); } catch { return {}; } };

test("charge: a node that refuses every Charge still gets a SetNode and the start report", { skip: noAgent }, async (t) => {
  const d = await chargingDevice({
    setUp: (n) => { n.chargeRefusals = Array.from({ length: 100 }, () => REFUSAL); },
    contract: { events: true },
  });
  const { node, agent } = d;
  const missing = await nodeClientMissing(node);
  if (missing) return t.skip(missing);

  await agent.waitForLog(/ChargeLoop: Charge seqno=\d+ refused; paidUntil back to/, 2 * TICK_MS + 40000);
  agent.proc.kill("SIGKILL");
  await agent.exited;
  const record = JSON.parse(readFileSync(join(agent.dir, RECORD), "utf8"));
  assert.equal(record.refused, true, `the record at the cut: ${JSON.stringify(record)}`);
  ageRecord(agent, record, 240);

  const { since, restarted } = await startAgain(d);
  const setNode = await node.waitForRequest((e) => registered(e) && bodyOf(e).sx !== undefined, 5 * 60000,
    { since, what: "a registration with a SetNode within 5 minutes of the restart" });
  const report = await node.waitForRequest((e) => e.path === "/event" && bodyOf(e).ev === "start" && e.code === "2.05",
    Math.max(1, restarted + 5 * 60000 - Date.now()), { since, what: "the start report within 5 minutes of the restart" });

  t.diagnostic(`SetNode ${((setNode.at - restarted) / 1000).toFixed(1)} s and start report ${((report.at - restarted) / 1000).toFixed(1)} s after the restart`);
  // Every Charge posted since the restart, with its seqno and how long it could land.
  const charges = node.log.slice(since).filter((e) => e.path === "/device/charge")
    .map((e) => ({ sn: BigInt(bodyOf(e).sn), until: (bodyOf(e).vu + MARGIN_S) * 1000 }));
  charges.push({ sn: BigInt(record.seqno), until: (record.validUntil - 240 + MARGIN_S) * 1000 });
  for (const [what, e, sn] of [["SetNode", setNode, bodyOf(setNode).sx.sn], ["start report", report, bodyOf(report).sn]]) {
    const clash = charges.find((c) => c.sn === BigInt(sn) && c.until >= e.at);
    assert.equal(clash, undefined, `the ${what} (seqno=${sn}) posted while a Charge with its seqno could land`);
  }
});
