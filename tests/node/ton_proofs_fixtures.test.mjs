// The committed state-proof cases are exactly what their generator assembles today from the real
// chain data and its fixed seeds: a changed generator, @ton/core version or TL layout must come
// with re-generated cases.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const tests = join(dirname(fileURLToPath(import.meta.url)), "..");
const committed = join(tests, "ton", "fixtures", "proofs");

test("state-proof cases match a fresh run of their generator", () => {
  const out = mkdtempSync(join(tmpdir(), "corvane-proof-fixtures-"));
  try {
    execFileSync(process.execPath, [join(tests, "ton", "gen", "gen_proofs.mjs"), out], { cwd: tests, stdio: "pipe" });
    const written = readdirSync(out).sort();
    const kept = readdirSync(committed).filter((f) => f.endsWith(".json")).sort();
    assert.ok(written.length > 0, "the generator wrote nothing");
    assert.deepEqual(written, kept, "the committed cases are not the set the generator writes");
    for (const name of written) {
      assert.ok(
        readFileSync(join(out, name)).equals(readFileSync(join(committed, name))),
        `${name} differs from the committed case`,
      );
    }
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});

test("every state-proof case is listed in the cases README", () => {
  const readme = readFileSync(join(committed, "README.md"), "utf8");
  const names = readdirSync(committed).filter((f) => f.endsWith(".json")).map((f) => f.slice(0, -5));
  const missing = names.filter((n) => !readme.includes(n));
  assert.deepEqual(missing, [], "cases the README does not describe");
});
