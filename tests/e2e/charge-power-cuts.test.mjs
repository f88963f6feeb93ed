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
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { FORBIDDEN } from "./lib/coap.mjs";
import { nowSeconds } from "./lib/owner.mjs";
import { noAgent } from "./lib/suite.mjs";
import { ageRecord, chargingDevice, PERIOD, pinNode, RECORD, registered, startAgain, TICK_MS } from "./lib/charging.mjs";
import { eventually, nodeClientMissing } from "./lib/network.mjs";

const LOOK_MS = TICK_MS + 30000;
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
  // As if the device came back ten minutes later: the Charge can no longer land.
  if (row.again) ageRecord(agent, atCut.record, 600);
  const kept = row.applyKept ? node.applyPassedOnCharges() : [];
  const { since, restarted } = await startAgain(d);
  const registration = await node.waitForRequest(registered, 30000, { since, what: "the registration after the restart" });
  if (row.again) await eventually(() => node.charges.length, (n) => n > 0, LOOK_MS + 30000, "the Charge signed again");
  // One more look: a second Charge for the period would have come by its end.
  await sleep(Math.max(0, (row.again ? node.charges[0].at : restarted) + LOOK_MS - Date.now()));
  return { exit, atCut, kept, registration, state: readJson(agent, STATE) };
}

// Starts a device for each row (`make`), runs them side by side (`runOne`) and checks each in a
// subtest of its own: the power cut came, the files at the cut were as the row says, and after the
// restart the node took one Charge and the device holds the period it paid, at least and no more
// than one period from now. `check(d, r, charge)` adds what the row asks besides.
async function sideBySide(t, rows, make, runOne, check = () => {}) {
  const devices = [];
  for (const row of rows) devices.push(await make(row));
  const missing = await nodeClientMissing(devices[0].node);
  if (missing) return t.skip(missing);
  const settled = await Promise.allSettled(devices.map(runOne));

  for (const [i, d] of devices.entries()) {
    await t.test(d.row.name, () => {
      if (settled[i].status === "rejected") throw settled[i].reason;
      const r = settled[i].value;
      assert.equal(r.exit.signal, "SIGKILL", "the power cut");
      assert.ok(d.row.atCut(r.atCut), `the files at the cut: ${JSON.stringify({ record: r.atCut.record, paidUntil: r.atCut.state.paidUntil, pre: d.pre })}`);
      assert.equal(d.node.charges.length, 1, `Charges the node took: ${JSON.stringify(d.node.charges.map((c) => c.seqno.toString()))}\n${d.agent.log}`);
      const [charge] = d.node.charges;
      assert.ok(r.state.paidUntil >= Number(charge.queryId) + PERIOD && r.state.paidUntil <= nowSeconds() + PERIOD,
        `paidUntil ${r.state.paidUntil} for a Charge at ${charge.queryId}`);
      check(d, r, charge);
    });
  }
}

test("charge: a power cut after any write of a Charge's life pays the period exactly once", { skip: noAgent }, async (t) => {
  await sideBySide(t, ROWS, device, run, (d, r, charge) => {
    if (d.row.applyKept) assert.deepEqual(r.kept.map((c) => c.seqno), [charge.seqno], "the refused Charge put on the chain");
    if (d.row.again) {
      // The Charge cut off was never sent; the contract still expected its seqno at the restart.
      assert.equal(JSON.parse(r.registration.body).sx, undefined, "a SetNode signed with the unsettled Charge's seqno");
      const seqno = r.atCut.record.seqno;
      assert.match(d.agent.log, new RegExp(`RegistrationService: a Charge \\(seqno=${seqno}\\) has not settled; SetNode/RegisterInfo left out until it has\n`));
    }
  });
});

