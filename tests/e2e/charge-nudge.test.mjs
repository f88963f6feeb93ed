// A nudge that follows a Charge does not pay the period twice. A node that reads a chain which has
// not applied the device's Charge yet nudges with the contract's paidUntil from before it: the
// device keeps the period the Charge pays for while that Charge may still land, and settles it from
// the contract's seqno at its next look. A Charge the node answered but never applied (the
// contract's seqno does not move) is paid again once it can no longer land.
//
// The charge loop looks once a minute, the first time at start, before the device has registered:
// each device here charges about a minute after it starts. A Charge stays valid for 300 s, longer
// than this test waits: the device whose Charge the node dropped is stopped once the Charge is out,
// its record of the pending Charge is aged by ten minutes, as if it came back that much later, and
// it is started again. What decides stays the device's own rule: the Charge's validUntil and the
// contract's seqno, which the node answers.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { CHANGED } from "./lib/coap.mjs";
import { assertReply, noAgent } from "./lib/suite.mjs";
import { chargingDevice, PERIOD, pinNode, registered, TICK_MS } from "./lib/charging.mjs";
import { eventually, nodeClientMissing } from "./lib/network.mjs";

// Room beyond the charge loop's pause for a look that comes late on a busy machine.
const LOOK_MS = TICK_MS + 30000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const PENDING_FILE = "corvane.contract.json.charge.json";

// The nudge with the contract's paidUntil from before the Charge, `afterMs` after the node took or
// dropped it (the scenario's own timing, not a wait for the device).
async function staleNudge(d, charge, afterMs) {
  await sleep(Math.max(0, charge.at + afterMs - Date.now()));
  return d.node.sendChargeNudge(d.agent.peer, { address: d.address, paidUntil: d.paidUntil });
}

