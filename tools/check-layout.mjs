// Checks the layout rules of the tree that the compiler cannot: the size of files and functions,
// circles between files, includes that point up (or sideways) between the layers, where name
// resolution and plain mutexes may appear, how test files are named, and that no tracked file
// names a folder beside the project (what the tree reads is in the tree). Run from the project
// root with the Release build directory (configured with compile_commands.json and built, so that
// its object files exist):
//
//   node tools/check-layout.mjs build
//
// Prints one line per finding, "<file>:<line>: <rule>: <detail>", and exits with 1 when there is
// any; prints a one-line summary either way. Needs clang-tidy and nm (binutils) on the PATH.
//
// It also holds README.md's layout table to the tree: each folder's line count must be what the
// folder holds. After a change that moves the counts,
//
//   node tools/check-layout.mjs --write-readme
//
// rewrites that table's counts column (and nothing else in the file); it needs no build.
//
// The rules that read source text are plain functions of a file's name and text, exported for
// tests/node/check_layout.test.mjs, which plants a violation of each in synthetic files; importing
// this module runs nothing.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);

const PRODUCTION = ['platform', 'foundation', 'coap', 'ton', 'agent'];
// The layers from the bottom: a file may include its own layer's headers and those of a lower
// level only. coap and ton share a level and do not include each other. Everything else in the
// tree (tests/, bench/, tools/) is outside the layers: it may include any of them, and no layer
// includes it.
const LAYER_LEVELS = { platform: 0, foundation: 1, coap: 2, ton: 2, agent: 3 };
const OUTSIDE = ['tests', 'bench', 'tools'];
const SOURCE = /\.(h|cpp)$/;
const MAX_FILE_LINES = 800;
const MAX_FUNCTION_LINES = 100;
// The one file that may name the standard mutexes: it wraps them for the analysis.
const MUTEX_HOME = 'platform/thread_safety.h';
const TEST_SKIPPED = ['tests/e2e', 'tests/fuzz', 'tests/node'];

const README = 'README.md';
const WRITE_README = '--write-readme';
const REWRITE_COMMAND = `node tools/check-layout.mjs ${WRITE_README}`;

const root = process.cwd();
const cliArgs = process.argv.slice(2);
const buildDir = path.resolve(cliArgs.find((a) => !a.startsWith('--')) ?? 'build');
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

let productionFiles = [];
const texts = new Map();
function text(file) {
  if (!texts.has(file)) texts.set(file, fs.readFileSync(path.join(root, file), 'utf8'));
  return texts.get(file);
}

