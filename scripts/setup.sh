#!/usr/bin/env bash
# Installs what a command needs. Idempotent: apt-get runs only when a package
# is missing, and `apt-get update` at most once.
#   ./scripts/setup.sh demo        what run.sh needs: the build of the demo's
#                                  programs, and what the demo runs (stand-ins, lab)
#   ./scripts/setup.sh             everything: the above, and what the tests,
#                                  benchmarks and extra checks need (test.sh)
#   ./scripts/setup.sh --list [demo]   prints the packages instead, one a line
# Extra packages come one per line from scripts/packages.d/*.txt (added by
# later parts of the tree): for the tests, and for the demo as well when the
# file's name starts with "demo".
set -euo pipefail

# The build of the demo's programs (configured without tests and benchmarks:
# the configuration still looks for every library of the product, the
# installer's included), and what the demo runs.
DEMO_PACKAGES=(
  # build
  cmake ninja-build g++ pkg-config make
  libboost1.81-dev libssl-dev openssl zlib1g-dev libbrotli-dev libsqlite3-dev
  nlohmann-json3-dev libfmt-dev libcpp-httplib-dev libevent-dev libcjson-dev libarchive-dev
  # the desktop program (web view, tray, notifications) and the installer's pages and payload
  libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev libnotify-dev libcairo2-dev libpango1.0-dev
  p7zip-full
  # the stand-ins and the lab: python, namespaces, NATs, tunnels; the printed commands (curl, ping)
  python3 procps iproute2 nftables conntrack wireguard-tools wireguard-go iputils-ping
  # the desktop program opens addresses and folders
  xdg-utils
)
# The rest of what test.sh needs.
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  # fuzzing and sanitizers; the state check parses with clang-query
  clang libclang-rt-14-dev clang-tools
  # network lab tests
  socat
)

mode=all list=0
case ${1:-} in
  --list) list=1; mode=${2:-all} ;;
  *) mode=${1:-all} ;;
esac
[ "$mode" = all ] || [ "$mode" = demo ] || { echo "setup.sh: unknown set '$mode' (demo, or none for all)" >&2; exit 2; }

PACKAGES=("${DEMO_PACKAGES[@]}")
[ "$mode" = demo ] || PACKAGES+=("${TEST_PACKAGES[@]}")
if [ -d "$(dirname "$0")/packages.d" ]; then
  for f in "$(dirname "$0")"/packages.d/*.txt; do
    [ -e "$f" ] || continue
    [ "$mode" = all ] || [[ "${f##*/}" == demo* ]] || continue
    while read -r p _; do [[ -z "$p" || "$p" == \#* ]] || PACKAGES+=("$p"); done < "$f"
  done
fi
if [ "$list" = 1 ]; then
  printf '%s\n' "${PACKAGES[@]}" | sort -u
  exit 0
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
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=300 update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
