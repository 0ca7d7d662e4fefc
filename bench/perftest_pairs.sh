#!/usr/bin/env bash
# Two builds of a perf test (bench/*_perftest), side by side: each runs once
# a round, the other first every other round, and for every row the median
# of the rounds of each and the median of the rounds' ratios (NEW / BASE, in
# bytes per second: above 1 is faster) are printed, in G/s as Google
# Benchmark prints them (2^30 bytes a second).
#
#   bench/perftest_pairs.sh BASE NEW [FILTER]
#
# FILTER is a --benchmark_filter (default: every row). Environment: ROUNDS
# (default 9), MIN_TIME (seconds a row runs a round, default 0.3). Pin it to
# the processors it may use, as with taskset -c 4 bench/perftest_pairs.sh ...
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 BASE NEW [FILTER]" >&2
  exit 2
fi
base=$1 new=$2 filter=${3:-.}
rounds=${ROUNDS:-9} min_time=${MIN_TIME:-0.3}
for binary in "$base" "$new"; do
  [ -x "$binary" ] || {
    echo "$0: $binary: no program" >&2
    exit 1
  }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

for ((round = 1; round <= rounds; round++)); do
  order=(base new)
  [ $((round % 2)) = 0 ] && order=(new base)
  for which in "${order[@]}"; do
    binary=$base
    [ "$which" = new ] && binary=$new
    "$binary" --benchmark_filter="$filter" --benchmark_min_time="$min_time" --benchmark_format=csv 2>/dev/null |
      awk -F, -v round="$round" -v which="$which" '
        $1 ~ /^"/ && $6 != "" { gsub(/"/, "", $1); print which, round, $1, $6 / 1073741824 }' >>"$out/rows"
  done
  echo "round $round of $rounds" >&2
done

# The median of a list of numbers, one a line.
awk '
  function median(list, n,   sorted, i, j, t) {
    for (i = 1; i <= n; i++) sorted[i] = list[i]
    for (i = 2; i <= n; i++) for (j = i; j > 1 && sorted[j - 1] > sorted[j]; j--) {
      t = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = t
    }
    return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
  }
  { speed[$1, $3, $2] = $4; if (!(($3) in seen)) { seen[$3] = 1; names[++count] = $3 }; if ($2 > rounds) rounds = $2 }
  END {
    printf "%-52s %9s %9s %9s %s\n", "row (G/s as the benchmark prints it, 2^30 B/s)", "base", "new", "new/base", "(ratios: min max)"
    for (k = 1; k <= count; k++) {
      name = names[k]; nb = nn = nr = 0
      for (r = 1; r <= rounds; r++) {
        if ((("base", name, r) in speed)) b[++nb] = speed["base", name, r]
        if ((("new", name, r) in speed)) n[++nn] = speed["new", name, r]
        if ((("base", name, r) in speed) && (("new", name, r) in speed)) {
          ratio[++nr] = speed["new", name, r] / speed["base", name, r]
          if (nr == 1 || ratio[nr] < low) low = ratio[nr]
          if (nr == 1 || ratio[nr] > high) high = ratio[nr]
        }
      }
      printf "%-52s %9s %9s %9s %s\n", name, nb ? sprintf("%.2f", median(b, nb)) : "-", nn ? sprintf("%.2f", median(n, nn)) : "-",
             nr ? sprintf("%.3f", median(ratio, nr)) : "-", nr ? sprintf("(%.3f %.3f)", low, high) : ""
    }
  }' "$out/rows"
