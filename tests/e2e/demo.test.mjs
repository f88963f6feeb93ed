// The README's run command ends in tools/demo.mjs: a person's first sight of the agent. Every step
// it tells must still work against the agent as built, or the newcomer meets a broken story.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { BINARY } from "./lib/agent.mjs";
import { noAgent } from "./lib/suite.mjs";

test("the demonstration of the run command goes through every step", { skip: noAgent, timeout: 600000 }, async (t) => {
  const dir = mkdtempSync(join(tmpdir(), "corvane-demo-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const script = new URL("../../tools/demo.mjs", import.meta.url).pathname;
  const child = spawn(process.execPath, [script, "--binary", BINARY, "--dir", join(dir, "agent"), "--exit"], { stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  child.stdout.on("data", (d) => { out += d; });
  child.stderr.on("data", (d) => { out += d; });
  const code = await new Promise((resolve) => child.on("close", resolve));
  assert.equal(code, 0, out.slice(-6000));
  assert.equal((out.match(/^=== \d+\. /gm) ?? []).length, 12, "every step told");
  assert.match(out, /Done: every step above worked\./);
  assert.doesNotMatch(out, /INVALID|stopped:/);
});
