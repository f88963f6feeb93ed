// The measuring tools the README names, run as it gives them but shorter: from the source tree,
// with the agent named by a path relative to it, and each must end on its own with its report.
// A tool that cannot find the agent, or that waits for ever, fails here rather than in front of
// the next person who tries it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { relative } from "node:path";
import { fileURLToPath } from "node:url";
import { BINARY } from "./lib/agent.mjs";
import { noAgent } from "./lib/suite.mjs";

const root = fileURLToPath(new URL("../../", import.meta.url));

// Runs `node <args>` in the source tree with CORVANE_BINARY relative to it; resolves with the exit
// code and the output. Killed (and failed) after `limitMs`.
function runTool(args, limitMs) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, args, {
      cwd: root, stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, CORVANE_BINARY: relative(root, BINARY) },
    });
    let out = "";
    child.stdout.on("data", (d) => { out += d; });
    child.stderr.on("data", (d) => { out += d; });
    const timer = setTimeout(() => child.kill("SIGKILL"), limitMs);
    child.on("close", (code, signal) => { clearTimeout(timer); resolve({ code, signal, out }); });
  });
}

test("spray-info finds the agent by a relative path and reports", { skip: noAgent, timeout: 180000 }, async () => {
  const r = await runTool(["tools/spray-info.mjs", "--seconds", "2", "--rate", "2000"], 170000);
  assert.equal(r.code, 0, r.out.slice(-3000));
  assert.match(r.out, new RegExp(`binary: ${BINARY.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}\\n`));
  assert.match(r.out, /without spray \(10 s\): median [\d.]+ ms/);
  assert.match(r.out, /under spray \(2 s, /);
});

// Each round ends at its kill: the requests the kill cut off are not waited for through their
// whole retransmission schedule (93 s each), and the check that no command ran twice still runs.
test("cmd-kill goes through its kills and its check in seconds, reporting as it goes", { skip: noAgent, timeout: 300000 }, async () => {
  const started = Date.now();
  const r = await runTool(["tools/cmd-kill.mjs", "--binary", relative(root, BINARY), "--kills", "10"], 290000);
  assert.equal(r.code, 0, r.out.slice(-3000));
  assert.match(r.out, /^round 10 \(\d+ s\): /m);
  assert.match(r.out, /no command ran twice; every file parsed after every kill/);
  // Ten rounds of under a second each and the final check; far below one retransmission schedule
  // a round (the build before took 94 s for one kill). Generous for a loaded machine.
  assert.ok(Date.now() - started < 240000, `took ${Date.now() - started} ms`);
});
