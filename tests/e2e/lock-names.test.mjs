// The service's lock on its files holds whatever name reaches the lock file. A file of the agent
// that is the lock file by another name (a symbolic link) ends the start before anything is
// written; a hard link at the start-up turns' name, opened while the service runs, releases
// nothing; and a lock file removed or renamed under the running service still keeps a second copy
// out (the directory's lock stands for it). Each time the second copy ends with its FATAL line and
// exit code 1, changes no file, and a command sent to the first runs once.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, linkSync, lstatSync, readFileSync, readdirSync, renameSync, rmSync, symlinkSync, unlinkSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { Agent, runBinaryIn, Owner, contractAddress, freePort, startDevice } from "./lib/agent.mjs";
import { CONTENT } from "./lib/coap.mjs";
import { DeviceClient } from "./lib/device.mjs";
import { assertReply, noAgent } from "./lib/suite.mjs";

const LOCK_FILE = ".corvane.lock";
const TURNS_FILE = ".corvane.start.lock";
// Room for a loaded machine: a refused copy ends in milliseconds; one that runs never does.
const EXIT_WAIT_MS = 30000;
const LOG_WAIT_MS = 30000;

// Every entry of the directory but the event socket: regular files with their bytes, others by kind.
function entriesOf(dir) {
  const entries = {};
  for (const name of readdirSync(dir).sort()) {
    if (name === "corvane.sock") continue;
    const st = lstatSync(join(dir, name));
    entries[name] = st.isFile() ? readFileSync(join(dir, name)).toString("base64") : st.isSymbolicLink() ? "link" : st.isDirectory() ? "dir" : `mode ${st.mode}`;
  }
  return entries;
}

function exitWithin(agent, ms) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve("still running"), ms); });
  return Promise.race([agent.exited, late]).finally(() => clearTimeout(timer));
}

// The files the service reads, each named after a setting of the suite's configuration.
const readFiles = [
  { name: "corvane.keys.json", key: "localFiles.keys" },
  { name: "corvane.setup.json", key: "localFiles.setup" },
  { name: "corvane.setup.json.heartbeat", key: "localFiles.setup (its heartbeat)" },
  { name: "corvane.contract.json.commands.json", key: "localFiles.contract (its command record)" },
  { name: "corvane.contract.json.charge.json", key: "localFiles.contract (its Charge record)" },
  { name: "corvane.contract.json.stateproof-anchor.json", key: "localFiles.contract (its trust anchor)" },
  { name: "corvane.contract.json.stateproof-checkpoint.json", key: "localFiles.contract (its checkpoint)" },
];

for (const f of readFiles) {
  test(`${f.name} as a symbolic link to the lock file ends the start with nothing written`, { skip: noAgent }, async (t) => {
    const agent = new Agent({ contract: { address: contractAddress(), lock: false } });
    t.after(() => agent.stop());
    writeFileSync(join(agent.dir, LOCK_FILE), "", { mode: 0o600 });
    rmSync(join(agent.dir, f.name), { force: true });
    symlinkSync(LOCK_FILE, join(agent.dir, f.name));
    const before = entriesOf(agent.dir);
    await agent.start({ waitFor: null });
    const exit = await exitWithin(agent, EXIT_WAIT_MS);
    assert.deepEqual(exit, { code: 1, signal: null }, agent.log);
    const name = f.name.replaceAll(".", "\\.");
    const key = f.key.replaceAll(".", "\\.").replace("(", "\\(").replace(")", "\\)");
    assert.match(agent.log, new RegExp(`\\[FATAL\\] corvane: cannot use \\./${name} for ${key}: the lock file \\./\\.corvane\\.lock by another name\\n`), agent.log);
    assert.equal(agent.log.match(/\[FATAL\]/g).length, 1, agent.log);
    assert.deepEqual(entriesOf(agent.dir), before, "the refused start changed the directory");
  });
}

// The first copy serves on: a new command runs once, and the second copy changed nothing.
async function assertSecondRefused(agent, owner, expectedLine) {
  const before = entriesOf(agent.dir);
  const second = await runBinaryIn(agent.dir, ["--port", String(await freePort())]);
  assert.deepEqual({ code: second.code, signal: second.signal }, { code: 1, signal: null }, second.out);
  assert.match(second.out, expectedLine, second.out);
  assert.equal(second.out.match(/\[FATAL\]/g).length, 1, second.out);
  assert.deepEqual(entriesOf(agent.dir), before, "the second copy changed the directory");

  const client = await DeviceClient.connect(agent.peer);
  try {
    const ctx = { device: agent.device, receiver: agent.address };
    const cmd = owner.command({ text: "echo ran >> runs.txt", ...ctx });
    assertReply(await client.post("/cmd", JSON.stringify(cmd)), CONTENT);
    assertReply(await client.post("/cmd", JSON.stringify(cmd)), CONTENT);
  } finally {
    client.close();
  }
  assert.equal(readFileSync(join(agent.dir, "runs.txt"), "utf8"), "ran\n");
  assert.equal(agent.exit, null, agent.log);
}

test("a hard link of the lock file at the start-up turns' name, opened by the running service, releases nothing", { skip: noAgent }, async (t) => {
  const owner = new Owner();
  const address = contractAddress();
  const agent = new Agent({ owners: [owner], contract: { address, lock: false } });
  agent.address = address;
  t.after(() => agent.stop());
  // A live socket at the event channel's path: the service retries it, under the start-up turns.
  const blocker = createServer();
  await new Promise((resolve) => blocker.listen(join(agent.dir, "corvane.sock"), resolve));
  t.after(() => blocker.close());
  await agent.start();
  await agent.waitForLog(/LocalChannel: CreateNamedPipe failed/, LOG_WAIT_MS);
  unlinkSync(join(agent.dir, TURNS_FILE));
  linkSync(join(agent.dir, LOCK_FILE), join(agent.dir, TURNS_FILE));
  await new Promise((resolve) => blocker.close(resolve));
  await agent.waitForLog(/LocalChannel: listening at \.\/corvane\.sock/, LOG_WAIT_MS);
  // With one name again, the lock file is one a second copy would take, were it free.
  unlinkSync(join(agent.dir, TURNS_FILE));
  await assertSecondRefused(agent, owner, new RegExp(`\\[FATAL\\] corvane: another agent \\(pid ${agent.proc.pid}\\) holds the lock \\./\\.corvane\\.lock on the files in \\.\\n`));
  assert.match(agent.log, /LocalChannel: platform::DirectoryLock: \.\/\.corvane\.start\.lock: a lock file this process holds/);
});

for (const how of ["removed", "renamed"]) {
  test(`the lock file ${how} under the running service keeps a second copy out`, { skip: noAgent }, async (t) => {
    const owner = new Owner();
    const agent = await startDevice({ owners: [owner] });
    t.after(() => agent.stop());
    if (how === "removed") unlinkSync(join(agent.dir, LOCK_FILE));
    else renameSync(join(agent.dir, LOCK_FILE), join(agent.dir, "old.lock"));
    for (let attempt = 0; attempt < 2; attempt++) {
      await assertSecondRefused(agent, owner, new RegExp(`\\[FATAL\\] corvane: another agent \\(pid ${agent.proc.pid}\\) holds the files in \\.: it holds the directory locked, and its lock file \\./\\.corvane\\.lock was removed or renamed\\n`));
      assert.equal(existsSync(join(agent.dir, LOCK_FILE)), false, "the refused copy left a lock file");
      rmSync(join(agent.dir, "runs.txt"));
    }
  });
}
