// A power cut at any moment of a Charge's life pays its period exactly once. The agent cuts its own
// power (SIGKILL, CORVANE_POWER_CUT_AFTER) right after one durable write of the Charge's record
// (<contract file>.charge.json) or of the contract file: when the Charge is signed (its record, then
// its period), refused (the period given back, then the record marked), signed again after the
// refusal (the new record, then its period), seen landed, and when a nudge comes while it is
// pending. What the node does meanwhile is what it may do while the device is down: put a refused
// Charge it kept on the chain. Then the agent starts again, and after its next look the node has
// taken one Charge for the period and the device holds the period that Charge paid.
//
// A Charge cut off before it went out may have gone out as far as the device knows: the restarted
// device waits until it can no longer land before it charges again. Rather than wait those five
// minutes, such a row ages the record while the agent is down, as if it came back that much later;
// what decides stays the device's own rule (the Charge's validUntil and the contract's seqno). Such
// a Charge's seqno is also the one the contract expects next: the registration after the restart
// must not sign its SetNode with it, or the SetNode landing would pass for the Charge.
//
// The charge loop looks once a minute, the first time at start, before the device has registered:
// each device charges about a minute after it starts (and signs again a minute after a refusal);
// the restarted one settles a minute after its start. The rows run side by side.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { FORBIDDEN } from "./lib/coap.mjs";
import { nowSeconds } from "./lib/owner.mjs";
import { noAgent } from "./lib/suite.mjs";
import { chargingDevice, PERIOD, pinNode, registered, TICK_MS } from "./lib/charging.mjs";
import { eventually, nodeClientMissing } from "./lib/network.mjs";

const LOOK_MS = TICK_MS + 30000;
const RECORD = "corvane.contract.json.charge.json";
const STATE = "corvane.contract.json";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const passedOn = (n) => { n.passedOnRefusals = [{ code: FORBIDDEN, text: "tariff not accepted" }]; };

// Each row: where the power goes (the n-th durable write of the file whose name ends so, counted
// from the start: the contract file is written at start, at the registration and at the pin before
// any Charge), what the files hold then, and what the node does while the device is down.
const ROWS = [
  {
    name: "signed: the Charge's record written, not yet its period", cut: ".charge.json:1", again: true,
    atCut: ({ record, state, pre }) => record.seqno !== undefined && !record.refused && state.paidUntil === pre,
  },
  {
    name: "signed: its period written, the Charge not yet sent", cut: `${STATE}:3`, again: true,
    atCut: ({ record, state }) => record.seqno !== undefined && state.paidUntil === record.paidUntil,
  },
  {
    name: "refused: the period given back, the record not yet marked", cut: `${STATE}:4`, setUp: passedOn, applyKept: true,
    atCut: ({ record, state, pre }) => !record.refused && record.paidUntil > pre && state.paidUntil === pre,
  },
  {
    name: "refused: the record marked refused", cut: ".charge.json:2", setUp: passedOn, applyKept: true,
    atCut: ({ record, state, pre }) => record.refused === true && state.paidUntil === pre,
  },
  {
    name: "retried: the new Charge's record written, not yet its period", cut: ".charge.json:3", setUp: passedOn, applyKept: true,
    atCut: ({ record, state, pre }) => !record.refused && record.before === pre && state.paidUntil === pre,
  },
  {
    name: "retried: its period written, the Charge not yet sent", cut: `${STATE}:5`, setUp: passedOn, applyKept: true,
    atCut: ({ record, state, pre }) => !record.refused && record.before === pre && state.paidUntil === record.paidUntil,
  },
  {
    name: "landed: the record says so", cut: ".charge.json:2",
    atCut: ({ record, state }) => record.landedAt !== undefined && state.paidUntil === record.paidUntil,
  },
  {
    name: "a nudge while the Charge is pending: the record", cut: ".charge.json:2", nudge: true,
    atCut: ({ record, pre }) => record.nudged === pre && record.landedAt === undefined,
  },
  {
    name: "a nudge while the Charge is pending: the state", cut: `${STATE}:5`, nudge: true,
    atCut: ({ record, state, pre }) => record.nudged === pre && state.paidUntil === record.paidUntil && state.tariffFee === "2000000000",
  },
];

