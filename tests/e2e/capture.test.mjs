// A packet capture of a session with the device, read back by tshark's CoAP dissector: no packet is
// malformed, sealed messages show no Uri-Path or Uri-Query, every request but the deliberate clear
// one is sealed, the block options decode the same in tshark and in the suite, and what the suite
// sent is on the wire unchanged.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { join } from "node:path";
import { startDevice } from "./lib/agent.mjs";
import { CONTENT, OPT, UNAUTHORIZED, decode, hasOpt, readBlock } from "./lib/coap.mjs";
import { randomBytes } from "./lib/crypto.mjs";
import { DeviceClient } from "./lib/device.mjs";
import { isSealed } from "./lib/secure.mjs";
import { assertReply, noAgent } from "./lib/suite.mjs";

function startCapture(port, file) {
  return new Promise((resolve) => {
    let err = "";
    let p;
    try {
      p = spawn("tshark", ["-i", "lo", "-f", `udp port ${port}`, "-w", file], { stdio: ["ignore", "ignore", "pipe"] });
    } catch (e) {
      resolve({ skip: `tshark cannot start: ${e.message}` });
      return;
    }
    const timer = setTimeout(() => { p.kill("SIGKILL"); resolve({ skip: `tshark did not start capturing: ${err.trim()}` }); }, 8000);
    p.on("error", (e) => { clearTimeout(timer); resolve({ skip: `tshark cannot start: ${e.message}` }); });
    p.on("exit", () => { clearTimeout(timer); resolve({ skip: `tshark cannot capture on lo: ${err.trim()}` }); });
    let capturing = false;
    const ready = () => {
      if (capturing) return;
      capturing = true;
      clearTimeout(timer);
      p.removeAllListeners("exit");
      const exited = new Promise((r) => p.on("exit", r));
      resolve({ stop: async () => { await new Promise((r) => setTimeout(r, 700)); p.kill("SIGINT"); await exited; } });
    };
    p.stderr.on("data", (d) => {
      err += d;
      // dumpcap reports "Capture started." once it really captures; older ones only "Capturing on"
      if (err.includes("Capture started")) ready();
      else if (err.includes("Capturing on")) setTimeout(ready, 2000);
    });
  });
}

function readCapture(file, port) {
  const out = execFileSync("tshark", [
    "-r", file, "-d", `udp.port==${port},coap`, "-T", "fields", "-E", "separator=/t", "-E", "occurrence=a",
    "-e", "frame.number", "-e", "udp.srcport", "-e", "udp.payload", "-e", "_ws.malformed",
    "-e", "coap.opt.block_number", "-e", "coap.opt.block_mflag", "-e", "coap.opt.block_size",
  ], { encoding: "utf8", maxBuffer: 64 * 1024 * 1024, stdio: ["ignore", "pipe", "pipe"] });
  return out.split("\n").filter((l) => l.length > 0).map((l) => {
    const [frame, src, payload, malformed, num, more, szx] = l.split("\t");
    const list = (s) => (s ? s.split(",").map(Number) : []);
    return { frame, fromAgent: Number(src) === port, raw: Buffer.from(payload.replace(/:/g, ""), "hex"), malformed, blocks: { num: list(num), more: list(more), szx: list(szx) } };
  });
}

test("a capture of a session shows sealed messages only, none malformed, block values as sent", { skip: noAgent }, async (t) => {
  const agent = await startDevice();
  t.after(() => agent.stop());
  const file = join(agent.dir, "session.pcapng");
  const cap = await startCapture(agent.port, file);
  if (cap.skip) { t.skip(cap.skip); return; }
  const { owner, device, address } = { owner: agent.owners[0], device: agent.device, address: agent.address };

  const client = await DeviceClient.connect(agent.peer);
  t.after(() => client.close());
  client.ep.sent = [];
  assertReply(await client.get("/info"), CONTENT);
  // long bodies both ways (Block1 and Block2) once the agent has the security and block layers
  const big = client.secure ? randomBytes(4000).toString("base64") : "x";
  const r = await client.post("/cmd", JSON.stringify(owner.command({ text: `printf %s '${big}'; seq 1 ${client.secure ? 2000 : 3}`, device, receiver: address })));
  assertReply(r, CONTENT);
  const clear = await DeviceClient.connect(agent.peer, { transport: "clear" });
  t.after(() => clear.close());
  const clearReply = await clear.get("/info");
  await cap.stop();

  const frames = readCapture(file, agent.port);
  assert.ok(frames.length >= 6, `only ${frames.length} frames captured`);
  assert.deepEqual(frames.filter((f) => f.malformed), [], "tshark flags malformed packets");
  const wire = frames.map((f) => ({ ...f, m: decode(f.raw) }));
  for (const f of wire) {
    const blocks = f.m.options.filter(([n]) => n === OPT.BLOCK1 || n === OPT.BLOCK2).sort((a, b) => a[0] - b[0]).map(([, v]) => readBlock(v));
    if (f.blocks.num.length > 0 || blocks.length > 0) {
      assert.deepEqual(f.blocks.num, blocks.map((b) => b.num), `frame ${f.frame}: block numbers`);
      assert.deepEqual(f.blocks.more, blocks.map((b) => (b.more ? 1 : 0)), `frame ${f.frame}: more flags`);
      assert.deepEqual(f.blocks.szx, blocks.map((b) => b.szx), `frame ${f.frame}: size exponents`);
    }
  }
  const sentByUs = new Set(client.ep.sent.map((b) => b.toString("hex")));
  const toAgent = new Set(wire.filter((f) => !f.fromAgent).map((f) => f.raw.toString("hex")));
  for (const s of sentByUs) assert.ok(toAgent.has(s), "a datagram the suite sent is not on the wire as sent");

  if (!client.secure) { t.skip("the agent speaks CoAP in the clear: no seals or blocks to check in this build"); return; }
  assert.ok(wire.some((f) => f.fromAgent && hasOpt(f.m, OPT.BLOCK2)), "the reply did not come in Block2 blocks");
  assert.ok(wire.some((f) => !f.fromAgent && hasOpt(f.m, OPT.BLOCK1)), "the command did not go in Block1 blocks");
  assertReply(clearReply, UNAUTHORIZED);
  const clearTokens = [clearReply.message.token, client.probe?.token].filter(Boolean).map((b) => b.toString("hex"));
  for (const f of wire) {
    const { m } = f;
    if (isSealed(m)) {
      assert.ok(!hasOpt(m, OPT.URI_PATH) && !hasOpt(m, OPT.URI_QUERY), `frame ${f.frame}: sealed message with a clear URI`);
      if (m.payload.length > 0) assert.ok(!m.payload.toString().includes(address), `frame ${f.frame}: sealed payload holds the address`);
      continue;
    }
    if (hasOpt(m, OPT.HANDSHAKE_TYPE)) continue;
    const clearOnPurpose = clearTokens.includes(m.token.toString("hex"));
    if (m.code >= 1 && m.code <= 4) assert.ok(clearOnPurpose, `frame ${f.frame}: a request in the clear`);
    else if (m.payload.length > 0) assert.fail(`frame ${f.frame}: a clear message with payload (code ${m.code})`);
  }
});
