// Runs the agent under test ($CORVANE_BINARY) in a directory of its own: a configuration, a key file
// (ours, so that the suite knows the device's keys, or none, so that the agent makes one) and a
// contract file describing the device's state. Every agent started here is killed when the test
// process ends, whatever happened.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import dgram from "node:dgram";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve as resolvePath } from "node:path";
import { DeviceIdentity, Identity, Owner } from "./owner.mjs";

// Taken from the directory the test or tool was started in: the agents run in directories of their
// own, so a relative path ("build/corvane") would otherwise name nothing there.
export const BINARY = process.env.CORVANE_BINARY ? resolvePath(process.env.CORVANE_BINARY) : "";
export const binaryMissing = BINARY && existsSync(BINARY) ? false : `CORVANE_BINARY (${BINARY || "unset"}) is not a built agent`;

// Runs the agent's binary once in `dir` with `args` (a console mode, or a copy that is expected to
// end at start) until it ends, or kills it after `waitMs`: room for a loaded machine, since such a
// run ends in milliseconds and one that does not end never does. `launcher` goes before the binary
// (e.g. setpriv, to run it as another user). Resolves to its exit code or signal and its output,
// standard output and standard error together.
export function runBinaryIn(dir, args, { launcher = [], waitMs = 30000 } = {}) {
  return new Promise((resolve) => {
    const [program, ...before] = [...launcher, BINARY];
    const proc = spawn(program, [...before, ...args], { cwd: dir, stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, CORVANE_DTYPE: "e2e" } });
    let out = "";
    proc.stdout.on("data", (d) => { out += d; });
    proc.stderr.on("data", (d) => { out += d; });
    const killer = setTimeout(() => proc.kill("SIGKILL"), waitMs);
    proc.on("close", (code, signal) => { clearTimeout(killer); resolve({ code, signal, out }); });
  });
}

const live = new Set();
process.on("exit", () => { for (const p of live) try { p.kill("SIGKILL"); } catch { /* gone */ } });

// A UDP port free on both IPv6 (dual stack) and IPv4 right now.
export async function freePort() {
  for (let attempt = 0; attempt < 20; attempt++) {
    const s6 = dgram.createSocket({ type: "udp6", ipv6Only: false });
    const port = await new Promise((resolve, reject) => {
      s6.once("error", reject);
      s6.bind(0, "::", () => resolve(s6.address().port));
    }).catch(() => 0);
    s6.close();
    if (port) return port;
  }
  throw new Error("freePort: no port");
}

export const contractAddress = () => "0:" + randomBytes(32).toString("hex");

function configText({ masterNodes = [], debug = true, coap = "10s", alive = "30s", extra = "" }) {
  return [
    `debug: ${debug}`,
    "localFiles:",
    "  keys: corvane.keys.json",
    "  contract: corvane.contract.json",
    "  setup: corvane.setup.json",
    "ton:",
    '  elector: "-1:3333333333333333333333333333333333333333333333333333333333333333"',
    '  vendor: ""',
    '  deviceAPI: ""',
    `masterNodes: [${masterNodes.map((m) => JSON.stringify(m)).join(", ")}]`,
    "timeout:",
    `  coap: ${coap}`,
    `  alive: ${alive}`,
    "events:",
    "  socketPath: ./corvane.sock",
    "  collectorsDir: ./collectors",
    "  pollInterval: 1s",
    "stateproof:",
    "  verify_floor: 30m",
    "  max_age: 30m",
    "  max_drift: 1m",
    extra,
  ].join("\n") + "\n";
}

export class Agent {
  // keys: "suite" (a key file written here) or "agent" (none: the agent makes one).
  // contract: the contract file's object, or null for none. owners: Owner objects to list in it.
  // dir: a directory to run in (emptied first, kept afterwards) instead of a temporary one.
  // launcher: a program and its arguments that start the agent (["prlimit", "--fsize=1200", "--"]).
  constructor({ keys = "suite", contract = {}, owners = [], config = {}, port, args, env = {}, dir, launcher = [] } = {}) {
    if (dir) {
      rmSync(dir, { recursive: true, force: true });
      mkdirSync(dir, { recursive: true });
    }
    this.ownDir = !dir;
    this.dir = dir ?? mkdtempSync(join(tmpdir(), "corvane-e2e-"));
    mkdirSync(join(this.dir, "config"));
    mkdirSync(join(this.dir, "collectors"));
    writeFileSync(join(this.dir, "config", "corvane.yml"), configText(config));
    if (keys === "suite") {
      this.device = new DeviceIdentity();
      writeFileSync(join(this.dir, "corvane.keys.json"), this.device.keyFile(), { mode: 0o600 });
    }
    if (contract !== null) {
      const c = { ...contract };
      if (owners.length) c.ownerPublicKeys = Object.fromEntries(owners.map((o, i) => [o.publicHex, String(i + 1)]));
      writeFileSync(join(this.dir, "corvane.contract.json"), JSON.stringify(c), { mode: 0o600 });
    }
    this.port = port;
    this.args = args;
    this.env = env;
    this.launcher = launcher;
    this.log = "";
    this.exit = null;
  }

