// What a registered, idle agent costs the machine: wake-ups, CPU and memory of the agent process
// while it keeps company with its node and nothing else happens.
//
// Starts the suite's development node and an agent bound to a contract whose only master is that
// node (timeout.alive 30 s), waits until the agent has registered and sent its first alive, lets
// it settle, then reads /proc for every thread of the agent over DURATION seconds (60 by default):
// context switches (voluntary + involuntary: each is a wake-up), utime + stime, and the
// scheduler's run time; and the process's resident set (VmRSS, VmHWM) at the end. Prints one line
// per thread, the totals, and what the node saw meanwhile (alives, relay polls).
//
// Usage (from the source tree, after `cd tests && npm ci`):
//   node bench/idle_registered.mjs [path/to/corvane] [duration-seconds] [--silent-relay]
// --silent-relay: the node never answers "relay/poll" (as a node that holds every poll for
// longer than the agent waits), so the relay thread spends the run waiting for replies.
// Linux only (/proc). Nothing else may talk to the agent meanwhile.
import { readFileSync, readdirSync } from "node:fs";
import { resolve } from "node:path";
import { execFileSync } from "node:child_process";

const args = process.argv.slice(2).filter((a) => !a.startsWith("--"));
const binary = resolve(args[0] ?? new URL("../build/corvane", import.meta.url).pathname);
const duration = Number(args[1] ?? 60);
const settleMs = 3000;
const silentRelay = process.argv.includes("--silent-relay");
process.env.CORVANE_BINARY = binary;

const { Agent, contractAddress, Owner } = await import("../tests/e2e/lib/agent.mjs");
const { DevNode } = await import("../tests/e2e/devnode/node.mjs");

const hz = Number(execFileSync("getconf", ["CLK_TCK"]).toString().trim());

// tid -> {name, switches, ticks, ns}
function snapshot(pid) {
  const threads = new Map();
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const dir = `/proc/${pid}/task/${tid}`;
      const status = readFileSync(`${dir}/status`, "utf8");
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(status)[1]);
      // utime and stime are fields 14 and 15; the name before them may hold blanks.
      const stat = readFileSync(`${dir}/stat`, "utf8");
      const rest = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      threads.set(tid, {
        name: readFileSync(`${dir}/comm`, "utf8").trim(),
        switches: field("voluntary_ctxt_switches") + field("nonvoluntary_ctxt_switches"),
        ticks: Number(rest[11]) + Number(rest[12]),
        ns: Number(readFileSync(`${dir}/schedstat`, "utf8").split(" ")[0]),
      });
    } catch {
      // the thread ended meanwhile
    }
  }
  return threads;
}

function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const kib = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(status)[1]);
  return { rss: kib("VmRSS"), hwm: kib("VmHWM") };
}

const node = await new DevNode({}).start();
if (silentRelay) node.silent.add("GET /relay/poll");
const agent = new Agent({ owners: [new Owner()], contract: { address: contractAddress(), lock: false }, config: { masterNodes: [node.ipPort] } });
try {
  await agent.start();
  await node.waitForRequest("/l", 30000, { what: "the first alive" });
  await new Promise((r) => setTimeout(r, settleMs));
  const pid = agent.proc.pid;
  const before = snapshot(pid);
  const logBefore = node.log.length;
  await new Promise((r) => setTimeout(r, duration * 1000));
  const after = snapshot(pid);
  const mem = memory(pid);
  const seen = node.log.slice(logBefore);

  const total = { switches: 0, ms: 0, runMs: 0 };
  for (const [tid, a] of after) {
    const b = before.get(tid) ?? { switches: 0, ticks: 0, ns: 0 };
    const switches = (a.switches - b.switches) / duration;
    const ms = ((a.ticks - b.ticks) * 1000) / hz * 60 / duration;
    const runMs = (a.ns - b.ns) / 1e6 * 60 / duration;
    total.switches += switches;
    total.ms += ms;
    total.runMs += runMs;
    console.log(`  thread ${tid.padEnd(7)} ${a.name.padEnd(16)} ${switches.toFixed(2).padStart(7)} wake-ups/s ${ms.toFixed(2).padStart(8)} ms CPU/min (run time ${runMs.toFixed(3).padStart(8)} ms/min)`);
  }
  console.log(`agent total  ${total.switches.toFixed(2)} wake-ups/s  ${total.ms.toFixed(2)} ms CPU/min (utime+stime)  ${total.runMs.toFixed(3)} ms/min run time`);
  console.log(`agent memory VmRSS ${(mem.rss / 1024).toFixed(1)} MiB, VmHWM ${(mem.hwm / 1024).toFixed(1)} MiB`);
  const count = (path) => seen.filter((e) => e.path === path).length;
  console.log(`node saw over ${duration} s: ${count("/l")} alives, ${count("/relay/poll")} relay polls, ${seen.length} requests in all`);
} finally {
  await agent.stop();
  node.stop();
}
