// Checks the layout rules of the tree that the compiler cannot: the size of files and functions,
// circles between files, where name resolution and plain mutexes may appear, and how test files
// are named. Run from the project root with the Release build directory (configured with
// compile_commands.json and built, so that its object files exist):
//
//   node tools/check-layout.mjs build
//
// Prints one line per finding, "<file>:<line>: <rule>: <detail>", and exits with 1 when there is
// any; prints a one-line summary either way. Needs clang-tidy and nm (binutils) on the PATH.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

const PRODUCTION = ['platform', 'foundation', 'coap', 'ton', 'agent'];
const SOURCE = /\.(h|cpp)$/;
const MAX_FILE_LINES = 800;
const MAX_FUNCTION_LINES = 100;
// The one file that may name the standard mutexes: it wraps them for the analysis.
const MUTEX_HOME = 'platform/thread_safety.h';
const TEST_SKIPPED = ['tests/e2e', 'tests/fuzz', 'tests/node'];

const root = process.cwd();
const buildDir = path.resolve(process.argv[2] ?? 'build');
const findings = [];
const timings = [];

function finding(file, line, rule, detail) {
  findings.push(`${file}:${line}: ${rule}: ${detail}`);
}

// Files under `dir` (relative to the root) whose names match `pattern`, relative to the root, in
// a stable order. Skips node_modules and the build directories that may sit inside the tree.
function filesUnder(dir, pattern) {
  const out = [];
  const walk = (rel) => {
    let entries;
    try {
      entries = fs.readdirSync(path.join(root, rel), { withFileTypes: true });
    } catch {
      return;
    }
    for (const e of entries) {
      const child = rel ? `${rel}/${e.name}` : e.name;
      if (e.isDirectory()) {
        if (e.name === 'node_modules' || e.name.startsWith('.')) continue;
        if (path.resolve(root, child) === buildDir) continue;
        walk(child);
      } else if (e.isFile() && pattern.test(e.name)) {
        out.push(child);
      }
    }
  };
  walk(dir);
  return out.sort();
}

const productionFiles = PRODUCTION.flatMap((d) => filesUnder(d, SOURCE));
const texts = new Map();
function text(file) {
  if (!texts.has(file)) texts.set(file, fs.readFileSync(path.join(root, file), 'utf8'));
  return texts.get(file);
}

// The text with its comments (and, unless keepStrings, its string and character literals) blanked
// out, line breaks kept, so that a match still has its line number and a name quoted in a
// comment or in a log text is not taken for code.
function codeOnly(src, { keepStrings = false } = {}) {
  const out = src.split('');
  const blank = (from, to) => {
    for (let k = from; k < to; k++) if (out[k] !== '\n') out[k] = ' ';
  };
  let i = 0;
  while (i < src.length) {
    const c = src[i];
    const next = src[i + 1];
    if (c === '/' && next === '/') {
      let j = i;
      while (j < src.length && src[j] !== '\n') j++;
      blank(i, j);
      i = j;
    } else if (c === '/' && next === '*') {
      const end = src.indexOf('*/', i + 2);
      const j = end < 0 ? src.length : end + 2;
      blank(i, j);
      i = j;
    } else if (c === 'R' && next === '"' && !/[A-Za-z0-9_]/.test(src[i - 1] ?? '')) {
      const open = src.indexOf('(', i + 2);
      const delim = src.slice(i + 2, open);
      const end = src.indexOf(`)${delim}"`, open);
      const j = end < 0 ? src.length : end + delim.length + 2;
      if (!keepStrings) blank(i + 1, j);
      i = j;
    } else if (c === '"' || c === "'") {
      // A quote after a number's digits is a digit separator (1'000), not a character literal.
      const word = /[A-Za-z0-9_]*$/.exec(src.slice(Math.max(0, i - 32), i))[0];
      if (c === "'" && /^[0-9]/.test(word)) {
        i++;
        continue;
      }
      let j = i + 1;
      while (j < src.length && src[j] !== c && src[j] !== '\n') j += src[j] === '\\' ? 2 : 1;
      if (!keepStrings) blank(i + 1, j);
      i = j + 1;
    } else {
      i++;
    }
  }
  return out.join('');
}

function lineOf(src, index) {
  let n = 1;
  for (let k = 0; k < index; k++) if (src.charCodeAt(k) === 10) n++;
  return n;
}

