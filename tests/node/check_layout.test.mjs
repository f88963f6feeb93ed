// The layout check's text rules against planted violations: each rule must find its violation in
// every spelling listed, at its line, and leave the allowed neighbours alone. Synthetic files only;
// the real tree's run is `node tools/check-layout.mjs build`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const tools = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'tools');
const {
  layerIncludes, resolveInclude, nameResolutionCalls, plainMutexes, layoutTableFindings,
  rewriteLayoutCounts, outsideReferences,
} = await import(path.join(tools, 'check-layout.mjs'));

// A tree of these files, with the include paths the build gives: the root and a generated folder.
const TREE = new Set([
  'platform/thread_safety.h',
  'platform/posix/udp.cpp',
  'foundation/log.h',
  'coap/wire/coap_message.h',
  'ton/boc/boc_cell.h',
  'agent/node/node_text.h',
  'agent/api/device_api.h',
  'tests/support/temp_dir.h',
  'build/generated/version_info.h',
]);
const DIRS = ['', 'build/generated'];
const resolveIn = (dirs) => (from, include) =>
  resolveInclude(from, include, dirs, (rel) => TREE.has(rel));

// The rule of each finding, by line ("" when the file is clean).
const rulesByLine = (found) => found.map((f) => `${f.line}: ${f.rule}`).join('; ');

test('an include of a higher layer, or sideways between coap and ton, is found however it is spelt', () => {
  const cases = [
    ['coap/wire/coap_codec.cpp', '#include "agent/node/node_text.h"', DIRS, '1: upward include (coap below agent)'],
    ['coap/wire/coap_codec.cpp', '#include <agent/node/node_text.h>', DIRS, '1: upward include (coap below agent)'],
    ['coap/wire/coap_codec.cpp', '#include "../../agent/node/node_text.h"', DIRS, '1: upward include (coap below agent)'],
    ['coap/wire/coap_codec.cpp', '  #  include "agent/node/node_text.h"', DIRS, '1: upward include (coap below agent)'],
    // Whatever the include paths allow: a folder of a higher layer on the path.
    ['coap/wire/coap_codec.cpp', '#include "node_text.h"', [...DIRS, 'agent/node'], '1: upward include (coap below agent)'],
    ['platform/posix/udp.cpp', '#include <string>\n#include "foundation/log.h"', DIRS, '2: upward include (platform below foundation)'],
    ['foundation/log.cpp', '#include "coap/wire/coap_message.h"', DIRS, '1: upward include (foundation below coap)'],
    ['ton/boc/boc_parser.cpp', '#include "agent/api/device_api.h"', DIRS, '1: upward include (ton below agent)'],
    ['ton/boc/boc_parser.cpp', '#include "coap/wire/coap_message.h"', DIRS, '1: sideways include (ton beside coap)'],
    ['coap/wire/coap_codec.cpp', '#include "ton/boc/boc_cell.h"', DIRS, '1: sideways include (coap beside ton)'],
    ['agent/api/info_resource.cpp', '#include "tests/support/temp_dir.h"', DIRS, '1: agent includes a file outside the layers'],
  ];
  for (const [file, src, dirs, want] of cases) {
    assert.equal(rulesByLine(layerIncludes(file, src, resolveIn(dirs))), want, `${file}: ${src}`);
  }
});

test('includes down the layers, within one, of system or generated headers, and from outside pass', () => {
  const cases = [
    ['agent/node/node_client.cpp', '#include "agent/api/device_api.h"\n#include "coap/wire/coap_message.h"'],
    ['agent/node/node_client.cpp', '#include "ton/boc/boc_cell.h"\n#include "foundation/log.h"'],
    ['agent/node/node_client.cpp', '#include "node_text.h"'],  // beside the file
    ['coap/wire/coap_codec.cpp', '#include "foundation/log.h"\n#include "platform/thread_safety.h"'],
    ['foundation/version.cpp', '#include "version_info.h"\n#include <cstdint>'],
    ['foundation/log.cpp', '// #include "agent/node/node_text.h"\n/* #include "coap/wire/coap_message.h" */'],
    ['foundation/log.cpp', 'const char* k = "#include \\"agent/node/node_text.h\\"";'],
    ['foundation/log.cpp', '#include "agent/node/missing.h"'],  // no such file: the compiler's business
    ['tests/coap/wire/codec_test.cpp', '#include "agent/node/node_text.h"'],
    ['bench/bench_crypto.cpp', '#include "agent/api/device_api.h"'],
  ];
  for (const [file, src] of cases) {
    assert.deepEqual(layerIncludes(file, src, resolveIn(DIRS)), [], `${file}: ${src}`);
  }
});

