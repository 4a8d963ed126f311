#!/usr/bin/env bash
# Installs what the build, the tests and the demo need. Idempotent: apt-get runs
# only when a package is missing, and `apt-get update` at most once.
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build g++ pkg-config make
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libssl-dev openssl zlib1g-dev libbrotli-dev libsqlite3-dev
  nlohmann-json3-dev libfmt-dev libcpp-httplib-dev libevent-dev libcjson-dev libarchive-dev
  # fuzzing and sanitizers; the state check parses with clang-query
  clang libclang-rt-14-dev clang-tools
  # stand-in cloud and test scripts
  python3 procps
  # network lab: namespaces, NATs, tunnels
  iproute2 nftables conntrack socat iputils-ping wireguard-tools wireguard-go
)
# Extra packages, one per line, added by later parts of the tree.
if [ -d "$(dirname "$0")/packages.d" ]; then
  for f in "$(dirname "$0")"/packages.d/*.txt; do
    [ -e "$f" ] || continue
    while read -r p _; do [[ -z "$p" || "$p" == \#* ]] || PACKAGES+=("$p"); done < "$f"
  done
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=300 update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
