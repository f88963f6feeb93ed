// The committed @ton/core fixtures of the cell tests are exactly what the generator writes today:
// a changed generator or @ton/core version must come with re-generated fixtures.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const tests = join(dirname(fileURLToPath(import.meta.url)), "..");
const committed = join(tests, "ton", "fixtures");
const generators = ["gen_cells.mjs"];

test("ton cell fixtures match a fresh run of their generators", () => {
  const out = mkdtempSync(join(tmpdir(), "corvane-ton-fixtures-"));
  try {
    for (const gen of generators) {
      execFileSync(process.execPath, [join(tests, "ton", "gen", gen), out], { cwd: tests, stdio: "pipe" });
    }
    const written = readdirSync(out).sort();
    assert.ok(written.length > 0, "the generators wrote nothing");
    for (const name of written) {
      assert.equal(
        readFileSync(join(out, name), "utf8"),
        readFileSync(join(committed, name), "utf8"),
        `${name} differs from the committed fixture`,
      );
    }
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});
