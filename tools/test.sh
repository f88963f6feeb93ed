#!/usr/bin/env bash
# Installs the dependencies, checks the formatting, then builds and runs every test: plain (with
# the layout checks on its build: sizes, circles between files, where name resolution and plain
# mutexes may appear, test file names), under AddressSanitizer and
# UndefinedBehaviorSanitizer, under ThreadSanitizer (clang), the fuzz targets (bounded runs) and
# the Node.js suites, the end-to-end one against the plain and the ThreadSanitizer agent. The plain
# build is the Release one (-O3), as shipped, so that optimisation's warnings show too; every build
# treats a warning as an error.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
# Every node and npm below is the pinned one of the install step (.cache/node/), the one a fresh
# machine gets, whatever the machine's own.
source tools/node-env.sh
corvane_use_node
jobs=$(nproc)

echo "== format (clang-format)"
bash tools/check-format.sh

echo "== plain build (Release)"
# Tests and benchmarks on explicitly: tools/run.sh builds the same tree without them.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_WERROR=ON -DCORVANE_TESTS=ON \
  -DCORVANE_BENCH=ON >/dev/null
cmake --build build -j "$jobs"
echo "== layout"
node tools/check-layout.mjs build
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_BENCH=OFF \
  -DCORVANE_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer build (clang)"
CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCORVANE_TSAN=ON -DCORVANE_BENCH=OFF \
  -DCORVANE_WERROR=ON >/dev/null
cmake --build build-tsan -j "$jobs"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
ctest --test-dir build-tsan --output-on-failure -j "$jobs"

echo "== fuzz targets (clang, libFuzzer)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCORVANE_FUZZ=ON -DCORVANE_SANITIZE=ON \
  -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF -DCORVANE_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$jobs"
ctest --test-dir build-fuzz --output-on-failure -j "$jobs" -L fuzz --no-tests=ignore

echo "== Node.js suites (Node.js $(node --version) from .cache/node/)"
# npm refuses a package whose "engines" this Node.js does not meet (tests/.npmrc), and
# tests/node/node_version.test.mjs fails unless the suites run on the pinned Node.js.
corvane_test_packages
node_tests=$(find tests/e2e tests/node -name '*.test.mjs' 2>/dev/null | sort || true)
if [ -n "$node_tests" ]; then
  CORVANE_BINARY="$PWD/build/corvane" node --test $node_tests
fi

echo "== end-to-end suite against the ThreadSanitizer agent"
# The suite kills its agents, so a report is looked for in the files the runtime writes rather
# than in exit codes.
e2e_tests=$(find tests/e2e -name '*.test.mjs' 2>/dev/null | sort || true)
if [ -n "$e2e_tests" ]; then
  reports=$(mktemp -d)
  trap 'rm -rf "$reports"' EXIT
  TSAN_OPTIONS="$TSAN_OPTIONS log_path=$reports/tsan" CORVANE_BINARY="$PWD/build-tsan/corvane" \
    node --test $e2e_tests
  if compgen -G "$reports/tsan*" >/dev/null; then
    cat "$reports"/tsan*
    echo "ThreadSanitizer reported on the agent (above)" >&2
    exit 1
  fi
fi
