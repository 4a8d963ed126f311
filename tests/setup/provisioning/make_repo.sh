#!/bin/bash
# make_repo.sh REPO [--slow PACKAGE] [PACKAGE...]
# A flat apt repository in REPO holding the named packages as this machine has
# them installed (files, control data and maintainer scripts repacked), with
# its Packages index. Without packages the repository is empty. With --slow,
# PACKAGE's postinst first writes its pid into /var/lib/quon-test-dpkg-running
# and waits (at most 300 s) until /var/lib/quon-test-dpkg-release exists: a
# slow maintainer script the test holds and lets go. Reads the machine's
# package database; writes only below REPO.
set -euo pipefail
repo=$1
shift
slow=
if [ "${1:-}" = --slow ]; then
  slow=$2
  shift 2
fi
mkdir -p "$repo"
: >"$repo/Packages"
arch=$(dpkg --print-architecture)
for pkg in "$@"; do
  root="$repo/build/$pkg"
  rm -rf "$root"
  mkdir -p "$root/DEBIAN"
  dpkg-query -L "$pkg" | while IFS= read -r f; do
    if [ -L "$f" ] || { [ -f "$f" ] && [ ! -d "$f" ]; }; then (cd / && cp -a --parents "${f#/}" "$root/"); fi
  done
  dpkg-query -s "$pkg" | awk '/^[A-Za-z-]+:/ { keep = ($1 != "Status:" && $1 != "Conffiles:" && $1 != "Config-Version:") } keep' \
    >"$root/DEBIAN/control"
  for script in preinst postinst prerm postrm triggers shlibs symbols; do
    for info in "/var/lib/dpkg/info/$pkg:$arch.$script" "/var/lib/dpkg/info/$pkg.$script"; do
      if [ -f "$info" ]; then cp "$info" "$root/DEBIAN/$script"; break; fi
    done
  done
  if [ "$pkg" = "$slow" ]; then
    wait='echo $$ >/var/lib/quon-test-dpkg-running
i=0; while [ ! -e /var/lib/quon-test-dpkg-release ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i + 1)); done'
    if [ -f "$root/DEBIAN/postinst" ]; then
      { head -n 1 "$root/DEBIAN/postinst"; echo "$wait"; tail -n +2 "$root/DEBIAN/postinst"; } >"$root/DEBIAN/postinst.new"
      mv "$root/DEBIAN/postinst.new" "$root/DEBIAN/postinst"
    else
      printf '#!/bin/sh\n%s\n' "$wait" >"$root/DEBIAN/postinst"
    fi
    chmod 0755 "$root/DEBIAN/postinst"
  fi
  dpkg-deb -Znone --root-owner-group -b "$root" "$repo/$pkg.deb" >/dev/null
  rm -rf "$root"
  {
    dpkg-deb -f "$repo/$pkg.deb"
    echo "Filename: ./$pkg.deb"
    echo "Size: $(stat -c %s "$repo/$pkg.deb")"
    echo "SHA256: $(sha256sum "$repo/$pkg.deb" | cut -d' ' -f1)"
    echo
  } >>"$repo/Packages"
done
rmdir "$repo/build" 2>/dev/null || true