function lineCount(src) {
  if (src.length === 0) return 0;
  return src.split('\n').length - (src.endsWith('\n') ? 1 : 0);
}

async function timed(name, fn) {
  const start = process.hrtime.bigint();
  await fn();
  timings.push(`${name} ${(Number(process.hrtime.bigint() - start) / 1e9).toFixed(1)} s`);
}

// Tarjan's strongly connected components of `graph` (a Map from node to Set of nodes), those of
// more than one node, each sorted; iterative, so that a long chain cannot overflow the stack.
function circles(graph) {
  let counter = 0;
  const index = new Map();
  const low = new Map();
  const onStack = new Set();
  const stack = [];
  const found = [];
  for (const start of [...graph.keys()].sort()) {
    if (index.has(start)) continue;
    const work = [[start, [...(graph.get(start) ?? [])].sort(), 0]];
    index.set(start, counter);
    low.set(start, counter++);
    stack.push(start);
    onStack.add(start);
    while (work.length) {
      const frame = work[work.length - 1];
      const [node, targets] = frame;
      if (frame[2] < targets.length) {
        const t = targets[frame[2]++];
        if (!index.has(t)) {
          index.set(t, counter);
          low.set(t, counter++);
          stack.push(t);
          onStack.add(t);
          work.push([t, [...(graph.get(t) ?? [])].sort(), 0]);
        } else if (onStack.has(t)) {
          low.set(node, Math.min(low.get(node), index.get(t)));
        }
        continue;
      }
      work.pop();
      if (work.length) {
        const parent = work[work.length - 1][0];
        low.set(parent, Math.min(low.get(parent), low.get(node)));
      }
      if (low.get(node) === index.get(node)) {
        const component = [];
        let member;
        do {
          member = stack.pop();
          onStack.delete(member);
          component.push(member);
        } while (member !== node);
        if (component.length > 1) found.push(component.sort());
      }
    }
  }
  return found;
}

function checkFileSizes() {
  for (const file of productionFiles) {
    const n = lineCount(text(file));
    if (n > MAX_FILE_LINES) {
      finding(file, 1, `file over ${MAX_FILE_LINES} lines`, `${n} lines`);
    }
  }
}

function compileCommands() {
  const file = path.join(buildDir, 'compile_commands.json');
  if (!fs.existsSync(file)) {
    throw new Error(`${file} is missing: configure the build with CMAKE_EXPORT_COMPILE_COMMANDS`);
  }
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

function isProduction(rel) {
  return PRODUCTION.some((d) => rel.startsWith(`${d}/`));
}

function relativeSource(entry) {
  const abs = path.resolve(entry.directory, entry.file);
  const rel = path.relative(root, abs);
  return rel.startsWith('..') || path.isAbsolute(rel) ? null : rel.split(path.sep).join('/');
}

// Each production function over the limit, from clang-tidy over every production source of the
// build, headers included (a function defined in a header is reported once).
async function checkFunctionSizes(commands) {
  const sources = [
    ...new Set(commands.map(relativeSource).filter((f) => f && isProduction(f) && f.endsWith('.cpp'))),
  ].sort();
  const escaped = root.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const args = [
    '-p', buildDir, '--quiet',
    // A warning clang gives where the build's compiler did not is the compilers' business.
    '--extra-arg=-Wno-error',
    '--checks=-*,readability-function-size',
    `--config={CheckOptions: [{key: readability-function-size.LineThreshold, value: ${MAX_FUNCTION_LINES}}]}`,
    `--header-filter=^${escaped}/(${PRODUCTION.join('|')})/`,
  ];
  const seen = new Set();
  const report = (output) => {
    const lines = output.split('\n');
    lines.forEach((l, k) => {
      const m = /^(.*?):(\d+):\d+: (warning|error): (.*)$/.exec(l);
      if (!m) return;
      const file = path.relative(root, path.resolve(m[1])).split(path.sep).join('/');
      if (m[3] === 'error') {
        finding(file, m[2], 'clang-tidy could not read the file', m[4]);
        return;
      }
      if (!m[4].endsWith('[readability-function-size]')) return;
      const key = `${file}:${m[2]}`;
      if (seen.has(key)) return;
      seen.add(key);
      const size = /note: (\d+) lines including/.exec(lines.slice(k + 1, k + 4).join('\n'));
      const name = /function '([^']*)'/.exec(m[4]);
      finding(file, m[2], `function over ${MAX_FUNCTION_LINES} lines`,
        `${name ? name[1] : m[4]}${size ? ` (${size[1]} lines)` : ''}`);
    });
  };
  let next = 0;
  const worker = async () => {
    while (next < sources.length) {
      const file = sources[next++];
      try {
        const { stdout } = await run('clang-tidy', [...args, file], { maxBuffer: 64 << 20 });
        report(stdout);
      } catch (e) {
        if (e.code === 'ENOENT') throw new Error('clang-tidy is not installed');
        const before = findings.length;
        report(`${e.stdout ?? ''}`);
        if (findings.length === before) {
          finding(file, 1, 'clang-tidy failed', `${e.stderr ?? e.message}`.trim().split('\n')[0]);
        }
      }
    }
  };
  await Promise.all(Array.from({ length: os.cpus().length }, worker));
  return sources.length;
}

