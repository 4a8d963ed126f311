#!/bin/bash
# in_namespace.sh WORK REPO HIDE KEEP -- COMMAND...
# Run as the first process of a new mount and pid namespace (unshare --mount
# --pid --fork --kill-child --mount-proc). Gives COMMAND a machine of its own
# without touching this one: /usr, /etc and /var are overlays whose changes
# stay in memory, /tmp (and WORK/root/tmp) are fresh noexec file systems, the
# packages HIDE (a "|"-separated list) are removed with what depends on them,
# and apt's only source is the flat repository REPO. The folders KEEP (a
# ":"-separated list, the checkout and the build tree) and WORK stay where
# they are when they lie below /tmp. Its exit status is COMMAND's.
set -euo pipefail
# shellcheck source=tests/setup/fresh_tmp.sh
source "$(dirname "$0")/../fresh_tmp.sh"
work=$1 repo=$2 hide=$3 keep=$4
shift 4
[ "$1" = "--" ] && shift
mount --make-rprivate /
mkdir -p "$work/ovl"
mount -t tmpfs -o mode=0700 quon-ovl "$work/ovl"
for d in usr etc var; do
  mkdir -p "$work/ovl/$d/upper" "$work/ovl/$d/work"
  mount -t overlay quon-ovl -o "lowerdir=/$d,upperdir=$work/ovl/$d/upper,workdir=$work/ovl/$d/work" "/$d"
done
IFS=':' read -r -a wanted <<<"$keep"
fresh_tmp noexec,nosuid,nodev,mode=1777 "${wanted[@]}" "$work"
mkdir -p "$work/root/tmp"
mount -t tmpfs -o noexec,nosuid,nodev,mode=1777 quon-roottmp "$work/root/tmp"

export DEBIAN_FRONTEND=noninteractive
IFS='|' read -r -a hidden <<<"$hide"
if [ "${#hidden[@]}" -gt 0 ]; then
  apt-get purge -y -q "${hidden[@]}" >"$work/purge.log" 2>&1
fi
rm -f /etc/apt/sources.list.d/*
echo "deb [trusted=yes] file:$repo ./" >/etc/apt/sources.list
find /var/lib/apt/lists -maxdepth 1 -type f ! -name lock -delete
# The repository lies in the test's private folder, which apt's unprivileged
# download user cannot enter.
echo 'APT::Sandbox::User "root";' >/etc/apt/apt.conf.d/00quon-test
"$@"
