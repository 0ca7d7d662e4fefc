#!/usr/bin/env bash
# Builds the Debian package from the build directory into a temporary folder,
# checks its name, the link to it and its contents and that building it
# leaves the list of a plain install alone, and checks that the program in it
# carries the hardening of Debian's own packages.
source "$(dirname "$0")/lib.sh"
build=$1
version=$2
definitions=$3
fortified=$4  # yes, or no for a sanitizer build, whose runtime checks the calls instead
needs dpkg-shlibdeps:dpkg-dev file:file readelf:binutils
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# The list of a plain install, which its uninstall reads, is left as it was.
manifest=$build/install_manifest.txt
listed=$(cat "$manifest" 2>/dev/null || echo "(none)")
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
[ "$(cat "$manifest" 2>/dev/null || echo "(none)")" = "$listed" ] ||
  { echo "building the package rewrote $manifest:"; cat "$manifest"; exit 1; }
deb=$out/scenetrim_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { echo "no $deb"; ls "$out"; exit 1; }
# The one name for every version and architecture.
[ "$(readlink "$out/scenetrim.deb")" = "${deb##*/}" ] || { echo "scenetrim.deb does not name ${deb##*/}"; ls -l "$out"; exit 1; }
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/scenetrim ./usr/share/man/man1/scenetrim.1.gz ./usr/share/doc/scenetrim/copyright; do
  grep -q " $path\$" <<<"$contents" || { echo "$path is not in the package:"; echo "$contents"; exit 1; }
done
[ "$(dpkg-deb -f "$deb" Section)" = utils ] || { echo "the section is not utils"; exit 1; }
grep -q libc6 <<<"$(dpkg-deb -f "$deb" Depends)" || { echo "no shared-library dependencies"; exit 1; }

dpkg-deb -x "$deb" "$out/root"
program=$out/root/usr/bin/scenetrim
grep -qx 'License: Expat' "$out/root/usr/share/doc/scenetrim/copyright" ||
  { echo "the copyright file names no Expat licence"; exit 1; }
headers=$(readelf --file-header --program-headers --dynamic --wide "$program")
symbols=$(readelf --dyn-syms --wide "$program")
check() {
  grep -qE "$2" <<<"$3" || { echo "the packaged program is not hardened: $1"; exit 1; }
}
check "not position-independent (PIE)" 'Type: +DYN' "$headers"
check "no read-only relocations (RELRO)" 'GNU_RELRO' "$headers"
check "relocations not bound at start (BIND_NOW)" '\(FLAGS_1\).*NOW' "$headers"
check "no stack protector" ' __stack_chk_fail' "$symbols"
# Fortified: compiled for it, and calls whose buffer sizes the compiler
# knows replaced by their checked forms.
if [ "$fortified" = yes ]; then
  check "not compiled with fortified functions" '(^|;)_FORTIFY_SOURCE=[23](;|$)' "$(cat "$definitions")"
  check "no call in its checked form" ' __[a-z]+_chk' "$symbols"
fi
# Loading any library beside the C library costs a run more than rewriting
# a small file (the C++ runtime alone doubles it).
if [ "$fortified" = yes ]; then
  needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<<"$headers" | tr '\n' ' ')
  [ "$needed" = "libc.so.6 " ] || { echo "the packaged program loads more than the C library: $needed"; exit 1; }
fi
# On x86-64 the processor's features come from what the C library found at
# its start, not from libgcc's constructor, which asks the processor again
# at every start (a trap to the hypervisor each time on a virtual machine).
if grep -qE 'Machine: +Advanced Micro Devices X86-64' <<<"$headers"; then
  grep -q ' __x86_get_cpuid_feature_leaf' <<<"$symbols" ||
    { echo "the packaged program asks the processor for its features again instead of the C library"; exit 1; }
fi