// nm over all `objects` at once with `flags`; yields [object, type, symbol].
async function nmSymbols(objects, flags) {
  const rows = [];
  for (let k = 0; k < objects.length; k += 200) {
    const batch = objects.slice(k, k + 200);
    const { stdout } = await run('nm', [...flags, '-A', ...batch], { maxBuffer: 512 << 20 });
    for (const line of stdout.split('\n')) {
      const m = /^([^:]+):\s*(?:[0-9a-fA-F]+)?\s+([A-Za-z])\s+(.*)$/.exec(line);
      if (m) rows.push([m[1], m[2], m[3]]);
    }
  }
  return rows;
}

function formatEdges(component, edges) {
  const members = new Set(component);
  const parts = [];
  for (const from of component) {
    for (const [to, symbols] of [...(edges.get(from) ?? new Map())].sort()) {
      if (!members.has(to)) continue;
      const list = [...symbols].sort();
      const shown = list.slice(0, 3).join(', ');
      parts.push(`${from} -> ${to} (${shown}${list.length > 3 ? `, +${list.length - 3} more` : ''})`);
    }
  }
  return parts.join('; ');
}

// Circles between production sources through the symbols their object files define and use.
async function checkSymbolCircles(commands) {
  const sourceOf = new Map();
  for (const entry of commands) {
    const rel = relativeSource(entry);
    const args = entry.arguments ?? entry.command.split(/\s+/);
    const output = entry.output ?? (args.includes('-o') ? args[args.indexOf('-o') + 1] : null);
    if (!rel || !isProduction(rel) || !output) continue;
    sourceOf.set(path.resolve(entry.directory, output), rel);
  }
  const allObjects = PRODUCTION.flatMap((d) => {
    const dir = path.join(buildDir, d);
    if (!fs.existsSync(dir)) return [];
    return fs.readdirSync(dir, { recursive: true })
      .filter((f) => f.endsWith('.o'))
      .map((f) => path.join(dir, f));
  }).sort();
  const fileOf = (object) => {
    const abs = path.resolve(object);
    if (sourceOf.has(abs)) return sourceOf.get(abs);
    // <build>/<folder>/CMakeFiles/<target>.dir/<source>.o
    const rel = path.relative(buildDir, abs).split(path.sep);
    const at = rel.indexOf('CMakeFiles');
    return [...rel.slice(0, at), ...rel.slice(at + 2)].join('/').replace(/\.o$/, '');
  };
  // An object left behind by a source that has since moved or gone is not part of the build.
  const objects = allObjects.filter((o) =>
    sourceOf.size ? sourceOf.has(path.resolve(o)) : fs.existsSync(path.join(root, fileOf(o))));
  if (objects.length === 0) throw new Error(`no object files under ${buildDir}: build it first`);

  const definedIn = new Map();
  for (const [object, type, symbol] of await nmSymbols(objects, ['-C', '--defined-only', '-g'])) {
    if (!'TDBR'.includes(type)) continue;
    if (!definedIn.has(symbol)) definedIn.set(symbol, new Set());
    definedIn.get(symbol).add(fileOf(object));
  }
  const graph = new Map();
  const edges = new Map();
  for (const object of objects) graph.set(fileOf(object), new Set());
  for (const [object, , symbol] of await nmSymbols(objects, ['-C', '-u'])) {
    const from = fileOf(object);
    for (const to of definedIn.get(symbol) ?? []) {
      if (to === from) continue;
      graph.get(from).add(to);
      if (!edges.has(from)) edges.set(from, new Map());
      if (!edges.get(from).has(to)) edges.get(from).set(to, new Set());
      edges.get(from).get(to).add(symbol);
    }
  }
  for (const component of circles(graph)) {
    finding(component[0], 1, 'circle between files', formatEdges(component, edges));
  }
  return objects.length;
}

