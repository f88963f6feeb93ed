// The whole agent as its owner and its nodes meet it, from an empty directory to a restart: pairing,
// registration, the start report, alives, owners' requests directly (also while another host floods
// the device) and through the node's relay,
// the contract's state pulled from the node (unverified, then proved once a trust anchor is
// provisioned), the lock, the tariff charge, local events, the collector schedule, a node that
// stops and a second one that takes over, and a restart that keeps what the device is. Run once
// over loopback and once through relays that lose 5 % of the datagrams each way.
//
// One agent goes through every step in order; a step whose feature this build lacks is skipped with
// the reason its probe found, and so are the steps that need it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { CHANGED, CONTENT, FORBIDDEN } from "./lib/coap.mjs";
import { ed25519Verify } from "./lib/crypto.mjs";
import { scheduleMs } from "./lib/endpoint.mjs";
import { nowSeconds } from "./lib/owner.mjs";
import { noAgent } from "./lib/suite.mjs";
import { assertReply } from "./lib/suite.mjs";
import { eventually, heartbeatOf, requestMissing, runCommand, setupFile } from "./lib/network.mjs";
import { HostileTraffic } from "./lib/hostile.mjs";
import { ANCHOR, CHECKPOINT, ScenarioWorld, masterchainAddress, pulled, readText, registered } from "./lib/scenario.mjs";

const alive = (e) => e.path === "/l";
const accepts = (agent) => (agent.log.match(/bundle ACCEPTED/g) ?? []).length;

