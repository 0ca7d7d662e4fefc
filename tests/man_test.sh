#!/usr/bin/env bash
# Renders the manual page with one renderer, which must say nothing at all.
set -euo pipefail
renderer=$1
page=$2
case $renderer in
  groff) command=(groff -man -ww -z "$page") package=groff-base ;;
  mandoc) command=(mandoc -T lint "$page") package=mandoc ;;
esac
command -v "$renderer" >/dev/null || { echo "$renderer is missing (Debian package $package; ./setup.sh test)"; exit 1; }
messages=$("${command[@]}" 2>&1) || { echo "$messages"; exit 1; }
[ -z "$messages" ] || { echo "$messages"; exit 1; }
