#!/usr/bin/env bash
# Installs the dependencies, then builds and runs every test: plain, under AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzz targets (bounded runs) and the Node.js suites.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
jobs=$(nproc)

echo "== plain build"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== fuzz targets (clang, libFuzzer)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCORVANE_FUZZ=ON -DCORVANE_SANITIZE=ON \
  -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$jobs"
ctest --test-dir build-fuzz --output-on-failure -j "$jobs" -L fuzz --no-tests=ignore

echo "== Node.js suites"
(cd tests && npm ci --no-audit --no-fund >/dev/null)
node_tests=$(find tests/e2e tests/node -name '*.test.mjs' 2>/dev/null | sort || true)
if [ -n "$node_tests" ]; then
  CORVANE_BINARY="$PWD/build/corvane" node --test $node_tests
fi
