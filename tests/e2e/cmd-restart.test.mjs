// An owner's command runs at most once, a restart of the agent included: the agent is killed
// (SIGKILL, no clean-up) after a command ran and started again in the same directory, and the same
// signed command, sent directly or relayed by the node, runs nothing and is refused 4.01 "replayed
// or stale command". Each command appends a line to a file, so the file shows how often it ran.
import { test } from "node:test";
import { spawnSync } from "node:child_process";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Owner, contractAddress, startDevice } from "./lib/agent.mjs";
import { CONTENT, INTERNAL_ERROR, UNAUTHORIZED } from "./lib/coap.mjs";
import { DeviceClient } from "./lib/device.mjs";
import { eventually, nodeClientMissing, requestMissing, startAgentOn, startNode } from "./lib/network.mjs";
import { nowSeconds } from "./lib/owner.mjs";
import { assertReply, noAgent } from "./lib/suite.mjs";

const REPLAYED = "replayed or stale command";
const RECORD = "corvane.contract.json.commands.json";

const lines = (agent, file) => readFileSync(join(agent.dir, file), "utf8");

const FILE_SIZE_LIMIT = 1200;
const prlimitMissing = spawnSync("prlimit", ["--version"]).error ? "prlimit (util-linux) is not installed" : false;

// Kills the agent outright and starts it again in its directory. The output of the run before is
// checked and dropped, so that start() waits for the new run's "server listening". The port is
// picked anew: another process may have taken the old one while the agent was down.
async function killAndRestart(agent, beforeStart = () => {}) {
  await agent.stop({ signal: "SIGKILL", keepDir: true });
  assert.doesNotMatch(agent.log, /==\d+==ERROR: \w+Sanitizer|runtime error: /, "a sanitizer report");
  agent.log = "";
  agent.port = undefined;
  beforeStart();
  await agent.start();
}

// A client for the agent, closed with the test.
async function clientFor(t, agent) {
  const client = await DeviceClient.connect(agent.peer);
  t.after(() => client.close());
  return client;
}

test("/cmd after a restart: a command that ran is refused and runs nothing; a new one runs", { skip: noAgent }, async (t) => {
  const owner = new Owner();
  const agent = await startDevice({ owners: [owner] });
  t.after(() => agent.stop());
  const ctx = { device: agent.device, receiver: agent.address };
  const c = owner.command({ text: "echo ran >> runs.txt; wc -l < runs.txt", ...ctx });
  const first = await (await clientFor(t, agent)).post("/cmd", JSON.stringify(c));
  assertReply(first, CONTENT);
  assert.equal(owner.openReply(first.json(), ctx).toString().trim(), "1");

  await killAndRestart(agent);
  const client = await clientFor(t, agent);
  assertReply(await client.post("/cmd", JSON.stringify(c)), UNAUTHORIZED, REPLAYED, "the same command:");
  const changed = owner.command({ text: "echo ran >> runs.txt", ...ctx, uuid: c.uuid, ts: c.ts });
  assertReply(await client.post("/cmd", JSON.stringify(changed)), UNAUTHORIZED, REPLAYED, "another body under its uuid:");
  assert.equal(lines(agent, "runs.txt"), "ran\n", "nothing ran after the restart");

  // A readable record refuses only what it holds.
  const fresh = owner.command({ text: "echo ran >> runs.txt; wc -l < runs.txt", ...ctx });
  const reply = await client.post("/cmd", JSON.stringify(fresh));
  assertReply(reply, CONTENT);
  assert.equal(owner.openReply(reply.json(), ctx).toString().trim(), "2");
});

