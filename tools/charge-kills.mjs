// Kills agents at random moments around their Charge and counts the Charges their nodes take for
// each period: a period paid twice is the fault this looks for.
//
// Each device runs against a development node of its own. A round is one period: the contract
// file's paidUntil is set an hour into the past (as if the paid period had run out), the agent
// starts, and it is killed (SIGKILL) at a random moment around its Charge: a few milliseconds after
// the node answered the charge loop's "/device/seqno" (before or while the Charge is signed,
// recorded and sent), as the node takes the Charge (before its reply leaves), or up to 400 ms after
// that. Then it is started again in the same directory and watched through its next look at the
// period (the charge loop looks once a minute) before the round ends. The temporary files each kill
// left beside the agent's files are counted before the restart and again once it serves.
//
// Usage (from the source tree, after `cd tests && npm ci`):
//   node tools/charge-kills.mjs [--binary build/corvane] [--devices 8] [--rounds 3]
// A round takes a little over two minutes; the devices run side by side. Exits 1 when a period was
// paid twice or a temporary file outlived a restart.
import { readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { parseArgs } from "node:util";

const { values: opt } = parseArgs({
  options: {
    binary: { type: "string", default: new URL("../build/corvane", import.meta.url).pathname },
    devices: { type: "string", default: "8" },
    rounds: { type: "string", default: "3" },
  },
});
process.env.CORVANE_BINARY = resolve(opt.binary);
const { Agent, contractAddress } = await import("../tests/e2e/lib/agent.mjs");
const { DevNode } = await import("../tests/e2e/devnode/node.mjs");
const { nowSeconds } = await import("../tests/e2e/lib/owner.mjs");

const PERIOD = 86400;
const LOOK_MS = 60000 + 20000; // the charge loop's pause and room for a late look
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pick = (list) => list[Math.floor(Math.random() * list.length)];
const between = (lo, hi) => lo + Math.floor(Math.random() * (hi - lo + 1));

// The moments to kill at: the event that arms the kill, and the delay after it.
const MOMENTS = [
  { name: "after the charge's seqno", on: "seqno", delay: () => between(0, 40) },
  { name: "as the node takes it", on: "charge", delay: () => 0 },
  { name: "just after the node took it", on: "charge", delay: () => between(1, 40) },
  { name: "after the reply", on: "charge", delay: () => between(40, 400) },
];

const temporaries = (dir) => readdirSync(dir).filter((n) => n.startsWith(".corvane-"));

// A new period: the last one's Charge long settled (its record gone; a record still there would
// be settled first, and a Charge found landed restores the period it paid for).
function setPaidUntil(agent, paidUntil) {
  const path = join(agent.dir, "corvane.contract.json");
  const c = JSON.parse(readFileSync(path, "utf8"));
  c.paidUntil = paidUntil;
  writeFileSync(path, JSON.stringify(c), { mode: 0o600 });
  rmSync(`${path}.charge.json`, { force: true });
}

// Resolves once the kill has been sent, or with null when the moment never came.
function armKill(node, agent, moment, timeoutMs) {
  return new Promise((resolveKill) => {
    let registeredAt = -1;
    const fire = () => {
      cleanup();
      const delay = moment.delay();
      const kill = () => { agent.proc.kill("SIGKILL"); resolveKill({ moment: moment.name, delay }); };
      if (delay === 0) kill(); else setTimeout(kill, delay);
    };
    const onRequest = (e) => {
      if (e.path === "/register" && e.code === "2.05") registeredAt = node.log.length;
      // The charge loop's seqno: one asked after this run registered (registration asks first).
      else if (moment.on === "seqno" && registeredAt >= 0 && e.path === "/device/seqno") fire();
    };
    const onCharge = () => { if (moment.on === "charge") fire(); };
    const timer = setTimeout(() => { cleanup(); resolveKill(null); }, timeoutMs);
    const cleanup = () => { clearTimeout(timer); node.off("request", onRequest); node.off("charge", onCharge); };
    node.on("request", onRequest);
    node.on("charge", onCharge);
  });
}

async function runDevice(index, rounds) {
  const node = await new DevNode({ initialSeqno: 40 }).start();
  const address = contractAddress();
  const agent = new Agent({
    contract: {
      address, group: "dev", tariffFee: "1000000000", tariffPeriod: PERIOD, tariffProfitShare: 30,
      tariffValidUntil: nowSeconds() + 10 * PERIOD, tariffMinBalance: "50000000",
      tariffSignature: node.nodeKey.sign(Buffer.from("dev tariff")).toString("base64"),
    },
    config: { masterNodes: [node.ipPort], debug: false },
  });
  const results = [];
  try {
    for (let round = 0; round < rounds; round++) {
      setPaidUntil(agent, nowSeconds() - 3600);
      const before = node.charges.length;
      const moment = pick(MOMENTS);
      agent.log = "";
      await agent.start();
      const kill = await armKill(node, agent, moment, 150000);
      if (!kill) agent.proc.kill("SIGKILL");
      await agent.exited;
      const left = temporaries(agent.dir);
      const leftByKill = left.length;
      agent.log = "";
      await agent.start();
      const restarted = Date.now();
      // Only those the kill left: the restarted agent may be in the middle of a save of its own.
      const leftAfterRestart = temporaries(agent.dir).filter((n) => left.includes(n)).length;
      await sleep(Math.max(0, restarted + LOOK_MS - Date.now()));
      const charges = node.charges.length - before;
      const paidUntil = JSON.parse(readFileSync(join(agent.dir, "corvane.contract.json"), "utf8")).paidUntil;
      results.push({ device: index, round, kill, charges, paidAhead: paidUntil > nowSeconds(), leftByKill, leftAfterRestart });
      agent.proc.kill("SIGKILL");
      await agent.exited;
      const r = results.at(-1);
      console.log(`device ${index} round ${round}: ${kill ? `killed ${kill.moment} (+${kill.delay} ms)` : "no charge to kill around"}; ` +
        `Charges taken ${charges}; paidUntil ${r.paidAhead ? "ahead" : "behind"}; temporary files ${leftByKill} after the kill, ${leftAfterRestart} once restarted`);
    }
  } finally {
    await agent.stop().catch(() => {});
    node.stop();
  }
  return results;
}

const devices = Number(opt.devices);
const rounds = Number(opt.rounds);
console.log(`${devices} devices x ${rounds} rounds, ${opt.binary}; load ${readFileSync("/proc/loadavg", "utf8").trim()}`);
const all = (await Promise.all(Array.from({ length: devices }, (_, i) => runDevice(i, rounds)))).flat();

const kills = all.filter((r) => r.kill);
const byCharges = {};
for (const r of all) byCharges[r.charges] = (byCharges[r.charges] ?? 0) + 1;
const twice = all.filter((r) => r.charges > 1);
const unpaidKept = all.filter((r) => r.charges === 0 && r.paidAhead);
const leftOver = all.reduce((n, r) => n + r.leftAfterRestart, 0);
console.log("");
console.log(`kills: ${kills.length} of ${all.length} periods`);
for (const m of MOMENTS) console.log(`  ${m.name}: ${kills.filter((r) => r.kill.moment === m.name).length}`);
console.log(`periods by Charges taken: ${JSON.stringify(byCharges)}`);
console.log(`periods paid twice or more: ${twice.length}`);
console.log(`periods kept as paid with no Charge taken (the node's next nudge corrects them): ${unpaidKept.length}`);
console.log(`temporary files left by the kills: ${all.reduce((n, r) => n + r.leftByKill, 0)}; still there once restarted: ${leftOver}`);
console.log(`load at the end: ${readFileSync("/proc/loadavg", "utf8").trim()}`);
process.exit(twice.length || leftOver ? 1 : 0);
