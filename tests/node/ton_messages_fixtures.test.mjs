// Re-runs the TON message fixture generator and requires the committed fixture byte for byte, so
// the file the C++ tests read is what @ton/core makes of the same inputs today.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const testsDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const generator = path.join(testsDir, 'ton', 'gen', 'gen_messages.mjs');
const committed = path.join(testsDir, 'ton', 'fixtures', 'messages.json');

test('TON message fixture is what the generator writes', () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'corvane-ton-'));
  try {
    const fresh = path.join(dir, 'messages.json');
    execFileSync(process.execPath, [generator, fresh], { cwd: testsDir, stdio: 'inherit' });
    const want = readFileSync(committed, 'utf8');
    const got = readFileSync(fresh, 'utf8');
    if (got !== want) {
      // Name the first section that differs rather than dumping 200 KB.
      const a = JSON.parse(got);
      const b = JSON.parse(want);
      for (const key of Object.keys(b)) assert.deepEqual(a[key], b[key], `section ${key} differs`);
      assert.fail('fixture text differs (formatting); re-run the generator');
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('TON message fixture covers the cases the C++ tests rely on', () => {
  const fixture = JSON.parse(readFileSync(committed, 'utf8'));
  const kinds = new Set(fixture.messages.map((m) => m.kind));
  assert.deepEqual([...kinds].sort(), ['charge', 'registerInfo', 'reportStart', 'setNode']);
  const amounts = fixture.messages.filter((m) => m.kind === 'charge')
    .flatMap((m) => [m.tariff.fee, m.tariff.minBalance]);
  assert.ok(amounts.includes('0'));
  assert.ok(amounts.includes(((1n << 128n) - 1n).toString()));
  const textLengths = fixture.messages.flatMap((m) => [m.version, m.dtype])
    .filter((t) => t !== undefined).map((t) => Buffer.byteLength(t, 'utf8'));
  assert.ok(textLengths.includes(0) && textLengths.includes(127));
  const workchains = new Set(fixture.messages.map((m) => m.contract)
    .map((c) => (c.includes(':') ? Number(c.split(':')[0]) : null)));
  assert.ok(workchains.has(0) && workchains.has(-1));
  const bits = fixture.cells.map((c) => c.bitLength);
  assert.ok(bits.includes(0) && bits.includes(1023));
  assert.ok(fixture.cells.some((c) => c.refs.length === 4));
});
