# shellcheck shell=bash
# Sourced by the namespace scripts of the setup tests; needs a private mount
# namespace and /var already an overlay of its own.
# fresh_tmp OPTIONS FOLDER...: mounts a fresh tmpfs with OPTIONS on /tmp. The
# FOLDERs that lie below /tmp (a checkout there, the test's work folder) are
# bound aside into the /var overlay, which lives in memory, before /tmp is
# hidden, and bound back afterwards, so they stay where they are.
fresh_tmp() {
  local options=$1 aside=/var/lib/quon-namespace-keep folder k inside i
  shift
  local kept=()
  while IFS= read -r folder; do
    case "$folder" in /tmp/*) ;; *) continue ;; esac
    inside=no
    for k in "${kept[@]}"; do case "$folder/" in "$k"/*) inside=yes ;; esac; done
    [ "$inside" = yes ] && continue
    mkdir -p "$aside/${#kept[@]}"
    mount --rbind "$folder" "$aside/${#kept[@]}"
    kept+=("$folder")
  done < <(for folder in "$@"; do [ -n "$folder" ] && readlink -f "$folder"; done | sort -u)
  mount -t tmpfs -o "$options" quon-tmp /tmp
  for i in "${!kept[@]}"; do
    mkdir -p "${kept[$i]}"
    mount --rbind "$aside/$i" "${kept[$i]}"
  done
}