const readJson = (agent, name) => JSON.parse(readFileSync(join(agent.dir, name), "utf8"));

async function device(row) {
  const d = await chargingDevice({ setUp: row.setUp, env: { CORVANE_POWER_CUT_AFTER: row.cut }, tariffValidFor: 10 * PERIOD });
  return { ...d, row, pre: d.paidUntil };
}

async function run(d) {
  const { row, node, agent } = d;
  if (row.nudge) {
    await pinNode(d);
    // The Charge taken (the node applies it at once), a nudge from the chain before it follows.
    await eventually(() => node.charges[0], Boolean, TICK_MS + 40000, "the Charge");
    await agent.waitForLog(/ChargeLoop: submitted Charge \(seqno=/, 10000);
    // The power goes while the device handles it: no answer is to be had.
    node.sendChargeNudge(agent.peer, { address: d.address, paidUntil: d.pre, tariff: { fee: "2000000000" } }).catch(() => {});
  }
  const exit = await Promise.race([agent.exited, sleep(3 * TICK_MS + 40000).then(() => null)]);
  if (!exit) throw new Error(`the power cut after ${row.cut} never came:\n${agent.log}`);
  const atCut = { record: readJson(agent, RECORD), state: readJson(agent, STATE), pre: d.pre };
  if (row.again) {
    // As if the device came back ten minutes later: the Charge can no longer land.
    writeFileSync(join(agent.dir, RECORD), JSON.stringify({ ...atCut.record, validUntil: atCut.record.validUntil - 600 }));
  }
  const kept = row.applyKept ? node.applyPassedOnCharges() : [];
  const since = node.log.length;
  agent.env = {};
  agent.log = "";
  agent.port = undefined;
  await agent.start();
  const restarted = Date.now();
  const registration = await node.waitForRequest(registered, 30000, { since, what: "the registration after the restart" });
  if (row.again) await eventually(() => node.charges.length, (n) => n > 0, LOOK_MS + 30000, "the Charge signed again");
  // One more look: a second Charge for the period would have come by its end.
  await sleep(Math.max(0, (row.again ? node.charges[0].at : restarted) + LOOK_MS - Date.now()));
  return { exit, atCut, kept, registration, state: readJson(agent, STATE) };
}

test("charge: a power cut after any write of a Charge's life pays the period exactly once", { skip: noAgent }, async (t) => {
  const devices = [];
  for (const row of ROWS) devices.push(await device(row));
  const missing = await nodeClientMissing(devices[0].node);
  if (missing) return t.skip(missing);
  const settled = await Promise.allSettled(devices.map(run));

  for (const [i, d] of devices.entries()) {
    await t.test(d.row.name, () => {
      if (settled[i].status === "rejected") throw settled[i].reason;
      const r = settled[i].value;
      assert.equal(r.exit.signal, "SIGKILL", "the power cut");
      assert.ok(d.row.atCut(r.atCut), `the files at the cut: ${JSON.stringify({ record: r.atCut.record, paidUntil: r.atCut.state.paidUntil })}`);
      assert.equal(d.node.charges.length, 1, `Charges the node took: ${JSON.stringify(d.node.charges.map((c) => c.seqno.toString()))}`);
      const [charge] = d.node.charges;
      if (d.row.applyKept) assert.deepEqual(r.kept.map((c) => c.seqno), [charge.seqno], "the refused Charge put on the chain");
      // Paid once: at least the period the Charge paid for, and no more than one period from now.
      assert.ok(r.state.paidUntil >= Number(charge.queryId) + PERIOD && r.state.paidUntil <= nowSeconds() + PERIOD,
        `paidUntil ${r.state.paidUntil} for a Charge at ${charge.queryId}`);
      if (d.row.again) {
        // The Charge cut off was never sent; the contract still expected its seqno at the restart.
        assert.equal(JSON.parse(r.registration.body).sx, undefined, "a SetNode signed with the unsettled Charge's seqno");
        const seqno = r.atCut.record.seqno;
        assert.match(d.agent.log, new RegExp(`RegistrationService: a Charge \\(seqno=${seqno}\\) has not settled; SetNode/RegisterInfo left out until it has\n`));
      }
    });
  }
});
