// `corvane status` and `corvane setup` beside a running service never change the device's
// identity. The service runs as root in a directory owned by an ordinary user, its key file
// root's and private: that user's `status` and `setup` cannot open the key file, and a file that
// cannot be opened is not a file with bad content, so they end with exit code 1 naming the file
// and the reason, and nothing is moved aside or made. And the service's own user, finding the
// key file damaged while the service runs, gets the same: a console command writes the key file
// only while it holds the service's lock. The cases with another user need root (to act as that
// user) and setpriv, and are skipped without them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, chownSync, lstatSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { runBinaryIn, startDevice } from "./lib/agent.mjs";
import { noAgent } from "./lib/suite.mjs";

const OTHER_UID = 65534;

function otherUserMissing() {
  if (noAgent) return noAgent;
  if (typeof process.getuid !== "function" || process.getuid() !== 0) return "needs root to run the service beside another user";
  if (spawnSync("setpriv", ["--version"]).error) return "setpriv is not installed";
  return false;
}

// Every entry of the directory but the local event socket (which the service makes in its own
// time): regular files with their owner and bytes, others by kind.
function entriesOf(dir) {
  const entries = {};
  for (const name of readdirSync(dir).sort()) {
    if (name === "corvane.sock") continue;
    const st = lstatSync(join(dir, name));
    entries[name] = st.isFile() ? `${st.uid} ${readFileSync(join(dir, name)).toString("base64")}` : st.isDirectory() ? "dir" : `mode ${st.mode}`;
  }
  return entries;
}

const asOtherUser = ["setpriv", `--reuid=${OTHER_UID}`, `--regid=${OTHER_UID}`, "--clear-groups"];

test("another user's status and setup beside a root service leave the key file byte for byte", { skip: otherUserMissing() }, async (t) => {
  const agent = await startDevice();
  t.after(() => agent.stop());
  // The directory is the user's; the service's files in it are root's and private.
  chownSync(agent.dir, OTHER_UID, OTHER_UID);
  chmodSync(agent.dir, 0o755);
  const keyFile = join(agent.dir, "corvane.keys.json");
  assert.equal(lstatSync(keyFile).mode & 0o777, 0o600);
  const before = entriesOf(agent.dir);
  for (let round = 0; round < 3; round++) {
    for (const mode of ["status", "setup"]) {
      const run = await runBinaryIn(agent.dir, [mode], { launcher: asOtherUser });
      assert.deepEqual({ code: run.code, signal: run.signal }, { code: 1, signal: null }, `${mode}: ${run.out}`);
      assert.match(run.out, /\[FATAL\] SodiumCrypto: cannot read the key file: readFile: cannot open \.\/corvane\.keys\.json: Permission denied\n/, `${mode}: ${run.out}`);
      assert.doesNotMatch(run.out, /regenerating|generated new key pair/, `${mode}: ${run.out}`);
      assert.deepEqual(entriesOf(agent.dir), before, `${mode} changed the directory`);
    }
  }
  assert.equal(agent.exit, null, agent.log);
});

test("status and setup of the service's own user do not replace a damaged key file while the service runs", { skip: noAgent }, async (t) => {
  const agent = await startDevice();
  t.after(() => agent.stop());
  const keyFile = join(agent.dir, "corvane.keys.json");
  writeFileSync(keyFile, "damaged under the running service");
  const before = entriesOf(agent.dir);
  for (const mode of ["status", "setup"]) {
    const run = await runBinaryIn(agent.dir, [mode]);
    assert.deepEqual({ code: run.code, signal: run.signal }, { code: 1, signal: null }, `${mode}: ${run.out}`);
    assert.match(run.out, new RegExp(`\\[FATAL\\] corvane: the key file \\./corvane\\.keys\\.json is not written beside the service: another agent holds the lock \\./\\.corvane\\.lock\\n`), `${mode}: ${run.out}`);
    assert.deepEqual(entriesOf(agent.dir), before, `${mode} changed the directory`);
  }
  assert.equal(agent.exit, null, agent.log);
});