  get peer() { return { host: "127.0.0.1", port: this.port }; }

  // Starts the agent and waits for its "server listening" line. A port picked here that another
  // process takes in the meantime is replaced by a new one (three tries).
  async start({ waitFor = /server listening/, timeoutMs = 15000 } = {}) {
    if (binaryMissing) throw new Error(binaryMissing);
    const picked = this.port === undefined;
    for (let attempt = 1; ; attempt++) {
      if (picked) this.port = await freePort();
      this.#spawn();
      if (!waitFor) return this;
      try {
        await this.waitForLog(waitFor, timeoutMs);
        break;
      } catch (e) {
        if (!(picked && attempt < 3 && this.exit && this.log.includes("cannot bind port"))) throw e;
        this.log = "";
      }
    }
    if (!this.device) this.device = DeviceIdentity.fromKeyFile(readFileSync(join(this.dir, "corvane.keys.json"), "utf8"));
    return this;
  }

  #spawn() {
    const args = this.args ?? ["--port", String(this.port)];
    this.exit = null;
    const [program, ...before] = [...this.launcher, BINARY];
    this.proc = spawn(program, [...before, ...args], { cwd: this.dir, stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, CORVANE_DTYPE: "e2e", ...this.env } });
    live.add(this.proc);
    const append = (d) => { this.log += d.toString(); };
    this.proc.stdout.on("data", append);
    this.proc.stderr.on("data", append);
    const proc = this.proc;
    this.exited = new Promise((resolve) => proc.on("close", (code, signal) => {
      live.delete(proc);
      this.exit = { code, signal };
      resolve(this.exit);
    }));
  }

  // Resolves when the agent's output matches; fails when it exits first or the time runs out.
  waitForLog(re, timeoutMs = 10000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const m = re.exec(this.log);
        if (m) { cleanup(); resolve(m); return true; }
        return false;
      };
      const onExit = () => { if (!check()) { cleanup(); reject(new Error(`agent exited (${JSON.stringify(this.exit)}) before ${re}:\n${this.log}`)); } };
      const timer = setTimeout(() => { cleanup(); reject(new Error(`agent output did not show ${re} within ${timeoutMs} ms:\n${this.log}`)); }, timeoutMs);
      const cleanup = () => {
        clearTimeout(timer);
        this.proc.stdout.off("data", check);
        this.proc.stderr.off("data", check);
        this.proc.off("close", onExit);
      };
      if (check()) return;
      if (this.exit) { onExit(); return; }
      this.proc.stdout.on("data", check);
      this.proc.stderr.on("data", check);
      this.proc.on("close", onExit);
    });
  }

  // Stops the agent (SIGTERM, then SIGKILL after graceMs) and removes its temporary directory. Throws when
  // the agent's output holds a sanitizer report (an agent built with AddressSanitizer,
  // LeakSanitizer or UndefinedBehaviorSanitizer reports on its standard error).
  async stop({ signal = "SIGTERM", graceMs = 5000, keepDir = process.env.CORVANE_E2E_KEEP === "1" } = {}) {
    let result = this.exit;
    if (this.proc && !this.exit) {
      this.proc.kill(signal);
      const killer = setTimeout(() => this.proc.kill("SIGKILL"), graceMs);
      result = await this.exited;
      clearTimeout(killer);
    }
    if (!keepDir && this.ownDir) rmSync(this.dir, { recursive: true, force: true });
    const report = /==\d+==ERROR: \w+Sanitizer|runtime error: /.exec(this.log);
    if (report) throw new Error(`the agent's output holds a sanitizer report:\n${this.log.slice(Math.max(0, report.index - 200))}`);
    return result;
  }

  contractFile() {
    return JSON.parse(readFileSync(join(this.dir, "corvane.contract.json"), "utf8"));
  }
}

// A device bound to a contract, with one or more owners, started and ready.
export async function startDevice({ owners = [new Owner()], contract = {}, ...rest } = {}) {
  const address = contract.address ?? contractAddress();
  const agent = new Agent({ owners, contract: { address, lock: false, ...contract }, ...rest });
  agent.address = address;
  agent.owners = owners;
  await agent.start();
  return agent;
}

export { DeviceIdentity, Identity, Owner };
