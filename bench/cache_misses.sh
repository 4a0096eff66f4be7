#!/bin/sh
# Data-cache misses per block execution (the block and its incoming link)
# in the timed scans of bench_blocks, by callgrind's cache simulation
# (first-level and last-level misses, reads and writes, of the simulated
# caches callgrind takes from this machine's processor). The simulation
# counts the cache lines the scan touches, warm, back to back; it models no
# address translation and no prefetching, so a layout that cuts the cost of
# a cold scan through fewer translations (the component arena's huge pages)
# leaves these figures as they were: that cost shows in bench_blocks'
# AddChainAtPeriod.
#   bench/cache_misses.sh BUILD_DIR [BENCHMARK_FILTER]
# e.g. bench/cache_misses.sh build/release 'AddChainChanging/10000'
set -eu
build=${1:?usage: $0 BUILD_DIR [FILTER]}
filter=${2:-AddChainChanging/10000}
out=$(mktemp)
trap 'rm -f "$out" "$out.cg"' EXIT
valgrind --tool=callgrind --cache-sim=yes --collect-atstart=no --callgrind-out-file="$out.cg" \
  "$build/bench/bench_blocks" --benchmark_filter="$filter" --benchmark_min_time=0.05 >"$out" 2>&1
runs=$(sed -n 's/^measured block executions: *\([0-9]*\).*/\1/p' "$out")
events=$(sed -n 's/^events: *//p' "$out.cg")
summary=$(sed -n 's/^summary: *//p' "$out.cg")
if [ -z "$runs" ] || [ "$runs" -eq 0 ] || [ -z "$summary" ]; then
  cat "$out"
  echo "no measurement" >&2
  exit 1
fi
# Events callgrind saw none of are left off the end of the summary line.
echo "$filter: per block over $runs block executions:"
awk -v events="$events" -v summary="$summary" -v runs="$runs" 'BEGIN {
  n = split(events, e, " "); split(summary, s, " ");
  for (i = 1; i <= n; ++i) printf "  %s %.2f\n", e[i], (s[i] == "" ? 0 : s[i]) / runs
}'