// Circles of #include "..." between production headers (and the sources that include them).
function checkIncludeCircles() {
  const known = new Set(productionFiles);
  const graph = new Map();
  const edges = new Map();
  for (const file of productionFiles) {
    graph.set(file, new Set());
    edges.set(file, new Map());
    const src = codeOnly(text(file), { keepStrings: true });
    for (const m of src.matchAll(/^[ \t]*#[ \t]*include[ \t]*"([^"]+)"/gm)) {
      const beside = path.posix.normalize(path.posix.join(path.posix.dirname(file), m[1]));
      const target = known.has(m[1]) ? m[1] : known.has(beside) ? beside : null;
      if (!target || target === file) continue;
      graph.get(file).add(target);
      edges.get(file).set(target, new Set([`line ${lineOf(src, m.index)}`]));
    }
  }
  for (const component of circles(graph)) {
    finding(component[0], 1, 'circle of includes', formatEdges(component, edges));
  }
}

// Name resolution is an operating-system call: only platform/ asks the resolver.
function checkNameResolution() {
  for (const file of productionFiles) {
    if (file.startsWith('platform/')) continue;
    const src = codeOnly(text(file));
    const withIncludes = codeOnly(text(file), { keepStrings: true });
    for (const m of withIncludes.matchAll(/^[ \t]*#[ \t]*include[ \t]*<netdb\.h>/gm)) {
      finding(file, lineOf(src, m.index), 'name resolution outside platform/', '<netdb.h>');
    }
    for (const m of src.matchAll(/\b(getaddrinfo|freeaddrinfo|gai_strerror|getnameinfo)\b/g)) {
      finding(file, lineOf(src, m.index), 'name resolution outside platform/', m[1]);
    }
  }
}

// A mutex the thread-safety analysis cannot see: every mutex is a threading::Mutex.
function checkPlainMutexes() {
  const declared =
    /\bstd::((?:recursive_|shared_|timed_|recursive_timed_|shared_timed_)?mutex)\b\s*[&*]?\s*([A-Za-z_]\w*)\s*(?=[;{=\[,)]|[A-Z_]+\()/g;
  for (const file of productionFiles) {
    if (file === MUTEX_HOME) continue;
    const src = codeOnly(text(file));
    for (const m of src.matchAll(declared)) {
      finding(file, lineOf(src, m.index), 'plain mutex (make it a threading::Mutex)',
        `std::${m[1]} ${m[2]}`);
    }
  }
}

// Test sources are named <what>_test.cpp, and such a file holds tests.
function checkTestNames() {
  const skipped = (f) => TEST_SKIPPED.some((d) => f === d || f.startsWith(`${d}/`));
  for (const file of filesUnder('tests', /\.(h|hpp|cc|cpp)$/).filter((f) => !skipped(f))) {
    const src = codeOnly(text(file));
    const test = /^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\(/m.exec(src);
    const named = file.endsWith('_test.cpp');
    if (test && !named) {
      finding(file, lineOf(src, test.index), 'test file name',
        `holds ${test[1]} but is not named <what>_test.cpp`);
    } else if (!test && named) {
      finding(file, 1, 'test file name', 'named *_test.cpp but holds no TEST');
    }
  }
}

async function main() {
  let functionSources = 0;
  let objectCount = 0;
  const commands = compileCommands();
  await timed('file sizes', checkFileSizes);
  await timed('function sizes', async () => { functionSources = await checkFunctionSizes(commands); });
  await timed('symbol circles', async () => { objectCount = await checkSymbolCircles(commands); });
  await timed('include circles', checkIncludeCircles);
  await timed('name resolution', checkNameResolution);
  await timed('mutexes', checkPlainMutexes);
  await timed('test names', checkTestNames);
  const scope = `${productionFiles.length} production files, ${functionSources} sources through ` +
    `clang-tidy, ${objectCount} object files; ${timings.join(', ')}`;
  if (findings.length === 0) {
    console.log(`check-layout: clean (${scope})`);
    return;
  }
  for (const f of findings) console.log(f);
  console.log(`check-layout: ${findings.length} finding(s) (${scope})`);
  process.exitCode = 1;
}

main().catch((e) => {
  console.error(`check-layout: ${e.message}`);
  process.exitCode = 1;
});
