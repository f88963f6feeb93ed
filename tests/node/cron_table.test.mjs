// Re-runs the cron table generator and requires the committed table line for line, so the
// minutes the collector schedule's C++ test checks are the ones croner computes today.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const testsDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const generator = path.join(testsDir, 'agent', 'loops', 'gen', 'gen_cron_table.mjs');
const committed = path.join(testsDir, 'agent', 'loops', 'fixtures', 'cron_table.json');

test('cron agreement table is what croner gives today', () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'corvane-cron-'));
  try {
    const fresh = path.join(dir, 'cron_table.json');
    execFileSync(process.execPath, [generator, fresh], { cwd: testsDir, stdio: 'inherit' });
    const got = JSON.parse(readFileSync(fresh, 'utf8'));
    const want = JSON.parse(readFileSync(committed, 'utf8'));
    assert.equal(got.from, want.from);
    assert.deepEqual(got.invalid, want.invalid);
    assert.equal(got.valid.length, want.valid.length);
    for (let i = 0; i < want.valid.length; i++) {
      assert.deepEqual(got.valid[i], want.valid[i], `expression ${JSON.stringify(want.valid[i].expression)}`);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
