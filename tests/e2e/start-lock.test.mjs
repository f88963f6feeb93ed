// Start-up beside another local user. The service holds the lock file ".corvane.lock" in its
// directory for its whole life, and runs only with it: whatever another user put at that name (in a
// directory every user may write to) is named in a FATAL line, never followed, used or changed, and
// the agent ends with exit code 1 before it reads or writes any of its files. Its start-up steps
// take turns with `setup` and `status` through a second lock file, ".corvane.start.lock", without
// which it goes on and says so (WARN). Another user's flock on the working directory itself holds
// nothing up. The cases with another user need root (to act as that user), setpriv and flock, and
// are skipped without them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, existsSync, linkSync, lstatSync, mkdirSync, readdirSync, readFileSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Agent, Owner, contractAddress } from "./lib/agent.mjs";
import { CONTENT } from "./lib/coap.mjs";
import { DeviceClient } from "./lib/device.mjs";
import { eventually } from "./lib/network.mjs";
import { assertReply, noAgent } from "./lib/suite.mjs";

const OTHER_UID = 65534;
const LOCK_FILE = ".corvane.lock";
const TURNS_FILE = ".corvane.start.lock";
// Room for a loaded machine: a refused start ends in milliseconds; one that runs never does.
const EXIT_WAIT_MS = 30000;

function toolsMissing() {
  if (noAgent) return noAgent;
  if (typeof process.getuid !== "function" || process.getuid() !== 0) return "needs root to act as another user";
  for (const tool of ["setpriv", "flock"]) {
    if (spawnSync(tool, ["--version"]).error) return `${tool} is not installed`;
  }
  return false;
}
const skip = toolsMissing();
const mkfifoMissing = spawnSync("mkfifo", ["--version"]).error ? "mkfifo is not installed" : false;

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

// Every regular file of the directory (not the subdirectories) with its bytes, and every other
// entry by kind.
function entriesOf(dir) {
  const entries = {};
  for (const name of readdirSync(dir).sort()) {
    const st = lstatSync(join(dir, name));
    entries[name] = st.isFile() ? readFileSync(join(dir, name)).toString("base64") : st.isDirectory() ? "dir" : `mode ${st.mode}`;
  }
  return entries;
}

// Like /tmp: everyone may create files, only their owners may remove them. Whatever stands at the
// service's lock file's name that is not the agent's user's own private file is not used and not
// changed: the start ends with a FATAL line that names it and why, and no file of the agent's is
// read or written.
const lockCases = [
  {
    what: "another user's lock file, held by that user",
    skip,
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
  {
    what: "a symbolic link to a private file",
    put: (t, lockPath, dir) => {
      writeFileSync(join(dir, "precious.txt"), "precious", { mode: 0o600 });
      symlinkSync(join(dir, "precious.txt"), lockPath);
    },
    check: (dir) => assert.equal(readFileSync(join(dir, "precious.txt"), "utf8"), "precious"),
    reason: "a symbolic link",
  },
  {
    what: "a dangling symbolic link",
    put: (t, lockPath, dir) => symlinkSync(join(dir, "made-by-the-agent"), lockPath),
    check: (dir) => assert.equal(existsSync(join(dir, "made-by-the-agent")), false, "the link was followed"),
    reason: "a symbolic link",
  },
  {
    what: "a FIFO",
    skip: mkfifoMissing,
    put: (t, lockPath) => assert.equal(spawnSync("mkfifo", ["-m", "600", lockPath]).status, 0),
    reason: "not a regular file",
  },
  {
    what: "a directory",
    put: (t, lockPath) => mkdirSync(lockPath, { mode: 0o700 }),
    reason: "cannot open: Is a directory",
  },
];
for (const c of lockCases) {
  test(`${c.what} at the service's lock name in a shared directory: the start ends naming it, no file touched`, { skip: noAgent || c.skip }, async (t) => {
    const { agent } = agentIn(0o1777);
    t.after(() => agent.stop());
    await c.put(t, join(agent.dir, LOCK_FILE), agent.dir);
    const before = entriesOf(agent.dir);
    await agent.start({ waitFor: null });
    const exit = await Promise.race([agent.exited, new Promise((r) => setTimeout(() => r("still running"), EXIT_WAIT_MS))]);
    assert.deepEqual(exit, { code: 1, signal: null }, agent.log);
    assert.match(agent.log, new RegExp(`\\[FATAL\\] corvane: cannot hold the lock \\./\\.corvane\\.lock on the files in \\.: ${c.reason}\\n`), agent.log);
    assert.doesNotMatch(agent.log, /server listening|SodiumCrypto|DirectoryLock/, agent.log);
    assert.deepEqual(entriesOf(agent.dir), before, "the refused start changed the directory");
    c.check?.(agent.dir);
  });
}

// The start-up turns' lock file is best effort: the service holds its own lock already, and goes
// on without the turns, saying so from its start-up sweep and its local event socket. Another
// user's file and a hard link, as above.
for (const c of lockCases.slice(0, 2)) {
  test(`${c.what} at the start-up turns' lock name in a shared directory: start-up goes on and names it`, { skip: noAgent || c.skip }, async (t) => {
    const { agent } = agentIn(0o1777);
    t.after(() => agent.stop());
    await c.put(t, join(agent.dir, TURNS_FILE), agent.dir);
    await assertServing(t, agent);
    assert.match(agent.log, new RegExp(`\\[WARN \\] corvane: platform::DirectoryLock: \\./\\.corvane\\.start\\.lock: ${c.reason}; staged key files are not swept`));
    await agent.waitForLog(new RegExp(`\\[WARN \\] LocalChannel: platform::DirectoryLock: \\./\\.corvane\\.start\\.lock: ${c.reason}; listening at \\./corvane\\.sock without`));
    c.check?.(agent.dir);
  });
}