// Another thread writes the same files while the charge loop is between its two writes: a "/sync"
// or a nudge that finishes then writes the whole state as it is in memory, with the charge loop's
// change in it. One write of the charge loop's is made slow (CORVANE_STALL_WRITE: it never ends, as
// a flush on a worn SD card can take many seconds), the other writer comes, and the power goes
// inside the slow write. Whatever the other writer could put on disk meanwhile, the restart must
// end with one Charge for the period.
const STALLS = [
  {
    // The Charge's record is being written; a "/sync" finishes meanwhile.
    name: "a \"/sync\" while the Charge's record is written", stall: ".charge.json:1", chargeAgain: true,
    other: (d) => d.node.sendSync(d.agent.peer, { address: d.address }),
    atCut: ({ state, pre }) => state.paidUntil === pre,
  },
  {
    // The node refused the Charge (untaken): its period is being given back; the nudge the design
    // expects (the chain's paidUntil, without the Charge) comes meanwhile.
    name: "a nudge while a refused Charge's period is given back", stall: `${STATE}:5`, again: true, chargeAgain: true,
    setUp: (n) => { n.chargeRefusals = [{ code: FORBIDDEN, text: "balance below the minimum" }]; },
    other: (d) => d.node.sendChargeNudge(d.agent.peer, { address: d.address, paidUntil: d.pre }),
    atCut: ({ record, state, pre }) => !record.refused && state.paidUntil === record.paidUntil && record.before === pre,
  },
  {
    // The node refused the Charge but passed it on, and it landed: the period is being raised back
    // to the Charge's; a stale nudge comes meanwhile.
    name: "a nudge while a refused Charge that landed gets its period back", stall: `${STATE}:6`, setUp: passedOn, landing: true,
    other: (d) => d.node.sendChargeNudge(d.agent.peer, { address: d.address, paidUntil: d.pre }),
    atCut: ({ record, state, pre }) => record.refused === true && state.paidUntil === pre,
  },
];

const readJsonOr = (agent, name, missing) => (existsSync(join(agent.dir, name)) ? readJson(agent, name) : missing);
const STALL_LINE = /platform: the write of \S+ stalls \(CORVANE_STALL_WRITE\)/;

async function stalledDevice(row) {
  const d = await chargingDevice({ setUp: row.setUp, env: { CORVANE_STALL_WRITE: row.stall }, tariffValidFor: 10 * PERIOD });
  return { ...d, row, pre: d.paidUntil };
}

async function runStalled(d) {
  const { row, node, agent } = d;
  await pinNode(d);
  if (row.landing) {
    // Refused, its period given back; then the chain takes it, and the next look raises the period.
    await agent.waitForLog(/ChargeLoop: Charge seqno=\d+ refused; paidUntil back to/, TICK_MS + 40000);
    node.applyPassedOnCharges();
  }
  await agent.waitForLog(STALL_LINE, 2 * TICK_MS + 40000);
  // The other writer: its answer comes once its own write is done. One that waits for the charge
  // loop's write never answers: the power goes after a bound far above a write on a loaded machine.
  await Promise.race([row.other(d).catch(() => {}), sleep(8000)]);
  agent.proc.kill("SIGKILL");
  const exit = await agent.exited;
  const atCut = { record: readJsonOr(agent, RECORD, {}), state: readJson(agent, STATE), pre: d.pre };
  // As if the device came back ten minutes later: the Charge can no longer land.
  if (row.again) ageRecord(agent, atCut.record, 600);
  const { since, restarted } = await startAgain(d);
  let from = restarted;
  await node.waitForRequest(registered, 30000, { since, what: "the registration after the restart" });
  if (row.chargeAgain) {
    // The Charge cut off never went out: the restarted device charges once the registration has
    // signed (or at once, once the aged record is settled).
    await eventually(() => node.charges.length, (n) => n > 0, LOOK_MS + 40000, "the Charge after the restart");
    from = node.charges[0].at;
  }
  // One more look: a second Charge for the period would have come by its end.
  await sleep(Math.max(0, from + LOOK_MS - Date.now()));
  return { exit, atCut, state: readJson(agent, STATE) };
}

test("charge: another writer inside the Charge's writes, then a power cut: the period is paid exactly once", { skip: noAgent }, async (t) => {
  await sideBySide(t, STALLS, stalledDevice, runStalled);
});
