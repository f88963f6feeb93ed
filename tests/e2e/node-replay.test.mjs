// A node's "/sync" and "/charge-nudge" carry only a minute stamp, valid for up to two minutes. A
// body that was accepted must not be accepted again while its stamp lasts, wherever it comes from:
// a captured nudge replayed from another address would roll `paidUntil` and the tariff back.
import { test } from "node:test";
import assert from "node:assert/strict";
import { ACK, CHANGED, CONTENT, UNAUTHORIZED, encode } from "./lib/coap.mjs";
import { DeviceClient } from "./lib/device.mjs";
import { KeyPair } from "./lib/secure.mjs";
import { NodeKey, nowSeconds } from "./lib/owner.mjs";
import { assertReply, deviceWithClient, noAgent } from "./lib/suite.mjs";

const REPLAYED = "replayed request";

// A stamp of this minute must still be valid when the replays arrive.
async function clearOfMinuteEnd() {
  const s = new Date().getUTCSeconds();
  if (s >= 45) await new Promise((r) => setTimeout(r, (61 - s) * 1000));
}

function nudgeBody(node, address, paidUntil) {
  return {
    address, nodePubKey: node.publicHex, signature: node.stamp(), paidUntil, group: "g",
    tariff: { fee: "1000", period: 86400, profitShare: 0, validUntil: 0, minBalance: "10", signature: "c2ln" },
  };
}

test("a replayed /charge-nudge is refused and does not roll the paid period back", { skip: noAgent }, async (t) => {
  const keys = new KeyPair(); // the client's session key, as a captured hello would carry it
  const node = new NodeKey();
  const { agent, client, address } = await deviceWithClient({ contract: { nodePubKey: node.publicHex } }, { keys });
  await clearOfMinuteEnd();
  const older = JSON.stringify(nudgeBody(node, address, nowSeconds() + 3600));
  let wire = null;
  assertReply(await client.post("/charge-nudge", older, { lingerMs: 0, mutate: (m) => { wire ??= m; return m; } }), CHANGED, "{}");
  const newer = JSON.stringify(nudgeBody(node, address, nowSeconds() + 7200));
  assertReply(await client.post("/charge-nudge", newer), CHANGED, "{}");
  const paid = agent.contractFile().paidUntil;
  assert.equal(paid, JSON.parse(newer).paidUntil);

  await t.test("the same body in a new request from another address", async () => {
    const other = await DeviceClient.connect(agent.peer);
    t.after(() => other.close());
    assertReply(await other.post("/charge-nudge", older), UNAUTHORIZED, REPLAYED);
    assert.equal(agent.contractFile().paidUntil, paid);
  });

  await t.test("the captured hello and sealed request sent again from a new port", async (st) => {
    if (!client.secure) return st.skip("the agent speaks CoAP in the clear");
    const attacker = await DeviceClient.connect(agent.peer, { keys }); // the same hello, a new port
    t.after(() => attacker.close());
    const answer = attacker.ep.waitFor((m) => m.type === ACK && m.mid === wire.mid, 5000, "an answer").catch(() => null);
    attacker.ep.sendRaw(Buffer.from(encode(wire)), attacker.peer);
    const got = await answer;
    if (got !== null) {
      // Opened only when the session keys came out the same; either way it must not be accepted.
      let opened = got.m;
      try { opened = attacker.session.open(got.m); } catch { /* other keys */ }
      assert.notEqual(opened.code, CHANGED, `answered ${opened.code}: ${opened.payload}`);
      if (opened !== got.m) assert.equal(opened.payload.toString(), REPLAYED);
    }
    assert.equal(agent.contractFile().paidUntil, paid);
  });
});

test("a replayed /sync is refused; a new body of the same node is taken", { skip: noAgent }, async () => {
  const node = new NodeKey();
  const regEpoch = 4;
  const { agent, client, address } = await deviceWithClient({ contract: { nodePubKey: node.publicHex, regEpoch } });
  await clearOfMinuteEnd();
  const body = JSON.stringify({ address, nodePubKey: node.publicHex, signature: node.stamp() });
  assertReply(await client.post("/sync", body), CONTENT, JSON.stringify({ re: String(regEpoch) }));
  const other = await DeviceClient.connect(agent.peer);
  try {
    assertReply(await other.post("/sync", body), UNAUTHORIZED, REPLAYED);
    // A stamp of the previous minute is another body, and still valid.
    const previous = JSON.stringify({ address, nodePubKey: node.publicHex, signature: node.stamp(nowSeconds() - 60) });
    assertReply(await other.post("/sync", previous), CONTENT);
  } finally {
    other.close();
  }
});
