// Anyone can send a datagram with a node's source address. A registered device that gets one hello
// a second from its node's address and port, under a key that is not the node's, on the sockets it
// talks to its node from, must stay with its node: its alives keep arriving signed (no alive is
// refused, which would make the device forget its observed address) and relayed commands keep
// being answered. The forger uses a key of its own and the node's public key, which anyone learns
// by saying hello to the node; hellos under its own key go unanswered.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Owner, contractAddress } from "./lib/agent.mjs";
import { ACK, CON, GET, OPT, opt, readUint } from "./lib/coap.mjs";
import { newToken, takeMid } from "./lib/endpoint.mjs";
import { KeyPair } from "./lib/secure.mjs";
import { noAgent } from "./lib/suite.mjs";
import { eventually, startTalkingAgent } from "./lib/network.mjs";

const alive = (e) => e.path === "/l";
const signedAlive = (e) => alive(e) && e.query.sig !== undefined && e.signature === "verified";
const relayPoll = (e) => e.path === "/relay/poll" && e.signature === "verified";

// "host:port" or "[v6]:port" as the node logs its peers.
function peerOf(text) {
  const m = /^\[?(.*?)\]?:(\d+)$/.exec(text);
  return { host: m[1], port: Number(m[2]) };
}

// Hellos sent from the node's own socket (so with its address and port) to each of `targets` in
// turn, one a second, under each of `keys` in turn. Counts, per key, the hello replies the device
// sends back for them.
class HelloForger {
  constructor(node, targets, keys) {
    this.ep = node.server.ep;
    this.targets = targets;
    this.keys = keys;
    this.keyOfMid = new Map();
    this.sent = 0;
    this.answered = keys.map(() => 0);
  }

  start() {
    this.untap = this.ep.tap((m) => {
      if (m.type === ACK && readUint(opt(m, OPT.HANDSHAKE_TYPE)) === 2 && this.keyOfMid.has(m.mid)) this.answered[this.keyOfMid.get(m.mid)]++;
    });
    const shot = () => {
      const mid = takeMid();
      const k = Math.floor(this.sent / this.targets.length) % this.keys.length;
      this.keyOfMid.set(mid, k);
      const key = this.keys[k];
      const hello = { type: CON, code: GET, mid, token: newToken(), options: [[OPT.HANDSHAKE_TYPE, Buffer.from([1])]], payload: key };
      this.ep.send(hello, this.targets[this.sent % this.targets.length]);
      this.sent++;
    };
    shot();
    this.timer = setInterval(shot, 1000);
    return this;
  }

  stop() {
    clearInterval(this.timer);
    this.untap?.();
  }
}

test("forged hellos from the node's address leave the device with its node", { skip: noAgent }, async (t) => {
  const owner = new Owner();
  const address = contractAddress();
  const { node, agent, skip } = await startTalkingAgent({ owners: [owner], address });
  if (skip) return t.skip(skip);

  // The device's alive socket and its node client's socket, as the node sees them.
  const targets = [peerOf(node.requests("/l").at(-1).peer), peerOf(node.log.filter(relayPoll).at(-1).peer)];
  const since = node.log.length;
  // A key of the forger's own, and the node's public key, which anyone learns by saying hello to
  // the node.
  const forger = new HelloForger(node, targets, [new KeyPair().publicKey, node.server.keys.publicKey]).start();
  t.after(() => forger.stop());
  const device = agent.device;

  // Generous limits: each wait covers a whole CoAP retransmission schedule and then some.
  for (let i = 0; i < 3; i++) {
    const text = `echo forged-hello-${i}`;
    const id = node.enqueueRelay(address, { path: "cmd", body: owner.command({ text, device, receiver: address }) });
    const res = await eventually(() => node.relayResults.find((x) => x.id === id), Boolean, 60000, `the result of relayed command ${i}`);
    assert.equal(res.code, 205, res.body);
    assert.equal(owner.openReply(JSON.parse(res.body), { device, receiver: address }).toString(), `forged-hello-${i}\n`);
  }
  await eventually(() => node.log.slice(since).filter(alive).length, (n) => n >= 10, 120000, "ten alives while hellos are forged");
  await eventually(() => forger.sent, (n) => n >= 10, 30000, "ten forged hellos sent");

  const alives = node.log.slice(since).filter(alive);
  const unsigned = alives.filter((e) => !signedAlive(e) || e.code !== "2.05");
  assert.deepEqual(unsigned.map((e) => `${e.code} sig=${e.signature ?? "none"}`), [], "every alive while hellos were forged was taken, signed");
  // The node's own key may be the node starting over: the device answers that hello, yet goes on
  // with its session until the node seals under the new directions.
  assert.equal(forger.answered[0], 0, `the device answered ${forger.answered[0]} hellos under the forger's key`);
  assert.equal(agent.exit, null, "the agent still runs");
});
