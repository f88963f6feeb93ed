// What a hostile peer can do to the device's log: its text never forges a line (in the log or in
// `corvane status`), and a flood of relay items or a long reply sent in one burst writes a line of
// each kind a second at most, while the device goes on answering.
//
// The floods also report the log's rate (bytes a second) as a diagnostic. The tests assert what the
// limits guarantee (lines per kind, and bytes over a window against a budget that grows with the
// window), never a speed.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { Agent, contractAddress } from "./lib/agent.mjs";
import { CONTENT, FORBIDDEN, GET, NOT_FOUND, POST, codeText } from "./lib/coap.mjs";
import { DeviceClient } from "./lib/device.mjs";
import { HostileTraffic } from "./lib/hostile.mjs";
import { noAgent } from "./lib/suite.mjs";
import { eventually, nodeClientMissing, runCommand, startAgentOn, startNode } from "./lib/network.mjs";

const FORGED = "2026-01-01T00:00:00Z [INFO ] forged";
const STAMP = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) \[(DEBUG|INFO |WARN |ERROR|FATAL)\] /;
const COAP_LINE = /^\[(INFO|WARNING|ERROR|CRITICAL|DEBUG)\] /;

// Answers `path` on the node with `handler` instead of the development node's own route.
function answerWith(node, method, path, handler) {
  node.server.routes.unshift({ method, path, handler });
}

// Every line the agent wrote is one of its own: stamped with a time of this run, or a line of
// its CoAP layer. Also no byte that would act on a terminal.
function assertOwnLines(log, startedMs) {
  assert.doesNotMatch(log, /[\x00-\x08\x0b-\x1f\x7f]/, "a control character reached the log");
  for (const line of log.split("\n").slice(0, -1)) {
    const m = STAMP.exec(line);
    if (m) {
      const at = Date.parse(m[1]);
      assert.ok(at >= startedMs - 2000 && at <= Date.now() + 2000, `a line stamped ${m[1]}, not by this run: ${line}`);
    } else {
      assert.match(line, COAP_LINE, "a line that is not the agent's");
    }
  }
}

// Lines of the log that contain `text`.
const countLines = (log, text) => log.split("\n").filter((l) => l.includes(text)).length;

