#!/usr/bin/env bash
# Renders the manual page with one renderer, which must say nothing at all.
source "$(dirname "$0")/lib.sh"
renderer=$1
page=$2
case $renderer in
  groff) command=(groff -man -ww -z "$page") package=groff-base ;;
  mandoc) command=(mandoc -T lint "$page") package=mandoc ;;
esac
needs "$renderer:$package"
messages=$("${command[@]}" 2>&1) || { echo "$messages"; exit 1; }
[ -z "$messages" ] || { echo "$messages"; exit 1; }
