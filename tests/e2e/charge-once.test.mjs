// A period is paid once. Whatever becomes of the node's answer to a Charge (lost on the way, never
// sent by a node that then refuses the Charge's retransmission, or never heard because the device
// was killed while the node took the Charge), the device does not sign a second Charge for the
// same period; the node sees one Charge per period. A Charge the node refuses without taking it
// gives the period back, and the device charges again at its next look; one that the node refused
// but passed on all the same, landing after the device looked, is found landed at that look, and
// the period is paid again without a second Charge.
//
// The charge loop looks once a minute, the first time at start, before the device has registered
// with its node: each device here charges about a minute after it starts, and a second Charge
// would come a minute after that. The cases run side by side, each with a node of its own.
import { test } from "node:test";
import assert from "node:assert/strict";
import { contractAddress } from "./lib/agent.mjs";
import { FORBIDDEN } from "./lib/coap.mjs";
import { nowSeconds } from "./lib/owner.mjs";
import { noAgent } from "./lib/suite.mjs";
import { eventually, nodeClientMissing, startAgentOn, startNode } from "./lib/network.mjs";

const PERIOD = 86400;
// The charge loop's pause, and room beyond it for a look that comes late on a busy machine.
const TICK_MS = 60000;
const WATCH_MS = TICK_MS + 20000;
const registered = (e) => e.path === "/register" && e.code === "2.05";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function chargingDevice(setUp) {
  const node = await startNode({ initialSeqno: 40 });
  setUp?.(node);
  const address = contractAddress();
  const paidUntil = nowSeconds() - 3600;
  const agent = await startAgentOn(node, {
    contract: {
      address, paidUntil, group: "dev", tariffFee: "1000000000", tariffPeriod: PERIOD, tariffProfitShare: 30,
      tariffValidUntil: nowSeconds() + PERIOD, tariffMinBalance: "50000000",
      tariffSignature: node.nodeKey.sign(Buffer.from("dev tariff")).toString("base64"),
    },
  });
  return { node, agent, address, paidUntil };
}

// The first Charge the node takes, and paidUntil as that Charge sets it.
async function firstCharge(d) {
  const charge = await eventually(() => d.node.charges[0], Boolean, TICK_MS + 40000, "the first Charge");
  return { charge, paid: Number(charge.queryId) + PERIOD };
}

// Watches `d` for a minute and more from `since` (ms): the device's next look comes in that time.
async function chargesAfterALook(d, since) {
  await sleep(Math.max(0, since + WATCH_MS - Date.now()));
  return d.node.charges.length;
}