test('name resolution outside platform/ is found through every interface of the C library', () => {
  const found = [
    ['#include <resolv.h>', '<resolv.h>'],
    ['#include <netdb.h>', '<netdb.h>'],
    ['#include "netdb.h"', '<netdb.h>'],
    ['#include <arpa/nameser.h>', '<arpa/nameser.h>'],
    ['int n = res_query(name, C_IN, T_A, answer, sizeof answer);', 'res_query'],
    ['int n = res_search(name, 1, 1, answer, 512);', 'res_search'],
    ['res_ninit(&state);', 'res_ninit'],
    ['int n = __res_query(name, 1, 1, answer, 512);', '__res_query'],
    ['struct hostent* h = gethostbyname(name);', 'gethostbyname'],
    ['gethostbyname_r(name, &h, buf, sizeof buf, &out, &err);', 'gethostbyname_r'],
    ['struct hostent* h = gethostbyaddr(&a, 4, AF_INET);', 'gethostbyaddr'],
    ['struct servent* s = getservbyname("coap", "udp");', 'getservbyname'],
    ['getaddrinfo(host, nullptr, &hints, &list);', 'getaddrinfo'],
    ['auto* call = &::getnameinfo;', 'getnameinfo'],
    ['dn_expand(msg, end, p, out, sizeof out);', 'dn_expand'],
  ];
  for (const [src, detail] of found) {
    const got = nameResolutionCalls(`int x;\n${src}\n`);
    assert.deepEqual(got.map((f) => [f.line, f.detail]), [[2, detail]], src);
    assert.equal(got[0].rule, 'name resolution outside platform/');
  }
  const clean = [
    '// res_query and gethostbyname are platform/\'s business',
    'log("gethostbyname failed");',
    'int res_count = 0; size_t res_len = 1;',
    'my_getaddrinfo(); resolver.getaddrinfoCount();',
    '#include "platform/resolver.h"',
  ];
  for (const src of clean) assert.deepEqual(nameResolutionCalls(src), [], src);
});

test('a plain mutex is found in any spelling outside its home', () => {
  const file = 'agent/loops/alive_loop.cpp';
  const found = [
    ['std::mutex mutex_;', 'std::mutex'],
    ['std::array<std::mutex, 2> locks_;', 'std::mutex'],
    ['using Lock = std::mutex;', 'std::mutex'],
    ['typedef std::recursive_mutex Lock;', 'std::recursive_mutex'],
    ['std::unique_ptr<std::timed_mutex> lock_;', 'std::timed_mutex'],
    ['std::vector<std::shared_timed_mutex> locks_;', 'std::shared_timed_mutex'],
    ['static ::std::shared_mutex table;', 'std::shared_mutex'],
    ['std ::\n  recursive_timed_mutex lock_;', 'std::recursive_timed_mutex'],
    ['std::__1::mutex lock_;', 'std::__1::mutex'],
    ['#define PLAIN_LOCK std::mutex', 'std::mutex'],
    ['using std::mutex;', 'std::mutex'],
    ['std::lock_guard<std::mutex> hold(lock_);', 'std::mutex'],
    ['namespace s = std;\ns::mutex lock_;', 's::mutex', 3],
    ['using namespace std;\nmutex lock_;', 'mutex (under using namespace std)', 3],
    ['using namespace std;\narray<shared_mutex, 2> locks_;', 'shared_mutex (under using namespace std)', 3],
    ['pthread_mutex_t lock_;', 'pthread_mutex_t'],
    ['pthread_rwlock_t lock_;', 'pthread_rwlock_t'],
  ];
  // Each after a first line of its own, so the line is 2 unless the table says otherwise.
  for (const [src, detail, line = 2] of found) {
    const got = plainMutexes(file, `int x;\n${src}\n`);
    assert.deepEqual(got.map((f) => [f.line, f.detail]), [[line, detail]], src);
    assert.equal(got[0].rule, 'plain mutex (make it a threading::Mutex)');
  }
});

