// Start-up beside another local user: the agent serialises its own processes over the files in its
// directory, and no other user may be able to hold that up. Here uid 65534 holds an flock on the
// agent's working directory (which it may open), or, in a directory every user may write to, on a
// lock file of its own at the agent's lock file's name; the agent starts all the same, serves its
// device API and its local event socket, and says which lock it went without; the same when the
// name is a hard link to a file of the agent's user, which stays as it was. Needs root (to act as
// the other user), setpriv and flock; skips without them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, existsSync, linkSync, lstatSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Agent, Owner, contractAddress } from "./lib/agent.mjs";
import { CONTENT } from "./lib/coap.mjs";
import { DeviceClient } from "./lib/device.mjs";
import { eventually } from "./lib/network.mjs";
import { assertReply, noAgent } from "./lib/suite.mjs";

const OTHER_UID = 65534;
const LOCK_FILE = ".corvane.lock";

function toolsMissing() {
  if (noAgent) return noAgent;
  if (typeof process.getuid !== "function" || process.getuid() !== 0) return "needs root to act as another user";
  for (const tool of ["setpriv", "flock"]) {
    if (spawnSync(tool, ["--version"]).error) return `${tool} is not installed`;
  }
  return false;
}
const skip = toolsMissing();

// Runs `flock -x <target>` as the other user, holding the lock until release(). Resolves once the
// lock is held. The holder runs in a process group of its own: flock's child inherits the locked
// descriptor, so the whole group must go for the lock to be released.
function holdLockAsOtherUser(t, target) {
  const holder = spawn("setpriv", [`--reuid=${OTHER_UID}`, `--regid=${OTHER_UID}`, "--clear-groups",
    "flock", "-x", target, "sh", "-c", "echo locked; exec sleep 600"], { stdio: ["ignore", "pipe", "pipe"], detached: true });
  const release = () => { try { process.kill(-holder.pid, "SIGKILL"); } catch { /* gone */ } };
  t.after(release);
  let output = "";
  return new Promise((resolve, reject) => {
    holder.stdout.on("data", (d) => { output += d; if (output.includes("locked")) resolve(release); });
    holder.stderr.on("data", (d) => { output += d; });
    holder.on("exit", (code, signal) => reject(new Error(`the other user's flock ended (${code ?? signal}) before it held ${target}: ${output}`)));
  });
}

// An agent bound to a contract with one owner, in a directory the other user may open (mode).
function agentIn(mode) {
  const owner = new Owner();
  const address = contractAddress();
  const agent = new Agent({ owners: [owner], contract: { address, lock: false } });
  chmodSync(agent.dir, mode);
  return { agent, owner, address };
}

// The agent is ready: its device API answers and its local event socket listens.
async function assertServing(t, agent) {
  await agent.start();
  const sock = join(agent.dir, "corvane.sock");
  await eventually(() => existsSync(sock) && lstatSync(sock).isSocket(), Boolean, 10000, "the local event socket");
  const client = await DeviceClient.connect(agent.peer);
  t.after(() => client.close());
  assertReply(await client.get("/info"), CONTENT);
}

test("another user's flock on the working directory does not hold up start-up", { skip }, async (t) => {
  const { agent } = agentIn(0o755);
  t.after(() => agent.stop());
  await holdLockAsOtherUser(t, agent.dir);
  await assertServing(t, agent);
  assert.doesNotMatch(agent.log, /DirectoryLock/, "the agent's own lock file is there to be had");
});

// Like /tmp: everyone may create files, only their owners may remove them. Whatever another user
// put at the lock file's name is not used and not changed: the agent starts, and its start-up sweep
// and its local event socket each say which lock they went without and why.
for (const c of [
  {
    what: "another user's lock file, held by that user",
    put: (t, lockPath) => holdLockAsOtherUser(t, lockPath),
    reason: "owned by uid 65534, not this user \\(uid 0\\)",
  },
  {
    // Where fs.protected_hardlinks is off, any user may link to the agent's user's files.
    what: "a hard link to a file of the agent's user that everyone may read",
    put: (t, lockPath, dir) => {
      const target = join(dir, "readable.txt");
      writeFileSync(target, "not a lock");
      chmodSync(target, 0o644);
      linkSync(target, lockPath);
    },
    check: (dir) => assert.equal(statSync(join(dir, "readable.txt")).mode & 0o7777, 0o644, "the linked file's mode was changed"),
    reason: "has 2 names \\(hard links\\), not one",
  },
]) {
  test(`${c.what} at the lock's name in a shared directory: start-up goes on and names it`, { skip }, async (t) => {
    const { agent } = agentIn(0o1777);
    t.after(() => agent.stop());
    await c.put(t, join(agent.dir, LOCK_FILE), agent.dir);
    await assertServing(t, agent);
    assert.match(agent.log, new RegExp(`\\[WARN \\] corvane: platform::DirectoryLock: \\./\\.corvane\\.lock: ${c.reason}; staged key files are not swept`));
    await agent.waitForLog(new RegExp(`\\[WARN \\] LocalChannel: platform::DirectoryLock: \\./\\.corvane\\.lock: ${c.reason}; listening at \\./corvane\\.sock without`));
    c.check?.(agent.dir);
  });
}
