// One agent at a time on one set of files: a second copy started in the same working directory on
// another port (an operator trying it by hand beside the service, or two service units) ends at
// start with a FATAL line naming the lock and the first one's pid and exit code 1, having read and
// written none of the files, while the first one serves on, its command record whole. `status`
// and `emit` still run beside the service.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { runBinaryIn, Owner, freePort, startDevice } from "./lib/agent.mjs";
import { CONTENT } from "./lib/coap.mjs";
import { DeviceClient } from "./lib/device.mjs";
import { assertReply, noAgent } from "./lib/suite.mjs";

// Every regular file of the directory (not the socket, not the subdirectories) with its bytes.
function filesOf(dir) {
  const files = {};
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isFile()) files[name] = readFileSync(path).toString("base64");
  }
  return files;
}

test("a second agent in the same directory ends at start naming the lock and changes no file; the first serves on", { skip: noAgent }, async (t) => {
  const owner = new Owner();
  const agent = await startDevice({ owners: [owner] });
  t.after(() => agent.stop());
  const ctx = { device: agent.device, receiver: agent.address };
  const client = await DeviceClient.connect(agent.peer);
  t.after(() => client.close());
  const first = owner.command({ text: "echo ran >> runs.txt", ...ctx });
  assertReply(await client.post("/cmd", JSON.stringify(first)), CONTENT);

  const before = filesOf(agent.dir);
  assert.ok(before["corvane.contract.json.commands.json"], "the command record is written");
  for (const args of [["--port", String(await freePort())], ["--port", String(agent.port)], []]) {
    const second = await runBinaryIn(agent.dir, args);
    assert.deepEqual({ code: second.code, signal: second.signal }, { code: 1, signal: null }, second.out);
    assert.match(second.out, new RegExp(`\\[FATAL\\] corvane: another agent \\(pid ${agent.proc.pid}\\) holds the lock \\./\\.corvane\\.lock on the files in \\.\\n`), second.out);
    assert.equal(second.out.match(/\[FATAL\]/g).length, 1, second.out);
    assert.doesNotMatch(second.out, /server listening|SodiumCrypto|removed \d+ stale|CommandReplayGuard/, second.out);
    assert.deepEqual(filesOf(agent.dir), before, `the second copy (${args.join(" ")}) changed the directory's files`);
  }

  // The first copy still serves, its record whole: the command that ran is not run again, a new
  // one runs once.
  assertReply(await client.post("/cmd", JSON.stringify(first)), CONTENT);
  const next = owner.command({ text: "echo ran >> runs.txt", ...ctx });
  assertReply(await client.post("/cmd", JSON.stringify(next)), CONTENT);
  assert.equal(readFileSync(join(agent.dir, "runs.txt"), "utf8"), "ran\nran\n");
  const record = readFileSync(join(agent.dir, "corvane.contract.json.commands.json"), "utf8");
  assert.ok(record.includes(first.uuid) && record.includes(next.uuid), record);

  // The commands that run beside the service are not held by its lock.
  const status = await runBinaryIn(agent.dir, ["status"]);
  assert.equal(status.code, 0, status.out);
  assert.ok(status.out.includes(`Address: ${agent.address}\n`), status.out);
  const emit = await runBinaryIn(agent.dir, ["emit", "--name", "beside"]);
  assert.equal(emit.code, 0, emit.out);
  assert.match(emit.out, /Event 'beside' sent\./, emit.out);
  assert.equal(agent.exit, null, agent.log);
});