test("charge: a nudge from before a Charge does not pay the period twice; a Charge that cannot land is paid again", { skip: noAgent }, async (t) => {
  const after1s = await chargingDevice();
  const after30s = await chargingDevice();
  const dropped = await chargingDevice({ setUp: (n) => { n.droppedCharges = 1; } });
  const missing = await nodeClientMissing(after1s.node);
  if (missing) return t.skip(missing);
  try {
    await eventually(() => after1s.agent.log, (l) => /ChargeLoop: starting/.test(l), 10000, "the charge loop");
  } catch {
    return t.skip('no "ChargeLoop: starting" within 10 s: this build has no charge loop');
  }
  await Promise.all([after1s, after30s, dropped].map(pinNode));

  // The nudge comes while the chain has not applied the Charge; the device's next look (a minute
  // after the Charge) either settles it as taken or, without the rule, signs a second Charge.
  const nudged = async (d, afterMs) => {
    const charge = await eventually(() => d.node.charges[0], Boolean, TICK_MS + 40000, "the first Charge");
    const nudge = await staleNudge(d, charge, afterMs);
    const fileAfterNudge = d.agent.contractFile().paidUntil;
    await eventually(() => [d.node.charges.length, d.agent.log], ([n, log]) => n > 1 || /ChargeLoop: Charge seqno=\d+ landed/.test(log),
      LOOK_MS, "the device's next look");
    return { charge, nudge, fileAfterNudge, paid: Number(charge.queryId) + PERIOD };
  };
  const runs = {
    after1s: () => nudged(after1s, 1000),
    after30s: () => nudged(after30s, 30000),
    async dropped() {
      const d = dropped;
      const charge = await eventually(() => d.node.dropped[0], Boolean, TICK_MS + 40000, "the dropped Charge");
      await d.agent.waitForLog(/ChargeLoop: submitted Charge \(seqno=/, 10000);
      const nudge = await staleNudge(d, charge, 1000);
      await d.agent.stop({ keepDir: true });
      const path = join(d.agent.dir, PENDING_FILE);
      const record = JSON.parse(readFileSync(path, "utf8"));
      const aged = record.validUntil - 600;
      writeFileSync(path, JSON.stringify({ ...record, validUntil: aged }));
      // The registrations after the restart do not reach the chain either: the first leaves its
      // SetNode out while the dropped Charge is unsettled, but the one that follows once the Charge
      // can no longer land may come before the Charge signed again, and would take its seqno.
      d.node.droppedRegistrations = 2;
      const since = d.node.log.length;
      d.agent.log = "";
      d.agent.port = undefined;
      await d.agent.start();
      await d.node.waitForRequest(registered, 30000, { since, what: "the registration after the restart" });
      // Its seqno waits for the registration's turn to pass, a look or two of the loop's minute.
      const again = await eventually(() => d.node.charges[0], Boolean, LOOK_MS + TICK_MS, "the Charge paid again");
      const paid = Number(again.queryId) + PERIOD;
      const file = await eventually(() => d.agent.contractFile().paidUntil, (p) => p === paid, 10000, "paidUntil after the Charge paid again");
      return { charge, nudge, record, aged, again, file, paid };
    },
  };
  // The runs go side by side; each case below reports its own run's failure.
  const settled = await Promise.allSettled(Object.values(runs).map((run) => run()));
  const results = Object.fromEntries(Object.keys(runs).map((k, i) => [k, settled[i]]));
  const outcome = (name) => {
    if (results[name].status === "rejected") throw results[name].reason;
    return results[name].value;
  };

  for (const [name, d, label] of [["after1s", after1s, "1 s"], ["after30s", after30s, "30 s"]]) {
    await t.test(`a nudge with the paidUntil from before the Charge, ${label} after the node took it: one Charge`, () => {
      const r = outcome(name);
      assertReply(r.nudge, CHANGED, "{}");
      assert.equal(d.node.charges.length, 1, "Charges the node took");
      assert.equal(d.node.requests("/device/charge").length, 1, "Charges sent");
      assert.equal(r.fileAfterNudge, r.paid, "paidUntil kept while the Charge may still land");
      assert.equal(d.agent.contractFile().paidUntil, r.paid);
      assert.equal(d.agent.contractFile().tariffPeriod, PERIOD, "the rest of the nudge is stored");
      assert.match(d.agent.log, new RegExp(`\\[INFO \\] deviceapi::charge-nudge: paidUntil stays ${r.paid} while a Charge may still land \\(the nudge's ${d.paidUntil} is kept for when it cannot\\)\n`));
      assert.match(d.agent.log, new RegExp(`\\[INFO \\] ChargeLoop: Charge seqno=${r.charge.seqno} landed \\(contract seqno=${r.charge.seqno + 1n}\\)\n`));
    });
  }

  await t.test("a Charge the node answered and never applied is paid again once it cannot land, and once only", () => {
    const r = outcome("dropped");
    const d = dropped;
    assertReply(r.nudge, CHANGED, "{}");
    assert.deepEqual({ seqno: r.record.seqno, validUntil: r.record.validUntil, nudged: r.record.nudged },
      { seqno: Number(r.charge.seqno), validUntil: r.charge.validUntil, nudged: d.paidUntil }, "the pending Charge on disk, with the nudge held");
    assert.equal(r.again.seqno, r.charge.seqno, "the contract still expected the dropped Charge's seqno");
    assert.match(d.agent.log, new RegExp(`\\[INFO \\] ChargeLoop: Charge seqno=${r.charge.seqno} can no longer land \\(validUntil=${r.aged}, contract seqno=${r.charge.seqno}\\); paidUntil back to ${d.paidUntil}\n`));
    assert.equal(r.file, r.paid);
    assert.equal(d.node.dropped.length, 1, "Charges the node dropped");
    assert.equal(d.node.charges.length, 1, "Charges the node took");
    assert.equal(d.node.requests("/device/charge").length, 2, "the dropped Charge and the one paid again");
  });
});