test("charge: one Charge per period, whatever became of the node's answer; a refusal gives the period back", { skip: noAgent }, async (t) => {
  const held = await chargingDevice((n) => { n.lostChargeReplies = ["held"]; });
  const forgotten = await chargingDevice((n) => { n.lostChargeReplies = ["forgotten"]; });
  const killed = await chargingDevice();
  const refused = await chargingDevice((n) => { n.chargeRefusals = [{ code: FORBIDDEN, text: "tariff not accepted" }]; });
  const passedOn = await chargingDevice((n) => { n.passedOnRefusals = [{ code: FORBIDDEN, text: "tariff not accepted" }]; });
  const missing = await nodeClientMissing(held.node);
  if (missing) return t.skip(missing);
  try {
    await eventually(() => held.agent.log, (l) => /ChargeLoop: starting/.test(l), 10000, "the charge loop");
  } catch {
    return t.skip('no "ChargeLoop: starting" within 10 s: this build has no charge loop');
  }

  // Killed while the node takes the Charge: before the reply leaves the node, so before the device
  // can hear of it.
  killed.node.once("charge", () => killed.agent.proc.kill("SIGKILL"));

  // Each run only counts; what the devices logged is checked below.
  const runs = {
    async held() {
      const { charge, paid } = await firstCharge(held);
      return { charges: await chargesAfterALook(held, charge.at), paid, file: held.agent.contractFile().paidUntil, seqno: charge.seqno };
    },
    async forgotten() {
      const { charge, paid } = await firstCharge(forgotten);
      const retransmission = await forgotten.node.waitForRequest((e) => e.path === "/device/charge" && e.code === "4.00", 40000, { what: "the refused retransmission" });
      return { charges: await chargesAfterALook(forgotten, charge.at), paid, file: forgotten.agent.contractFile().paidUntil, refusal: retransmission.reply, seqno: charge.seqno };
    },
    async killed() {
      const { charge, paid } = await firstCharge(killed);
      const exit = await killed.agent.exited;
      const afterKill = killed.agent.contractFile().paidUntil;
      const since = killed.node.log.length;
      killed.agent.log = ""; // the start waits for this run's own "server listening"
      killed.agent.port = undefined; // another process may have taken the old port meanwhile
      await killed.agent.start();
      const restarted = Date.now();
      await killed.node.waitForRequest(registered, 30000, { since, what: "the registration after the restart" });
      return { charges: await chargesAfterALook(killed, restarted), paid, file: killed.agent.contractFile().paidUntil, afterKill, exit };
    },
    async refused() {
      const refusal = await refused.node.waitForRequest((e) => e.path === "/device/charge" && e.code === "4.03", TICK_MS + 40000, { what: "the refused Charge" });
      const back = await eventually(() => refused.agent.contractFile().paidUntil, (p) => p === refused.paidUntil, 20000, "paidUntil given back");
      const { charge, paid } = await firstCharge(refused);
      await eventually(() => refused.agent.contractFile().paidUntil, (p) => p === paid, 10000, "paidUntil after the second Charge");
      return { back, charge, paid, refusalAt: refusal.at };
    },
    async passedOn() {
      const refusal = await passedOn.node.waitForRequest((e) => e.path === "/device/charge" && e.code === "4.03", TICK_MS + 40000, { what: "the refused Charge" });
      // Once the device has looked at the contract after the refusal and given the period back,
      // the refused Charge reaches the chain.
      await eventually(() => passedOn.agent.log, (l) => /ChargeLoop: Charge seqno=\d+ refused; paidUntil back to /.test(l), 20000, "the period given back");
      const [charge] = passedOn.node.applyPassedOnCharges();
      const paid = Number(charge.queryId) + PERIOD;
      await eventually(() => passedOn.agent.log, (l) => /was refused, but it has landed/.test(l), WATCH_MS, "the refused Charge found landed");
      return { charges: await chargesAfterALook(passedOn, Date.now()), paid, file: passedOn.agent.contractFile().paidUntil, seqno: charge.seqno, refusalAt: refusal.at };
    },
  };
  const results = Object.fromEntries(await Promise.all(Object.entries(runs).map(async ([k, run]) => [k, await run()])));

  await t.test("a reply that never comes: the period stays paid, on disk too, and no second Charge follows", () => {
    const r = results.held;
    assert.equal(r.charges, 1, "Charges the node took");
    assert.equal(r.file, r.paid);
    assert.equal(held.node.requests("/device/charge").length, 1, "one Charge sent");
    assert.match(held.agent.log, new RegExp(`\\[WARN \\] ChargeLoop: Charge seqno=${r.seqno} got no answer; paidUntil stays ${r.paid} while it may still land: an older nudge is held until the contract's seqno settles it\n`));
  });

  await t.test("a node that took the Charge, lost its reply and refused the retransmission: still one Charge", () => {
    const r = results.forgotten;
    assert.equal(r.refusal, `charge: seqno ${r.seqno} where the contract expects ${r.seqno + 1n}`);
    assert.equal(r.charges, 1, "Charges the node took");
    assert.equal(r.file, r.paid);
    assert.match(forgotten.agent.log, new RegExp(`\\[WARN \\] ChargeLoop: Charge seqno=${r.seqno} was refused, but the contract has moved past it \\(seqno=${r.seqno + 1n}\\); taken as landed: paidUntil stays ${r.paid}, and a nudge with an older paidUntil is held until \\d+\n`));
  });

  await t.test("killed while the node took the Charge: the period was on disk before, and the restarted device does not charge it again", () => {
    const r = results.killed;
    assert.equal(r.exit.signal, "SIGKILL");
    assert.equal(r.charges, 1, "Charges the node took");
    assert.equal(r.afterKill, r.paid, "paidUntil on disk when the device died");
    assert.equal(r.file, r.paid);
  });

  await t.test("a refusal of an untaken Charge gives the period back, and the next look charges it", () => {
    const r = results.refused;
    assert.equal(r.back, refused.paidUntil, "paidUntil as before the refused Charge");
    assert.equal(refused.node.charges.length, 1, "Charges the node took");
    assert.ok(r.charge.at > r.refusalAt);
    assert.equal(refused.node.requests("/device/charge").length, 2, "the refused Charge and the next");
    assert.match(refused.agent.log, new RegExp(`\\[INFO \\] ChargeLoop: Charge seqno=\\d+ refused; paidUntil back to ${refused.paidUntil}\n`));
  });

  await t.test("a refused Charge that the node passed on all the same: found landed, the period paid again, no second Charge", () => {
    const r = results.passedOn;
    assert.equal(r.charges, 1, "Charges the node took");
    assert.equal(passedOn.node.requests("/device/charge").length, 1, "the refused Charge alone");
    assert.equal(r.file, r.paid);
    assert.match(passedOn.agent.log, new RegExp(`\\[WARN \\] ChargeLoop: Charge seqno=${r.seqno} was refused, but it has landed \\(contract seqno=${r.seqno + 1n}\\); paidUntil back to ${r.paid}\n`));
  });
});