test("/cmd with a record that cannot be read: commands it may have held are refused, later ones run", { skip: noAgent }, async (t) => {
  const owner = new Owner();
  const agent = await startDevice({ owners: [owner] });
  t.after(() => agent.stop());
  const ctx = { device: agent.device, receiver: agent.address };
  const c = owner.command({ text: "echo ran >> runs.txt", ...ctx });
  assertReply(await (await clientFor(t, agent)).post("/cmd", JSON.stringify(c)), CONTENT);

  // Damaged, not by a power cut: the record is only ever replaced whole.
  await killAndRestart(agent, () => writeFileSync(join(agent.dir, RECORD), '{"commands":[{"digest":"'));
  const [, floorText] = await agent.waitForLog(/\[ERROR\] CommandReplayGuard: cannot read \S+commands\.json: .*; refusing requests stamped up to (\d+)/);
  const floor = Number(floorText);
  const client = await clientFor(t, agent);
  assertReply(await client.post("/cmd", JSON.stringify(c)), UNAUTHORIZED, REPLAYED, "the command that ran:");
  const stampedAtFloor = owner.command({ text: "echo ran >> runs.txt", ...ctx, ts: floor });
  assertReply(await client.post("/cmd", JSON.stringify(stampedAtFloor)), UNAUTHORIZED, REPLAYED, "stamped at the floor:");
  assert.equal(lines(agent, "runs.txt"), "ran\n");

  // Stamped after the floor: accepted once the device's clock allows that stamp (30 s ahead).
  await eventually(() => nowSeconds(), (now) => now + 30 >= floor + 2, 10000, "the floor within the lead");
  const later = owner.command({ text: "echo later >> runs.txt", ...ctx, ts: floor + 1 });
  assertReply(await client.post("/cmd", JSON.stringify(later)), CONTENT, undefined, "stamped after the floor:");
  assert.equal(lines(agent, "runs.txt"), "ran\nlater\n");
});

test("/cmd with a record whose floor is far ahead of the clock: the floor is not trusted, later commands run", { skip: noAgent }, async (t) => {
  const owner = new Owner();
  const agent = await startDevice({ owners: [owner] });
  t.after(() => agent.stop());
  const ctx = { device: agent.device, receiver: agent.address };
  // As a start with the clock a year ahead and an unreadable record leaves it.
  const stored = nowSeconds() + 366 * 86400;
  await killAndRestart(agent, () => writeFileSync(join(agent.dir, RECORD), JSON.stringify({ commands: [], floor: stored, version: 1 })));
  const [, floorText] = await agent.waitForLog(new RegExp(`\\[ERROR\\] CommandReplayGuard: \\S+commands\\.json holds the floor ${stored}, .*; refusing requests stamped up to (\\d+) instead`));
  const floor = Number(floorText);
  assert.ok(floor < stored, `held to ${floor}`);
  const client = await clientFor(t, agent);

  // A command at the floor held instead is refused, and the log says why.
  const atFloor = owner.command({ text: "echo early >> runs.txt", ...ctx, ts: floor });
  assertReply(await client.post("/cmd", JSON.stringify(atFloor)), UNAUTHORIZED, REPLAYED, "stamped at the floor:");
  await agent.waitForLog(new RegExp(`\\[WARN \\] CommandReplayGuard: refused a request stamped ${floor}: at or below the floor ${floor} `));

  await eventually(() => nowSeconds(), (now) => now + 30 >= floor + 2, 10000, "the floor within the lead");
  const later = owner.command({ text: "echo later >> runs.txt", ...ctx, ts: floor + 1 });
  assertReply(await client.post("/cmd", JSON.stringify(later)), CONTENT, undefined, "stamped after the floor:");
  assert.equal(lines(agent, "runs.txt"), "later\n");
  assert.equal(JSON.parse(lines(agent, RECORD)).floor, floor, "the record keeps the floor held, not the one it had");
});

test("/cmd whose record cannot be written: the command does not run, and stays refused", { skip: noAgent }, async (t) => {
  const owner = new Owner();
  const agent = await startDevice({ owners: [owner] });
  t.after(() => agent.stop());
  const ctx = { device: agent.device, receiver: agent.address };
  // A directory where the record goes: the record can no longer be replaced.
  rmSync(join(agent.dir, RECORD), { force: true });
  mkdirSync(join(agent.dir, RECORD));
  const client = await clientFor(t, agent);
  const c = owner.command({ text: "echo ran >> runs.txt", ...ctx });
  assertReply(await client.post("/cmd", JSON.stringify(c)), INTERNAL_ERROR, "command.Execute: cannot record the command");
  await agent.waitForLog(/\[ERROR\] deviceapi::execCmd: command not run: CommandReplayGuard: cannot write /);
  assertReply(await client.post("/cmd", JSON.stringify(c)), UNAUTHORIZED, REPLAYED, "sent again:");
  assert.equal(existsSync(join(agent.dir, "runs.txt")), false, "the command never ran");
});

