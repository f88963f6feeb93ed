// The Node.js suites run on the Node.js that the install step brings (tools/node-env.sh pins it),
// not on whatever `node` the machine has, and what the tests' packages declare agrees with it: the
// JavaScript here is checked on the one Node.js a fresh machine runs it on.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, realpathSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const read = (rel) => readFileSync(join(root, rel), "utf8");
const pinned = /^CORVANE_NODE_VERSION=(\d+)\.(\d+)\.(\d+)$/m.exec(read("tools/node-env.sh"));

test("the suites run on the pinned Node.js of the install step", () => {
  assert.ok(pinned, "tools/node-env.sh sets no CORVANE_NODE_VERSION=<major>.<minor>.<patch>");
  assert.equal(process.version, `v${pinned[1]}.${pinned[2]}.${pinned[3]}`,
    `${process.execPath} is not the Node.js of tools/node-env.sh (source it and call corvane_use_node)`);
  assert.equal(process.execPath, realpathSync(join(root, ".cache", "node", "bin", "node")));
});

test("the tests' packages require that Node.js, and npm enforces every package's engines", () => {
  const engines = JSON.parse(read("tests/package.json")).engines?.node;
  assert.match(engines ?? "", /^>=\d+$/, 'tests/package.json has no "engines": {"node": ">=<major>"}');
  assert.equal(engines, `>=${pinned[1]}`, "the engines' major is not the pinned Node.js's");
  const lockRoot = JSON.parse(read("tests/package-lock.json")).packages[""];
  assert.deepEqual(lockRoot.engines, { node: engines }, "package-lock.json's engines lag package.json's");
  assert.match(read("tests/.npmrc"), /^engine-strict=true$/m);
});