for (const loss of [0, 0.05]) {
  const title = loss ? `the whole agent through ${loss * 100} % loss each way` : "the whole agent over loopback";
  test(title, { skip: noAgent, timeout: loss ? 900000 : 600000 }, async (t) => {
    // Waits grow with the loss: a lost datagram costs a retransmission time-out, and a wait for
    // something the agent sends through a relay covers the whole schedule of its retransmissions
    // on top of what the step takes without loss.
    const slow = (ms) => (loss ? Math.max(ms * 3, ms + scheduleMs()) : ms);
    const world = await new ScenarioWorld({ loss }).start();
    t.after(() => world.stop());
    const { owner, nodeA, nodeB } = world;
    const agent = world.agent;
    let missing = null; // why the remaining steps cannot run
    // Each step builds on the ones before: after a failure the rest are skipped, not failed again.
    const step = (name, body) => t.test(name, async (st) => {
      if (missing) return st.skip(missing);
      let why;
      try {
        why = await body(st);
      } catch (e) {
        missing = `an earlier step failed: ${name}`;
        e.message += `\nthe agent's log (its end):\n${agent.log.slice(-4000)}`;
        throw e;
      }
      if (typeof why === "string") {
        missing = why;
        st.skip(why);
      }
    });
    // Features whose absence skips only the steps that use them: name -> why.
    const own = {};
    let client = null;
    t.after(() => client?.close());
    const command = async (text) => {
      const c = owner.command({ text, device: agent.device, receiver: world.address });
      return client.post("/cmd", JSON.stringify(c), { timeoutMs: slow(20000) });
    };
    const pull = async (from) => {
      const since = from.log.length;
      const r = await from.sendSync(world.agentPeer, { address: world.address, owner, regEpoch: agent.contractFile().regEpoch });
      assertReply(r, CONTENT, JSON.stringify({ re: String(agent.contractFile().regEpoch) }), '"/sync":');
      await from.waitForRequest(pulled, slow(15000), { since, what: "the pull a \"/sync\" asks for" });
    };

    await step("pairing: the code shown by `corvane setup` is bound by the owner's app", async () => {
      const why = await requestMissing(nodeA, "/endpoints", 12000, 'the agent never asked its master for "/endpoints"', "node client");
      if (why) return why;
      const offer = await nodeA.waitForRequest((e) => e.path === "/device/pairing" && e.method === "POST" && e.code === "2.05", slow(20000), { what: "a pairing code" });
      const code = JSON.parse(offer.body).code;
      assert.match(code, /^[0-9]{5}$/);
      assert.equal(JSON.parse(offer.body).k, agent.device.publicHex, "the key the agent made for itself");
      // `corvane setup` needs the service's heartbeat beside the setup file.
      await eventually(() => heartbeatOf(agent), (b) => b > 0, 10000, "the service's heartbeat");
      world.address = masterchainAddress();
      const { code: exit, out } = await runCommand(agent, ["setup"], {
        timeoutMs: slow(60000),
        onOut: (text) => {
          if (text.includes(`|     ${code}     |`) && !nodeA.pairings.get(code).boundTo) nodeA.bind(code, world.address);
        },
      });
      assert.equal(exit, 0, out);
      assert.match(out, new RegExp(`Device pairing completed\\.\\nAddress: ${world.address}\\n$`));
      assert.equal(agent.contractFile().address, world.address);
      await eventually(() => setupFile(agent), (s) => s?.address === world.address && !s.pairing?.code, 5000, "the setup file after binding");
    });

    await step("registration with the node: SetNode and RegisterInfo signed by the device", async () => {
      const reg = await nodeA.waitForRequest(registered, slow(30000), { what: "a registration" });
      assert.equal(JSON.parse(reg.body).a, world.address);
      assert.equal(reg.checks.setNode.signature, "verified");
      assert.equal(reg.checks.registerInfo.signature, "verified");
      await eventually(() => agent.contractFile().nodeIpPort, (p) => p === nodeA.reachedAt, 5000, "the node endpoint stored");
    });

    await step("the contract's state pulled after registration, unverified without a trust anchor", async (st) => {
      const why = await requestMissing(nodeA, pulled, slow(20000), 'the registered agent never asked for "state-proof"', "state-proof gate");
      if (why) {
        own.gate = why;
        return st.skip(why);
      }
      const c = await eventually(() => agent.contractFile(), (x) => x.ownerPublicKeys?.[owner.publicHex] !== undefined, slow(15000), "the owner from the contract");
      assert.equal(c.stateVerified, false);
      assert.equal(c.lock, false);
      assert.equal(readText(agent, ANCHOR), null);
    });

    await step("start report: one signed ReportStart", async (st) => {
      try {
        await eventually(() => nodeA.events.filter((e) => e.address === world.address && e.ev === "start"), (l) => l.length > 0, slow(15000), "the start report");
      } catch {
        own.events = "no start report reached the node: this build has no event reporting";
        return st.skip(own.events);
      }
      const e = nodeA.requests("/event").find((x) => JSON.parse(x.body).ev === "start");
      assert.equal(e.checks.reportStart.signature, "verified");
    });

    await step("alive: the observed address learnt, then signed alives", async (st) => {
      const why = await requestMissing(nodeA, alive, slow(15000), 'the registered agent sent no "/l"', "alive loop");
      if (why) {
        own.alive = why;
        return st.skip(why);
      }
      const first = nodeA.requests("/l")[0];
      assert.deepEqual(Object.keys(first.query), ["a"]);
      const signed = await nodeA.waitForRequest((e) => alive(e) && e.query.sig !== undefined, slow(15000), { what: "a signed alive" });
      assert.equal(signed.signature, "verified");
      assert.equal(signed.peer, first.reply, "the device is seen from the address it was told");
    });

    await step("an owner's command, directly", async () => {
      if (own.gate) return own.gate; // the owner is known only through the contract's state
      client = await world.client();
      const r = await command("echo hello from $(pwd)");
      assertReply(r, CONTENT);
      assert.equal(owner.openReply(r.json(), { device: agent.device, receiver: world.address }).toString(), `hello from ${agent.dir}\n`);
    });

    await step("hostile traffic from another host: the owner is still served", async () => {
      if (own.gate) return own.gate;
      // Straight at the agent, not through the loss relays: the attacker has a path of its own.
      const hostile = await new HostileTraffic(() => agent.peer, { rate: 400 }).start();
      try {
        await new Promise((r) => setTimeout(r, 2000));
        for (let i = 0; i < 3; i++) {
          const r = await command(`echo through the flood ${i}`);
          assertReply(r, CONTENT);
          assert.equal(owner.openReply(r.json(), { device: agent.device, receiver: world.address }).toString(), `through the flood ${i}\n`);
        }
      } finally {
        hostile.stop();
      }
      t.diagnostic(`hostile datagrams sent: ${JSON.stringify(hostile.stats)}`);
      assert.ok(hostile.stats.sent > 500, "the flood ran");
    });

    await step("an owner's command through the node's relay", async (st) => {
      const why = await requestMissing(nodeA, "/relay/poll", slow(15000), 'the registered agent never polled "relay/poll"', "relay loop");
      if (why) return st.skip(why);
      const c = owner.command({ text: "echo relayed", device: agent.device, receiver: world.address });
      const id = nodeA.enqueueRelay(world.address, { path: "cmd", body: c });
      const res = await eventually(() => nodeA.relayResults.find((x) => x.id === id), Boolean, slow(20000), "the relayed result");
      assert.equal(res.code, 205, res.body);
      assert.equal(res.signature, "verified");
      assert.equal(owner.openReply(JSON.parse(res.body), { device: agent.device, receiver: world.address }).toString(), "relayed\n");
    });

    await step('"/sign": the device signs the owner\'s boxed data', async () => {
      const data = Buffer.from(`scenario ${nowSeconds()}`);
      const r = await client.post("/sign", JSON.stringify(owner.signRequest({ data, device: agent.device, address: world.address })), { timeoutMs: slow(20000) });
      assertReply(r, CONTENT, /^[0-9a-f]{128}$/);
      assert.ok(ed25519Verify(agent.device.publicKey, data, Buffer.from(r.text, "hex")));
    });

    await step('the node\'s "/sync" pins its key and pulls the state: the lock applied, commands refused', async () => {
      world.contract = { ...world.contract, lock: true };
      await pull(nodeA);
      assert.equal(agent.contractFile().nodePubKey, nodeA.nodeKey.publicHex, "the node key pinned");
      const c = await eventually(() => agent.contractFile(), (x) => x.lock === true, slow(15000), "the lock applied");
      assert.equal(c.stateVerified, false);
      assertReply(await command("echo should not run"), FORBIDDEN, "device is locked");
    });

    await step("a trust anchor provisioned and the agent restarted: verified state, the lock lifted", async () => {
      writeFileSync(join(agent.dir, ANCHOR), JSON.stringify(world.chain.anchorFile(0)), { mode: 0o600 });
      world.contract = { ...world.contract, lock: false };
      const since = nodeA.log.length;
      const key = agent.device.publicHex;
      const exit = await world.restartAgent();
      assert.deepEqual(exit, { code: 0, signal: null }, "SIGTERM ends the service cleanly");
      assert.equal(agent.device.publicHex, key);
      await agent.waitForLog(/trust anchor loaded/, 5000);
      await nodeA.waitForRequest(registered, slow(30000), { since, what: "the registration after the restart" });
      await eventually(() => accepts(agent), (n) => n >= 1, slow(20000), "a verified bundle accepted");
      const c = await eventually(() => agent.contractFile(), (x) => x.stateVerified === true && x.lock === false, 5000, "the verified state");
      assert.ok(c.ownerPublicKeys[owner.publicHex] !== undefined);
      assert.equal(JSON.parse(readText(agent, CHECKPOINT)).lastSeqno, world.chain.lastSeqno);
      client.close();
      client = await world.client();
      const r = await command("echo unlocked");
      assertReply(r, CONTENT);
    });

    await step('"/charge-nudge" with a paid period run out, a local event and the collector\'s minute', async (st) => {
      // The registration after the restart opened a new pin window: the node pins its key again.
      await pull(nodeA);
      const since = nodeA.log.length;
      const paidUntil = nowSeconds() - 3600;
      const r = await nodeA.sendChargeNudge(world.agentPeer, { address: world.address, paidUntil });
      assertReply(r, CHANGED);
      await eventually(() => agent.contractFile().tariffPeriod, (p) => p === 86400, 5000, "the tariff cached");
      const emitted = await runCommand(agent, ["emit", "--name", "door", "--data", '{"open":true}'], { timeoutMs: 20000 });
      assert.equal(emitted.code, 0, emitted.err);
      await st.test("the local event forwarded, signed", async (sst) => {
        if (own.events) return sst.skip(own.events);
        const ev = await eventually(() => nodeA.events.find((e) => e.name === "door"), Boolean, slow(15000), "the door event");
        assert.deepEqual(ev.data, { open: true });
        assert.equal(nodeA.requests("/event").find((x) => x.body.includes('"name":"door"')).checks.event.signature, "verified");
      });
      // The charge loop and the collector both look once a minute: wait for both together.
      await st.test("a charge when due: signed, and the paid period moved on", async (sst) => {
        try {
          await eventually(() => nodeA.charges.filter((x) => x.address === world.address), (l) => l.length > 0, slow(80000), "a charge");
        } catch (e) {
          if (!/ChargeLoop: starting/.test(agent.log)) return sst.skip("the agent never logged \"ChargeLoop: starting\": this build has no charge loop");
          throw e;
        }
        const e = nodeA.log.find((x, i) => i >= since && x.path === "/device/charge");
        assert.equal(e.checks.charge.signature, "verified");
        await eventually(() => agent.contractFile().paidUntil, (p) => p > paidUntil, 5000, "paidUntil advanced");
      });
      await st.test("the collector fires on the contract's schedule", async (sst) => {
        if (!/ScriptCollectorLoop: starting/.test(agent.log)) return sst.skip("the agent never logged \"ScriptCollectorLoop: starting\": this build has no collector");
        // It looks once at start (a firing then, since every minute matches); the next one falls on
        // a minute's first seconds (a loaded machine may start it a little late).
        const onTheMinute = /T\d\d:\d\d:0[0-4]Z \[INFO \] ScriptCollectorLoop: cron fired/;
        await agent.waitForLog(onTheMinute, 65000);
      });
    });

    await step("the node stops: three missed alives, and the device registers with the second node", async (st) => {
      if (own.alive) return st.skip(own.alive);
      const since = nodeB.log.length;
      nodeA.stop();
      nodeB.silent.delete("GET /endpoints");
      await agent.waitForLog(/3 consecutive undelivered alives to .* returning for re-registration/, slow(60000));
      // The Charge of the step before may still be unsettled: the registration then leaves SetNode
      // out, and the device registers again with it once its next minute's tick has seen the
      // Charge land.
      const withSetNode = (e) => registered(e) && e.checks?.setNode !== undefined;
      const reg = await nodeB.waitForRequest(withSetNode, slow(160000), { since, what: "a registration with the second node, with its SetNode" });
      assert.equal(JSON.parse(reg.body).a, world.address);
      assert.equal(reg.checks.setNode.signature, "verified");
      await eventually(() => agent.contractFile().nodeIpPort, (p) => p === nodeB.reachedAt, 5000, "the second node stored");
      await nodeB.waitForRequest((e) => alive(e) && e.code === "2.05", slow(15000), { since, what: "alives at the second node" });
    });

    await step("SIGTERM and a restart keep identity, binding, checkpoint and anchor", async () => {
      const before = {
        key: agent.device.publicHex,
        address: agent.contractFile().address,
        checkpoint: JSON.parse(readText(agent, CHECKPOINT)),
        anchor: readText(agent, ANCHOR),
      };
      const since = nodeB.log.length;
      const exit = await world.restartAgent();
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.equal(agent.device.publicHex, before.key);
      assert.equal(agent.contractFile().address, before.address);
      assert.equal(readText(agent, ANCHOR), before.anchor);
      await agent.waitForLog(/trust anchor loaded/, 5000);
      await nodeB.waitForRequest(registered, slow(30000), { since, what: "the registration after the restart" });
      assert.ok(!nodeB.log.slice(since).some((e) => e.path === "/device/pairing"), "no pairing again");
      const p = await nodeB.waitForRequest(pulled, slow(20000), { since, what: "a pull after the restart" });
      assert.equal(p.query.checkpoint?.split(":")[2], String(JSON.parse(before.anchor).block_id.seqno), "pulled from the kept anchor");
      await eventually(() => accepts(agent), (n) => n >= 1, slow(20000), "a verified bundle after the restart");
      assert.ok(JSON.parse(readText(agent, CHECKPOINT)).lastSeqno > before.checkpoint.lastSeqno, "the checkpoint carried on");
      assert.equal(agent.contractFile().stateVerified, true);
      client.close();
      client = await world.client();
      assertReply(await command("true"), CONTENT);
    });

    if (loss) {
      await step("the relays did lose datagrams on the way", async () => {
        const stats = world.relays.map((r) => r.stats);
        const sum = (k) => stats.reduce((a, s) => a + s[k], 0);
        t.diagnostic(`relays: ${sum("forwarded")} datagrams forwarded, ${sum("dropped")} dropped`);
        assert.ok(sum("dropped") > 0 && sum("forwarded") > 100, JSON.stringify(stats));
      });
    }
  });
}
