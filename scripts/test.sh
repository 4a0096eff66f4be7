#!/bin/sh
# Builds and runs every test: a normal build, then a build with
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -e
cd "$(dirname "$0")/.."
sh scripts/setup.sh
JOBS=$(nproc 2>/dev/null || echo 2)
for variant in release asan; do
  dir=build/$variant
  case $variant in
    release) flags="-DCMAKE_BUILD_TYPE=RelWithDebInfo" ;;
    asan) flags="-DCMAKE_BUILD_TYPE=Debug -DVYN_SANITIZE=address,undefined" ;;
  esac
  echo "== $variant build"
  cmake -S . -B "$dir" $flags >/dev/null
  cmake --build "$dir" -j "$JOBS"
  echo "== $variant tests"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 600
done
echo "== all tests passed"
