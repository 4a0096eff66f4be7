#!/bin/sh
# Installs the build into a temporary prefix with `cmake --install` and
# checks what a service needs: the engine program and a systemd unit that
# names it and that systemd-analyze verifies without a word.
# Usage: verify_service_unit.sh BUILD_DIR. Exit 77 (skipped) without
# systemd-analyze.
set -u
build=$1
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIP: systemd-analyze is not installed (sh scripts/setup.sh installs the package systemd)"
  exit 77
fi
prefix=$(mktemp -d /tmp/vyn-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log"; rm -f "$prefix.log"; fail "cmake --install"; }
rm -f "$prefix.log"
[ -x "$prefix/bin/vynengine" ] || fail "no $prefix/bin/vynengine"
unit="$prefix/lib/systemd/system/vynengine.service"
[ -f "$unit" ] || fail "no $unit"
grep -qx "ExecStart=$prefix/bin/vynengine --home=/var/lib/vyn" "$unit" || fail "ExecStart does not name the installed engine"

out=$(systemd-analyze verify "$unit" 2>&1)
rc=$?
[ $rc -eq 0 ] || fail "systemd-analyze verify exited with $rc: $out"
[ -z "$out" ] || fail "systemd-analyze verify reported: $out"
echo "PASS: installed and verified $unit"
