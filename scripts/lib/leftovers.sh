# Sourced by test.sh: what a test run leaves on the machine, and only what the
# tests leave, however busy the machine is meanwhile.
#
# As root, leftovers_run runs the command (ctest) in a mount namespace of its
# own: /tmp is a fresh tmpfs, and the real homes, /etc and /var are overlays
# whose upper layers live in memory. Whatever appears in them was written by
# the tests, and none of it reaches the machine. The checkout and the build
# folder stay the real ones wherever they lie (a clone under /tmp or a home
# included); /run (network namespaces, wireguard-go's sockets, the system
# bus) is the machine's.
#
# Without root there is no such namespace: snapshots before and after the run
# of the places a user's tests can write (the home, /tmp, /var/tmp), of the
# user's own files only (the tests cannot make another user's), are compared,
# so that another program of the same user writing there meanwhile is named too.
#
#   leftovers_run REPORT -- COMMAND...   runs COMMAND, writes what the tests
#                                        left into REPORT (empty: nothing);
#                                        returns COMMAND's exit status
#   QUON_LEFTOVERS_IGNORE=regex          paths to pass over

# The real homes: the caller's and, under sudo, the invoking user's.
_leftover_homes() {
  local home
  for home in "$HOME" ${SUDO_USER:+"$(getent passwd "$SUDO_USER" | cut -d: -f6)"}; do
    [ -n "$home" ] && [ -d "$home" ] && realpath "$home"
  done | sort -u
}

# Whether file $2 (the overlay's upper copy) holds what $1 held, with the same
# mode and owner; an upper file missing means it was never copied up.
_leftover_same() {
  [ -e "$2" ] || return 0
  [ "$(stat -c '%a %u %g' "$1")" = "$(stat -c '%a %u %g' "$2")" ] && cmp -s "$1" "$2"
}

