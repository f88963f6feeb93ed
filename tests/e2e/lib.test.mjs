// Known answers for the suite's own cryptography and codec, so that a failure against the agent
// points at the agent and not at the suite.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import {
  edPublicToX25519, edSeedToX25519, gcmOpen, gcmSeal, hkdfSha256, hsalsa20, naclBox, naclBoxOpen,
  randomBytes, x25519Public, x25519Shared,
} from "./lib/crypto.mjs";
import { ACK, CON, EMPTY, OPT, blockValue, decode, encode, readBlock } from "./lib/coap.mjs";
import { KeyPair, SecureSession, SealError, splitUri, uriText } from "./lib/secure.mjs";
import { Identity } from "./lib/owner.mjs";

const h = (s) => Buffer.from(s, "hex");

test("X25519 and the NaCl box key agree with RFC 7748 and NaCl's own vectors", () => {
  const alice = h("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const bobPublic = h("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  assert.equal(x25519Public(alice).toString("hex"), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const shared = x25519Shared(alice, bobPublic);
  assert.equal(shared.toString("hex"), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  const first = hsalsa20(shared, Buffer.alloc(16));
  assert.equal(first.toString("hex"), "1b27556473e985d462cd51197a9a46c76009549eac6474f206c4ee0844f68389");
  assert.equal(hsalsa20(first, h("69696ee955b62b73cd62bda875fc73d6")).toString("hex"),
    "dc908dda0b9344a953629b733820778880f3ceb421bb61b91cbd4c3e66256ce4");
});

test("the NaCl box opens both ways and matches an independent implementation", async (t) => {
  const a = new KeyPair(), b = new KeyPair();
  const nonce = randomBytes(24);
  for (const len of [0, 1, 15, 16, 17, 63, 64, 65, 300]) {
    const plain = randomBytes(len);
    const boxed = naclBox(plain, nonce, b.publicKey, a.secret);
    assert.deepEqual(naclBoxOpen(boxed, nonce, a.publicKey, b.secret), plain);
    boxed[boxed.length - 1 - (len % 7)] ^= 1;
    assert.equal(naclBoxOpen(boxed, nonce, a.publicKey, b.secret), null);
  }
  let nacl;
  try {
    nacl = createRequire(import.meta.url)("tweetnacl");
  } catch {
    t.skip("tweetnacl is not installed");
    return;
  }
  const plain = randomBytes(200);
  const theirs = Buffer.from(nacl.box(plain, nonce, b.publicKey, a.secret));
  assert.deepEqual(naclBox(plain, nonce, b.publicKey, a.secret), theirs);
});

test("HKDF-SHA-256 gives RFC 5869 test case 3 (empty salt and info)", () => {
  assert.equal(hkdfSha256(Buffer.alloc(22, 0x0b), 42).toString("hex"),
    "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
});

test("AES-128-GCM with a 12-byte tag gives the first 12 tag bytes of the GCM test vector", () => {
  const key = h("feffe9928665731c6d6a8f9467308308"), iv = h("cafebabefacedbaddecaf888");
  const plain = h("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  const sealed = gcmSeal(key, iv, plain);
  assert.equal(sealed.toString("hex"),
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985"
    + "4d5c2af327cd64a62cf35abd");
  assert.deepEqual(gcmOpen(key, iv, sealed), plain);
  sealed[3] ^= 0x80;
  assert.equal(gcmOpen(key, iv, sealed), null);
  assert.equal(gcmOpen(key, iv, Buffer.alloc(12)), null, "12 bytes are too short to hold anything");
});

test("two Ed25519 identities agree on one ChaCha20-Poly1305 key through their X25519 forms", () => {
  const a = new Identity(), b = new Identity();
  assert.deepEqual(a.chachaKeyFor(b.publicKey), b.chachaKeyFor(a.publicKey));
  assert.deepEqual(x25519Public(edSeedToX25519(a.seed)), edPublicToX25519(a.publicKey));
});

test("the codec carries empty-code messages with token and options, and refuses a bare payload marker", () => {
  const ack = { type: ACK, code: EMPTY, mid: 0x1234, token: h("0102030405060708"),
    options: [[OPT.BLOCK2, blockValue({ num: 70, more: true, szx: 6 })], [OPT.WINDOW_SIZE, Buffer.from([70])], [OPT.HANDSHAKE_TYPE, Buffer.from([2])]],
    payload: Buffer.alloc(0) };
  const back = decode(encode(ack));
  assert.deepEqual(back, ack);
  assert.deepEqual(readBlock(back.options[0][1]), { num: 70, more: true, szx: 6 });
  assert.deepEqual(decode(h("40011234")), { type: CON, code: 1, mid: 0x1234, token: Buffer.alloc(0), options: [], payload: Buffer.alloc(0) });
  assert.throws(() => decode(h("40011234ff")));
  assert.throws(() => decode(h("49011234")));
});

test("a sealed message opens on the other side with its URI restored, and a flipped bit does not", () => {
  const c = new KeyPair(), s = new KeyPair();
  const client = new SecureSession("client", c.secret, s.publicKey);
  const server = new SecureSession("server", s.secret, c.publicKey);
  const uri = uriText({ host: "127.0.0.1", port: 5684 }, "/a b/c", ["x=1", "y"]);
  assert.equal(uri, "coaps://127.0.0.1:5684/a+b/c?x%3D1&y");
  const m = { type: CON, code: 2, mid: 7, token: h("aa"), options: [[OPT.URI_PATH, Buffer.from("a b")], [OPT.COOKIE, Buffer.from("k")]], payload: Buffer.from("hello") };
  const sealed = client.seal(m, uri);
  assert.ok(!sealed.options.some(([n]) => n === OPT.URI_PATH || n === OPT.URI_QUERY));
  const opened = server.open(decode(encode(sealed)));
  assert.equal(opened.payload.toString(), "hello");
  assert.deepEqual(opened.options.filter(([n]) => n === OPT.URI_PATH).map(([, v]) => v.toString()), ["a b", "c"]);
  assert.deepEqual(opened.options.filter(([n]) => n === OPT.URI_QUERY).map(([, v]) => v.toString()), ["x=1", "y"]);
  assert.deepEqual(opened.options.filter(([n]) => n === OPT.COOKIE).map(([, v]) => v.toString()), ["k"]);
  assert.throws(() => client.open(sealed), SealError, "a client cannot open its own direction");
  const flipped = { ...sealed, payload: Buffer.from(sealed.payload) };
  flipped.payload[0] ^= 1;
  assert.throws(() => server.open(flipped), SealError);
  assert.deepEqual(splitUri("coaps://[::ffff:127.0.0.1]:4000/x?q"), { path: ["x"], query: ["q"] });
});

test("the suite's client and server sides understand each other through a lossy relay", async (t) => {
  const { CoapServer } = await import("./lib/server.mjs");
  const { DeviceClient } = await import("./lib/device.mjs");
  const { LossRelay } = await import("./lib/relay.mjs");
  const { CONTENT, GET, POST, UNAUTHORIZED, readUint } = await import("./lib/coap.mjs");
  const { sha256 } = await import("./lib/crypto.mjs");
  const big = randomBytes(80 * 1024);
  const server = await new CoapServer().open();
  server.route(GET, "/small", () => ({ code: CONTENT, payload: "ok" }));
  server.route(GET, "/big", () => ({ code: CONTENT, payload: big }));
  server.route(POST, "/hash", (req) => ({ code: CONTENT, payload: sha256(req.payload).toString("hex") }));
  server.route(POST, "/echo", (req) => ({ code: CONTENT, payload: req.payload }));
  const relay = await new LossRelay(server.peer, { seed: 7, drop: 0.1, duplicate: 0.05, reorder: 0.1 }).open();
  const client = await DeviceClient.connect(relay.peer);
  t.after(() => { client.close(); relay.close(); server.close(); });
  assert.ok(client.secure);
  assert.equal((await client.get("/small")).text, "ok");
  const up = randomBytes(40 * 1024);
  assert.equal((await client.post("/hash", up)).text, sha256(up).toString("hex"));
  assert.deepEqual((await client.get("/big")).payload, big);
  assert.deepEqual((await client.post("/echo", up)).payload, up);
  const clear = await DeviceClient.connect(server.peer, { transport: "clear" });
  t.after(() => clear.close());
  const r = await clear.get("/small");
  assert.equal(r.code, UNAUTHORIZED);
  assert.equal(readUint(r.option(4001)), 1);
  assert.ok(relay.stats.dropped > 0 && relay.stats.delayed > 0, JSON.stringify(relay.stats));
});
