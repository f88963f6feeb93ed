// Keeps one agent busy the way its owner and its node keep it, for a long time, and reports whether
// it stays the same size: resident memory, open descriptors and threads at the start and the end
// (and every few minutes in between), and how many of the owner's commands were answered.
//
// The world is the end-to-end scenario's (tests/e2e/lib/scenario.mjs): a development node, an agent
// bound to a masterchain contract whose state the node proves, alives every 2 s and the relay's
// held polls. On top of that, every INTERVAL seconds an owner's command, alternately sent directly
// and through the node's relay, with a "/sign" now and then; a local event every 30 s; a node
// "/sync" that pulls the contract's state every 60 s. With --hostile R, another host floods the
// agent meanwhile with R datagrams a second of what an attacker sends (tests/e2e/lib/hostile.mjs).
//
// Usage (from the source tree, after `cd tests && npm ci`):
//   node tools/soak.mjs [--binary build/corvane] [--minutes 60] [--interval 3] [--loss 0] [--hostile 0] [--trace]
// --trace prints each request's time, and the agent's last lines after a failure.
// Linux only (/proc). Exits 1 when a command went unanswered or the agent ended.
import { readFileSync, readdirSync, readlinkSync } from "node:fs";
import { resolve } from "node:path";
import { parseArgs } from "node:util";

const { values: opt } = parseArgs({
  options: {
    binary: { type: "string", default: new URL("../build/corvane", import.meta.url).pathname },
    minutes: { type: "string", default: "60" },
    interval: { type: "string", default: "3" },
    loss: { type: "string", default: "0" },
    hostile: { type: "string", default: "0" },
    trace: { type: "boolean", default: false },
  },
});
process.env.CORVANE_BINARY = resolve(opt.binary);
const minutes = Number(opt.minutes);
const intervalMs = Number(opt.interval) * 1000;

const { ScenarioWorld, registered } = await import("../tests/e2e/lib/scenario.mjs");
const { runCommand } = await import("../tests/e2e/lib/network.mjs");
const { CONTENT, CHANGED } = await import("../tests/e2e/lib/coap.mjs");
const { HostileTraffic } = await import("../tests/e2e/lib/hostile.mjs");

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function sample(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(status)[1]);
  return { at: new Date().toISOString(), rssKiB: field("VmRSS"), hwmKiB: field("VmHWM"), threads: field("Threads"), fds: readdirSync(`/proc/${pid}/fd`).length, load: readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ") };
}
// Datagrams the system dropped at the agent's sockets because their receive queues were full
// (the "drops" column of /proc/net/udp and udp6, for the socket inodes the agent holds). An
// owner's request that is dropped there never reaches the agent: on a machine that leaves the
// agent's thread waiting while --hostile floods its server socket, the flood fills the queue and
// the owner's request and its retransmissions are lost with it. A failure with drops counted
// here is the machine's load, not something the agent decided.
function socketDrops(pid) {
  const inodes = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch {
      // closed meanwhile
    }
  }
  let drops = 0;
  for (const table of ["/proc/net/udp", "/proc/net/udp6"]) {
    for (const row of readFileSync(table, "utf8").trim().split("\n").slice(1)) {
      const f = row.trim().split(/\s+/);
      if (inodes.has(f[9])) drops += Number(f[12]);
    }
  }
  return drops;
}
const line = (label, s) => `${label.padEnd(6)} ${s.at}  RSS ${(s.rssKiB / 1024).toFixed(2)} MiB (peak ${(s.hwmKiB / 1024).toFixed(2)})  fds ${s.fds}  threads ${s.threads}  (machine load ${s.load})`;

