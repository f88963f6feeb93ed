// Kills the agent at random moments while its owner's commands arrive, restarts it after each kill,
// and reports whether any command ran twice and whether every file it keeps stayed readable.
//
// Each round starts the agent in the same directory (on a free port), connects a few clients that send
// signed commands to "/cmd" (fresh ones, and copies of commands sent before: the last round's
// first, then any other one the replay guard still holds), and kills the agent with SIGKILL after
// a random time. Every command appends its own uuid to runs.txt, so the file shows how often each
// one ran. After each kill the contract file, the key file and the command record must parse; at
// the end the commands the guard still holds are sent once more to the restarted agent, and no
// uuid may appear twice in runs.txt. A command whose reply said it ran (2.05) must appear exactly
// once.
//
// The guard holds the last 2048 requests it accepted within 5 minutes, and lets an older one in
// again by design (one evicted by 2048 newer ones while its ts is still young enough). This tool
// sends far more than that, so its copies are taken from the last 2048 commands sent only: those
// are the ones no restart may let run again.
//
// Usage (from the source tree, after `cd tests && npm ci`):
//   node tools/cmd-kill.mjs [--binary build/corvane] [--kills 200] [--senders 3] [--max-live-ms 800] [--seed 1]
// Exits 1 when a command ran twice, a command answered 2.05 did not run, or a file did not parse.
import { randomUUID } from "node:crypto";
import { existsSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { join, resolve } from "node:path";
import { parseArgs } from "node:util";

const { values: opt } = parseArgs({
  options: {
    binary: { type: "string", default: new URL("../build/corvane", import.meta.url).pathname },
    kills: { type: "string", default: "200" },
    senders: { type: "string", default: "3" },
    "max-live-ms": { type: "string", default: "800" },
    seed: { type: "string", default: "1" },
  },
});
process.env.CORVANE_BINARY = resolve(opt.binary);
const kills = Number(opt.kills);
const senders = Number(opt.senders);
const maxLiveMs = Number(opt["max-live-ms"]);

const { Owner, startDevice } = await import("../tests/e2e/lib/agent.mjs");
const { CONTENT, UNAUTHORIZED } = await import("../tests/e2e/lib/coap.mjs");
const { DeviceClient } = await import("../tests/e2e/lib/device.mjs");
const { mulberry32 } = await import("../tests/e2e/lib/relay.mjs");

const REPLAYED = "replayed or stale command";
const CAPACITY = 2048; // requests the replay guard holds
const FILES = ["corvane.contract.json", "corvane.keys.json", "corvane.contract.json.commands.json"];
const random = mulberry32(Number(opt.seed));
const pick = (list) => list[Math.floor(random() * list.length)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const owner = new Owner();
const agent = await startDevice({ owners: [owner], config: { debug: false } });
const ctx = { device: agent.device, receiver: agent.address };
const sent = []; // every command made: {c, ran: a 2.05 came back}
// ran: fresh commands answered 2.05; copyAnswered: copies answered 2.05 (the reply kept for an
// identical repeat, or the first admission of a command whose first copy the kill cut off);
// refused: copies answered 4.01 "replayed or stale command"; unknown: no reply (the kill).
const counts = { rounds: 0, kills: 0, fresh: 0, repeats: 0, ran: 0, copyAnswered: 0, refused: 0, unknown: 0, other: 0, unreadable: 0 };
const failures = [];

// A request is given up after LIMIT_MS, short of the retransmission schedule (a few seconds against
// its 93 s): on loopback the agent answers within the round or is dead, and a request that the
// kill cut off can never be answered, since the next run listens on another port. During a round,
// `killed` (when given) ends the waits at the kill at once. Giving up decides nothing about
// the command: the runs file, not the replies, shows how often each one ran.
const LIMIT_MS = 4000;

// One request; its outcome goes into the counts. A request the kill cut off stays unknown.
async function send(client, entry, repeat, killed) {
  counts[repeat ? "repeats" : "fresh"]++;
  let reply;
  try {
    const exchange = client.post("/cmd", JSON.stringify(entry.c), { timeoutMs: LIMIT_MS, shortOfSchedule: true, lingerMs: 0 });
    reply = await (killed ? Promise.race([exchange, killed]) : exchange);
    if (reply === KILLED) throw new Error("killed");
  } catch {
    counts.unknown++;
    return;
  }
  if (reply.code === CONTENT && !repeat) { counts.ran++; entry.ran = true; return; }
  if (reply.code === CONTENT) { counts.copyAnswered++; entry.ran = true; return; }
  if (reply.code === UNAUTHORIZED && reply.text === REPLAYED) { counts.refused++; return; }
  counts.other++;
  if (failures.length < 20) failures.push(`uuid ${entry.c.uuid}: ${reply.code.toString(16)} ${reply.text}`);
}

const KILLED = Symbol("killed");

// Sends until `stopped` says so: first the given repeats, then fresh commands and copies of old ones.
// `killed` resolves to KILLED once the agent of this round is dead.
async function sender(client, repeats, stopped, killed) {
  while (!stopped()) {
    if (repeats.length) { await send(client, repeats.pop(), true, killed); continue; }
    if (random() < 0.3 && sent.length) { await send(client, pick(sent.slice(-CAPACITY)), true, killed); continue; }
    const uuid = randomUUID();
    const entry = { c: owner.command({ text: `echo ${uuid} >> runs.txt`, ...ctx, uuid }), ran: false };
    sent.push(entry);
    await send(client, entry, false, killed);
  }
}

function checkFiles(round) {
  for (const f of FILES) {
    const path = join(agent.dir, f);
    if (!existsSync(path)) continue;
    try {
      JSON.parse(readFileSync(path, "utf8"));
    } catch (e) {
      counts.unreadable++;
      failures.push(`round ${round}: ${f} does not parse: ${e.message}`);
    }
  }
}

// The agent's output of earlier runs is dropped: start() waits for this run's "server listening".
// (stop() has looked at it for a sanitizer report.) The port is picked anew: another process may
// have taken the old one while the agent was down.
async function restart() {
  agent.log = "";
  agent.port = undefined;
  await agent.start();
}

let previous = [];
const started = Date.now();
console.log(`${kills} kills, ${senders} senders, the agent living up to ${maxLiveMs} ms a round; a line every 10 rounds`);
try {
  for (let round = 1; round <= kills; round++) {
    counts.rounds++;
    if (round > 1) await restart();
    const clients = await Promise.all(Array.from({ length: senders }, () => DeviceClient.connect(agent.peer)));
    let stop = false;
    const repeats = [...previous].sort(() => random() - 0.5);
    const firstSent = sent.length;
    let markKilled;
    const killed = new Promise((r) => { markKilled = () => r(KILLED); });
    const work = clients.map((client) => sender(client, repeats, () => stop, killed));
    await sleep(Math.floor(random() * maxLiveMs));
    // stop() throws on a sanitizer report: it is counted as a failure, and the run goes on.
    await agent.stop({ signal: "SIGKILL", keepDir: true }).catch((e) => failures.push(e.message));
    counts.kills++;
    // The agent is gone: nothing it had not answered yet will be, so the senders stop waiting.
    stop = true;
    markKilled();
    await Promise.allSettled(work);
    for (const client of clients) client.close();
    checkFiles(round);
    previous = sent.slice(firstSent);
    if (round % 10 === 0 || round === kills) console.log(`round ${round} (${((Date.now() - started) / 1000).toFixed(0)} s): ${JSON.stringify(counts)}`);
  }
  // The commands the guard still holds once more, to an agent that is left running.
  await restart();
  const client = await DeviceClient.connect(agent.peer);
  for (const entry of sent.slice(-CAPACITY)) await send(client, entry, true);
  client.close();
  await sleep(500); // the last commands' output
} finally {
  await agent.stop({ keepDir: true }).catch((e) => failures.push(e.message));
}

const runs = new Map();
const runsPath = join(agent.dir, "runs.txt");
for (const line of existsSync(runsPath) ? readFileSync(runsPath, "utf8").split("\n") : []) {
  if (line) runs.set(line, (runs.get(line) ?? 0) + 1);
}
const histogram = {};
for (const entry of sent) {
  const n = runs.get(entry.c.uuid) ?? 0;
  histogram[n] = (histogram[n] ?? 0) + 1;
  if (n > 1) failures.push(`uuid ${entry.c.uuid} ran ${n} times`);
  if (entry.ran && n !== 1) failures.push(`uuid ${entry.c.uuid} was answered 2.05 and ran ${n} times`);
}
const leftovers = readdirSync(agent.dir).filter((f) => f.startsWith(".corvane-")).length;
console.log(JSON.stringify({ commands: sent.length, ...counts, runsPerCommand: histogram, temporaryFilesLeft: leftovers }));
if (failures.length) {
  console.log(`FAILED:\n${failures.slice(0, 50).join("\n")}`);
  console.log(`the agent's directory is kept: ${agent.dir}`);
  process.exit(1);
}
rmSync(agent.dir, { recursive: true, force: true });
console.log("no command ran twice; every file parsed after every kill");
