# Sourced by test.sh: what a test run leaves on the machine. A snapshot lists
# the paths in the real home, /tmp, /etc and /var (to a few levels, the checkout
# and the build folder left out); the comparison names every path that is new
# after the run, only the topmost one of a new folder.
#   leftovers_snapshot FILE        writes the list
#   leftovers_compare BEFORE AFTER prints what appeared; non-zero when anything did
#   QUON_LEFTOVERS_IGNORE=regex    paths to pass over (a machine shared with other runs)

# "place depth" pairs: deep enough to see a new folder where programs put their
# files (~/.cache/x, ~/.config/x/Crash Reports, /etc/x/registry/...).
_leftover_places() {
  local home
  for home in "$HOME" ${SUDO_USER:+"$(getent passwd "$SUDO_USER" | cut -d: -f6)"}; do
    [ -n "$home" ] && [ -d "$home" ] && echo "$home 4"
  done
  echo "/tmp 2"
  echo "/etc 4"
  echo "/var 4"
}

leftovers_snapshot() {
  local out=$1 place depth src build
  src=$(realpath "$PWD")
  build=$(realpath "${BUILD_DIR:-build}")
  : >"$out.tmp"
  while read -r place depth; do
    # Logs that rotate by themselves are no test's.
    find "$place" -xdev -maxdepth "$depth" \( -path "$src" -o -path "$build" -o -path /var/log/journal \) -prune \
      -o -print 2>/dev/null >>"$out.tmp" || true
  done < <(_leftover_places)
  LC_ALL=C sort -u "$out.tmp" >"$out"
  rm -f "$out.tmp"
}

leftovers_compare() {
  local before=$1 after=$2 new shown=0 p
  new=$(LC_ALL=C comm -13 "$before" "$after")
  if [ -n "${QUON_LEFTOVERS_IGNORE:-}" ]; then
    new=$(grep -Ev -- "$QUON_LEFTOVERS_IGNORE" <<<"$new" || true)
  fi
  [ -n "$new" ] || return 0
  # The topmost new path of each new folder: one whose parent is no new path itself.
  local -A isnew=()
  while IFS= read -r p; do [ -n "$p" ] && isnew["$p"]=1; done <<<"$new"
  while IFS= read -r p; do
    [ -n "$p" ] || continue
    [ -n "${isnew["${p%/*}"]:-}" ] && continue
    echo "  $p"
    shown=1
  done <<<"$new"
  [ "$shown" = 0 ]
}
