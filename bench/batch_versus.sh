#!/usr/bin/env bash
# Two scenetrim builds' batch modes side by side, on the same sets: each
# round runs every row once with each build, one right after the other, the
# other build first every other round, and divides NEW's time by OLD's of the
# same round; the table gives the median of those paired ratios, their least
# and greatest, and each build's median time. Then one run of each row and
# build under strace -c -f, for the system calls a file costs each.
#
#   bench/batch_versus.sh OLD NEW    (two scenetrim binaries)
#
# Environment: ROUNDS (default 11), CPUS (the two cores to pin to, default
# 12,13), EXT4 (a folder on ext4, default /var/tmp), ROWS (an extended
# regular expression: only the rows whose label it matches), STRACE=0 to
# leave the system call counts out. Every run is pinned to the two cores with taskset
# and given --jobs=2. The tmpfs rows use a tmpfs of their own, mounted in a
# mount namespace of the bench's own (needs root), or /dev/shm.
#
# Rows (the 4 KiB sets hold examples/scene.txt's records, as batch_bench.sh
# makes them; the 4 MiB set holds the same text converted already, so that
# both builds copy it as it is):
#   tmpfs and ext4, 1000 x 4 KiB: --suffix, --target-directory,
#     --in-place --no-sync, --in-place (the last three flush on ext4)
#   tmpfs, 10 x 64 MiB: --in-place --no-sync
#   tmpfs, 200 x 4 MiB converted already: --suffix
# Before each timed run the set's files are laid anew from a master copy
# and flushed (untimed): in place converts them, and every copy made is
# removed again.
set -euo pipefail
[ $# -eq 2 ] || {
  echo "usage: $0 OLD NEW" >&2
  exit 2
}
source=$(cd "$(dirname "$0")/.." && pwd)
old=$(realpath "$1")
new=$(realpath "$2")
rounds=${ROUNDS:-11}
cpus=${CPUS:-12,13}
ext4=${EXT4:-/var/tmp}
if [ -z "${BATCH_VERSUS_UNSHARED:-}" ] && [ "$(id -u)" -eq 0 ]; then
  exec env BATCH_VERSUS_UNSHARED=1 unshare --mount --propagation private bash "$0" "$@"
fi
work=$(mktemp -d)
ext4_work=$(mktemp -d -p "$ext4")
trap 'umount -q "$work/tmpfs" 2>/dev/null || true; rm -rf "$work" "$ext4_work"' EXIT
mkdir "$work/tmpfs"
if [ "$(id -u)" -eq 0 ]; then
  mount -t tmpfs -o size=6g tmpfs "$work/tmpfs"
  tmpfs=$work/tmpfs
else
  tmpfs=$(mktemp -d -p /dev/shm)
  trap 'rm -rf "$work" "$ext4_work" "$tmpfs"' EXIT
fi
pin=(taskset -c "$cpus")

# make_set DIR COUNT BYTES: COUNT scenes of BYTES in DIR/master, scene text
# as users have it (examples/scene.txt's records, comments after the values).
make_set() {
  local dir=$1 count=$2 bytes=$3 i
  mkdir -p "$dir/master"
  awk -v limit="$bytes" 'NR < 4 { head = head $0 "\n" } NR >= 4 { body = body $0 "\n" }
    END { printf "%s", head; for (total = length(head); total < limit; total += length(body)) printf "%s", body }' \
    "$source/examples/scene.txt" >"$dir/one"
  truncate -s "$bytes" "$dir/one"
  for ((i = 0; i < count; i++)); do
    cp "$dir/one" "$dir/master/$i.scene"
  done
}
# fresh DIR: the set's files as at the start in DIR/tree, their list in
# DIR/list, nothing else; flushed, so that no run writes back another's.
fresh() {
  rm -rf "$1/tree" "$1/out"
  cp -a "$1/master" "$1/tree"
  (cd "$1/tree" && find . -name '*.scene' -print0 >"$1/list")
  sync -f "$1/tree"
}
# timed DIR PROGRAM ARGS...: PROGRAM over DIR's fresh set, pinned, from
# within DIR/tree; its time in microseconds in $took.
took=0
timed() {
  local dir=$1 start end
  shift
  fresh "$dir"
  cd "$dir/tree"
  start=${EPOCHREALTIME/./}
  "${pin[@]}" "$@" --jobs=2 --files0-from=../list >/dev/null 2>&1 </dev/null || {
    echo "failed: $* in $dir" >&2
    exit 1
  }
  end=${EPOCHREALTIME/./}
  cd "$work"
  took=$((end - start))
  rm -rf "$dir/tree" "$dir/out"
}