test("a master's 4.04 text with a line feed and a time stamp forges no line", { skip: noAgent }, async (t) => {
  const startedMs = Date.now();
  const node = await startNode();
  let asked = 0;
  answerWith(node, GET, "/endpoints", () => {
    asked++;
    return { code: NOT_FOUND, payload: `\n${FORGED}\r\x1b[2J\u2028${FORGED}` };
  });
  const agent = await startAgentOn(node, { contract: { address: contractAddress() } });
  const deadline = Date.now() + 45000;
  while (asked < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  if (asked < 2) return t.skip("the agent never asked its master for \"/endpoints\" twice: this build has no node client");
  // The second ask follows the main loop's report of the first failure.
  await agent.waitForLog(/DeviceAgent: error in main loop: /, 15000);

  assertOwnLines(agent.log, startedMs);
  assert.ok(agent.log.includes(`\\x0a${FORGED}\\x0d\\x1b[2J\\xe2\\x80\\xa8${FORGED}`), agent.log);
});

test("status: a node's texts with control characters print neutralised, one field a line", { skip: noAgent }, async () => {
  const address = contractAddress();
  const agent = new Agent({
    contract: { address, name: "kitchen\x1b]0;owned\x07", node: `0:${"ab".repeat(32)}\nStatus:  Online`, group: "g7\r\n\x1b[2J" },
  });
  after(() => agent.stop());
  const { code, out } = await runCommand(agent, ["status"]);
  assert.equal(code, 0);
  assert.doesNotMatch(out, /[\x00-\x08\x0b-\x1f\x7f]/, "a control character reached the console");
  const lines = out.split("\n");
  assert.deepEqual(lines.slice(0, 5), [
    "Status:  Offline",
    "Name:    kitchen\\x1b]0;owned\\x07",
    `Address: ${address}`,
    `Node:    0:${"ab".repeat(32)}\\x0aStatus:  Online`,
    "Group:   g7\\x0d\\x0a\\x1b[2J",
  ]);
});

test("setup: a bound address with control characters prints neutralised", { skip: noAgent }, async () => {
  const address = `0:${"ab".repeat(32)}\n\x1b[2J`;
  const agent = new Agent({ contract: { address } });
  after(() => agent.stop());
  const { code, out } = await runCommand(agent, ["setup"]);
  assert.equal(code, 0);
  assert.equal(out, `Device contract address is already configured:\n0:${"ab".repeat(32)}\\x0a\\x1b[2J\n`);
});

// A registered agent whose node has its relay poll answered by `handler`; skips without a node
// client. The suite's configuration has `debug` on: the DEBUG lines a peer causes are limited too.
async function floodedAgent(t, handler) {
  const node = await startNode();
  const agent = await startAgentOn(node, { contract: { address: contractAddress() } });
  const missing = await nodeClientMissing(node);
  if (missing) return { skip: missing };
  await node.waitForRequest((e) => e.path === "/register" && e.code === "2.05", 30000, { what: "a registration" });
  answerWith(node, GET, "/relay/poll", handler);
  return { node, agent };
}

// The log written over `seconds` once the flood runs: its bytes and text.
async function logOver(agent, seconds) {
  const from = agent.log.length;
  const startedMs = Date.now();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const text = agent.log.slice(from);
  if (process.env.CORVANE_E2E_SHOW_LOG) console.log(text);
  const elapsed = (Date.now() - startedMs) / 1000;
  return { text, elapsed, bytesPerSecond: Buffer.byteLength(text) / elapsed };
}

test("a node that answers every relay poll at once with an item: each kind of line once a second, every item answered", { skip: noAgent }, async (t) => {
  let handed = 0;
  const paths = ["info", "cmd", "nowhere"];
  const startedMs = Date.now();
  const f = await floodedAgent(t, () => {
    const n = handed++;
    return { code: CONTENT, payload: JSON.stringify({ id: `flood-${n}\n${FORGED}`, path: paths[n % 3], body: "not a command" }) };
  });
  if (f.skip) return t.skip(f.skip);
  const { node, agent } = f;
  await node.waitForRequest((e) => e.path === "/relay/result", 30000, { what: "a relay result" });
  const resultsBefore = node.relayResults.length;
  const handedBefore = handed;
  const { text, elapsed, bytesPerSecond } = await logOver(agent, 10);
  const items = handed - handedBefore;
  t.diagnostic(`relay flood: ${items} items in ${elapsed.toFixed(1)} s (${(items / elapsed).toFixed(0)}/s), log ${bytesPerSecond.toFixed(0)} B/s`);

  assert.ok(node.relayResults.length > resultsBefore, "the device stopped answering its relay items");
  // One line a second of each kind, and one more at each end of the window.
  const bound = Math.ceil(elapsed) + 2;
  const kinds = [
    "RelayLoop: handling request", "deviceapi::execCmd: build", "RelayLoop: result delivery failed",
    "[DEBUG] NodeClient::GET", "[DEBUG] NodeClient::POST", "[DEBUG] deviceapi::getInfo", "[DEBUG] deviceapi::execCmd",
  ];
  for (const kind of kinds) {
    assert.ok(countLines(text, kind) <= bound, `${countLines(text, kind)} lines of "${kind}" in ${elapsed.toFixed(1)} s`);
  }
  assert.match(text, /RelayLoop: handling request id=flood-\d+\\x0a2026-01-01T00:00:00Z \[INFO \] forged path=\/\w+ \(\d+ more left out\)/);
  assertOwnLines(agent.log, startedMs);
});

test("a 2 MiB reply sent in one burst: block errors once a second", { skip: noAgent }, async (t) => {
  const big = "x".repeat(2 * 1024 * 1024);
  let bursts = 0;
  const f = await floodedAgent(t, () => {
    bursts++;
    return { code: CONTENT, payload: big };
  });
  if (f.skip) return t.skip(f.skip);
  const { node, agent } = f;
  node.server.burst = true;
  const deadline = Date.now() + 60000;
  while (bursts < 1 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  assert.ok(bursts >= 1, "the agent never polled its relay");
  const { text, elapsed, bytesPerSecond } = await logOver(agent, 10);
  t.diagnostic(`burst flood: ${bursts} bursts, log ${bytesPerSecond.toFixed(0)} B/s over ${elapsed.toFixed(1)} s`);

  const bound = Math.ceil(elapsed) + 2;
  const perKind = new Map();
  for (const line of text.split("\n")) {
    const m = /^\[(?:ERROR|WARNING)\] (\[[^\]]*\]|[^:]+:[^:]*:)/.exec(line);
    if (m) perKind.set(m[1], (perKind.get(m[1]) ?? 0) + 1);
  }
  for (const [kind, n] of perKind) assert.ok(n <= bound, `${n} lines of ${kind} in ${elapsed.toFixed(1)} s`);
  // The device goes on: its server still answers (the time covers the client's whole
  // retransmission schedule).
  const client = await DeviceClient.connect(agent.peer);
  try {
    const info = await client.get("/info", { timeoutMs: 60000 });
    assert.equal(codeText(info.code), "2.05");
  } finally {
    client.close();
  }
});

// The most log a remote party may have the device write, over any stretch of time: 5 kB a second
// (a router's flash takes about 430 MB a day of it).
const LOG_BYTES_PER_SECOND = 5000;
// How long the combined flood below is watched; CORVANE_E2E_FLOOD_SECONDS=60 for a measurement.
const FLOOD_SECONDS = Number(process.env.CORVANE_E2E_FLOOD_SECONDS ?? 20);

// The log's bytes in each `windowMs` since `fromMs`, and the kinds of line that wrote the most
// (a kind: the start of the message, escapes and numbers left out).
function logFigures(chunks, fromMs, windowMs) {
  const windows = [];
  const kinds = new Map();
  for (const { at, text } of chunks) {
    const i = Math.floor((at - fromMs) / windowMs);
    windows[i] = (windows[i] ?? 0) + Buffer.byteLength(text);
    for (const line of text.split("\n").filter(Boolean)) {
      const message = line.replace(STAMP, "").replace(COAP_LINE, "");
      const kind = message.replace(/\\x[0-9a-f]{2}|\d+/g, "").slice(0, 40);
      kinds.set(kind, (kinds.get(kind) ?? 0) + Buffer.byteLength(line) + 1);
    }
  }
  const top = [...kinds].sort((a, b) => b[1] - a[1]).slice(0, 8);
  return { windows: Array.from(windows, (b) => b ?? 0), top };
}

// What a hostile node can make the device write, together with strangers flooding its server
// port: each relay poll answered at once, alternately with a "/cmd" item whose id is 600 control
// bytes and whose body is an unterminated string of 1,000 "é", and with a reply that is no JSON
// (1,800 control bytes in an open string); each relay result refused with 1,800 control bytes;
// each alive answered with an 1,800-byte observed address. The log stays within its budget, every
// item handed out is still answered, and no line is forged.
test("a hostile node and a stranger flood at once: the log stays within 5 kB a second, relay items are still answered", { skip: noAgent, timeout: (FLOOD_SECONDS + 120) * 1000 }, async (t) => {
  const startedMs = Date.now();
  const node = await startNode();
  const agent = await startAgentOn(node, { contract: { address: contractAddress() }, config: { alive: "1s" } });
  const missing = await nodeClientMissing(node);
  if (missing) return t.skip(missing);
  await node.waitForRequest((e) => e.path === "/register" && e.code === "2.05", 30000, { what: "a registration" });

  const handedIds = new Set();
  const answeredIds = new Set();
  let polls = 0;
  let alives = 0;
  answerWith(node, GET, "/relay/poll", () => {
    const n = polls++;
    if (n % 2 === 1) return { code: CONTENT, payload: `{"id":"${"\x01".repeat(1800)}` };
    const id = `${n}-${"\x01".repeat(600)}`;
    handedIds.add(id);
    return { code: CONTENT, payload: JSON.stringify({ id, path: "cmd", body: `"${"é".repeat(1000)}` }) };
  });
  answerWith(node, POST, "/relay/result", (req) => {
    try {
      const id = JSON.parse(req.payload.toString()).id;
      if (handedIds.has(id)) answeredIds.add(id);
    } catch {
      // not a result of this flood's items: nothing to count
    }
    return { code: FORBIDDEN, payload: "\x01".repeat(1800) };
  });
  answerWith(node, GET, "/l", () => {
    alives++;
    return { code: CONTENT, payload: "9".repeat(1800) };
  });
  const strangers = await new HostileTraffic(() => agent.peer, { rate: 400 }).start();
  t.after(() => strangers.stop());

  // The flood has reached every kind of line before the watch starts.
  await eventually(() => answeredIds.size, (n) => n > 0, 60000, "a relay result under the flood");
  await eventually(() => alives, (n) => n > 0, 60000, "an alive under the flood");

  const chunks = [];
  const tap = (d) => chunks.push({ at: Date.now(), text: d.toString() });
  agent.proc.stderr.on("data", tap);
  agent.proc.stdout.on("data", tap);
  const fromMs = Date.now();
  const handedBefore = handedIds.size;
  await new Promise((r) => setTimeout(r, FLOOD_SECONDS * 1000));
  agent.proc.stderr.off("data", tap);
  agent.proc.stdout.off("data", tap);
  const elapsed = (Date.now() - fromMs) / 1000;
  // Every item handed out in the window is answered (a result may still be on its way).
  const handed = [...handedIds].slice(handedBefore);
  await eventually(() => handed.filter((id) => !answeredIds.has(id)).length, (n) => n === 0, 30000, "results of the items handed out");

  if (process.env.CORVANE_E2E_SHOW_LOG) console.log(chunks.map((c) => c.text).join(""));
  const bytes = chunks.reduce((sum, c) => sum + Buffer.byteLength(c.text), 0);
  const { windows, top } = logFigures(chunks, fromMs, 10000);
  t.diagnostic(`node and stranger flood over ${elapsed.toFixed(1)} s: log ${(bytes / elapsed).toFixed(0)} B/s; per 10 s: ${windows.map((b) => (b / 10).toFixed(0)).join(", ")} B/s`);
  t.diagnostic(`polls ${polls}, items answered ${answeredIds.size}, alives ${alives}, stranger datagrams ${strangers.stats.sent}`);
  t.diagnostic(`lines that wrote the most: ${top.map(([k, b]) => `"${k}" ${(b / elapsed).toFixed(0)} B/s`).join("; ")}`);

  // The budget grows with the time watched: however slow the machine, a longer window only allows
  // more. Every item handed out in the window was answered.
  assert.ok(bytes <= LOG_BYTES_PER_SECOND * elapsed, `${bytes} bytes of log in ${elapsed.toFixed(1)} s`);
  assert.ok(handed.length > 0, "no relay item was handed out in the window");
  assertOwnLines(agent.log, startedMs);
});
