#!/usr/bin/env bash
# Renders the manual page with one renderer, which must say nothing at all.
# Exits 77, which CTest counts as skipped, when that renderer is missing.
set -euo pipefail
renderer=$1
page=$2
case $renderer in
  groff) command=(groff -man -ww -z "$page") package=groff-base ;;
  mandoc) command=(mandoc -T lint "$page") package=mandoc ;;
esac
if ! command -v "$renderer" >/dev/null; then
  echo "skipped: $renderer is not installed (Debian package $package)"
  exit 77
fi
messages=$("${command[@]}" 2>&1) || { echo "$messages"; exit 1; }
[ -z "$messages" ] || { echo "$messages"; exit 1; }
