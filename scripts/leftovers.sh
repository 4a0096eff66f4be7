#!/bin/sh
# Finds what a test run left behind: the engines whose environment names the
# run's folder (VYN_TEST_TMP=DIR, which every program a test starts
# inherits) and the mounts under DIR. Each is reported, ended (the engines
# with SIGKILL, by their own process id) and taken away (the mounts); the
# exit code is 1 when there was one, 0 when there was none. Engines and
# mounts of other runs or other people are not looked at.
# Usage: sh scripts/leftovers.sh DIR
set -u
run=${1:?usage: sh scripts/leftovers.sh DIR}
found=0
for proc in /proc/[0-9]*; do
  exe=$(readlink "$proc/exe" 2>/dev/null) || continue
  case "${exe##*/}" in vynengine | "vynengine (deleted)") ;; *) continue ;; esac
  tr '\0' '\n' <"$proc/environ" 2>/dev/null | grep -qxF "VYN_TEST_TMP=$run" || continue
  pid=${proc#/proc/}
  echo "left running: engine $pid ($exe, device $(tr '\0' '\n' <"$proc/environ" | sed -n 's/^VYN_DEV=//p'))"
  kill -KILL "$pid" 2>/dev/null || true
  found=1
done
# The mount helper of an engine ended here takes its mount away a moment
# after the engine, longer on a loaded machine (seen over 5 s with sixteen
# sanitizer tests on eight cores): a mount still there 20 s later is left
# behind too. Nothing waits when no engine was found.
mounts() { awk -v run="$run/" 'index($5, run) == 1 { print $5 }' /proc/self/mountinfo; }
tries=0
while [ $found -eq 1 ] && [ -n "$(mounts)" ] && [ $tries -lt 200 ]; do
  sleep 0.1
  tries=$((tries + 1))
done
for point in $(mounts); do
  echo "left mounted: $point"
  umount -l "$point" 2>/dev/null || true
  found=1
done
exit $found
