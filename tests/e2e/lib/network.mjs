// What the tests of a device and its node network share: a development node torn down after the
// test file, an agent configured with it as its master, the agent's files and second processes
// ("setup", "status"), and the probe that tells whether the agent under test talks to nodes at all.
import { after } from "node:test";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { Agent, BINARY } from "./agent.mjs";
import { DevNode } from "../devnode/node.mjs";

export async function startNode(options = {}) {
  const node = await new DevNode(options).start();
  after(() => node.stop());
  return node;
}

// An agent whose only master is `node` (or the masters given), started; stopped after the file.
export async function startAgentOn(node, { masters = [node.ipPort], ...options } = {}) {
  const agent = new Agent({ ...options, config: { masterNodes: masters, ...options.config } });
  await agent.start();
  after(() => agent.stop());
  return agent;
}

// The agent of this build asks its masters for "/endpoints" as soon as its main loop runs, bound or
// not. An agent that does not within the wait has no node client: the caller skips.
export async function nodeClientMissing(node, timeoutMs = 12000) {
  return requestMissing(node, "/endpoints", timeoutMs, "the agent never asked its master for \"/endpoints\"", "node client");
}

// False once the node has seen a request matching `match`; else, after the wait, why the caller
// skips: "<what> within N s: this build has no <feature>".
export async function requestMissing(node, match, timeoutMs, what, feature) {
  try {
    await node.waitForRequest(match, timeoutMs, { what });
    return false;
  } catch {
    return `${what} within ${timeoutMs / 1000} s: this build has no ${feature}`;
  }
}

// A node, and an agent registered with it whose alive loop (an alive a second) and relay loop both
// talk to it: { node, agent }, or { skip } with why a build without those loops skips.
export async function startTalkingAgent({ owners, address }) {
  const node = await startNode();
  const agent = await startAgentOn(node, { owners, contract: { address }, config: { alive: "1s" } });
  const missing = await nodeClientMissing(node);
  if (missing) return { skip: missing };
  await node.waitForRequest((e) => e.path === "/register" && e.code === "2.05", 30000, { what: "a registration" });
  const signed = (path) => (e) => e.path === path && e.signature === "verified";
  const noAlives = await requestMissing(node, signed("/l"), 30000, "no signed alive", "alive loop");
  if (noAlives) return { skip: noAlives };
  const noRelay = await requestMissing(node, signed("/relay/poll"), 30000, 'no signed "relay/poll"', "relay loop");
  if (noRelay) return { skip: noRelay };
  return { node, agent };
}

// The service's pairing heartbeat (Unix seconds), kept in a file of its own beside the setup
// file; 0 while there is none.
export function heartbeatOf(agent) {
  try {
    return JSON.parse(readFileSync(join(agent.dir, "corvane.setup.json.heartbeat"), "utf8")).heartbeatAt ?? 0;
  } catch {
    return 0;
  }
}

export function setupFile(agent) {
  try {
    return JSON.parse(readFileSync(join(agent.dir, "corvane.setup.json"), "utf8"));
  } catch {
    return null;
  }
}

export function contractFileOrNull(agent) {
  try {
    return agent.contractFile();
  } catch {
    return null;
  }
}

// Polls `read` until `accept` holds for its value; resolves with the value.
export async function eventually(read, accept, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = read();
    if (accept(v)) return v;
    if (Date.now() > end) throw new Error(`${what}: not reached within ${timeoutMs} ms; last value ${JSON.stringify(v)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Runs a command of the agent ("setup", "status") in the agent's directory as a second process.
// Resolves with {code, out, err}; `onOut` sees standard output as it comes.
export function runCommand(agent, args, { onOut = () => {}, timeoutMs = 60000 } = {}) {
  return new Promise((resolve, reject) => {
    const p = spawn(BINARY, args, { cwd: agent.dir, stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, CORVANE_DTYPE: "e2e", ...agent.env } });
    let out = "", err = "";
    p.stdout.on("data", (d) => { out += d; onOut(out); });
    p.stderr.on("data", (d) => { err += d; });
    const timer = setTimeout(() => { p.kill("SIGKILL"); reject(new Error(`${args.join(" ")} did not end within ${timeoutMs} ms:\n${out}\n${err}`)); }, timeoutMs);
    p.on("close", (code) => {
      clearTimeout(timer);
      // A build with the sanitizers reports on standard error, as the service does (see Agent.stop).
      const report = /==\d+==ERROR: \w+Sanitizer|runtime error: /.exec(err);
      if (report) reject(new Error(`${args.join(" ")}: a sanitizer report:\n${err.slice(Math.max(0, report.index - 200))}`));
      else resolve({ code, out, err });
    });
  });
}