# Whether path $1 is $2 or lies below it.
_leftover_below() { [ "$1" = "$2" ] || [[ "$1" == "$2"/* ]]; }

# Prints the topmost of new paths (stdin, sorted "path<TAB>note" lines): one
# whose parent is no new path itself, unless QUON_LEFTOVERS_IGNORE matches it
# (or a folder above it).
_leftover_topmost() {
  local -A seen=()
  local p note
  while IFS=$'\t' read -r p note; do
    [ -n "$p" ] || continue
    seen["$p"]=1
    [ -n "${seen["${p%/*}"]:-}" ] && continue
    [ -n "${QUON_LEFTOVERS_IGNORE:-}" ] && [[ "$p" =~ $QUON_LEFTOVERS_IGNORE ]] && continue
    echo "  $p${note:+ ($note)}"
  done
}

leftovers_run() {
  local report=$1
  shift
  [ "$1" = "--" ] && shift
  : >"$report"
  if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && grep -qw overlay /proc/filesystems; then
    # The namespace's shell is a child: the caller's pattern goes to it even
    # when the caller set it without exporting it.
    QUON_LEFTOVERS_IGNORE="${QUON_LEFTOVERS_IGNORE:-}" \
      unshare --mount --propagation private -- bash -c 'source "$0"; _leftovers_inside "$@"' \
        "${BASH_SOURCE[0]}" "$report" "$PWD" "$(realpath "${BUILD_DIR:-build}")" "$@"
    return
  fi
  _leftovers_by_snapshot "$report" "$@"
}

# ------------------------------------------------------------- as root

# In the new mount namespace: $1 report, $2 checkout, $3 build folder, then the command.
_leftovers_inside() {
  local report=$1 src=$2 build=$3
  shift 3
  src=$(realpath "$src")
  local keep=() k place rel rc=0
  # The checkout and the build folder, without one that lies in the other.
  while IFS= read -r k; do
    [ "${#keep[@]}" -gt 0 ] && _leftover_below "$k" "${keep[-1]}" && continue
    keep+=("$k")
  done < <(printf '%s\n' "$src" "$build" | sort -u)

  local places=(/tmp /etc /var) home
  while IFS= read -r home; do
    [ "$home" != / ] || continue
    for place in /tmp /etc /var; do _leftover_below "$home" "$place" && continue 2; done
    places+=("$home")
  done < <(_leftover_homes)

  # The staging area: a tmpfs on a folder that holds none of the places, the
  # checkout or the build folder (hidden in this namespace only).
  local stage=""
  for k in /media /srv /opt /mnt; do
    [ -d "$k" ] || continue
    for place in "${places[@]}" "${keep[@]}"; do _leftover_below "$place" "$k" && continue 2; done
    stage=$k
    break
  done
  if [ -z "$stage" ]; then
    echo "test.sh: no folder for the leftover check's staging area (/mnt, /media, /srv or /opt); comparing snapshots" >&2
    _leftovers_by_snapshot "$report" "$@"
    return
  fi
  # Each place is made at the staging area (a fresh tmpfs for /tmp, an
  # overlay of the real folder otherwise), with the checkout and the build
  # folder bound into it where they lie below it, then moved over the real one.
  local made=()
  local -A staged=()
  if ! _leftovers_stage; then
    echo "test.sh: cannot make the leftover check's file systems (see above); comparing snapshots" >&2
    _leftovers_by_snapshot "$report" "$@"
    return
  fi
  for place in "${places[@]}"; do
    mount --move "${staged[$place]}/mnt" "$place" || { echo "test.sh: cannot put a file system of its own over $place" >&2; return 1; }
  done

  cd "$src" || return 1
  "$@" || rc=$?

  {
    # /tmp: everything in the fresh file system but the folders made above.
    local -A ours=([/tmp/.X11-unix]=1)
    for k in ${made[@]+"${made[@]}"}; do [ -n "$k" ] && ours[$k]=1; done
    find /tmp -xdev -mindepth 1 -printf '%p\n' 2>/dev/null | while IFS= read -r p; do
      [ -n "${ours[$p]:-}" ] || printf '%s\t\n' "$p"
    done
    # The overlays: a new path; a file that was there and was changed; a
    # removed one (a whiteout, a character device 0:0); a folder made anew.
    for place in "${places[@]}"; do
      [ "$place" != /tmp ] || continue
      local s=${staged[$place]}
      find "$s/upper" -mindepth 1 -printf '%y %P\n' 2>/dev/null | while read -r type rel; do
        local path="${place%/}/$rel" note=""
        if [ "$type" = c ] && [ "$(stat -c '%t:%T' "$s/upper/$rel")" = 0:0 ]; then
          note=removed
        elif [ -e "$s/lower/$rel" ] || [ -L "$s/lower/$rel" ]; then
          if [ "$type" = d ]; then
            /usr/bin/python3 -c 'import os, sys; os.getxattr(sys.argv[1], "trusted.overlay.opaque")' \
              "$s/upper/$rel" 2>/dev/null || continue
            note="made anew"
          elif [ "$type" = f ] && _leftover_same "$s/lower/$rel" "$s/upper/$rel"; then
            continue  # written back as it was (a group made and deleted again)
          elif [[ "$rel" =~ ^(passwd|group|shadow|gshadow)-$ ]] && _leftover_same "$s/lower/${rel%-}" "$s/upper/${rel%-}"; then
            continue  # the account tools' backup of a file that is as it was
          else
            note=changed
          fi
        fi
        printf '%s\t%s\n' "$path" "$note"
      done
    done
  } | LC_ALL=C sort -u | _leftover_topmost >"$report"
  return "$rc"
}

# The file systems of _leftovers_inside at the staging area ($stage), for
# its $places and $keep; fills its $staged and $made. Non-zero when one
# cannot be made (nothing is over a real folder yet).
_leftovers_stage() {
  local i=0 place s k rel
  mount -t tmpfs -o mode=0700 quon-leftovers "$stage" || return 1
  for place in "${places[@]}"; do
    s="$stage/$i"
    mkdir -p "$s/lower" "$s/upper" "$s/work" "$s/mnt" && mount --bind "$place" "$s/lower" || return 1
    if [ "$place" = /tmp ]; then
      mount -t tmpfs -o mode=1777 quon-tmp "$s/mnt" || return 1
      # The folder of X servers' sockets, as the system makes it at its start.
      mkdir -m 1777 "$s/mnt/.X11-unix" || return 1
    else
      mount -t overlay quon-leftovers -o "lowerdir=$place,upperdir=$s/upper,workdir=$s/work" "$s/mnt" || return 1
    fi
    for k in "${keep[@]}"; do
      _leftover_below "$k" "$place" || continue
      rel=${k#"$place"}
      if [ "$place" = /tmp ]; then
        # Folders made here only to hold the binding are none of the tests'.
        mkdir -p "$s/mnt$rel" || return 1
        while [ -n "$rel" ]; do made+=("/tmp$rel"); rel=${rel%/*}; done
        rel=${k#"$place"}
      fi
      mount --rbind "$k" "$s/mnt$rel" || return 1
    done
    staged[$place]=$s
    i=$((i + 1))
  done
}

# ------------------------------------------------------------- without root

# "place depth" pairs of what a user's tests can write: deep enough to see a
# new folder where programs put their files (~/.cache/x, ~/.config/x/Crash Reports).
_leftover_user_places() {
  local home
  while IFS= read -r home; do echo "$home 4"; done < <(_leftover_homes)
  echo "/tmp 2"
  echo "/var/tmp 2"
}

_leftover_snapshot() {
  local out=$1 place depth src build
  # A user's tests make only files of that user; root's (the fallback) any.
  local own=()
  [ "$(id -u)" -eq 0 ] || own=(-uid "$(id -u)")
  src=$(realpath "$PWD")
  build=$(realpath "${BUILD_DIR:-build}")
  while read -r place depth; do
    find "$place" -xdev -maxdepth "$depth" \( -path "$src" -o -path "$build" \) -prune -o ${own[@]+"${own[@]}"} -print \
      2>/dev/null || true
  done < <(_leftover_user_places) | LC_ALL=C sort -u >"$out"
}

_leftovers_by_snapshot() {
  local report=$1 rc=0
  shift
  # The folder of X servers' sockets, as the system makes it at its start: the
  # gui tests' private X servers put theirs there.
  if [ ! -d /tmp/.X11-unix ] && [ "$(id -u)" -eq 0 ]; then
    mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix
  fi
  _leftover_snapshot "$report.before"
  "$@" || rc=$?
  _leftover_snapshot "$report.after"
  LC_ALL=C comm -13 "$report.before" "$report.after" | sed 's/$/\t/' | _leftover_topmost >"$report"
  rm -f "$report.before" "$report.after"
  if [ -s "$report" ]; then
    {
      echo "  (without root these are whatever of this user's appeared meanwhile in the home, /tmp and /var/tmp,"
      echo "  other programs' files included; pass over a path with QUON_LEFTOVERS_IGNORE='^/tmp/name' or run as root)"
    } >>"$report"
  fi
  return "$rc"
}
