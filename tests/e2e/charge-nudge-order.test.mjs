// Nudges out of order never give back a period that a landed Charge paid. Once the device has seen
// its Charge land, the node nudges with the Charge's paidUntil; a nudge built a moment earlier, from
// the chain before the Charge, then reaches the device after it: as a retransmission straight to
// the device, or queued on the node's relay. The device keeps the period, and its next look signs
// no second Charge.
//
// The charge loop looks once a minute, the first time at start, before the device has registered:
// each device here charges about a minute after it starts, sees the Charge landed a minute later,
// and would sign a second Charge a minute after the stale nudge.
import { test } from "node:test";
import assert from "node:assert/strict";
import { CHANGED } from "./lib/coap.mjs";
import { assertReply, noAgent } from "./lib/suite.mjs";
import { chargingDevice, PERIOD, pinNode, registered, TICK_MS } from "./lib/charging.mjs";
import { eventually, nodeClientMissing } from "./lib/network.mjs";

// Room beyond the charge loop's pause for a look that comes late on a busy machine.
const LOOK_MS = TICK_MS + 30000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The stale nudge delivered again, straight to the device.
const direct = (d, body) => d.node.sendChargeNudge(d.agent.peer, { body });

// The stale nudge queued on the relay: the device fetches it with its next poll and answers it
// through "relay/result".
async function relayed(d, body) {
  const id = d.node.enqueueRelay(d.address, { path: "charge-nudge", body });
  const result = await new Promise((resolve, reject) => {
    const seen = d.node.relayResults.find((r) => r.id === id);
    if (seen) return resolve(seen);
    const timer = setTimeout(() => reject(new Error("no relay result for the stale nudge within 30 s")), 30000);
    d.node.on("relay-result", function on(r) {
      if (r.id !== id) return;
      clearTimeout(timer);
      d.node.off("relay-result", on);
      resolve(r);
    });
  });
  // The relay carries the code as three digits (204 for 2.04).
  return { code: (Math.floor(result.code / 100) << 5) | (result.code % 100), text: result.body };
}

test("charge: a nudge from before a landed Charge, coming after a fresh one, never pays the period twice", { skip: noAgent }, async (t) => {
  const devices = { direct: await chargingDevice(), relayed: await chargingDevice() };
  const missing = await nodeClientMissing(devices.direct.node);
  if (missing) return t.skip(missing);
  try {
    await eventually(() => devices.direct.agent.log, (l) => /ChargeLoop: starting/.test(l), 10000, "the charge loop");
  } catch {
    return t.skip('no "ChargeLoop: starting" within 10 s: this build has no charge loop');
  }
  await Promise.all(Object.values(devices).map(pinNode));

  const run = async (d, deliver) => {
    const charge = await eventually(() => d.node.charges[0], Boolean, TICK_MS + 40000, "the first Charge");
    const paid = Number(charge.queryId) + PERIOD;
    await d.agent.waitForLog(/ChargeLoop: Charge seqno=\d+ landed \(contract seqno=\d+\)/, LOOK_MS);
    // Built first, from the chain before the Charge; delivered after the fresh one.
    const stale = d.node.chargeNudgeBody({ address: d.address, paidUntil: d.paidUntil });
    const fresh = await d.node.sendChargeNudge(d.agent.peer, { address: d.address, paidUntil: paid });
    const fileAfterFresh = d.agent.contractFile().paidUntil;
    const staleReply = await deliver(d, stale);
    const fileAfterStale = d.agent.contractFile().paidUntil;
    // The device's next look: without the hold it would sign a second Charge for the period.
    await sleep(LOOK_MS);
    return { charge, paid, fresh, fileAfterFresh, staleReply, fileAfterStale, file: d.agent.contractFile().paidUntil };
  };
  const runs = { direct: () => run(devices.direct, direct), relayed: () => run(devices.relayed, relayed) };
  const settled = await Promise.allSettled(Object.values(runs).map((r) => r()));
  const results = Object.fromEntries(Object.keys(runs).map((k, i) => [k, settled[i]]));

  for (const [name, how] of [["direct", "as a retransmission to the device"], ["relayed", "queued on the relay"]]) {
    await t.test(`the stale nudge ${how}: one Charge, the period kept`, () => {
      if (results[name].status === "rejected") throw results[name].reason;
      const r = results[name].value;
      const d = devices[name];
      assertReply(r.fresh, CHANGED, "{}");
      assert.equal(r.staleReply.code, CHANGED, `the stale nudge answered ${r.staleReply.code} ${r.staleReply.text}`);
      assert.equal(r.fileAfterFresh, r.paid);
      assert.equal(r.fileAfterStale, r.paid, "paidUntil kept against the stale nudge");
      assert.equal(r.file, r.paid);
      assert.equal(d.node.charges.length, 1, "Charges the node took");
      assert.equal(d.node.requests("/device/charge").length, 1, "Charges sent");
      assert.match(d.agent.log, new RegExp(`\\[INFO \\] deviceapi::charge-nudge: paidUntil stays ${r.paid}: a Charge has landed, and the nudge's ${d.paidUntil} was read from the chain before it\n`));
    });
  }
});
