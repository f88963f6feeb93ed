// A setting the agent cannot read, as an operator might write it. A setting the service needs ends
// the start with its FATAL line and exit code 1, before the device API is served, and the process
// really ends; a state-proof duration is refused with an ERROR line and its default, and the
// service runs on. Never a FATAL line followed by a process that goes on half-ended.
import { test } from "node:test";
import assert from "node:assert/strict";
import { lstatSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { Agent, contractAddress } from "./lib/agent.mjs";
import { CONTENT } from "./lib/coap.mjs";
import { DeviceClient } from "./lib/device.mjs";
import { startNode } from "./lib/network.mjs";
import { assertReply, noAgent } from "./lib/suite.mjs";

// Room for a loaded machine: a process that ends does so in milliseconds; one that hangs never does.
const EXIT_WAIT_MS = 30000;
const LOG_WAIT_MS = 30000;

// An agent whose configuration holds `key` (section.name, a line the suite's configuration has)
// with the text `value` as written in the file.
function agentWith(key, value, options = {}) {
  const agent = new Agent(options);
  if (key === undefined) return agent;
  const [section, name] = key.split(".");
  const file = join(agent.dir, "config", "corvane.yml");
  const text = readFileSync(file, "utf8");
  if (name === undefined) {
    const top = new RegExp(`^${section}: .*$`, "m");
    assert.match(text, top, `the suite's configuration sets ${key}`);
    writeFileSync(file, text.replace(top, `${section}: ${value}`));
    return agent;
  }
  const line = new RegExp(`^(${section}:\\n(?:  .*\\n)*?)  ${name}: .*$`, "m");
  assert.match(text, line, `the suite's configuration sets ${key}`);
  writeFileSync(file, text.replace(line, `$1  ${name}: ${value}`));
  return agent;
}

// Resolves with the exit once the agent has ended, or with "still running" after `ms`.
function exitWithin(agent, ms) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve("still running"), ms); });
  return Promise.race([agent.exited, late]).finally(() => clearTimeout(timer));
}

