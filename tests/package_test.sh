#!/usr/bin/env bash
# Builds the Debian package from the build directory into a temporary folder
# and checks its name and contents. Exits 77 (skipped) without dpkg-dev.
set -euo pipefail
build=$1
version=$2
if ! command -v dpkg-shlibdeps >/dev/null; then
  echo "skipped: dpkg-shlibdeps is not installed (Debian package dpkg-dev)"
  exit 77
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
deb=$out/scenetrim_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { echo "no $deb"; ls "$out"; exit 1; }
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/scenetrim ./usr/share/man/man1/scenetrim.1.gz ./usr/share/doc/scenetrim/copyright; do
  grep -q " $path\$" <<<"$contents" || { echo "$path is not in the package:"; echo "$contents"; exit 1; }
done
[ "$(dpkg-deb -f "$deb" Section)" = utils ] || { echo "the section is not utils"; exit 1; }
dpkg-deb -f "$deb" Depends | grep -q libc6 || { echo "no shared-library dependencies"; exit 1; }