test("/cmd under a file-size limit: the record that outgrows it fails its command, and the agent lives on", { skip: noAgent || prlimitMissing }, async (t) => {
  const owner = new Owner();
  // Room for the key file, the contract file and a few of the record's entries (about 200 bytes each).
  const agent = await startDevice({ owners: [owner], launcher: ["prlimit", `--fsize=${FILE_SIZE_LIMIT}`, "--"] });
  t.after(() => agent.stop());
  const ctx = { device: agent.device, receiver: agent.address };
  const client = await clientFor(t, agent);
  let ran = 0;
  let refused = null;
  for (let i = 0; i < 30 && !refused; i++) {
    const c = owner.command({ text: "echo ran >> runs.txt", ...ctx });
    // An agent killed by SIGXFSZ fails here at once, not at the end of the reply's schedule.
    const reply = await Promise.race([client.post("/cmd", JSON.stringify(c)), agent.exited.then((exit) => {
      throw new Error(`the agent ended (${JSON.stringify(exit)}) at command ${i + 1}:\n${agent.log}`);
    })]);
    if (reply.code === INTERNAL_ERROR) refused = c;
    else { assertReply(reply, CONTENT, undefined, `command ${i + 1}:`); ran++; }
  }
  assert.ok(refused, `the record never outgrew ${FILE_SIZE_LIMIT} bytes`);
  assert.ok(ran > 0, "commands ran while the record fitted");
  await agent.waitForLog(/\[ERROR\] deviceapi::execCmd: command not run: CommandReplayGuard: cannot write \S+: writeFile: write error \S+: File too large/);
  assert.equal(lines(agent, "runs.txt"), "ran\n".repeat(ran), "the command that could not be recorded did not run");
  assertReply(await client.post("/cmd", JSON.stringify(refused)), UNAUTHORIZED, REPLAYED, "sent again:");
  assertReply(await client.get("/info"), CONTENT, undefined, "the agent still serves:");
});

test("relay: a relayed command that ran is refused after a restart, relayed again or sent directly", { skip: noAgent }, async (t) => {
  const owner = new Owner();
  const node = await startNode();
  // Empty polls are answered at once: no poll of the killed agent stays held at the node, where
  // it would take the next item with it.
  node.relayHoldMs = 0;
  const address = contractAddress();
  const agent = await startAgentOn(node, { owners: [owner], contract: { address }, config: { alive: "1s" } });
  const missing = (await nodeClientMissing(node)) ||
    (await requestMissing(node, "/relay/poll", 30000, 'the agent never polled "relay/poll"', "relay loop"));
  if (missing) return t.skip(missing);
  const device = agent.device;
  const ctx = { device, receiver: address };
  // The whole of a relay round: registration, a poll, the handler, the result (each CoAP
  // exchange within its retransmission schedule).
  const resultOf = (id) => eventually(() => node.relayResults.find((x) => x.id === id), Boolean, 90000, `the result of ${id}`);

  const c = owner.command({ text: "echo x >> ran.txt; echo relayed", ...ctx });
  const first = await resultOf(node.enqueueRelay(address, { path: "cmd", body: c }));
  assert.equal(first.code, 205, first.body);
  assert.equal(owner.openReply(JSON.parse(first.body), ctx).toString(), "relayed\n");

  await killAndRestart(agent);
  const again = await resultOf(node.enqueueRelay(address, { path: "cmd", body: c }));
  assert.equal(again.code, 401, again.body);
  assert.equal(again.body, REPLAYED);
  const direct = await (await clientFor(t, agent)).post("/cmd", JSON.stringify(c));
  assertReply(direct, UNAUTHORIZED, REPLAYED, "sent directly:");
  assert.equal(lines(agent, "ran.txt"), "x\n", "the command ran once");

  const fresh = await resultOf(node.enqueueRelay(address, { path: "cmd", body: owner.command({ text: "echo fresh", ...ctx }) }));
  assert.equal(fresh.code, 205, fresh.body);
});
