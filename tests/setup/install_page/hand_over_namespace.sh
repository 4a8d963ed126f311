#!/bin/bash
# hand_over_namespace.sh WORK -- COMMAND...
# Run as the first process of new mount, pid and network namespaces (unshare
# --mount --pid --net --fork --kill-child --mount-proc). Gives COMMAND a
# machine of its own without touching this one: /usr, /etc, /var, /opt,
# /home and /root are overlays whose changes stay in memory (in WORK/ovl),
# /run and /tmp are fresh (but for WORK and the program's build tree), and only the loopback interface is up. Its exit
# status is COMMAND's.
set -euo pipefail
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
# lie below /tmp (a checkout there): bound aside before /tmp is hidden, and back.
aside=/var/lib/quon-namespace-keep
kept=()
while IFS= read -r folder; do
  case "$folder" in /tmp/*) ;; *) continue ;; esac
  inside=no
  for k in "${kept[@]}"; do case "$folder/" in "$k"/*) inside=yes ;; esac; done
  [ "$inside" = yes ] && continue
  mkdir -p "$aside/${#kept[@]}"
  mount --rbind "$folder" "$aside/${#kept[@]}"
  kept+=("$folder")
done < <(for f in "$work" "$(dirname "$(dirname "$(readlink -f "$1")")")"; do readlink -f "$f"; done | sort -u)
mount -t tmpfs -o mode=1777,nosuid,nodev quon-tmp /tmp
for i in "${!kept[@]}"; do
  mkdir -p "${kept[$i]}"
  mount --rbind "$aside/$i" "${kept[$i]}"
done
ip link set lo up
"$@"
