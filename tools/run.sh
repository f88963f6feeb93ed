#!/usr/bin/env bash
# Installs the dependencies, builds corvane and runs it as the service on ./config/corvane.yml.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -G Ninja -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF >/dev/null
cmake --build build --target corvane
exec ./build/corvane "$@"