small_t=$tmpfs/small small_e=$ext4_work/small big=$tmpfs/big done_set=$tmpfs/done
make_set "$small_t" 1000 4096
make_set "$small_e" 1000 4096
make_set "$big" 10 $((64 << 20))
make_set "$done_set" 200 $((4 << 20))
# The converted set: the 4 MiB scenes as the new build converts them.
"$new" --in-place --no-sync --jobs=2 "$done_set"/master/*.scene
cmp -s "$done_set/one" "$done_set/master/0.scene" && {
  echo "the converted set is not converted" >&2
  exit 1
}

# Rows as SET|LABEL|OPTIONS (blank-separated).
rows=(
  "$small_t|tmpfs 1000x4KiB suffix|--suffix=.trimmed"
  "$small_t|tmpfs 1000x4KiB target|--target-directory=../out"
  "$small_t|tmpfs 1000x4KiB in-place-no-sync|--in-place --no-sync"
  "$small_t|tmpfs 1000x4KiB in-place|--in-place"
  "$small_e|ext4 1000x4KiB suffix|--suffix=.trimmed"
  "$small_e|ext4 1000x4KiB target|--target-directory=../out"
  "$small_e|ext4 1000x4KiB in-place-no-sync|--in-place --no-sync"
  "$small_e|ext4 1000x4KiB in-place|--in-place"
  "$big|tmpfs 10x64MiB in-place-no-sync|--in-place --no-sync"
  "$done_set|tmpfs 200x4MiB converted suffix|--suffix=.trimmed"
)
if [ -n "${ROWS:-}" ]; then
  mapfile -t rows < <(printf '%s\n' "${rows[@]}" | awk -F '|' -v want="$ROWS" '$2 ~ want')
  [ ${#rows[@]} -gt 0 ] || {
    echo "no row matches $ROWS" >&2
    exit 2
  }
fi

# Both builds must make the same bytes of every set, and the converted set
# must come out as it went in.
for set in "$small_t" "$big" "$done_set"; do
  for build in old new; do
    fresh "$set"
    program=$old
    [ $build = old ] || program=$new
    (cd "$set/tree" && "$program" --jobs=2 --no-sync --target-directory=../out --files0-from=../list)
    mv "$set/out" "$set/out-$build"
  done
  diff -r -q "$set/out-old" "$set/out-new" >/dev/null || {
    echo "$old and $new differ on $set" >&2
    exit 1
  }
  [ "$set" != "$done_set" ] || diff -r -q "$set/master" "$set/out-new" >/dev/null || {
    echo "the converted set was not copied as it is" >&2
    exit 1
  }
  rm -rf "$set/out-old" "$set/out-new" "$set/tree"
done

declare -A times # "LABEL|BUILD" -> the times of its rounds, blank-separated
for ((round = 0; round < rounds; round++)); do
  for row in "${rows[@]}"; do
    IFS='|' read -r set label options <<<"$row"
    read -r -a args <<<"$options"
    order=(old new)
    [ $((round % 2)) -eq 0 ] || order=(new old)
    for build in "${order[@]}"; do
      program=$old
      [ "$build" = old ] || program=$new
      timed "$set" "$program" "${args[@]}"
      times[$label|$build]+="$took "
    done
  done
done

# ratios LABEL: each round's NEW time over OLD's, one a line, sorted.
ratios() {
  paste <(tr ' ' '\n' <<<"${times[$1|new]}") <(tr ' ' '\n' <<<"${times[$1|old]}") |
    awk 'NF == 2 && $2 > 0 { printf "%.4f\n", $1 / $2 }' | sort -g
}
median() { awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
median_ms() { tr ' ' '\n' <<<"${times[$1]}" | awk 'NF' | sort -n | median | awk '{ printf "%.1f", $1 / 1e3 }'; }
echo "scenetrim batch, old $old against new $new"
echo "$rounds rounds, pinned to cores $cpus, --jobs=2, $(date -u +%F)"
printf '%-36s %10s %10s %8s %8s %8s\n' row "old ms" "new ms" new/old min max
for row in "${rows[@]}"; do
  IFS='|' read -r _ label _ <<<"$row"
  mapfile -t r < <(ratios "$label")
  printf '%-36s %10s %10s %8s %8s %8s\n' "$label" "$(median_ms "$label|old")" "$(median_ms "$label|new")" \
    "$(printf '%s\n' "${r[@]}" | median)" "${r[0]}" "${r[-1]}"
done

[ "${STRACE:-1}" != 0 ] || exit 0
# counts OUT DIR PROGRAM ARGS...: one run under strace -c -f (every thread),
# its calls as "name count" lines in OUT.
counts() {
  local out=$1 dir=$2
  shift 2
  fresh "$dir"
  (cd "$dir/tree" && strace -f -c -U name,calls -o "$out.raw" "$@" --jobs=2 --files0-from=../list >/dev/null 2>&1 </dev/null)
  awk 'NF == 2 && $1 != "total" && $2 ~ /^[0-9]+$/ { print $1, $2 }' "$out.raw" >"$out"
  rm -rf "$dir/tree" "$dir/out"
}
echo
echo "system calls a file, one run of each under strace -c -f (the calls that differ by 0.05 a file or more)"
printf '%-36s %8s %8s  %s\n' row old new "old -> new"
for row in "${rows[@]}"; do
  IFS='|' read -r set label options <<<"$row"
  read -r -a args <<<"$options"
  files=$(find "$set/master" -name '*.scene' | wc -l)
  counts "$work/calls-old" "$set" "$old" "${args[@]}"
  counts "$work/calls-new" "$set" "$new" "${args[@]}"
  awk -v files="$files" -v label="$label" '
    FNR == NR { o[$1] = $2; all[$1] = 1; to += $2; next }
    { n[$1] = $2; all[$1] = 1; tn += $2 }
    END {
      k = 0
      for (c in all) {
        d = (n[c] - o[c]) / files
        if (d >= 0.05 || d <= -0.05) { k++; name[k] = c; size[k] = d < 0 ? -d : d }
      }
      for (i = 2; i <= k; i++) # the largest differences first
        for (j = i; j > 1 && size[j] > size[j - 1]; j--) {
          t = size[j]; size[j] = size[j - 1]; size[j - 1] = t
          t = name[j]; name[j] = name[j - 1]; name[j - 1] = t
        }
      for (i = 1; i <= k; i++) diff = diff sprintf(" %s %.2f->%.2f", name[i], o[name[i]] / files, n[name[i]] / files)
      printf "%-36s %8.2f %8.2f %s\n", label, to / files, tn / files, diff
    }' "$work/calls-old" "$work/calls-new"
done
