// @ton/core's figure for bench/bench_boc.cpp: Cell.fromBoc (which hashes every cell as it builds
// it) plus the root's hash(0), on the same files, as a median over repeated runs.
//
//   node tests/ton/gen/bench_boc.mjs
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Cell } from "@ton/core";

const project = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..");
const chain = join(project, "tests", "ton", "fixtures", "chain");
const files = [
  join(chain, "mainnet", "configinfo_26309435", "config_proof_state.boc"),
  join(project, "bench", "fixtures", "synthetic_4096.boc"),
];

function countCells(root) {
  const seen = new Set();
  const stack = [root];
  while (stack.length > 0) {
    const c = stack.pop();
    const key = c.hash(3).toString("hex");
    if (seen.has(key)) continue;
    seen.add(key);
    stack.push(...c.refs);
  }
  return seen.size;
}

for (const file of files) {
  const bytes = readFileSync(file);
  const cells = countCells(Cell.fromBoc(bytes)[0]);
  for (let i = 0; i < 5; i++) Cell.fromBoc(bytes)[0].hash(0); // warm-up
  const times = [];
  const deadline = Date.now() + 3000;
  while (times.length < 20 || Date.now() < deadline) {
    const t0 = process.hrtime.bigint();
    Cell.fromBoc(bytes)[0].hash(0);
    times.push(Number(process.hrtime.bigint() - t0) / 1e3);
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  console.log(
    `${file.split("/").slice(-1)[0]}: ${cells} cells, median ${median.toFixed(0)} us per parse+hash, ` +
      `${((median * 1000) / cells).toFixed(0)} ns per cell (${times.length} runs)`,
  );
}
