#!/usr/bin/env bash
# Checks that every tracked C++ source of the project reads as the root's .clang-format lays it
# out: the production folders, the unit tests and their support, the fuzz targets and the
# benchmarks (not the end-to-end suite, the fuzz corpus or node_modules). Changes nothing; names
# each file that clang-format would change and exits with 1 when there is any.
# `clang-format -i <file>` formats one.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "check-format: clang-format is not installed" >&2; exit 1; }

files=()
while IFS= read -r f; do
  [ -f "$f" ] && files+=("$f")
done < <(git ls-files -- \
  'platform/*.h' 'platform/*.cpp' 'foundation/*.h' 'foundation/*.cpp' 'coap/*.h' 'coap/*.cpp' \
  'ton/*.h' 'ton/*.cpp' 'agent/*.h' 'agent/*.cpp' 'tests/*.h' 'tests/*.cpp' \
  'bench/*.h' 'bench/*.cpp' |
  grep -v -e '^tests/e2e/' -e '^tests/fuzz/corpus/' -e '/node_modules/' || true)

if ((${#files[@]} == 0)); then
  echo "check-format: no files found" >&2
  exit 1
fi

unformatted=$(printf '%s\0' "${files[@]}" |
  xargs -0 -n 8 -P "$(nproc)" sh -c '
    for f; do clang-format --style=file --dry-run --Werror "$f" >/dev/null 2>&1 || echo "$f"; done
  ' sh | sort)

if [ -n "$unformatted" ]; then
  while IFS= read -r f; do echo "$f: not formatted as .clang-format says (clang-format -i $f)"; done \
    <<<"$unformatted"
  echo "check-format: $(wc -l <<<"$unformatted") of ${#files[@]} files not formatted" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
