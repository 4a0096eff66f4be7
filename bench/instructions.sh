#!/bin/sh
# Instructions per block execution (the block and its incoming link) in the
# scans of bench_blocks, or of another block benchmark program that counts
# them the same way, counted by callgrind.
#   bench/instructions.sh BUILD_DIR [BENCHMARK_FILTER [PROGRAM]]
# e.g. bench/instructions.sh build/release 'AddChainChanging/10000'
#      bench/instructions.sh build/release BM_LoopPoint bench_blocks_points
#      bench/instructions.sh build/release 'Psychrometric/1000$' bench_blocks_expr
set -eu
build=${1:?usage: $0 BUILD_DIR [FILTER [PROGRAM]]}
filter=${2:-AddChain}
program=${3:-bench_blocks}
out=$(mktemp)
trap 'rm -f "$out" "$out.cg"' EXIT
valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out.cg" \
  "$build/bench/$program" --benchmark_filter="$filter" --benchmark_min_time=0.2 >"$out" 2>&1
instructions=$(sed -n 's/^==[0-9]*== Collected : *\([0-9]*\).*/\1/p' "$out")
runs=$(sed -n 's/^measured block executions: *\([0-9]*\).*/\1/p' "$out")
if [ -z "$instructions" ] || [ -z "$runs" ] || [ "$runs" -eq 0 ]; then
  cat "$out"
  echo "no measurement" >&2
  exit 1
fi
echo "$filter: $instructions instructions over $runs block executions:" \
  "$(awk "BEGIN { printf \"%.1f\", $instructions / $runs }") per block"