test('the wrappers, mentions in text and the wrappers\' home are not plain mutexes', () => {
  const file = 'agent/loops/alive_loop.cpp';
  const clean = [
    'threading::Mutex mutex_;\nthreading::SharedMutex table_;',
    'threading::MutexLock lock(mutex_);\nstd::condition_variable_any changed_;',
    'std::lock_guard<threading::Mutex> hold(mutex_);',
    '// guarded by a threading::Mutex, never a std::mutex',
    'log("std::mutex is not seen by the analysis");',
    '#include <mutex>\n#include <shared_mutex>\nstd::once_flag once;',
    'using namespace std;\n#include <mutex>\nstate.mutex.lock(); p->mutex.unlock(); a::mutex();',
    'using namespace std::chrono_literals;\nMutex mutex;',
    'threading::Mutex std_mutex_copy;',
  ];
  for (const src of clean) assert.deepEqual(plainMutexes(file, src), [], src);
  assert.deepEqual(plainMutexes('platform/thread_safety.h', 'class Mutex : public std::mutex {};'), []);
  assert.deepEqual(plainMutexes('platform/posix/process.cpp', 'pthread_mutex_t lock_;'), []);
  assert.equal(plainMutexes('platform/posix/process.cpp', 'std::mutex lock_;').length, 1);
});

// The folder beside the project, spelt in pieces so that this file does not name it.
const BESIDE = ['sha', 'red'].join('');

test('a file that names the folder beside the project is a finding, in every spelling', () => {
  const found = [
    [`  CORVANE_DATA="\${PROJECT_SOURCE_DIR}/../${BESIDE}"`, `../${BESIDE}`],
    [`// A file of the real chain data under ../${BESIDE}/fixtures/ton/.`, `../${BESIDE}`],
    [`Real chain data is read from \`${BESIDE}/fixtures/ton/\`.`, `${BESIDE}/fixtures`],
    [`const data = join(project, "..", "${BESIDE}", "fixtures", "ton");`, `"${BESIDE}", "fixtures"`],
    [`const d = join(here, '..', '${BESIDE}',  'fixtures');`, `'${BESIDE}',  'fixtures'`],
    [`set CORVANE_DATA=..\\${BESIDE}\\fixtures`, `..\\${BESIDE}`],
    [`std::string(CORVANE_${BESIDE.toUpperCase()}_DIR) + "/x.bin"`, `CORVANE_${BESIDE.toUpperCase()}_DIR`],
  ];
  for (const [src, named] of found) {
    const got = outsideReferences(`first line\n${src}\n`);
    assert.equal(got.length >= 1, true, src);
    assert.deepEqual([got[0].line, got[0].rule], [2, 'outside the tree'], src);
    assert.ok(got.some((f) => f.detail.includes(`"${named}"`)), `${src}: ${JSON.stringify(got)}`);
  }
  // Every place is reported, at its own line.
  const two = outsideReferences(`../${BESIDE}/a\nx\ny ../${BESIDE}/b\n`);
  assert.deepEqual(two.map((f) => f.line), [1, 3]);
});

test('the word in other uses is not a finding', () => {
  const clean = [
    `std::${BESIDE}_ptr<Cell> c; std::${BESIDE}_mutex m; make_${BESIDE}<int>();`,
    `// subtrees are ${BESIDE} and most cells stay reachable`,
    `const std::string dir = parent + "/${BESIDE}";`,
    'testsupport::chainData("mainnet/tonutils_go/expected.json")',
    'join(project, "tests", "ton", "fixtures", "chain")',
    `join(here, "${BESIDE}", "other")`,
    `${BESIDE}_fixtures ${BESIDE}Fixture("ton") ./${BESIDE}/x`,
  ];
  for (const src of clean) assert.deepEqual(outsideReferences(src), [], src);
});

