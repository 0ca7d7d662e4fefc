#!/usr/bin/env bash
# A stand-in for the program's batch mode, used only to check the power-cut
# test itself: the test must pass the sound variant and fail the others.
#
#   batch.sh VARIANT --in-place FILE...
#   batch.sh VARIANT --suffix=SUFFIX FILE...
#   batch.sh VARIANT --target-directory=DIR FILE...
#
# Each copy is made by the two-operand program named by $SCENETRIM under a
# temporary name in its destination folder. The variants:
#   sound                every copy written, one syncfs for them all, then
#                        the renames, then each destination folder fsync'ed
#   rename-before-flush  the renames and the folders' fsyncs first, the one
#                        syncfs last: a cut between them exposes copies
#                        whose data never reached the disk
#   partial              each copy written under its final name in two
#                        halves, each flushed, as a program that streams
#                        into the final name does: a cut between them
#                        leaves half a file
set -euo pipefail
variant=$1 mode=$2
shift 2
destination() {
  case $mode in
    --in-place) printf '%s' "$1" ;;
    --suffix=*) printf '%s' "$1${mode#--suffix=}" ;;
    --target-directory=*) printf '%s' "${mode#--target-directory=}/$1" ;;
    *) echo "batch.sh: unknown mode $mode" >&2; exit 2 ;;
  esac
}
declare -A folders=()
temps=() finals=()
for file; do
  final=$(destination "$file")
  folder=$(dirname -- "$final")
  if [ ! -d "$folder" ]; then
    mkdir -p -- "$folder"
    # Every folder made, and each one above it, gets its names flushed.
    made=$folder
    while [ "$made" != . ] && [ "$made" != / ]; do
      made=$(dirname -- "$made")
      folders[$made]=1
    done
  fi
  temp=$folder/.standin.$(basename -- "$final").tmp
  "$SCENETRIM" "$file" "$temp"
  chmod --reference="$file" -- "$temp"
  if [ "$variant" = partial ]; then
    size=$(stat -c %s -- "$temp")
    head -c $((size / 2)) -- "$temp" >"$final"
    sync -- "$final"
    tail -c +$((size / 2 + 1)) -- "$temp" >>"$final"
    sync -- "$final"
    rm -- "$temp"
    continue
  fi
  temps+=("$temp") finals+=("$final")
  folders[$folder]=1
done
[ "$variant" != partial ] || exit 0
flush_data() { sync -f -- "${temps[0]}"; }
rename_all() {
  for i in "${!temps[@]}"; do mv -f -- "${temps[i]}" "${finals[i]}"; done
  sync -- "${!folders[@]}"
}
case $variant in
  sound) flush_data && rename_all ;;
  rename-before-flush) rename_all && sync -f -- "${finals[0]}" ;;
  *) echo "batch.sh: unknown variant $variant" >&2; exit 2 ;;
esac
