#!/bin/bash
# make_repo.sh REPO [PACKAGE...]
# A flat apt repository in REPO holding the named packages as this machine has
# them installed (files, control data and maintainer scripts repacked), with
# its Packages index. Without packages the repository is empty. Reads the
# machine's package database; writes only below REPO.
set -euo pipefail
repo=$1
shift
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