// A README with a layout table among other text, and a tree (source to its lines) that it matches:
// platform/posix/ has no row and counts for platform/; the config/storage row sums two folders;
// tests/ is not counted. Another table and figures around it must never be touched.
const README_TABLE = [
  '# corvane',
  '',
  '| benchmark | lines |',
  '| --- | --- |',
  '| `bench_x` | 1,234 |',
  '',
  '## Layout',
  '',
  '| folder | what it holds | lines |',
  '| --- | --- | --- |',
  '| `platform/` | the port layer, 12 headers | 1,100 |',
  '| `foundation/` | logging | 40 |',
  '| `foundation/config/, storage/` | the YAML configuration; the state file | 1,000 |',
  '| `agent/loops/` | the loops |  7  |',
  '| `tests/` | GoogleTest binaries | |',
  '',
  'After the table: 1,100 lines.',
  '',
].join('\n');
const TREE_LINES = () => new Map([
  ['platform/udp.h', 100],
  ['platform/posix/udp.cpp', 1000],
  ['foundation/log.h', 15],
  ['foundation/log.cpp', 25],
  ['foundation/config/config.cpp', 600],
  ['foundation/storage/state.cpp', 400],
  ['agent/loops/alive_loop.cpp', 7],
]);
const findingsOf = (readme, tree) =>
  layoutTableFindings(readme, tree).map((f) => `${f.line}: ${f.rule}: ${f.detail}`);

test('the layout table matching the tree is clean, and each kind of drift is found at its row', () => {
  assert.deepEqual(findingsOf(README_TABLE, TREE_LINES()), []);
  const fix = '(node tools/check-layout.mjs --write-readme rewrites the counts)';
  const count = (line, detail) => `${line}: layout table count: ${detail}`;
  const cases = [
    ['a file grows under a row', (t) => t.set('agent/loops/alive_loop.cpp', 2626), null,
      [count(14, `\`agent/loops/\` says 7 lines, the tree holds 2,626 ${fix}`)]],
    ['a file in a subfolder without a row counts for its parent',
      (t) => t.set('platform/posix/tcp.cpp', 5), null,
      [count(11, `\`platform/\` says 1,100 lines, the tree holds 1,105 ${fix}`)]],
    ['a file gone from the second folder of a row', (t) => t.delete('foundation/storage/state.cpp'), null,
      [count(13, `\`foundation/config/, foundation/storage/\` says 1,000 lines, the tree holds 600 ${fix}`)]],
    ['a folder of a layer with no row', (t) => t.set('coap/wire/codec.cpp', 10), null,
      ['15: layout table row: no row holds coap/wire/']],
    ['a row whose folder is gone', (t) => t.delete('agent/loops/alive_loop.cpp'), null,
      ['14: layout table row: `agent/loops/` holds no .h or .cpp file']],
    ['a count removed', null, (r) => r.replace('| 40 |', '| |'),
      [count(12, `\`foundation/\` has no count, the tree holds 40 lines ${fix}`)]],
    ['a count given to a folder outside the layers', null,
      (r) => r.replace('binaries | |', 'binaries | 9 |'),
      [count(15, '`tests/` is not counted: leave its cell empty')]],
    ['a count that is not a number', null, (r) => r.replace('| 40 |', '| about 40 |'),
      ['1: layout table: line 12: the count "about 40" is not a number']],
    ['the table gone', null, (r) => r.replace('| folder |', '| where |'),
      ['1: layout table: no table headed "| folder | what it holds | lines |"']],
  ];
  for (const [what, changeTree, changeReadme, want] of cases) {
    const tree = TREE_LINES();
    changeTree?.(tree);
    const readme = changeReadme ? changeReadme(README_TABLE) : README_TABLE;
    assert.deepEqual(findingsOf(readme, tree), want, what);
  }
});

test('the rewrite sets the counts column of the layout table and touches nothing else', () => {
  const tree = TREE_LINES();
  tree.set('platform/posix/udp.cpp', 2347);
  tree.set('foundation/log.cpp', 925);
  tree.set('agent/loops/alive_loop.cpp', 2626);
  const drifted = README_TABLE.replace('| 40 |', '| |');
  const rewritten = rewriteLayoutCounts(drifted, tree);
  const want = drifted.split('\n');
  want[10] = '| `platform/` | the port layer, 12 headers | 2,447 |';
  want[11] = '| `foundation/` | logging | 940 |';
  want[13] = '| `agent/loops/` | the loops |  2,626  |';
  assert.deepEqual(rewritten.split('\n'), want);
  assert.deepEqual(findingsOf(rewritten, tree), []);
  assert.equal(rewriteLayoutCounts(rewritten, tree), rewritten, 'a second rewrite changes nothing');
  // Windows line ends survive.
  const crlf = drifted.replaceAll('\n', '\r\n');
  assert.equal(rewriteLayoutCounts(crlf, tree), rewritten.replaceAll('\n', '\r\n'));
});
