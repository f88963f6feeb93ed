#!/usr/bin/env bash
# Installs what corvane needs on Debian 12: the build, its libraries, the test peers, the format
# and layout checks (clang-format, clang-tidy, nm from binutils) and Node.js.
# Runs apt-get only when something is missing, so repeated runs cost nothing.
set -euo pipefail
packages=(build-essential binutils cmake ninja-build pkg-config git clang-format clang-tidy
  libsodium-dev libyaml-cpp-dev nlohmann-json3-dev libbearssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcoap3-bin libcoap3-dev tshark clang libclang-rt-dev jq tmux nodejs npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# A Node.js that came with the machine counts as installed.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
missing=($(printf '%s\n' "${missing[@]}" | grep -v '^$' || true))
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi
