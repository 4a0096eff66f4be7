#!/bin/sh
# Builds and runs every test: a normal build, then a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, then a clang build of
# the fuzz targets, each run for a bounded time (VYN_FUZZ_SECONDS, 25 s by
# default) from the seed files under fuzz/corpus/, and last the threaded
# code (queues, device endpoint, host client, the real engine) under
# ThreadSanitizer. It ends by checking that no engine and no device mount
# of its run is left, and fails when one is.
#
# The tests' temporary homes and device paths go under one folder of this
# run ($VYN_TEST_TMP), and every program the tests start inherits that
# variable: an engine or a mount of this run is one that names the folder,
# so engines of other runs or of other people on the machine do not count.
set -e
cd "$(dirname "$0")/.."
sh scripts/setup.sh
VYN_TEST_TMP=$(mktemp -d /tmp/vyn-test-run.XXXXXX)
chmod 0755 "$VYN_TEST_TMP"
export VYN_TEST_TMP

echo "== include layers"
python3 scripts/check_layers.py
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
  # The browser test's driver, pinned (it uses Debian's chromium, downloads none).
  [ -d "$dir/web-e2e/node_modules/playwright-core" ] || npm install --prefix "$dir/web-e2e" --no-audit --no-fund \
    --no-save playwright-core@1.56.1 || echo "playwright-core not installed: the browser test skips"
  # The BACnet client of vynbacnet's test, pinned.
  [ -d "$dir/bacnet-e2e/node_modules/@bacnet-js/client" ] || npm install --prefix "$dir/bacnet-e2e" --no-audit \
    --no-fund --no-save @bacnet-js/client@3.3.2 || echo "@bacnet-js/client not installed: the BACnet client test skips"
  echo "== $variant tests"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 600
done
echo "== fuzz build"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYN_FUZZ=ON \
  -DVYN_BUILD_BENCH=OFF -DVYN_FUZZ_SECONDS="${VYN_FUZZ_SECONDS:-25}" >/dev/null
cmake --build build/fuzz -j "$JOBS" --target fuzz_all
echo "== fuzz runs"
# Each target runs for a fixed time, so four at once end sooner on a small
# machine (the whole command stays within 30 minutes on 2 cores).
ctest --test-dir build/fuzz -L fuzz --output-on-failure -j 4
echo "== tsan build"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYN_SANITIZE=thread -DVYN_BUILD_BENCH=OFF >/dev/null
cmake --build build/tsan -j "$JOBS" --target unit_tests endpoint_tests host_tests system_tests vynengine xelo_system_tests
# vynbridge and its tests exist where libmosquitto is installed.
if cmake --build build/tsan --target help | grep -q ' bridge_tests$'; then
  cmake --build build/tsan -j "$JOBS" --target bridge_tests vynbridge
fi
echo "== tsan tests"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan --output-on-failure -j "$JOBS" --timeout 600 \
  -R 'MsgQ|Endpoint|Fuse|HostClient|HostLink|FixtureApp|Engine|Startup|Option|Signal|VisibleFailure|ServiceUnit|Simulator|OnboardIo|Xelo|Ovrl|OrderlyStop|MultiHost|VynctlApply|SmallBridge|Backoff'
echo "== engines and mounts left behind"
if ! sh scripts/leftovers.sh "$VYN_TEST_TMP"; then
  echo "the tests left the engines or mounts above behind"
  exit 1
fi
rm -rf "$VYN_TEST_TMP"
echo "== all tests passed"