const world = await new ScenarioWorld({ bound: true, loss: Number(opt.loss), debug: false }).start();
const { agent, owner, nodeA: node } = world;
// The agent's output is kept for failures only: its last stretch is enough.
const trimLog = setInterval(() => { if (agent.log.length > 1 << 20) agent.log = agent.log.slice(-(1 << 18)); }, 10000);
const counts = { direct: 0, relayed: 0, sign: 0, answered: 0, failed: 0, events: 0, syncs: 0, syncFailed: 0 };
const failures = [];
let hostile = null;
try {
  await node.waitForRequest(registered, 60000, { what: "the registration" });
  await node.waitForRequest((e) => e.path === "/state-proof", 30000, { what: "the first state pull" });
  const sync = async () => {
    const r = await node.sendSync(world.agentPeer, { address: world.address, owner, regEpoch: agent.contractFile().regEpoch });
    counts.syncs++;
    if (r.code !== CONTENT) {
      counts.syncFailed++;
      failures.push(`/sync: ${r.code} ${r.text}`);
    }
  };
  await sync(); // pins the node's key while the registration's window is open
  await node.waitForRequest((e) => e.path === "/relay/poll", 30000, { what: "a relay poll" });
  const client = await world.client();
  if (Number(opt.hostile) > 0) hostile = await new HostileTraffic(() => agent.peer, { rate: Number(opt.hostile) }).start();
  const started = sample(agent.proc.pid);
  console.log(`soak: ${minutes} min, an owner's request every ${intervalMs / 1000} s, loss ${opt.loss}, hostile datagrams ${opt.hostile}/s; agent pid ${agent.proc.pid}`);
  console.log(line("start", started));

  const startedAt = Date.now();
  const end = startedAt + minutes * 60000;
  let i = 0, nextEvent = Date.now() + 30000, nextSync = Date.now() + 60000, nextSample = Date.now() + 5 * 60000;
  while (Date.now() < end) {
    if (agent.exit) throw new Error(`the agent ended: ${JSON.stringify(agent.exit)}\n${agent.log.slice(-4000)}`);
    const n = i++;
    const askedAt = Date.now();
    const text = `echo soak ${n}`;
    const expect = `soak ${n}\n`;
    try {
      if (n % 5 === 4) {
        counts.sign++;
        const data = Buffer.from(`soak ${n}`);
        const r = await client.post("/sign", JSON.stringify(owner.signRequest({ data, device: agent.device, address: world.address })), { timeoutMs: 30000 });
        if (r.code !== CONTENT || !/^[0-9a-f]{128}$/.test(r.text)) throw new Error(`/sign: ${r.code} ${r.text}`);
      } else if (n % 2 === 0) {
        counts.direct++;
        const c = owner.command({ text, device: agent.device, receiver: world.address });
        const r = await client.post("/cmd", JSON.stringify(c), { timeoutMs: 30000 });
        if (r.code !== CONTENT) throw new Error(`/cmd: ${r.code} ${r.text}`);
        const out = owner.openReply(r.json(), { device: agent.device, receiver: world.address }).toString();
        if (out !== expect) throw new Error(`/cmd output ${JSON.stringify(out)}`);
      } else {
        counts.relayed++;
        const c = owner.command({ text, device: agent.device, receiver: world.address });
        const id = node.enqueueRelay(world.address, { path: "cmd", body: c });
        const deadline = Date.now() + 30000;
        let res;
        while (!(res = node.relayResults.find((x) => x.id === id)) && Date.now() < deadline) await sleep(50);
        if (!res) throw new Error(`relayed command ${n}: no result within 30 s`);
        if (res.code !== 205) throw new Error(`relayed command ${n}: ${res.code} ${res.body}`);
        const out = owner.openReply(JSON.parse(res.body), { device: agent.device, receiver: world.address }).toString();
        if (out !== expect) throw new Error(`relayed output ${JSON.stringify(out)}`);
        node.relayResults.splice(node.relayResults.indexOf(res), 1);
      }
      counts.answered++;
      if (opt.trace) console.log(`request ${n}: answered in ${Date.now() - askedAt} ms (${socketDrops(agent.proc.pid)} datagrams dropped at the agent's sockets so far)`);
    } catch (e) {
      counts.failed++;
      failures.push(`${((askedAt - startedAt) / 1000).toFixed(1)} s: ${e.message} (${socketDrops(agent.proc.pid)} datagrams dropped at the agent's sockets so far, machine load ${readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ")})`);
      if (opt.trace) console.log(`request ${n}: failed after ${Date.now() - askedAt} ms: ${e.message}\n--- the agent's last lines:\n${agent.log.slice(-6000)}\n---`);
    }
    if (Date.now() >= nextEvent) {
      nextEvent += 30000;
      const r = await runCommand(agent, ["emit", "--name", "soak", "--data", `{"n":${n}}`], { timeoutMs: 20000 });
      if (r.code === 0) counts.events++;
      else failures.push(`emit: ${r.code} ${r.err}`);
    }
    if (Date.now() >= nextSync) {
      nextSync += 60000;
      await sync();
    }
    if (Date.now() >= nextSample) {
      nextSample += 5 * 60000;
      console.log(line("now", sample(agent.proc.pid)));
    }
    // The devnode keeps its own log bounded; its event list is the suite's to trim.
    if (node.events.length > 1000) node.events.splice(0, node.events.length - 100);
    await sleep(intervalMs);
  }
  const ended = sample(agent.proc.pid);
  const dropped = socketDrops(agent.proc.pid);
  hostile?.stop();
  console.log(line("end", ended));
  console.log(`datagrams the system dropped at the agent's sockets (receive queues full): ${dropped}`);
  if (hostile) console.log(`hostile datagrams sent ${hostile.stats.sent} (${hostile.stats.answers} answered by the agent)`);
  const asked = counts.direct + counts.relayed + counts.sign;
  console.log(`requests: ${asked} (${counts.direct} direct commands, ${counts.relayed} relayed, ${counts.sign} signs); answered ${counts.answered}, failed ${counts.failed}`);
  console.log(`events emitted ${counts.events} (node got ${node.events.length} kept); "/sync" ${counts.syncs} (${counts.syncFailed} refused); node charges ${node.charges.length}`);
  console.log(`change: RSS ${((ended.rssKiB - started.rssKiB) / 1024).toFixed(2)} MiB, fds ${ended.fds - started.fds}, threads ${ended.threads - started.threads}`);
  for (const f of failures.slice(0, 20)) console.log(`failure: ${f}`);
  client.close();
  process.exitCode = counts.failed || counts.syncFailed || agent.exit ? 1 : 0;
} finally {
  clearInterval(trimLog);
  hostile?.stop();
  await world.stop();
}