// The text with its comments (and, unless keepStrings, its string and character literals) blanked
// out, line breaks kept, so that a match still has its line number and a name quoted in a
// comment or in a log text is not taken for code.
export function codeOnly(src, { keepStrings = false } = {}) {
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

export function lineOf(src, index) {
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
export function circles(graph) {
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

// The #include lines of `src` (comments left out): the name as written, whether it was quoted,
// and where it stands.
export function includesOf(src) {
  const code = codeOnly(src, { keepStrings: true });
  const out = [];
  const directive = /^[ \t]*#[ \t]*include(?:_next)?[ \t]*(?:"([^"\n]+)"|<([^>\n]+)>)/gm;
  for (const m of code.matchAll(directive)) {
    out.push({ name: m[1] ?? m[2], quoted: m[1] !== undefined, line: lineOf(code, m.index) });
  }
  return out;
}

// The file an include names, as the compiler finds it: a quoted name first beside the including
// file, then each of `dirs` in turn (the build's include paths, relative to the root; '' is the
// root itself). `exists` says whether a path relative to the root is a file. Returns the path
// relative to the root (beginning with '..' when outside the tree), or null when none exists (a
// system or generated header).
export function resolveInclude(from, include, dirs, exists) {
  const candidates = include.quoted ? [path.posix.dirname(from), ...dirs] : [...dirs];
  for (const dir of candidates) {
    const target = include.name.startsWith('/') ?
      path.posix.relative(root, include.name) :
      path.posix.normalize(path.posix.join(dir, include.name));
    if (exists(target)) return target;
  }
  return null;
}

// The layer a path relative to the root belongs to, or null outside the layers.
export function layerOf(file) {
  const top = file.split('/')[0];
  return Object.hasOwn(LAYER_LEVELS, top) && file.includes('/') ? top : null;
}

// An include that points up the layers, or sideways between coap and ton, or out of them into
// tests/, bench/ or tools/, whatever the include paths let through. `resolve(from, include)` finds
// the included file (resolveInclude). Returns [{line, rule, detail}].
export function layerIncludes(file, src, resolve) {
  const from = layerOf(file);
  if (from === null) return [];
  const out = [];
  for (const include of includesOf(src)) {
    const target = resolve(file, include);
    if (target === null) continue;
    const to = layerOf(target);
    const detail = `${include.name} (${target})`;
    if (to === null) {
      if (OUTSIDE.includes(target.split('/')[0])) {
        const rule = `${from} includes a file outside the layers`;
        out.push({ line: include.line, rule, detail });
      }
    } else if (LAYER_LEVELS[to] > LAYER_LEVELS[from]) {
      out.push({ line: include.line, rule: `upward include (${from} below ${to})`, detail });
    } else if (LAYER_LEVELS[to] === LAYER_LEVELS[from] && to !== from) {
      out.push({ line: include.line, rule: `sideways include (${from} beside ${to})`, detail });
    }
  }
  return out;
}

function checkLayerIncludes(commands) {
  const dirs = new Set();
  for (const entry of commands) {
    const rel = relativeSource(entry);
    if (!rel || !isProduction(rel)) continue;
    const args = entry.arguments ?? entry.command.split(/\s+/);
    args.forEach((a, k) => {
      const m = /^-(I|iquote|isystem|idirafter)(.*)$/.exec(a);
      if (!m) return;
      const dir = path.resolve(entry.directory, m[2] || args[k + 1]);
      dirs.add(path.relative(root, dir).split(path.sep).join('/'));
    });
  }
  const exists = (rel) => {
    try {
      return fs.statSync(path.join(root, rel)).isFile();
    } catch {
      return false;
    }
  };
  const resolve = (from, include) => resolveInclude(from, include, [...dirs], exists);
  for (const file of productionFiles) {
    for (const f of layerIncludes(file, text(file), resolve)) {
      finding(file, f.line, f.rule, f.detail);
    }
  }
}

const RESOLVER_HEADERS = ['netdb.h', 'resolv.h', 'arpa/nameser.h', 'arpa/nameser_compat.h'];
const RESOLVER_CALLS = [
  'getaddrinfo', 'freeaddrinfo', 'gai_strerror', 'getnameinfo', 'getaddrinfo_a', 'gai_suspend',
  'gai_error', 'gai_cancel',
  'gethostbyname', 'gethostbyname2', 'gethostbyname_r', 'gethostbyname2_r', 'gethostbyaddr',
  'gethostbyaddr_r', 'gethostent', 'gethostent_r', 'sethostent', 'endhostent', 'getipnodebyname',
  'getipnodebyaddr', 'getservbyname', 'getservbyname_r', 'getservbyport', 'getservbyport_r',
  'res_init', 'res_ninit', 'res_nclose', 'res_close', 'res_query', 'res_nquery', 'res_search',
  'res_nsearch', 'res_querydomain', 'res_nquerydomain', 'res_mkquery', 'res_nmkquery', 'res_send',
  'res_nsend', 'dn_expand', 'dn_comp', 'ns_initparse', 'ns_parserr', '_res',
];

// Name resolution is an operating-system call: only platform/ asks the resolver, through any of
// the C library's interfaces (getaddrinfo and its kin, the old gethostby* and getservby*, the
// resolver's res_* and the DNS message helpers, the glibc names behind res_* macros). Returns
// [{line, rule, detail}] for a file outside platform/.
export function nameResolutionCalls(src) {
  const rule = 'name resolution outside platform/';
  const out = [];
  for (const include of includesOf(src)) {
    if (RESOLVER_HEADERS.includes(include.name)) {
      out.push({ line: include.line, rule, detail: `<${include.name}>` });
    }
  }
  const code = codeOnly(src);
  const calls = new RegExp(`\\b(${RESOLVER_CALLS.join('|')}|__res_\\w+)\\b`, 'g');
  for (const m of code.matchAll(calls)) {
    out.push({ line: lineOf(code, m.index), rule, detail: m[1] });
  }
  return out;
}

function checkNameResolution() {
  for (const file of productionFiles) {
    if (file.startsWith('platform/')) continue;
    for (const f of nameResolutionCalls(text(file))) finding(file, f.line, f.rule, f.detail);
  }
}

const STD_MUTEXES =
  'recursive_timed_mutex|shared_timed_mutex|recursive_mutex|shared_mutex|timed_mutex|mutex';
const OS_MUTEXES = /\b(pthread_mutex_t|pthread_rwlock_t|pthread_spinlock_t|mtx_t)\b/g;

// A mutex the thread-safety analysis cannot see: every mutex is a threading::Mutex or
// threading::SharedMutex (MUTEX_HOME), so no other file names a standard mutex type in any
// spelling: a declaration, a container or smart pointer of them (std::array<std::mutex, 2>), an
// alias (using, typedef, a macro), a template argument, `using std::mutex`, a namespace alias of
// std, or the bare name under `using namespace std`. Outside platform/, the C library's mutexes
// (pthread_mutex_t, pthread_rwlock_t, pthread_spinlock_t, mtx_t) count too. Returns
// [{line, rule, detail}].
export function plainMutexes(file, src) {
  if (file === MUTEX_HOME) return [];
  const rule = 'plain mutex (make it a threading::Mutex)';
  const code = codeOnly(src);
  const out = [];
  const add = (m, detail) => out.push({ line: lineOf(code, m.index), rule, detail });
  const spaces = (t) => t.replace(/\s+/g, '');
  // std, its inline namespaces (std::__1::mutex) and any alias of it.
  const stds = ['std'];
  for (const m of code.matchAll(/\bnamespace\s+([A-Za-z_]\w*)\s*=\s*(?:::\s*)?std\s*;/g)) {
    stds.push(m[1]);
  }
  const qualified = new RegExp(
    `\\b(?:${stds.join('|')})\\s*::\\s*(?:[A-Za-z_]\\w*\\s*::\\s*)*?(${STD_MUTEXES})\\b`, 'g');
  for (const m of code.matchAll(qualified)) add(m, spaces(m[0]));
  if (/\busing\s+namespace\s+(?:::\s*)?std\s*;/.test(code)) {
    // The bare name, unless it is a member (a.mutex, p->mutex) or already counted as qualified;
    // the include lines (<mutex>) left out.
    const body = code.replace(/^[ \t]*#[ \t]*include[^\n]*/gm, (line) => ' '.repeat(line.length));
    for (const m of body.matchAll(new RegExp(`\\b(${STD_MUTEXES})\\b`, 'g'))) {
      if (/(?:\.|->|::)\s*$/.test(body.slice(Math.max(0, m.index - 16), m.index))) continue;
      add(m, `${m[1]} (under using namespace std)`);
    }
  }
  if (!file.startsWith('platform/')) {
    for (const m of code.matchAll(OS_MUTEXES)) add(m, m[1]);
  }
  return out;
}

function checkPlainMutexes() {
  for (const file of productionFiles) {
    for (const f of plainMutexes(file, text(file))) finding(file, f.line, f.rule, f.detail);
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

// Everything that the build, the tests, the benchmarks and the generators read is in the tree: a
// folder beside the project (the fixtures' earlier home) is not there in a clone. A tracked file
// that names it, as a relative path up into it, as its fixtures folder, as the quoted path
// segments of a join() or as the compile definition that once held it, is a finding. The patterns are built from pieces so that this file and
// its test do not name the folder themselves.
const OUTSIDE_FOLDER = 'shared';
const OUTSIDE_REFERENCES = [
  new RegExp(`\\.\\.[/\\\\]${OUTSIDE_FOLDER}\\b`, 'g'),
  new RegExp(`\\b${OUTSIDE_FOLDER}[/\\\\]fixtures\\b`, 'g'),
  new RegExp(`["'\`]${OUTSIDE_FOLDER}["'\`]\\s*,\\s*["'\`]fixtures["'\`]`, 'g'),
  new RegExp(`\\bCORVANE_${OUTSIDE_FOLDER.toUpperCase()}_DIR\\b`, 'g'),
];

// The places where `src` names the folder beside the project. Returns [{line, rule, detail}].
export function outsideReferences(src) {
  const out = [];
  for (const pattern of OUTSIDE_REFERENCES) {
    for (const m of src.matchAll(pattern)) {
      out.push({ line: lineOf(src, m.index), rule: 'outside the tree',
        detail: `names "${m[0]}": what the tree reads must be in the tree` });
    }
  }
  return out.sort((a, b) => a.line - b.line);
}

// The files git tracks (a tree without git: every file under the root but the build directory,
// node_modules and dot folders), without those that hold a NUL byte (binary data).
async function trackedTextFiles() {
  let files;
  try {
    const { stdout } = await run('git', ['ls-files', '-z'], { cwd: root, maxBuffer: 64 << 20 });
    files = stdout.split('\0').filter((f) => f);
  } catch {
    files = filesUnder('', /./);
  }
  return files.filter((f) => {
    try {
      return !text(f).includes('\0');
    } catch {
      return false;  // listed but gone from the working tree
    }
  });
}

async function checkOutsideReferences() {
  for (const file of await trackedTextFiles()) {
    for (const f of outsideReferences(text(file))) finding(file, f.line, f.rule, f.detail);
  }
}

// README.md's layout table, the one headed "| folder | what it holds | lines |": its rows, each
// with its line in the text (from 1), its folders and its count (null when the cell is empty).
// A folder cell lists one folder from the root, or several separated by commas, the later ones
// beside the first (`foundation/config/, storage/` is foundation/config/ and foundation/storage/).
// Returns {rows} or {error}.
export function layoutTable(readme) {
  const lines = readme.split('\n');
  const headers = [];
  lines.forEach((l, k) => {
    if (/^\|\s*folder\s*\|.*\|\s*lines\s*\|\s*$/.test(l)) headers.push(k);
  });
  if (headers.length !== 1) {
    return { error: `${headers.length === 0 ? 'no' : 'more than one'} table headed ` +
      '"| folder | what it holds | lines |"' };
  }
  const rows = [];
  for (let k = headers[0] + 2; k < lines.length && lines[k].startsWith('|'); k++) {
    const first = /^\|([^|]*)\|/.exec(lines[k]);
    const last = /\|([^|]*)\|\s*$/.exec(lines[k]);
    const names = [...(first?.[1] ?? '').matchAll(/`([^`]+)`/g)]
      .flatMap((m) => m[1].split(','))
      .map((n) => n.trim().replace(/\/*$/, ''))
      .filter((n) => n);
    if (names.length === 0 || !last) {
      return { error: `line ${k + 1}: a row without a folder in backquotes or a count cell` };
    }
    const parent = path.posix.dirname(names[0]);
    const folders = names.map((n, i) => (i === 0 || parent === '.' ? n : `${parent}/${n}`));
    const cell = last[1].trim();
    if (cell !== '' && !/^\d{1,3}(,\d{3})*$|^\d+$/.test(cell)) {
      return { error: `line ${k + 1}: the count "${cell}" is not a number` };
    }
    rows.push({ line: k + 1, folders, count: cell === '' ? null : Number(cell.replace(/,/g, '')) });
  }
  if (rows.length === 0) return { error: 'the layout table has no rows' };
  return { rows };
}

// The lines of each row's folders, from `files` (a Map from a source's path relative to the root
// to its line count): a file counts for the row of the deepest folder that holds it, so that a
// subfolder without a row of its own (platform/posix/) counts for its parent's. Returns {counts}
// (one a row, in order) and {outside}, the files no row holds.
export function layoutCounts(rows, files) {
  const counts = rows.map(() => 0);
  const outside = [];
  for (const [file, n] of files) {
    let best = -1;
    let depth = -1;
    rows.forEach((row, i) => {
      for (const folder of row.folders) {
        if (file.startsWith(`${folder}/`) && folder.length > depth) {
          best = i;
          depth = folder.length;
        }
      }
    });
    if (best < 0) outside.push(file);
    else counts[best] += n;
  }
  return { counts, outside };
}

export function formatCount(n) {
  return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

// Whether a row is of the production layers (whose rows carry a count) rather than tests/,
// bench/, config/ or tools/ (whose rows do not).
function isProductionRow(row) {
  return row.folders.every((f) => PRODUCTION.includes(f.split('/')[0]));
}

// What is wrong with the README's table against `files` (as layoutCounts takes them): a count
// that is not the tree's, a production row without a count or without any source, a source in no
// row. Returns [{line, rule, detail}].
export function layoutTableFindings(readme, files) {
  const table = layoutTable(readme);
  if (table.error) return [{ line: 1, rule: 'layout table', detail: table.error }];
  const { counts, outside } = layoutCounts(table.rows, files);
  const out = [];
  const fix = `(${REWRITE_COMMAND} rewrites the counts)`;
  table.rows.forEach((row, i) => {
    const add = (rule, detail) => out.push({ line: row.line, rule, detail });
    const name = `\`${row.folders.map((f) => `${f}/`).join(', ')}\``;
    const tree = formatCount(counts[i]);
    if (!isProductionRow(row)) {
      if (row.count !== null) {
        add('layout table count', `${name} is not counted: leave its cell empty`);
      }
    } else if (counts[i] === 0) {
      add('layout table row', `${name} holds no .h or .cpp file`);
    } else if (row.count === null) {
      add('layout table count', `${name} has no count, the tree holds ${tree} lines ${fix}`);
    } else if (row.count !== counts[i]) {
      const says = formatCount(row.count);
      add('layout table count', `${name} says ${says} lines, the tree holds ${tree} ${fix}`);
    }
  });
  const missing = [...new Set(outside.map((f) => path.posix.dirname(f)))].sort();
  const end = table.rows[table.rows.length - 1].line;
  for (const dir of missing) {
    out.push({ line: end, rule: 'layout table row', detail: `no row holds ${dir}/` });
  }
  return out;
}

// `readme` with the table's counts column set from `files`: only the last cell of the production
// rows changes, its spacing kept.
export function rewriteLayoutCounts(readme, files) {
  const table = layoutTable(readme);
  if (table.error) throw new Error(`${README}: ${table.error}`);
  const { counts } = layoutCounts(table.rows, files);
  const lines = readme.split('\n');
  table.rows.forEach((row, i) => {
    if (!isProductionRow(row) || counts[i] === 0) return;
    lines[row.line - 1] = lines[row.line - 1].replace(
      /\|( *)([^|]*?)( *)\|(\s*)$/,
      (_, before, _count, after, end) =>
        `|${before || ' '}${formatCount(counts[i])}${after || ' '}|${end}`);
  });
  return lines.join('\n');
}

function sourceLines() {
  return new Map(productionFiles.map((f) => [f, lineCount(text(f))]));
}

function checkReadmeTable() {
  for (const f of layoutTableFindings(text(README), sourceLines())) {
    finding(README, f.line, f.rule, f.detail);
  }
}

function writeReadme() {
  const before = text(README);
  const files = sourceLines();
  const after = rewriteLayoutCounts(before, files);
  const afterLines = after.split('\n');
  const changed = before.split('\n').filter((l, k) => l !== afterLines[k]).length;
  if (changed) fs.writeFileSync(path.join(root, README), after);
  console.log(`check-layout: ${changed} count(s) rewritten in ${README}'s layout table`);
  // What a rewrite cannot mend (a folder without a row, a row without sources) is still reported.
  const left = layoutTableFindings(after, files);
  for (const f of left) console.log(`${README}:${f.line}: ${f.rule}: ${f.detail}`);
  if (left.length) process.exitCode = 1;
}

async function main() {
  let functionSources = 0;
  let objectCount = 0;
  productionFiles = PRODUCTION.flatMap((d) => filesUnder(d, SOURCE));
  if (cliArgs.includes(WRITE_README)) {
    writeReadme();
    return;
  }
  const commands = compileCommands();
  await timed('file sizes', checkFileSizes);
  await timed('function sizes', async () => { functionSources = await checkFunctionSizes(commands); });
  await timed('symbol circles', async () => { objectCount = await checkSymbolCircles(commands); });
  await timed('include circles', checkIncludeCircles);
  await timed('layer includes', () => checkLayerIncludes(commands));
  await timed('name resolution', checkNameResolution);
  await timed('mutexes', checkPlainMutexes);
  await timed('test names', checkTestNames);
  await timed('README layout table', checkReadmeTable);
  await timed('outside the tree', checkOutsideReferences);
  const scope = `${productionFiles.length} production files, ${functionSources} sources through ` +
    `clang-tidy, ${objectCount} object files; ${timings.join(', ')}`;
  if (findings.length === 0) {
    console.log(`check-layout: clean (${scope})`);
    return;
  }
  for (const f of findings) console.log(f);
  console.log(`check-layout: ${findings.length} finding(s) (${scope})`);
  if (findings.some((f) => f.startsWith(`${README}:`) && f.includes('layout table count'))) {
    console.log(`check-layout: ${REWRITE_COMMAND} rewrites the README's line counts from the tree`);
  }
  process.exitCode = 1;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((e) => {
    console.error(`check-layout: ${e.message}`);
    process.exitCode = 1;
  });
}
