#!/bin/bash
# hand_over_namespace.sh WORK -- COMMAND...
# Run as the first process of new mount, pid and network namespaces (unshare
# --mount --pid --net --fork --kill-child --mount-proc). Gives COMMAND a
# machine of its own without touching this one: /usr, /etc, /var, /opt,
# /home and /root are overlays whose changes stay in memory (in WORK/ovl),
# /run and /tmp are fresh (but for WORK and the program's build tree), and only the loopback interface is up. Its exit
# status is COMMAND's.
set -euo pipefail
# shellcheck source=tests/setup/fresh_tmp.sh
source "$(dirname "$0")/../fresh_tmp.sh"
work=$1
shift
[ "$1" = "--" ] && shift
mount --make-rprivate /
mkdir -p "$work/ovl"
mount -t tmpfs -o mode=0700 quon-ovl "$work/ovl"
for d in usr etc var opt home root; do
  mkdir -p "$work/ovl/$d/upper" "$work/ovl/$d/work"
  mount -t overlay quon-ovl -o "lowerdir=/$d,upperdir=$work/ovl/$d/upper,workdir=$work/ovl/$d/work" "/$d"
done
mount -t tmpfs -o mode=0755,nosuid,nodev quon-run /run
mkdir -m 1777 /run/lock
mkdir -m 0755 /run/user
# WORK and the build tree of COMMAND's program stay where they are when they
# lie below /tmp (a checkout there).
fresh_tmp mode=1777,nosuid,nodev "$work" "$(dirname "$(dirname "$(readlink -f "$1")")")"
ip link set lo up
"$@"
