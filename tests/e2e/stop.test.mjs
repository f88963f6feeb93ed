// Stopping the service while owners' commands run: no command outlives the agent. Each command
// runs in a process group of its own; on SIGTERM the agent sends the groups SIGTERM, and SIGKILL
// to what is left after 2 s, background jobs included.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { deviceWithClient, noAgent } from "./lib/suite.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Gone, or a zombie that only waits for a parent that is not ours to reap it.
function gone(pid) {
  try {
    process.kill(pid, 0);
  } catch (e) {
    if (e.code === "ESRCH") return true;
    throw e;
  }
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] === "Z";
  } catch {
    return true;
  }
}

async function pidFrom(file, timeoutMs = 10000) {
  for (const until = Date.now() + timeoutMs; Date.now() < until; await sleep(20)) {
    if (existsSync(file)) {
      const pid = Number(readFileSync(file, "utf8").trim());
      if (pid > 0) return pid;
    }
  }
  throw new Error(`${file} was not written`);
}

for (const [what, prelude, atLeastMs, atMostMs] of [
  ["a command and its background job end with the agent", "", 0, 4500],
  ["a command that ignores SIGTERM is killed 2 s later", "trap '' TERM; ", 1800, 4500],
]) {
  test(what, { skip: noAgent }, async () => {
    const { agent, client, owner, device, address } = await deviceWithClient();
    const script = `${prelude}sleep 100 & echo $! > job.pid; echo $$ > shell.pid; wait`;
    const pending = client.post("/cmd", JSON.stringify(owner.command({ text: script, device, receiver: address })), { timeoutMs: 10000, retransmit: { ackTimeoutMs: 2000, backoff: 1, maxTransmit: 3 } });
    pending.catch(() => {}); // the agent goes before the command could answer
    const job = await pidFrom(join(agent.dir, "job.pid"));
    const shell = await pidFrom(join(agent.dir, "shell.pid"));
    assert.ok(!gone(job) && !gone(shell), "the command runs");

    const t0 = Date.now();
    const exit = await agent.stop({ signal: "SIGTERM", graceMs: 15000, keepDir: true });
    const took = Date.now() - t0;
    assert.deepEqual(exit, { code: 0, signal: null }, agent.log);
    for (let i = 0; i < 50 && !(gone(job) && gone(shell)); i++) await sleep(20);
    assert.ok(gone(shell), `the command's shell ${shell} outlived the agent`);
    assert.ok(gone(job), `the command's background job ${job} outlived the agent`);
    assert.ok(took >= atLeastMs && took <= atMostMs, `the agent took ${took} ms to stop`);
    await agent.stop(); // removes the directory
  });
}
