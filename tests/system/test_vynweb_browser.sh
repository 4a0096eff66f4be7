#!/bin/sh
# vynweb end to end in a headless browser: the real engine, the real
# vynweb and vynctl, and Debian's chromium driven by playwright-core (from
# <build>/web-e2e, installed by the test command). Exit 77 (skipped) with
# a message where no browser can run.
#
#   sh test_vynweb_browser.sh <build dir> <source dir>
set -u
build=$1
src=$2
skip() { echo "SKIPPED: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "the engine must start as root"
[ -e /dev/fuse ] || skip "no /dev/fuse"
chromium=$(command -v chromium || command -v chromium-browser || true)
[ -n "$chromium" ] || skip "no chromium on PATH (sh scripts/setup.sh installs it)"
command -v node >/dev/null || skip "no node (sh scripts/setup.sh installs it)"
[ -d "$build/web-e2e/node_modules/playwright-core" ] || skip "no playwright-core in $build/web-e2e (sh scripts/test.sh installs it)"
[ -x "$build/tools/web/vynweb" ] || skip "vynweb is not built (no cpp-httplib)"

home=$(mktemp -d "${VYN_TEST_TMP:-/tmp}/vynweb-e2e.XXXXXX")
chown daemon:daemon "$home" 2>/dev/null || chmod 777 "$home"
engine_pid=""
web_pid=""
cleanup() {
  [ -n "$web_pid" ] && kill "$web_pid" 2>/dev/null
  [ -n "$engine_pid" ] && kill "$engine_pid" 2>/dev/null
  [ -n "$engine_pid" ] && wait "$engine_pid" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT

export VYN_DEV="$home/vyn.dev"
export VYN_IO="$home/io.state"
export VYN_CACHE_DIR="$home/cache"
"$build/vynengine" --home="$home" >"$home/engine.log" 2>&1 &
engine_pid=$!
ctl="$build/tools/host/vynctl"
tries=0
until "$ctl" --timeout 1 read . scanPeriod >/dev/null 2>&1; do
  tries=$((tries + 1))
  [ $tries -gt 300 ] && { echo "the engine never answered"; cat "$home/engine.log"; exit 1; }
  sleep 0.1
done

"$build/tools/web/vynweb" --listen 127.0.0.1:0 >"$home/web.log" 2>&1 &
web_pid=$!
tries=0
until grep -q "token for writes" "$home/web.log"; do
  tries=$((tries + 1))
  [ $tries -gt 300 ] && { echo "vynweb did not start"; cat "$home/web.log"; exit 1; }
  sleep 0.1
done
url=$(sed -n 's/^vynweb: serving \(http[^ ]*\) .*/\1/p' "$home/web.log")
token=$(sed -n 's/^vynweb: token for writes and invokes: //p' "$home/web.log")

mkdir -p "$build/test-artifacts"
# The page's script stops the engine and starts it again (ENGINE_PID,
# ENGINE): the page must say so and recover without a reload.
NODE_PATH="$build/web-e2e/node_modules" VYNWEB_URL="$url" VYNWEB_TOKEN="$token" VYNCTL="$ctl" \
  CHROMIUM="$chromium" SCREENSHOT="$build/test-artifacts/vynweb.png" PROFILE_DIR="$home/profile" \
  ENGINE_PID="$engine_pid" ENGINE="$build/vynengine" ENGINE_HOME="$home" WEB_LOG="$home/web.log" \
  node "$src/tests/system/vynweb_page.cjs"