const fatalCases = [
  // Read by the collector's set-up, on an unbound device.
  { key: "events.pollInterval", value: "abc", line: /\[FATAL\] YamlConfig: invalid duration for key: events\.pollInterval = abc\n/ },
  // A plausible typo, read before the alive loop of a device that has registered with its node.
  { key: "timeout.alive", value: "30 sec", bound: true, line: /\[FATAL\] YamlConfig: invalid duration for key: timeout\.alive = 30 sec\n/ },
  { key: "timeout.coap", value: "2147483647h", line: /\[FATAL\] YamlConfig: duration out of range for key: timeout\.coap = 2147483647h \(from 1 s to 86400 s\)\n/ },
  // A map or a list where one value belongs: never taken as absent (the default), never as "not set".
  { key: "events.socketPath", value: "{a: b}", line: /\[FATAL\] YamlConfig: a map where one value is expected for key: events\.socketPath = \{a: b\}\n/ },
  { key: "debug", value: "{a: b}", line: /\[FATAL\] YamlConfig: a map where one value is expected for key: debug = \{a: b\}\n/ },
  { key: "events.pollInterval", value: "{a: b}", line: /\[FATAL\] YamlConfig: a map where one value is expected for key: events\.pollInterval = \{a: b\}\n/ },
  // A duration is one value too: written as a list, it is named as a list (the README's text).
  { key: "timeout.coap", value: "[1s]", line: /\[FATAL\] YamlConfig: a list where one value is expected for key: timeout\.coap = \[1s\]\n/ },
  { key: "events.socketPath", value: "[a, b]", line: /\[FATAL\] YamlConfig: a list where one value is expected for key: events\.socketPath = \[a, b\]\n/ },
  { key: "events.collectorsDir", value: "{}", line: /\[FATAL\] YamlConfig: a map where one value is expected for key: events\.collectorsDir = \{\}\n/ },
  { key: "masterNodes", value: "127.0.0.1:5683", line: /\[FATAL\] YamlConfig: one value where a list is expected for key: masterNodes = 127\.0\.0\.1:5683\n/ },
  // Node endpoints that would run and fail every round, or reach another port than the one written.
  { key: "masterNodes", value: '["foo"]', line: /\[FATAL\] corvane: invalid node endpoint for key: masterNodes = foo \(host:port, the port from 1 to 65535\)\n/ },
  { key: "masterNodes", value: '["127.0.0.1"]', line: /\[FATAL\] corvane: invalid node endpoint for key: masterNodes = 127\.0\.0\.1 \(/ },
  { key: "masterNodes", value: '["127.0.0.1:99999"]', line: /\[FATAL\] corvane: invalid node endpoint for key: masterNodes = 127\.0\.0\.1:99999 \(/ },
  { key: "masterNodes", value: '["[::1]:0"]', line: /\[FATAL\] corvane: invalid node endpoint for key: masterNodes = \[::1\]:0 \(/ },
  // Ports the system would take modulo 65536 (99999 is 34463), or as any free port.
  { args: ["--port", "99999"], line: /\[FATAL\] corvane: --port 99999: not a port number \(from 1 to 65535\)\n/ },
  { args: ["--port", "65536"], line: /\[FATAL\] corvane: --port 65536: not a port number \(from 1 to 65535\)\n/ },
  { args: ["--port", "0"], line: /\[FATAL\] corvane: --port 0: not a port number \(from 1 to 65535\)\n/ },
  // A socket path no socket address holds would leave local events dead for the whole run.
  { key: "events.socketPath", value: "''", line: /\[FATAL\] corvane: invalid socket path for key: events\.socketPath = {2}\(empty\)\n/ },
  { key: "events.socketPath", value: `./${"s".repeat(120)}`, line: new RegExp(`\\[FATAL\\] corvane: invalid socket path for key: events\\.socketPath = \\./s{120} \\(122 bytes, at most ${process.platform === "darwin" ? 103 : 107} here\\)\\n`) },
];

test("a setting the service needs that cannot be read ends the start with its FATAL line and exit code 1", { skip: noAgent }, async (t) => {
  for (const c of fatalCases) {
    await t.test(c.args ? c.args.join(" ") : `${c.key}: ${c.value}`, async () => {
      const options = c.args ? { args: c.args } : {};
      if (c.bound) {
        const node = await startNode();
        options.contract = { address: contractAddress(), lock: false };
        options.config = { masterNodes: [node.ipPort] };
      }
      const agent = agentWith(c.key, c.value, options);
      try {
        await agent.start({ waitFor: c.line, timeoutMs: LOG_WAIT_MS });
        const exit = await exitWithin(agent, EXIT_WAIT_MS);
        assert.deepEqual(exit, { code: 1, signal: null }, `after the FATAL line the agent is ${JSON.stringify(exit)}:\n${agent.log}`);
        // Read at start: the device API was never served with it.
        assert.doesNotMatch(agent.log, /server listening/, agent.log);
        assert.equal(agent.log.match(/\[FATAL\]/g).length, 1, agent.log);
      } finally {
        await agent.stop();
      }
    });
  }
});

const refusedCases = [
  { key: "stateproof.max_age", value: "abc", error: /\[ERROR\] .*invalid duration for key: stateproof\.max_age = abc — using the default 1800 s\n/ },
  { key: "stateproof.verify_floor", value: "''", error: /\[ERROR\] .*invalid duration for key: stateproof\.verify_floor = {2}— using the default 1800 s\n/ },
  { key: "stateproof.verify_floor", value: "[1]", error: /\[ERROR\] .*invalid duration for key: stateproof\.verify_floor = \[1\] — using the default 1800 s\n/ },
  { key: "stateproof.max_age", value: "{a: b}", error: /\[ERROR\] .*invalid duration for key: stateproof\.max_age = \{a: b\} — using the default 1800 s\n/ },
  { key: "stateproof.max_drift", value: "-5m", error: /\[ERROR\] .*invalid duration for key: stateproof\.max_drift = -5m — using the default 60 s\n/ },
];

test("a state-proof duration that cannot be read is refused with an ERROR and its default; the service runs on", { skip: noAgent }, async (t) => {
  for (const c of refusedCases) {
    await t.test(`${c.key}: ${c.value}`, async () => {
      const agent = agentWith(c.key, c.value, { contract: { address: contractAddress(), lock: false } });
      try {
        await agent.start({ waitFor: c.error, timeoutMs: LOG_WAIT_MS });
        await agent.waitForLog(/server listening/, LOG_WAIT_MS);
        const client = await DeviceClient.connect(agent.peer);
        try {
          assertReply(await client.get("/info"), CONTENT);
        } finally {
          client.close();
        }
        assert.equal(agent.exit, null, agent.log);
        assert.doesNotMatch(agent.log, /\[FATAL\]/, agent.log);
      } finally {
        await agent.stop();
      }
    });
  }
});

// Every entry of the directory: regular files with their bytes, others by kind.
function entriesOf(dir) {
  const entries = {};
  for (const name of readdirSync(dir).sort()) {
    const st = lstatSync(join(dir, name));
    entries[name] = st.isFile() ? readFileSync(join(dir, name)).toString("base64") : st.isSymbolicLink() ? "link" : st.isDirectory() ? "dir" : `mode ${st.mode}`;
  }
  return entries;
}

// An agent whose configuration sets each key of `settings` (section.name) to its text as written.
function agentWithAll(settings) {
  let agent;
  for (const [key, value] of Object.entries(settings)) {
    if (agent === undefined) agent = agentWith(key, value);
    else {
      const file = join(agent.dir, "config", "corvane.yml");
      const [section, name] = key.split(".");
      const line = new RegExp(`^(${section}:\\n(?:  .*\\n)*?)  ${name}: .*$`, "m");
      writeFileSync(file, readFileSync(file, "utf8").replace(line, `$1  ${name}: ${value}`));
    }
  }
  return agent;
}

const mkfifo = (path) => assert.equal(spawnSync("mkfifo", ["-m", "600", path]).status, 0, "mkfifo");

// Settings that name files, as the system would take them (a NUL byte ends a name early), two that
// name one file, texts the contract file cannot hold, files of the agent that are no regular file:
// each ends the start with its FATAL line and exit code 1 before any file is read or written (the
// lock files included).
const fileCases = [
  { settings: { "localFiles.contract": '"a\\0b"' }, line: /\[FATAL\] corvane: invalid file name for key: localFiles\.contract = a\\x00b \(a NUL byte\)\n/ },
  { settings: { "localFiles.setup": '".corvane.lock\\0"' }, line: /\[FATAL\] corvane: invalid file name for key: localFiles\.setup = \.corvane\.lock\\x00 \(a NUL byte\)\n/ },
  { settings: { "events.socketPath": '"a\\0b"' }, line: /\[FATAL\] corvane: invalid socket path for key: events\.socketPath = a\\x00b \(a NUL byte\)\n/ },
  { settings: { "localFiles.contract": "''" }, line: /\[FATAL\] corvane: invalid file name for key: localFiles\.contract = {2}\(empty\)\n/ },
  { settings: { "localFiles.setup": "''" }, line: /\[FATAL\] corvane: invalid file name for key: localFiles\.setup = {2}\(empty\)\n/ },
  { settings: { "localFiles.keys": "x".repeat(5000) }, line: /\[FATAL\] corvane: invalid file name for key: localFiles\.keys = x{200}\.\.\. \(5000 bytes\) \(the file: a path of 5002 bytes, at most \d+ here\)\n/ },
  { settings: { "localFiles.contract": "c".repeat(250) }, line: /\[FATAL\] corvane: invalid file name for key: localFiles\.contract = c{200}\.\.\. \(250 bytes\) \(its command record: a name of 264 bytes, at most \d+ here\)\n/ },
  { settings: { "ton.elector": '"@@FF@@"' }, raw: true, line: /\[FATAL\] corvane: invalid text for key: ton\.elector = \\xff \(not UTF-8\)\n/ },
  { settings: { "localFiles.keys": "same.json", "localFiles.contract": "same.json" }, line: /\[FATAL\] corvane: two settings name one file: localFiles\.keys = same\.json and localFiles\.contract = same\.json\n/ },
  { settings: { "localFiles.setup": "corvane.contract.json" }, line: /\[FATAL\] corvane: two settings name one file: localFiles\.contract = corvane\.contract\.json and localFiles\.setup = corvane\.contract\.json\n/ },
  { settings: { "localFiles.keys": "corvane.setup.json" }, line: /\[FATAL\] corvane: two settings name one file: localFiles\.keys = corvane\.setup\.json and localFiles\.setup = corvane\.setup\.json\n/ },
  { settings: { "localFiles.setup": "corvane.contract.json.commands.json" }, line: /\[FATAL\] corvane: two settings name one file: localFiles\.contract = corvane\.contract\.json, its command record \.\/corvane\.contract\.json\.commands\.json and localFiles\.setup = corvane\.contract\.json\.commands\.json\n/ },
  { settings: { "localFiles.contract": "corvane.setup.json.heartbeat" }, line: /\[FATAL\] corvane: two settings name one file: localFiles\.contract = corvane\.setup\.json\.heartbeat and localFiles\.setup = corvane\.setup\.json, its heartbeat \.\/corvane\.setup\.json\.heartbeat\n/ },
  { put: (dir) => mkfifo(join(dir, "corvane.contract.json.stateproof-anchor.json")), line: /\[FATAL\] corvane: cannot use \.\/corvane\.contract\.json\.stateproof-anchor\.json for localFiles\.contract \(its trust anchor\): not a regular file\n/ },
  { put: (dir) => mkfifo(join(dir, "corvane.contract.json.stateproof-checkpoint.json")), line: /\[FATAL\] corvane: cannot use \.\/corvane\.contract\.json\.stateproof-checkpoint\.json for localFiles\.contract \(its checkpoint\): not a regular file\n/ },
  { put: (dir) => { rmSync(join(dir, "corvane.contract.json")); mkfifo(join(dir, "corvane.contract.json")); }, line: /\[FATAL\] corvane: cannot use \.\/corvane\.contract\.json for localFiles\.contract: not a regular file\n/ },
  { put: (dir) => { rmSync(join(dir, "corvane.contract.json")); symlinkSync("/dev/zero", join(dir, "corvane.contract.json")); }, line: /\[FATAL\] corvane: cannot use \.\/corvane\.contract\.json for localFiles\.contract: not a regular file\n/ },
];

test("a setting that names a file the system would not take as meant ends the start with nothing written", { skip: noAgent }, async (t) => {
  for (const c of fileCases) {
    const name = c.settings ? Object.entries(c.settings).map(([k, v]) => `${k}: ${v.length > 40 ? v.slice(0, 40) + "..." : v}`).join(", ") : c.line.source.slice(0, 90);
    await t.test(name, async () => {
      const agent = c.settings ? agentWithAll(c.settings) : new Agent();
      if (!c.settings) writeFileSync(join(agent.dir, "corvane.contract.json"), JSON.stringify({ address: contractAddress() }), { mode: 0o600 });
      c.put?.(agent.dir);
      if (c.raw) {
        const file = join(agent.dir, "config", "corvane.yml");
        const text = readFileSync(file);
        const at = text.indexOf("@@FF@@");
        writeFileSync(file, Buffer.concat([text.subarray(0, at), Buffer.from([0xff]), text.subarray(at + 6)]));
      }
      try {
        const before = entriesOf(agent.dir);
        await agent.start({ waitFor: c.line, timeoutMs: LOG_WAIT_MS });
        const exit = await exitWithin(agent, EXIT_WAIT_MS);
        assert.deepEqual(exit, { code: 1, signal: null }, `after the FATAL line the agent is ${JSON.stringify(exit)}:\n${agent.log}`);
        assert.equal(agent.log.match(/\[FATAL\]/g).length, 1, agent.log);
        assert.deepEqual(entriesOf(agent.dir), before, "the refused start changed the directory");
      } finally {
        await agent.stop();
      }
    });
  }
});
