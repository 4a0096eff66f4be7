#!/bin/sh
# scripts/leftovers.sh, the test command's last check, with real engines:
# an engine and a mount of the run's folder are reported, ended and taken
# away (exit 1), and an engine of another run is left alone.
# Usage: test_leftovers.sh SOURCE_DIR BUILD_DIR
set -u
src=$1
build=$2
[ "$(id -u)" -eq 0 ] || { echo "SKIP: the engine starts as root"; exit 77; }
base=${VYN_TEST_TMP:-/tmp}
mine=$(mktemp -d "$base/vyn-leftovers-mine.XXXXXX")
other=$(mktemp -d "$base/vyn-leftovers-other.XXXXXX")
chmod 0755 "$mine" "$other"
pids=""
cleanup() {
  for p in $pids; do kill -KILL "$p" 2>/dev/null; done
  umount -l "$mine/bound" 2>/dev/null
  for p in $pids; do wait "$p" 2>/dev/null; done
  # The mount helpers remove the devices' mounts a moment after the engines.
  tries=0
  until rm -rf "$mine" "$other" 2>/dev/null || [ $tries -gt 50 ]; do sleep 0.1; tries=$((tries + 1)); done
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Starts an engine of run $1 in home $1/h; its pid in $started.
startEngine() {
  mkdir "$1/h"
  chown daemon:daemon "$1/h"
  VYN_TEST_TMP=$1 VYN_DEV=$1/h/vyn.dev VYN_IO=$1/h/io.state "$build/vynengine" --home="$1/h" >"$1/log" 2>&1 &
  started=$!
  pids="$pids $started"
  tries=0
  until grep -q " $1/h/vyn.dev " /proc/self/mountinfo; do
    [ $tries -gt 300 ] && { cat "$1/log"; fail "the engine of $1 did not mount its device"; }
    sleep 0.1
    tries=$((tries + 1))
  done
}
startEngine "$mine"
minePid=$started
startEngine "$other"
otherPid=$started
out=$(sh "$src/scripts/leftovers.sh" "$mine")
rc=$?
echo "$out"
[ $rc -eq 1 ] || fail "leftovers.sh exited with $rc"
echo "$out" | grep -q "^left running: engine $minePid ($build/vynengine, device $mine/h/vyn.dev)$" || fail "the engine was not reported"
echo "$out" | grep -q "^left mounted" && fail "the ended engine's mount was reported: the check did not wait for it"
echo "$out" | grep -q "engine $otherPid" && fail "the other run's engine was reported"
wait "$minePid"
kill -0 "$otherPid" 2>/dev/null || fail "the other run's engine was ended"

# A mount without an engine is reported and taken away.
: >"$mine/bound"
mount --bind /dev/null "$mine/bound" || fail "cannot make a stand-in mount"
out=$(sh "$src/scripts/leftovers.sh" "$mine")
rc=$?
[ $rc -eq 1 ] || fail "leftovers.sh exited with $rc for a mount"
[ "$out" = "left mounted: $mine/bound" ] || fail "the mount was not reported: $out"

# Nothing is left now, the engine's device included.
out=$(sh "$src/scripts/leftovers.sh" "$mine")
[ $? -eq 0 ] || fail "still left after the checks: $out"
echo "PASS"
